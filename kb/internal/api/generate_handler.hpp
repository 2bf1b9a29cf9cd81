#pragma once
// The generation routes under /api/v1/generate: titles and summaries whole
// or streamed (each leaving a history row), assisted writing whole or
// streamed, image prompts and images. A generation service is built per
// request from the active LLM configuration.
#include <memory>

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

  struct builtSvc {
    std::shared_ptr<generation::Service> svc;
    llm::Config cfg;
  };
  Result<builtSvc> buildService(const CancellationToken& ctx);

 private:
  void simple(const Request& req, httplib::Response& res, const std::string& type);
  void simpleStream(const Request& req, httplib::Response& res, const std::string& type);
  void assist(const Request& req, httplib::Response& res);
  void assistStream(const Request& req, httplib::Response& res);
  void imagePrompts(const Request& req, httplib::Response& res);
  void imageGenerate(const Request& req, httplib::Response& res);

  void recordOK(const std::string& type, const llm::Config& cfg, const std::string& content, const std::string& output,
                std::int64_t latency_ms);
  void recordFailure(const std::string& type, const llm::Config& cfg, const std::string& content, const Error& err,
                     std::int64_t latency_ms);

  std::shared_ptr<db::Pool> pool_;
  llm::ConfigCache& llm_;  // the newest configuration, its keys opened once
  std::shared_ptr<vec::Repo> vec_;
  std::shared_ptr<prompt::Repo> prompts_;
  generation::Repo& history_;
  CancellationToken ctx_;
};

}  // namespace velmora::kb::api
