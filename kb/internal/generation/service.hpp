#pragma once
// The writing-assistant logic: titles and summaries from the built-in
// templates, assisted writing over the user's text and knowledge-base
// materials, the two-pass humanizing rewrite, and image prompts.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/db/timestamp.hpp"
#include "internal/error.hpp"
#include "internal/llm/chat.hpp"
#include "internal/prompt/prompt.hpp"
#include "velmora/common/cancellation.hpp"

namespace velmora::kb::generation {

// The cancellation of a generation, with its deadline.
using Context = CancellationToken;

struct Hit {
  std::string chunk_id;
  std::string content;
  double distance = 0;
};

struct AssistMaterial {
  std::string chunk_id;
  std::string title;
  std::string content;
  double distance = 0;
  std::string source_url;
  std::optional<Timestamp> published_at;
  std::vector<std::string> tags;
};
void to_json(nlohmann::ordered_json& j, const AssistMaterial& m);

class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual Result<std::vector<float>> Embed(const Context& ctx, const std::string& text) = 0;
};

class VecSearcher {
 public:
  virtual ~VecSearcher() = default;
  virtual Result<std::vector<Hit>> Search(const Context& ctx, const std::vector<float>& vec, std::int64_t k) = 0;
};

class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual Result<std::map<std::string, std::string>> HydrateInKB(const Context& ctx, const std::string& kb_id,
                                                                 const std::vector<std::string>& ids) = 0;
};

class AssistMaterialSource {
 public:
  virtual ~AssistMaterialSource() = default;
  virtual Result<std::map<std::string, AssistMaterial>> HydrateMaterialsInKB(const Context& ctx,
                                                                             const std::string& kb_id,
                                                                             const std::vector<std::string>& ids) = 0;
};

struct AssistInput {
  std::string KnowledgeBaseID, Task, Action, Title, Content, Context, Goal, Tone;
  std::vector<AssistMaterial> Materials;
  std::string Query;
  std::int64_t TopK = 0;
};

struct AssistIssue {
  std::string type, severity, excerpt, message, suggestion;
  std::vector<std::string> material_ids;
};

struct AssistOutput {
  std::string content;
  std::vector<AssistIssue> issues;
  // nullopt: no materials were looked at.
  std::optional<std::vector<AssistMaterial>> used_materials;
};
void to_json(nlohmann::ordered_json& j, const AssistOutput& o);

// One piece of answer text; an error stops the generation and is returned.
using DeltaFn = std::function<Status(const std::string&)>;

struct Collaborators {
  std::shared_ptr<Embedder> emb;
  std::shared_ptr<VecSearcher> vec;
  std::shared_ptr<ChunkSource> chunks;  // may also be an AssistMaterialSource
  std::shared_ptr<llm::ChatClient> chat;
  std::shared_ptr<prompt::PromptStore> tpls;
};

class Service {
 public:
  Service(Collaborators c, std::int64_t maxCtx, std::int64_t topKDef);

  Result<std::string> simpleGenerate(const Context& ctx, const std::string& name, const std::string& content);
  Status simpleGenerateStream(const Context& ctx, const std::string& name, const std::string& content,
                              const DeltaFn& delta);
  // simpleGenerateStream in two halves: the request leaves for the provider
  // here, the pieces reach `delta` in Finish (some may before). A failure to
  // make the request is this call's.
  Result<std::unique_ptr<llm::OpenedStream>> openSimpleStream(const Context& ctx, const std::string& name,
                                                              const std::string& content, DeltaFn delta);
  Result<AssistOutput> Assist(const Context& ctx, const AssistInput& in);
  // The materials used (nullopt when none were looked at).
  Result<std::optional<std::vector<AssistMaterial>>> AssistStream(const Context& ctx, const DeltaFn& delta,
                                                                  const AssistInput& in);

  // The humanizing rewrite; streamed when `delta` is set.
  Result<std::string> assistHumanize(const Context& ctx, const DeltaFn* delta, const AssistInput& in);

  struct Prepared {
    std::string prompt;
    std::optional<std::vector<AssistMaterial>> materials;
  };
  Result<Prepared> prepareAssist(const Context& ctx, const AssistInput& in);
  Result<std::optional<std::vector<AssistMaterial>>> retrieveKBMaterials(const Context& ctx, const AssistInput& in);
  Result<std::string> humanizeRecast(const Context& ctx, const std::string& text);
  std::vector<AssistMaterial> collectStyleSamples(const Context& ctx, const AssistInput& in);

 private:
  Collaborators c_;
  std::int64_t maxCtx_;
  std::int64_t topKDef_;
};

// The action that hands assisted writing to the humanizing rewrite.
inline constexpr std::string_view kHumanizeAction = "降低 AI 痕迹";

Status validateAssistInput(const AssistInput& in);
float assistTemperature(const std::string& task);
// Keeps materials in order within maxCtx / 2 code points of content.
std::vector<AssistMaterial> applyBudget(std::vector<AssistMaterial> mats, std::int64_t maxCtx);
std::vector<AssistIssue> parseDiagnoseIssues(const std::string& answer);
// Up to `max` samples: non-blank contents, trimmed and cut to 400 code points.
std::vector<AssistMaterial> styleSamples(const std::vector<AssistMaterial>& mats, std::size_t max);
std::string buildHumanizeRewritePrompt(const std::string& recast, const std::vector<AssistMaterial>& samples,
                                       const AssistInput& in);
void renderStyleSamples(std::string& out, const std::vector<AssistMaterial>& samples);

// ---- image prompts ----

struct ImagePrompt {
  std::string prompt, negative, alt;
};
void to_json(nlohmann::ordered_json& j, const ImagePrompt& p);

// Style key to modifier; six entries.
const std::map<std::string, std::string, std::less<>>& StylePresets();
Result<std::vector<ImagePrompt>> GenerateImagePrompts(const Context& ctx, llm::ChatClient& chat,
                                                      const std::string& provider, const std::string& title,
                                                      const std::string& content, const std::string& purpose,
                                                      const std::string& style);
Result<std::vector<ImagePrompt>> parseImagePrompts(const std::string& answer);

}  // namespace velmora::kb::generation
