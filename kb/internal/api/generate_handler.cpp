/*
 * Serves text and image generation over HTTP. Text routes bind the body, start a DisconnectWatch
 * and ask buildService for a service, which reuses the cached Shared object while the
 * configuration version and the index dimension still match. Whole answers run inside the handler,
 * while streamed ones hand the service, the watch and the input to a closure that setupSSE calls
 * with an EventStream. Title and summary runs end in recordOK or recordFailure; assisted writing
 * and images write no history here. Image routes skip the shared state and build their client from
 * the latest configuration.
 */
#include "internal/api/generate_handler.hpp"

#include <chrono>

#include "internal/api/binding.hpp"
#include "internal/api/disconnect_watch.hpp"
#include "internal/api/envelope.hpp"
#include "internal/api/handlers.hpp"
#include "internal/api/sse.hpp"
#include "internal/embedding/embedding.hpp"
#include "internal/generation/prices.hpp"
#include "internal/knowledge/search.hpp"
#include "internal/llm/errors.hpp"
#include "internal/llm/image.hpp"
#include "internal/llm/text.hpp"
#include "velmora/common/log.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::kb::api {

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time cannot make a latency negative or
// too long.
std::int64_t ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Counts characters rather than bytes: "标题" gives 2, not its 6 UTF-8 bytes. The history rows use
// this count as their token number.
std::int64_t code_points(const std::string& s) { return static_cast<std::int64_t>(llm::utf8_count(s)); }

// Lets the generation service embed text through a client that this adapter alone owns.
// buildService makes a new one for each request.
class embedderAdapter final : public generation::Embedder {
 public:
  explicit embedderAdapter(std::unique_ptr<embedding::Client> c) : c_(std::move(c)) {}
  Result<std::vector<float>> Embed(const CancellationToken& ctx, const std::string& text) override {
    return c_->Embed(ctx, text);
  }

 private:
  std::unique_ptr<embedding::Client> c_;
};

// Presents the vector index to the generation service. It holds no state of its own beyond the
// repository, so one instance is shared by the requests of a configuration.
class vecAdapter final : public generation::VecSearcher {
 public:
  explicit vecAdapter(std::shared_ptr<vec::Repo> repo) : repo_(std::move(repo)) {}
  Result<std::vector<generation::Hit>> Search(const CancellationToken& ctx, const std::vector<float>& v,
                                              std::int64_t k) override {
    auto hits = repo_->Search(ctx, v, k);
    if (!hits) return fail(hits.error());
    std::vector<generation::Hit> out;
    out.reserve(hits->size());
    // The index supplies only the chunk id and the distance, so the middle field stays empty. The
    // order of the hits is kept.
    for (const auto& h : *hits) out.push_back(generation::Hit{h.chunk_id, "", h.distance});
    return out;
  }

 private:
  std::shared_ptr<vec::Repo> repo_;
};

// Looks chunk ids up in the database, confined to one knowledge base, either as plain text or as
// full assist materials. One object implements both interfaces, though Shared holds it as a
// ChunkSource.
class hydrateAdapter final : public generation::ChunkSource, public generation::AssistMaterialSource {
 public:
  explicit hydrateAdapter(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}
  Result<std::map<std::string, std::string>> HydrateInKB(const CancellationToken& ctx, const std::string& kb_id,
                                                         const std::vector<std::string>& ids) override {
    return knowledge::HydrateInKB(*pool_, ctx, kb_id, ids);
  }
  Result<std::map<std::string, generation::AssistMaterial>> HydrateMaterialsInKB(
      const CancellationToken& ctx, const std::string& kb_id, const std::vector<std::string>& ids) override {
    std::map<std::string, generation::AssistMaterial> out;
    // With no ids there is nothing to look up, so the empty map is returned without touching the
    // database.
    if (ids.empty()) return out;
    auto rows = knowledge::HydrateChunks(*pool_, ctx, kb_id, ids, {"hydrate materials", "scan material"});
    if (!rows) return fail(rows.error());
    for (auto& c : *rows) {
      // The chunk id is copied rather than moved because it is also the map key, and the right
      // side of the assignment is evaluated first. The distance is 0, since a lookup by id
      // measures none. If an id came back twice, the later row would win.
      out[c.chunk_id] = generation::AssistMaterial{c.chunk_id,   std::move(c.title), std::move(c.content), 0,
                                                   c.source_url, c.published_at,     std::move(c.tags)};
    }
    return out;
  }

 private:
  std::shared_ptr<db::Pool> pool_;
};

