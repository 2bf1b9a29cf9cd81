// The knowledge-base commands: one route of velmora_kb each, the service's
// `data` handed back unchanged, and the two stream relays.
#include <atomic>
#include <memory>

#include "shell/commands/commands.hpp"
#include "shell/lib/tasks.hpp"
#include "shell/models/kb.hpp"
#include "shell/models/results.hpp"
#include "shell/sidecars/kb_client.hpp"
#include "shell/sidecars/kb_process.hpp"
#include "shell/sidecars/kb_relay.hpp"
#include "shell/sidecars/kb_sse.hpp"
#include "shell/state/kb_endpoint.hpp"
#include "velmora/common/random.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::shell::commands {

// The one-key bodies of two requests.
struct EnabledBody {
  bool enabled = false;
};
struct NewDimBody {
  // The request body spells this key new_dim, while the command table takes the argument as
  // newDim.
  std::int32_t new_dim = 0;
};

}  // namespace velmora::shell::commands

namespace velmora::shell::json {
VELMORA_RECORD_NAMED(commands::EnabledBody, "EnabledBody", field<&T::enabled>("enabled"))
VELMORA_RECORD_NAMED(commands::NewDimBody, "NewDimBody", field<&T::new_dim>("new_dim"))
}  // namespace velmora::shell::json

