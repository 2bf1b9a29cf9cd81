#pragma once
// The generation routes under /api/v1/generate: titles and summaries whole
// or streamed (each leaving a history row), assisted writing whole or
// streamed, image prompts and images. A generation service is built per
// request from the active LLM configuration; its chat client and the checks
// of the configuration serve every request while the stored configurations
// stay the same.
#include <memory>
#include <mutex>

#include "internal/api/router.hpp"
#include "internal/db/pool.hpp"
#include "internal/generation/history.hpp"
#include "internal/generation/service.hpp"
#include "internal/llm/config_cache.hpp"
#include "internal/prompt/prompt.hpp"
#include "internal/vec/repo.hpp"
#include "velmora/common/cancellation.hpp"

namespace velmora::kb::api {

inline constexpr const char* kNoticeNoImageModel = "未配置生图模型，请在 AI 服务配置中添加";

class GenerateHandler {
 public:
  // `ctx` is the service's background context: its end cancels running
  // generations too.
  GenerateHandler(std::shared_ptr<db::Pool> pool, llm::ConfigCache& llm, std::shared_ptr<vec::Repo> vec,
                  std::shared_ptr<prompt::Repo> prompts, generation::Repo& history, CancellationToken ctx)
      : pool_(std::move(pool)),
        llm_(llm),
        vec_(std::move(vec)),
        prompts_(std::move(prompts)),
        history_(history),
        ctx_(std::move(ctx)) {}

  void Register(Router& r);

  // What the requests of one stored configuration share: the configuration,
  // checked against the vector index, and the clients built from it.
  struct Shared {
    std::uint64_t version = 0;
    llm::Config cfg;
    std::shared_ptr<llm::ChatClient> chat;
    std::shared_ptr<generation::VecSearcher> vec;
    std::shared_ptr<generation::ChunkSource> chunks;
  };
  struct builtSvc {
    std::shared_ptr<generation::Service> svc;
    std::shared_ptr<const Shared> shared;
  };
  Result<builtSvc> buildService(const CancellationToken& ctx);

 private:
  void simple(const Request& req, httplib::Response& res, const std::string& type);
  void simpleStream(const Request& req, httplib::Response& res, const std::string& type);
  void assist(const Request& req, httplib::Response& res);
  void assistStream(const Request& req, httplib::Response& res);
  void imagePrompts(const Request& req, httplib::Response& res);
  void imageGenerate(const Request& req, httplib::Response& res);

  Result<std::shared_ptr<const Shared>> shared(const CancellationToken& ctx);
  void recordOK(const std::string& type, const llm::Config& cfg, const std::string& content, const std::string& output,
                std::int64_t latency_ms);
  void recordFailure(const std::string& type, const llm::Config& cfg, const std::string& content, const Error& err,
                     std::int64_t latency_ms);
  void settle(const std::string& type);

  std::shared_ptr<db::Pool> pool_;
  llm::ConfigCache& llm_;  // the newest configuration, its keys opened once
  std::shared_ptr<vec::Repo> vec_;
  std::shared_ptr<prompt::Repo> prompts_;
  generation::Repo& history_;
  CancellationToken ctx_;
  std::mutex shared_mu_;
  std::shared_ptr<const Shared> shared_;  // of the newest configuration seen
};

}  // namespace velmora::kb::api