// The pieces of a stream opened before its events can be written: those
// that come early wait for `attach`, the rest go straight out; all of them
// make the text of the history row.
class PieceRelay {
 public:
  // Before attach the piece is queued and success is reported; afterwards the result is that of
  // the write itself, so a failed write reaches whoever produced the piece.
  Status put(const std::string& piece) {
    text_ += piece;
    if (!events_) {
      early_.push_back(piece);
      return {};
    }
    return events_->Data(piece);
  }
  // Sends the queued pieces in the order they came, before any later one. The class has no lock,
  // so put must not run at the same time as attach; simpleStream keeps to this by calling attach
  // after the open has returned and before Finish.
  Status attach(EventStream& events) {
    events_ = &events;
    for (const auto& p : early_) {
      if (auto s = events.Data(p); !s) return s;
    }
    early_.clear();
    return {};
  }
  const std::string& text() const { return text_; }

 private:
  EventStream* events_ = nullptr;
  std::vector<std::string> early_;
  std::string text_;
};

// The materials of an assist body; false when one does not bind.
bool bind_materials(const nlohmann::json& body, std::vector<generation::AssistMaterial>& out) {
  auto it = body.find("materials");
  // A missing or null "materials" counts as none given and leaves the list as it was. Any other
  // value that is not an array refuses the whole body.
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& m : *it) {
    if (!m.is_object()) return false;
    // Binder takes JSON text, so each element is serialised again to pass through the same field
    // checks as a request body.
    Binder b(m.dump());
    generation::AssistMaterial a;
    b.str("chunk_id", a.chunk_id)
        .str("title", a.title)
        .str("content", a.content)
        .f64("distance", a.distance)
        .str("source_url", a.source_url)
        .str_list("tags", a.tags);
    std::string published;
    b.str("published_at", published);
    if (!b.ok()) return false;
    // An empty or absent date leaves published_at at its default. A date that is given but parses
    // to the zero time refuses the body instead of being dropped.
    if (!published.empty()) {
      Timestamp t = parse_time(published);
      if (t.is_zero()) return false;
      a.published_at = t;
    }
    out.push_back(std::move(a));
  }
  return true;
}

bool bind_assist(const std::string& body, generation::AssistInput& in) {
  Binder b(body);
  b.str("knowledge_base_id", in.KnowledgeBaseID)
      .str("task", in.Task)
      .str("action", in.Action)
      .str("title", in.Title)
      .str("content", in.Content)
      .str("context", in.Context)
      .str("goal", in.Goal)
      .str("tone", in.Tone)
      .str("query", in.Query)
      .i64("top_k", in.TopK);
  // The order matters: materials are read from b.json() only once the binder has accepted the
  // body. A task is required in every case.
  return b.ok() && bind_materials(b.json(), in.Materials) && !in.Task.empty();
}

bool bind_content(const std::string& body, std::string& content) {
  Binder b(body);
  return b.str("content", content).ok() && !content.empty();
}

bool allowed_size(const std::string& s) {
  return s == "1280x720" || s == "1024x1024" || s == "768x1024" || s == "1024x768";
}

}  // namespace

// Returns the cached state if it still fits, else builds a new one. The mutex covers only the
// check and the final store, so slow work never blocks other requests. Two requests may therefore
// build at once; each gets a complete object and the last one stored is kept. Earlier holders keep
// theirs alive through the shared pointer.
Result<std::shared_ptr<const GenerateHandler::Shared>> GenerateHandler::shared(const CancellationToken& ctx) {
  auto version = llm_.Version();
  if (!version) return fail(version.error().wrap("load llm config"));
  {
    std::lock_guard lock(shared_mu_);
    if (shared_ && shared_->version == *version) {
      // The index may have been rebuilt in this process since it was checked.
      std::int64_t want = shared_->cfg.embed_dim > 0 ? shared_->cfg.embed_dim : vec::kDefaultDim;
      // An equal version alone is not enough: the index must also have the wanted dimension, which
      // is kDefaultDim when embed_dim is 0 or less. On a mismatch the code goes on to EnsureDim
      // below.
      if (vec_->Dim() == want) return shared_;
    }
  }
  auto latest = llm_.LatestVersioned();
  if (!latest) return fail(latest.error().wrap("load llm config"));
  auto made = std::make_shared<Shared>();
  // The version is taken from the same read as the configuration, not from the earlier Version()
  // call, as the configuration may have changed in between.
  made->version = latest->version;
  made->cfg = std::move(latest->config);
  const llm::Config& cfg = made->cfg;
  if (auto d = vec_->EnsureDim(ctx, cfg.embed_dim); !d) return fail(d.error().wrap("ensure vec dim"));
  // This client is discarded at once. It is built only to find out whether the configuration
  // yields one, before the state is cached.
  if (auto emb = embedding::New(&cfg); !emb) return fail(emb.error().wrap("embed client"));
  auto chat = llm::NewChat(&cfg);
  if (!chat) return fail(chat.error().wrap("chat client"));
  made->chat = std::shared_ptr<llm::ChatClient>(std::move(*chat));
  made->vec = std::make_shared<vecAdapter>(vec_);
  made->chunks = std::make_shared<hydrateAdapter>(pool_);
  std::lock_guard lock(shared_mu_);
  // Reached only when every step above succeeded, so a failed build leaves the previous state in
  // place and the next request tries again.
  shared_ = made;
  return std::shared_ptr<const Shared>(std::move(made));
}