namespace velmora::shell::commands {

namespace {

// Prefix of the knowledge-base routes. The article, feed and search routes are built by adding
// segments below it.
constexpr std::string_view K = "/api/v1/knowledge-bases";
constexpr std::string_view L = "/api/v1/config/llm";
constexpr std::string_view G = "/api/v1/generate";
constexpr std::string_view kRebuildPath = "/api/v1/system/rebuild-indexes";
// Both rebuild commands answer with this text when the shared flag is already taken.
constexpr std::string_view kRebuildBusy = "索引重建已在进行中，请勿重复触发";

// Builds one segment with its leading slash, so callers join ids without adding a separator. The
// id goes through path_segment first and is not pasted in raw.
std::string seg(std::string_view id) { return "/" + path_segment(id); }

// Turns a service answer into the command's JSON text. An error passes through, present data is
// moved out without being parsed into a model, and a success without data becomes the text null,
// so the caller still receives valid JSON.
CommandResult data_of(AppResult<std::optional<RawJson>>&& r) {
  if (!r) return unexpected(std::move(r.error()));
  return *r ? std::move((*r)->text) : std::string("null");
}

// The client is taken from the state on each call and not kept between commands. When there is
// none, its error is the answer and no request is sent.
CommandResult kb_get(CommandEnv& env, const std::string& path) {
  auto c = kb_client_from_state(env.state);
  if (!c) return unexpected(std::move(c.error()));
  return data_of(get_json<RawJson>(*c, path));
}

// Takes the query as pairs and leaves the joining to build_query, so callers pass a bare path
// without a question mark.
CommandResult kb_get_query(CommandEnv& env, const std::string& path, const QueryPairs& q) {
  auto c = kb_client_from_state(env.state);
  if (!c) return unexpected(std::move(c.error()));
  return data_of(get_json_with_query<RawJson>(*c, path, build_query(q)));
}

CommandResult kb_delete(CommandEnv& env, const std::string& path) {
  auto c = kb_client_from_state(env.state);
  if (!c) return unexpected(std::move(c.error()));
  return data_of(delete_json<RawJson>(*c, path));
}

template <class B>
CommandResult kb_post(CommandEnv& env, const std::string& path, const B& body) {
  // The body type is a template parameter, so records such as EnabledBody and free-form JSON share
  // this one path.
  auto c = kb_client_from_state(env.state);
  if (!c) return unexpected(std::move(c.error()));
  return data_of(post_json<RawJson>(*c, path, body));
}

template <class B>
CommandResult kb_put(CommandEnv& env, const std::string& path, const B& body) {
  auto c = kb_client_from_state(env.state);
  if (!c) return unexpected(std::move(c.error()));
  return data_of(put_json<RawJson>(*c, path, body));
}

// ---- connection, health, master key ------------------------------------

CommandResult kb_get_connection(CommandEnv& env) {
  // The three values are copied inside a single with call, so the answer is built from one visit
  // to the state. For the master key it tells whether one is set, not its value.
  KbConnectionInfo info = env.state.kb.with([](KbInfo& k) {
    return KbConnectionInfo{k.ready(), k.port, k.master_key_set};
  });
  return reply_value(info);
}

CommandResult kb_health(CommandEnv& env) {
  // Two kinds of trouble are kept apart: without an endpoint the command fails, while an endpoint
  // that does not answer the ping gives a successful false.
  auto endpoint = kb_endpoint(env.state);
  if (!endpoint) return unexpected(std::move(endpoint.error()));
  return std::string(kb_ping(endpoint->first) ? "true" : "false");
}

CommandResult kb_inject_master_key(CommandEnv& env) {
  // The answer is read back from the state after this call, so it reports whether a key is
  // recorded as set, whatever the injection itself did.
  inject_kb_master_key(env.state);
  return std::string(env.state.kb.with([](KbInfo& k) { return k.master_key_set; }) ? "true" : "false");
}

// ---- knowledge bases -----------------------------------------------------

CommandResult kb_list_knowledge_bases(CommandEnv& env) { return kb_get(env, std::string(K)); }
CommandResult kb_get_knowledge_base(CommandEnv& env, std::string id) { return kb_get(env, std::string(K) + seg(id)); }
CommandResult kb_create_knowledge_base(CommandEnv& env, KnowledgeBaseBody body) {
  return kb_post(env, std::string(K), body);
}
// Create posts to the collection, while update puts the same body type to the item's own path. An
// id of 42 gives /api/v1/knowledge-bases/42.
CommandResult kb_update_knowledge_base(CommandEnv& env, std::string id, KnowledgeBaseBody body) {
  return kb_put(env, std::string(K) + seg(id), body);
}
CommandResult kb_delete_knowledge_base(CommandEnv& env, std::string id) {
  return kb_delete(env, std::string(K) + seg(id));
}

// ---- articles ------------------------------------------------------------

std::string articles(std::string_view kb_id) { return std::string(K) + seg(kb_id) + "/articles"; }

CommandResult kb_import_article(CommandEnv& env, std::string kb_id, ImportArticleBody body) {
  return kb_post(env, articles(kb_id), body);
}
// Shares the article collection's path with the plain import and differs by its suffix and body
// type. For knowledge base 42 the route ends in /42/articles/import-url.
CommandResult kb_import_article_url(CommandEnv& env, std::string kb_id, ImportURLBody body) {
  return kb_post(env, articles(kb_id) + "/import-url", body);
}
CommandResult kb_list_articles(CommandEnv& env, std::string kb_id) { return kb_get(env, articles(kb_id)); }
CommandResult kb_get_article_status(CommandEnv& env, std::string kb_id, std::string article_id) {
  return kb_get(env, articles(kb_id) + seg(article_id) + "/status");
}
CommandResult kb_delete_article(CommandEnv& env, std::string kb_id, std::string article_id) {
  return kb_delete(env, articles(kb_id) + seg(article_id));
}

// ---- feeds ---------------------------------------------------------------

std::string feeds(std::string_view kb_id) { return std::string(K) + seg(kb_id) + "/feeds"; }

CommandResult kb_create_feed(CommandEnv& env, std::string kb_id, CreateFeedBody body) {
  return kb_post(env, feeds(kb_id), body);
}
CommandResult kb_list_feeds(CommandEnv& env, std::string kb_id, std::int32_t current, std::int32_t size) {
  // The pairs are threaded through by value: each push takes the list and returns the extended
  // one. Page number and size are signed and get no range check here, so zero or a negative value
  // reaches push_query_i32 as given.
  QueryPairs q = push_query_i32({}, "current", current);
  q = push_query_i32(std::move(q), "size", size);
  return kb_get_query(env, feeds(kb_id), q);
}
CommandResult kb_get_feed(CommandEnv& env, std::string kb_id, std::string feed_id) {
  return kb_get(env, feeds(kb_id) + seg(feed_id));
}
CommandResult kb_fetch_feed(CommandEnv& env, std::string kb_id, std::string feed_id, FetchFeedBody body) {
  return kb_post(env, feeds(kb_id) + seg(feed_id) + "/fetch", body);
}
CommandResult kb_set_feed_enabled(CommandEnv& env, std::string kb_id, std::string feed_id, bool enabled) {
  // The page passes a bare boolean, but the service is sent an object, so the value is wrapped and
  // goes out under the key enabled.
  return kb_put(env, feeds(kb_id) + seg(feed_id) + "/enabled", EnabledBody{enabled});
}
CommandResult kb_delete_feed(CommandEnv& env, std::string kb_id, std::string feed_id) {
  return kb_delete(env, feeds(kb_id) + seg(feed_id));
}

// ---- search and index ----------------------------------------------------

CommandResult kb_search(CommandEnv& env, std::string kb_id, nlohmann::json payload) {
  // The payload is free-form JSON and is forwarded without a look at its shape, so new search
  // options need no change here.
  return kb_post(env, std::string(K) + seg(kb_id) + "/search", payload);
}
CommandResult kb_get_index_stats(CommandEnv& env) { return kb_get(env, "/api/v1/system/index-stats"); }

// The rebuild answers with its event stream: the final record decides.
CommandResult rebuild_answer(const std::string& text) {
  // The trimmed view serves the first-character test alone. What is parsed afterwards is the full
  // text.
  std::string_view trimmed = trim_unicode_space(text);
  // A body that opens with a brace is one plain JSON answer, not an event stream, so it takes the
  // ordinary route through data_of. The stream reader would find no final record in it and hide
  // the real answer.
  if (trimmed.starts_with('{')) return data_of(detail::read_answer<RawJson>(std::string(text)));
  SseReader reader(kRebuildStream);
  // Stays empty until a final record turns up, which is how a stream that broke off is told from
  // one that finished.
  std::optional<RebuildRecord> final_record;
  auto take = [&](std::string_view block) {
    // One block may yield several records. Those that are not final are dropped, and a later final
    // record replaces an earlier one. Returning true keeps the reader going to the end of the
    // text.
    for (auto& rec : read_rebuild_block(block))
      if (is_final_rebuild_record(rec.payload)) final_record = std::move(rec);
    return true;
  };
  if (reader.feed(text, take) == SseReader::Step::Overflow)
    return unexpected(AppError::message("读取响应失败: more than 8 MiB of text without a block separator"));
  // The last block may lack its closing separator, in which case the reader still holds it.
  // Without this step a final record in that place would be lost and the stream reported as ended
  // too early.
  if (std::string rest = reader.finish(); !rest.empty()) take(rest);
  if (!final_record) return unexpected(AppError::message("读取响应失败: the stream ended before its final record"));
  // An error record is final too. It ends the stream properly but must become the command's error,
  // with the service's own message, before the data is handed out as a result.
  if (final_record->payload.type == "error") return unexpected(AppError::message(final_record->payload.message));
  return std::move(final_record->data);
}

CommandResult kb_rebuild_indexes(CommandEnv& env, std::int32_t new_dim) {
  // A copy of the shared pointer keeps the flag alive for as long as this call needs it. The
  // streaming command uses the same flag, so the two kinds of rebuild exclude each other.
  std::shared_ptr<std::atomic<bool>> flag = env.state.kb_rebuild_running;
  bool idle = false;
  // Test and claim are one atomic step. Of two calls arriving together, one turns false into true
  // and goes on, while the other finds true and is refused. A separate load and store could let
  // both through.
  if (!flag->compare_exchange_strong(idle, true)) return unexpected(AppError::message(std::string(kRebuildBusy)));
  // Cleared before the answer goes out, on every path.
  struct Clear {
    // The guard is created after the claim has succeeded, and that order matters: a refused call
    // must not run this destructor, or it would release the flag that belongs to the rebuild
    // already running.
    std::shared_ptr<std::atomic<bool>> flag;
    ~Clear() { flag->store(false); }
  } clear{flag};
  // From here on any return, including the one for a missing client, releases the flag through the
  // guard.
  auto c = kb_client_from_state(env.state);
  if (!c) return unexpected(std::move(c.error()));
  // The whole response text is gathered before it is examined, so the caller waits for the rebuild
  // to end and sees no progress. The streaming command below is the one that relays events.
  auto text = c->send("POST", c->base_url + std::string(kRebuildPath), json::to_json_text(NewDimBody{new_dim}), {},
                      true);
  if (!text) return unexpected(std::move(text.error()));
  return rebuild_answer(*text);
}

CommandResult kb_rebuild_indexes_stream(CommandEnv& env) {
  // The endpoint is resolved before the flag is claimed, so a failure here returns with nothing to
  // release.
  auto endpoint = kb_endpoint(env.state);
  if (!endpoint) return unexpected(std::move(endpoint.error()));
  std::shared_ptr<std::atomic<bool>> flag = env.state.kb_rebuild_running;
  bool idle = false;
  // This function has no guard that clears the flag on return, because the rebuild starts only
  // after the reply. The flag is handed to the relay along with the work.
  if (!flag->compare_exchange_strong(idle, true)) return unexpected(AppError::message(std::string(kRebuildBusy)));
  // The closure captures the application's address and not env, since it runs once this command
  // has returned.
  platform::App* app = &env.app;
  env.after_reply = [app, port = endpoint->first, token = std::move(endpoint->second), flag] {
    // The hook only starts a task, so the long relay does not hold up the code that runs the hook.
    // The task keeps its own copies of the port, the token and the flag pointer.
    spawn_task([app, port, token, flag] { stream_kb_rebuild(*app, port, token, flag); });
  };
  return reply_null();
}

// ---- LLM configurations --------------------------------------------------

CommandResult kb_create_llm_config(CommandEnv& env, LLMConfigBody body) {
  auto c = kb_client_from_state(env.state);
  if (!c) return unexpected(std::move(c.error()));
  // This body goes through post_json_llm_config and not kb_post. The test command below does the
  // same, so saving and testing send a configuration in the same way.
  return data_of(post_json_llm_config(*c, L, body));
}
CommandResult kb_list_llm_configs(CommandEnv& env) { return kb_get(env, std::string(L)); }
CommandResult kb_latest_llm_config(CommandEnv& env) { return kb_get(env, std::string(L) + "/latest"); }
CommandResult kb_delete_llm_config(CommandEnv& env, std::string id) { return kb_delete(env, std::string(L) + seg(id)); }
CommandResult kb_activate_llm_config(CommandEnv& env, std::string id) {
  // Activation has nothing to say beyond the id in the path, so the body is an empty JSON object.
  return kb_post(env, std::string(L) + seg(id) + "/activate", nlohmann::json::object());
}
CommandResult kb_discover_llm_models(CommandEnv& env, LLMModelsBody payload) {
  return kb_post(env, std::string(L) + "/models", payload);
}
CommandResult kb_test_llm(CommandEnv& env, LLMConfigBody payload) {
  auto c = kb_client_from_state(env.state);
  if (!c) return unexpected(std::move(c.error()));
  // The configuration to test comes from the caller, so it need not be stored under an id first.
  return data_of(post_json_llm_config(*c, std::string(L) + "/test", payload));
}

// ---- generation ----------------------------------------------------------

template <const char* Route>
CommandResult kb_generate(CommandEnv& env, nlohmann::json payload) {
  // The route is fixed at compile time, so one function body serves all plain generation commands.
  // With kTitle the path becomes /api/v1/generate/title.
  return kb_post(env, std::string(G) + Route, payload);
}

// Named arrays are needed because a string literal cannot be a template argument of pointer type.
// Their addresses select the instances of kb_generate and kb_stream.
constexpr char kTitle[] = "/title";
constexpr char kSummary[] = "/summary";
constexpr char kAssist[] = "/assist";
constexpr char kImagePrompts[] = "/image-prompts";
constexpr char kImage[] = "/image";

// Answers the task id; the relay starts once that answer has gone out, so
// the page knows the id before the first event that carries it.
template <const char* Route>
CommandResult kb_stream(CommandEnv& env, nlohmann::json payload) {
  // Checked before a task id exists, so a missing endpoint is reported in the reply itself and the
  // page is not left waiting for events.
  auto endpoint = kb_endpoint(env.state);
  if (!endpoint) return unexpected(std::move(endpoint.error()));
  std::string task_id = uuid_v4();
  platform::App* app = &env.app;
  // The payload is turned into text now, while it is still alive. The closure is mutable so that
  // the text can be moved on to the task and then to the relay. A const closure would copy it at
  // each step. Since the text is moved out, the hook is meant to run once.
  env.after_reply = [app, port = endpoint->first, token = std::move(endpoint->second), task_id,
                     body = json::to_json_text(payload)]() mutable {
    spawn_task([app, port, token, task_id, body = std::move(body)]() mutable {
      // The streaming route is the plain one with /stream added, so kSummary gives
      // /api/v1/generate/summary/stream. The task id goes along so that events can be matched to
      // the reply.
      stream_kb_generation(*app, port, token, std::string(G) + Route + "/stream", std::move(body), task_id);
    });
  };
  // Replies are JSON text, so the bare id has to be quoted.
  return json::quote(task_id);
}

// ---- prompts and history -------------------------------------------------

CommandResult kb_list_prompts(CommandEnv& env) { return kb_get(env, "/api/v1/prompts"); }
CommandResult kb_create_prompt(CommandEnv& env, nlohmann::json payload) {
  return kb_post(env, "/api/v1/prompts", payload);
}
CommandResult kb_delete_prompt(CommandEnv& env, std::string id) { return kb_delete(env, "/api/v1/prompts" + seg(id)); }

// Holds the filters that the list and the statistics have in common, so both select by the same
// four fields. Paging is left out because the statistics do not use it.
QueryPairs generation_filters(const GenerationsQuery& q) {
  QueryPairs pairs = push_query_text({}, "knowledge_base_id", q.knowledge_base_id);
  pairs = push_query_text(std::move(pairs), "type", q.type);
  pairs = push_query_text(std::move(pairs), "status", q.status);
  return push_query_text(std::move(pairs), "since", q.since);
}

CommandResult kb_list_generations(CommandEnv& env, GenerationsQuery query) {
  QueryPairs q = generation_filters(query);
  // Paging is added after the shared filters. These two values are unsigned, unlike those of the
  // feed list, hence the other push function.
  q = push_query_u32(std::move(q), "current", query.current);
  q = push_query_u32(std::move(q), "size", query.size);
  return kb_get_query(env, "/api/v1/generations", q);
}
CommandResult kb_generation_stats(CommandEnv& env, GenerationsQuery query) {
  // The query type also carries current and size, but they are not sent here.
  return kb_get_query(env, "/api/v1/generations/stats", generation_filters(query));
}

}  // namespace

// Ties each public command name to its function. The names in braces follow the order of the
// function's parameters after env, so a reordered signature needs the same change here. The
// template commands appear once per route.
std::vector<CommandEntry> kb_commands() {
  return {
      command<&kb_rebuild_indexes_stream>("kb_rebuild_indexes_stream", {}),
      command<&kb_get_index_stats>("kb_get_index_stats", {}),
      command<&kb_delete_prompt>("kb_delete_prompt", {"id"}),
      command<&kb_create_prompt>("kb_create_prompt", {"payload"}),
      command<&kb_list_prompts>("kb_list_prompts", {}),
      command<&kb_generation_stats>("kb_generation_stats", {"query"}),
      command<&kb_list_generations>("kb_list_generations", {"query"}),
      command<&kb_stream<kAssist>>("kb_stream_assist", {"payload"}),
      command<&kb_stream<kSummary>>("kb_stream_summary", {"payload"}),
      command<&kb_stream<kTitle>>("kb_stream_title", {"payload"}),
      command<&kb_generate<kImage>>("kb_generate_image", {"payload"}),
      command<&kb_get_knowledge_base>("kb_get_knowledge_base", {"id"}),
      command<&kb_list_knowledge_bases>("kb_list_knowledge_bases", {}),
      command<&kb_inject_master_key>("kb_inject_master_key", {}),
      command<&kb_health>("kb_health", {}),
      command<&kb_get_connection>("kb_get_connection", {}),
      command<&kb_rebuild_indexes>("kb_rebuild_indexes", {"newDim"}),
      command<&kb_generate<kImagePrompts>>("kb_generate_image_prompts", {"payload"}),
      command<&kb_generate<kAssist>>("kb_generate_assist", {"payload"}),
      command<&kb_generate<kSummary>>("kb_generate_summary", {"payload"}),
      command<&kb_generate<kTitle>>("kb_generate_title", {"payload"}),
      command<&kb_test_llm>("kb_test_llm", {"payload"}),
      command<&kb_discover_llm_models>("kb_discover_llm_models", {"payload"}),
      command<&kb_activate_llm_config>("kb_activate_llm_config", {"id"}),
      command<&kb_delete_llm_config>("kb_delete_llm_config", {"id"}),
      command<&kb_latest_llm_config>("kb_latest_llm_config", {}),
      command<&kb_list_llm_configs>("kb_list_llm_configs", {}),
      command<&kb_create_llm_config>("kb_create_llm_config", {"body"}),
      command<&kb_search>("kb_search", {"kbId", "payload"}),
      command<&kb_delete_feed>("kb_delete_feed", {"kbId", "feedId"}),
      command<&kb_set_feed_enabled>("kb_set_feed_enabled", {"kbId", "feedId", "enabled"}),
      command<&kb_fetch_feed>("kb_fetch_feed", {"kbId", "feedId", "body"}),
      command<&kb_get_feed>("kb_get_feed", {"kbId", "feedId"}),
      command<&kb_list_feeds>("kb_list_feeds", {"kbId", "current", "size"}),
      command<&kb_create_feed>("kb_create_feed", {"kbId", "body"}),
      command<&kb_delete_article>("kb_delete_article", {"kbId", "articleId"}),
      command<&kb_get_article_status>("kb_get_article_status", {"kbId", "articleId"}),
      command<&kb_list_articles>("kb_list_articles", {"kbId"}),
      command<&kb_import_article_url>("kb_import_article_url", {"kbId", "body"}),
      command<&kb_import_article>("kb_import_article", {"kbId", "body"}),
      command<&kb_delete_knowledge_base>("kb_delete_knowledge_base", {"id"}),
      command<&kb_update_knowledge_base>("kb_update_knowledge_base", {"id", "body"}),
      command<&kb_create_knowledge_base>("kb_create_knowledge_base", {"body"}),
  };
}

}  // namespace velmora::shell::commands