// Joins a fresh embedding client with the shared chat client, index and chunk source. The result
// also carries the Shared object, which keeps the configuration alive beside the service and lets
// handlers name its provider and model in history rows.
Result<GenerateHandler::builtSvc> GenerateHandler::buildService(const CancellationToken& ctx) {
  auto sh = shared(ctx);
  if (!sh) return fail(sh.error());
  const llm::Config& cfg = (*sh)->cfg;
  // The embedding client keeps what it embedded: one per request, as the
  // vectors of one request say nothing of the next.
  auto emb = embedding::New(&cfg);
  if (!emb) return fail(emb.error().wrap("embed client"));
  generation::Collaborators c{std::make_shared<embedderAdapter>(std::move(*emb)), (*sh)->vec, (*sh)->chunks,
                              (*sh)->chat, prompts_};
  // A max_context of 0 or less means unset and becomes 6000, while 8000 is passed on unchanged.
  std::int64_t max_ctx = cfg.max_context > 0 ? cfg.max_context : 6000;
  return builtSvc{std::make_shared<generation::Service>(std::move(c), max_ctx, 5), *sh};
}

namespace {
// Answers a failure to build the service; true when there was one.
bool build_failed(httplib::Response& res, const Result<GenerateHandler::builtSvc>& b) {
  if (b) return false;
  if (b.error().is(llm::ErrLLMConfigNotFound)) Notice(res, kNoticeNoLLMConfig);
  else Failed(res, b.error());
  return true;
}
}  // namespace

void GenerateHandler::recordOK(const std::string& type, const llm::Config& cfg, const std::string& content,
                               const std::string& output, std::int64_t latency_ms) {
  generation::Record r;
  r.type = type;
  r.provider = cfg.provider;
  r.model = cfg.model;
  // The count covers the user's content alone, without the prompt template, and it feeds the cost
  // estimate below together with the output's count.
  r.prompt_tokens = code_points(content);
  r.completion_tokens = code_points(output);
  auto cost = generation::EstimateChat(cfg.model, r.prompt_tokens, r.completion_tokens);
  r.cost_usd = cost.usd;
  r.cost_estimated = cost.estimated;
  r.latency_ms = latency_ms;
  r.status = "ok";
  r.topic = content;
  r.output_preview = output;
  // A history row that cannot be written is only logged, since the generation itself succeeded and
  // its answer must not depend on the row.
  if (auto s = history_.Record(std::move(r)); !s) logf("[kb] record generation failed: {}", s.error().text());
  settle(type);
}

void GenerateHandler::recordFailure(const std::string& type, const llm::Config& cfg, const std::string& content,
                                    const Error& err, std::int64_t latency_ms) {
  // Classified the same way as in FailedTyped, so the stored code matches the one a client of the
  // whole-answer route sees. Token counts and cost keep their defaults.
  llm::APIError a = llm::AsAPIError(err);
  generation::Record r;
  r.type = type;
  r.provider = cfg.provider;
  r.model = cfg.model;
  r.latency_ms = latency_ms;
  r.status = "failed";
  r.error_code = a.code;
  r.error_message = a.text();
  r.topic = content;
  if (auto s = history_.Record(std::move(r)); !s) logf("[kb] record generation failure failed: {}", s.error().text());
  settle(type);
}

// The history row just written moves the database, and a connection that
// reads after a move loads what it reads afresh: reading the configuration's
// version and the template of `type` now, once the generation is over,
// spares the next request that work at its start.
void GenerateHandler::settle(const std::string& type) {
  (void)llm_.Version();
  (void)prompts_->FindLatestByName(type, "");
}

void GenerateHandler::simple(const Request& req, httplib::Response& res, const std::string& type) {
  std::string content;
  if (!bind_content(req.body(), content)) return BadRequest(res);
  DisconnectWatch watch(req.http, ctx_);
  CancellationToken ctx = watch.token();
  auto built = buildService(ctx);
  // No history row is written when the service cannot be built; rows begin with an actual
  // generation attempt.
  if (build_failed(res, built)) return;
  auto t0 = Clock::now();
  auto out = built->svc->simpleGenerate(ctx, type, content);
  // Taken before the watch is stopped and the row is written, so the latency holds the generation
  // alone.
  std::int64_t latency = ms_since(t0);
  watch.stop();
  if (!out) {
    recordFailure(type, built->shared->cfg, content, out.error(), latency);
    return FailedTyped(res, out.error());
  }
  recordOK(type, built->shared->cfg, content, *out, latency);
  Ok(res, Json{{"content", *out}});
}

// Opens the provider stream first and lets PieceRelay hold whatever arrives before the event
// stream exists. The closure then flushes those pieces, runs the stream to its end and writes the
// history row.
void GenerateHandler::simpleStream(const Request& req, httplib::Response& res, const std::string& type) {
  std::string content;
  if (!bind_content(req.body(), content)) return BadRequest(res);
  // Shared because the closure below captures it by value and DisconnectWatch cannot be copied.
  // The closure's copy also keeps the watch going after this function returns.
  auto watch = std::make_shared<DisconnectWatch>(req.http, ctx_);
  CancellationToken ctx = watch->token();
  auto built = buildService(ctx);
  if (build_failed(res, built)) return;
  // The provider request leaves before the answer's head is written: the
  // provider prepares its answer while the head goes out.
  auto t0 = Clock::now();
  auto relay = std::make_shared<PieceRelay>();
  // An open that fails is not answered here: the result travels into the closure, which reports it
  // as a failure event and records it. The shared pointer is needed as the result holds a
  // move-only unique_ptr.
  auto opened = std::make_shared<Result<std::unique_ptr<llm::OpenedStream>>>(built->svc->openSimpleStream(
      ctx, type, content, [relay](const std::string& piece) { return relay->put(piece); }));
  setupSSE(res, [this, type, content = std::move(content), watch, relay, opened, t0,
                 b = std::move(*built)](EventStream& events) {
    Status s = relay->attach(events);
    // Finish runs only if the queued pieces went out and the stream was opened. If flushing
    // failed, that error is the one reported, even when the open failed too.
    if (s) s = *opened ? (**opened)->Finish() : Status(fail(opened->error()));
    std::int64_t latency = ms_since(t0);
    watch->stop();
    if (s) {
      // The end event goes out before the history row is written, so the client does not wait for
      // the database.
      events.Done();
      recordOK(type, b.shared->cfg, content, relay->text(), latency);
    } else {
      events.Fail(s.error());
      recordFailure(type, b.shared->cfg, content, s.error(), latency);
    }
  });
}

void GenerateHandler::assist(const Request& req, httplib::Response& res) {
  generation::AssistInput in;
  if (!bind_assist(req.body(), in)) return BadRequest(res);
  DisconnectWatch watch(req.http, ctx_);
  CancellationToken ctx = watch.token();
  auto built = buildService(ctx);
  if (build_failed(res, built)) return;
  auto out = built->svc->Assist(ctx, in);
  if (!out) return FailedTyped(res, out.error());
  Ok(res, Json(*out));
}

void GenerateHandler::assistStream(const Request& req, httplib::Response& res) {
  generation::AssistInput in;
  // The "diagnose" task is refused here, though the whole-answer route accepts it.
  if (!bind_assist(req.body(), in) || in.Task == "diagnose") return BadRequest(res);
  auto watch = std::make_shared<DisconnectWatch>(req.http, ctx_);
  CancellationToken ctx = watch->token();
  auto built = buildService(ctx);
  if (build_failed(res, built)) return;
  // Unlike simpleStream, the provider is called inside the closure, when events can already be
  // written, so no relay is needed. The closure owns the input, the watch and the service for as
  // long as the stream runs.
  setupSSE(res, [in = std::move(in), watch, ctx, b = std::move(*built)](EventStream& events) {
    auto s = b.svc->AssistStream(
        ctx, [&](const std::string& piece) { return events.Data(piece); }, in);
    watch->stop();
    if (s) events.Done();
    else events.Fail(s.error());
  });
}

void GenerateHandler::imagePrompts(const Request& req, httplib::Response& res) {
  std::string title, content, purpose, style;
  Binder b(req.body());
  if (!b.str("title", title).str("content", content).str("purpose", purpose).str("style", style).ok() ||
      (title.empty() && content.empty()))
    return BadRequest(res);
  // Reads the configuration directly instead of through shared(): image prompts need only a chat
  // client, so a problem with the vector index or the embedding client cannot stop them.
  auto cfg = llm_.Latest();
  if (!cfg) {
    if (cfg.error().is(llm::ErrLLMConfigNotFound)) return Notice(res, kNoticeNoLLMConfig);
    return Failed(res, cfg.error());
  }
  auto chat = llm::NewChat(&*cfg);
  if (!chat) return Failed(res, chat.error());
  DisconnectWatch watch(req.http, ctx_);
  // The timeout is derived from the watch's token, so the call ends at whichever comes first: 60
  // seconds, the client leaving or the service stopping.
  auto ctx = watch.token().with_timeout(std::chrono::seconds(60));
  auto prompts = generation::GenerateImagePrompts(ctx, **chat, cfg->provider, title, content, purpose, style);
  if (!prompts) return FailedTyped(res, prompts.error());
  Json list = Json::array();
  for (const auto& p : *prompts) list.push_back(Json(p));
  Ok(res, Json{{"prompts", list}});
}

void GenerateHandler::imageGenerate(const Request& req, httplib::Response& res) {
  llm::ImageRequest ir;
  Binder b(req.body());
  if (!b.str("prompt", ir.prompt).str("negative", ir.negative).str("size", ir.size).i64("n", ir.n).ok() ||
      trim_unicode_space(ir.prompt).empty())
    return BadRequest(res);
  auto cfg = llm_.Latest();
  if (!cfg) {
    if (cfg.error().is(llm::ErrLLMConfigNotFound)) return Notice(res, kNoticeNoLLMConfig);
    return Failed(res, cfg.error());
  }
  auto img = llm::NewImage(&*cfg);
  if (!img) {
    // A configuration without an image model is answered with a 425 notice that asks for one,
    // apart from the notice for having no configuration at all.
    if (img.error().is(llm::ErrImageNotConfigured)) return Notice(res, kNoticeNoImageModel);
    return Failed(res, img.error());
  }
  // A size outside the list is replaced, not refused: "1920x1080" or an empty size becomes
  // "1024x1024".
  if (!allowed_size(ir.size)) ir.size = "1024x1024";
  DisconnectWatch watch(req.http, ctx_);
  // Twice the time allowed for image prompts, under the same cancellation by client or service.
  auto ctx = watch.token().with_timeout(std::chrono::seconds(120));
  auto images = (*img)->Generate(ctx, ir);
  if (!images) return FailedTyped(res, images.error());
  Json list = Json::array();
  for (const auto& i : *images) list.push_back(Json(i));
  Ok(res, Json{{"images", list}});
}

// The routes capture this, so the handler must outlive the router's use of them. The literals
// "title" and "summary" serve both as the type of the history row and as the template name that
// settle looks up, so they must match the stored names.
void GenerateHandler::Register(Router& r) {
  const std::string base = "/api/v1/generate/";
  const Gate M = Gate::MasterKey;
  r.handle("POST", base + "title", M, [this](const Request& q, httplib::Response& s) { simple(q, s, "title"); });
  r.handle("POST", base + "summary", M, [this](const Request& q, httplib::Response& s) { simple(q, s, "summary"); });
  r.handle("POST", base + "title/stream", M,
           [this](const Request& q, httplib::Response& s) { simpleStream(q, s, "title"); });
  r.handle("POST", base + "summary/stream", M,
           [this](const Request& q, httplib::Response& s) { simpleStream(q, s, "summary"); });
  r.handle("POST", base + "assist", M, [this](const Request& q, httplib::Response& s) { assist(q, s); });
  r.handle("POST", base + "assist/stream", M, [this](const Request& q, httplib::Response& s) { assistStream(q, s); });
  r.handle("POST", base + "image-prompts", M, [this](const Request& q, httplib::Response& s) { imagePrompts(q, s); });
  r.handle("POST", base + "image", M, [this](const Request& q, httplib::Response& s) { imageGenerate(q, s); });
}

}  // namespace velmora::kb::api
