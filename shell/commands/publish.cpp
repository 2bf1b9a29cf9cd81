/*
 * Queues and cancels publish tasks in the shell, opens the publish window and forwards record
 * requests to the backend. A new task is checked, given the backend's token and port, and handed
 * to env.state.publishes, whose answer decides whether it is launched, left waiting or refused.
 * Accepted tasks are announced by "publish:" events, and cancelling goes to the same scheduler by
 * task id. The record commands bypass the scheduler: lists get an empty default when data is
 * absent, and changes go through acknowledged.
 */
#include "shell/commands/commands.hpp"
#include "shell/commands/forward.hpp"
#include "shell/lib/windows.hpp"
#include "shell/models/identity.hpp"
#include "shell/models/publish_record.hpp"
#include "shell/sidecars/client.hpp"
#include "shell/sidecars/publish_stream.hpp"
#include "velmora/common/http_client.hpp"
#include "velmora/common/random.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::shell::commands {

namespace {

// Builds the event text by hand in a fixed key order, with texts going through the writer's string
// call. Two accounts named A and B end it with "accountCount":2,"accountNames":["A","B"]. The
// count and the names come from the same list, so they agree.
std::string task_created_payload(const QueuedPublish& q) {
  std::string out;
  json::Writer w(out);
  w.raw("{\"taskId\":");
  w.string(q.task_id);
  w.raw(",\"contentId\":");
  w.integer(q.content_id);
  w.raw(",\"contentType\":");
  w.string(q.content_type);
  w.raw(",\"accountCount\":");
  w.integer(q.request.postAccounts.size());
  w.raw(",\"accountNames\":[");
  for (std::size_t i = 0; i < q.request.postAccounts.size(); ++i) {
    if (i) w.put(',');
    w.string(q.request.postAccounts[i].platName);
  }
  w.raw("]}");
  return out;
}

// Answers with the task id as soon as the task is accepted, not when publishing is done. All
// argument checks come before the scheduler is asked, so a refused request takes no place in the
// queue.
CommandResult start_publish(CommandEnv& env, std::string content_type, std::int64_t content_id,
                            PublishRequestBody request) {
  std::string type(trim_unicode_space(content_type));
  if (type.empty()) return unexpected(AppError::invalid_argument("内容类型不能为空"));
  // The type is one path segment of the stream's address.
  if (type == "." || type == "..") return unexpected(AppError::invalid_argument("内容类型无效"));
  if (content_id < 1) return unexpected(AppError::invalid_argument("内容 ID 无效"));
  if (request.postAccounts.empty()) return unexpected(AppError::invalid_argument("至少选择一个发布账号"));
  QueuedPublish entry;
  {
    // Token and port are copied under one lock, so they belong to the same backend state. The
    // block ends the lock before the scheduler is called and events are emitted. A task that has
    // to wait keeps the values read here.
    auto b = env.state.backend.lock();
    if (!b->auth) return unexpected(AppError::message("服务未启动，请稍候重试"));
    entry.token = *b->auth;
    // Without a reported port the default one is used; a missing token, by contrast, is refused
    // above.
    entry.port = b->port.value_or(kDefaultBackendPort);
  }
  entry.task_id = uuid_v4();
  entry.content_type = std::move(type);
  entry.content_id = content_id;
  entry.request = std::move(request);
  // The event text and a copy of the id are taken now because entry is moved into the scheduler
  // below and must not be read after that.
  std::string created = task_created_payload(entry);
  std::string task_id = entry.task_id;

  auto started = env.state.publishes.start(std::move(entry));
  using K = PublishScheduler::Started::Kind;
  // Closed and Full return before any event goes out, so listeners never hear of a task that was
  // refused.
  switch (started.kind) {
    case K::Closed: return unexpected(AppError::message("服务未启动，请稍候重试"));
    case K::Full: return unexpected(AppError::invalid_argument("排队已满（最多 5 个），请稍后再试"));
    // The creation event precedes the launch, so listeners know the task id before the run can
    // report anything about it. started.run is dereferenced in this case alone.
    case K::RunNow:
      (void)env.app.emit("publish:task-created", std::move(created));
      launch_publish(env.app, std::move(*started.run));
      break;
    // Nothing is launched here; the scheduler has taken the entry. Creation is announced first,
    // then the place in the queue: task "t1" at position 2 gives
    // {"taskId":"t1","queuePosition":2}. The doubled braces in the format text are fmt's escape
    // for single ones.
    case K::Queued:
      (void)env.app.emit("publish:task-created", std::move(created));
      (void)env.app.emit("publish:queued",
                         fmt::format("{{\"taskId\":{},\"queuePosition\":{}}}", json::quote(task_id), started.position));
      break;
  }
  return json::quote(task_id);
}

// The id is trimmed before the lookup. One that the scheduler does not know is no error: the reply
// is null as well, but no cancelled event is sent.
CommandResult cancel_publish(CommandEnv& env, std::string task_id) {
  std::string id(trim_unicode_space(task_id));
  if (id.empty()) return unexpected(AppError::invalid_argument("任务 ID 不能为空"));
  if (env.state.publishes.cancel(id) != PublishScheduler::Cancelled::Nothing)
    (void)env.app.emit("publish:cancelled", "{\"taskId\":" + json::quote(id) + "}");
  return reply_null();
}

CommandResult open_publish_window(CommandEnv& env, std::int64_t content_id, std::string content_type) {
  // The content type is encoded so that "&" or "#" cannot change what the
  // page reads from its address; plain words stay as they are.
  ContentWindow w{"publish-window",
                  "publish-window?contentId=" + std::to_string(content_id) + "&contentType=" + url_encode(content_type),
                  "发布内容",
                  960,
                  680,
                  800,
                  560,
                  "打开发布窗口失败: "};
  auto r = open_or_focus_window(env.app, w);
  if (!r) return unexpected(std::move(r.error()));
  // A window that was already open is only brought forward, so its page does not read the address
  // built above and learns the new content from this event. The payload holds the plain content
  // type, since URL encoding belongs to the address alone.
  if (*r == WindowOpened::Focused) {
    nlohmann::json payload = {{"contentId", content_id}, {"contentType", content_type}};
    (void)env.app.emit("publish:content-changed", payload.dump());
  }
  return reply_null();
}

// A list answer: the records, or none when `data` is absent.
template <class T>
CommandResult list_or_empty(AppResult<std::optional<std::vector<T>>>&& r) {
  // Errors leave before the default applies, so a failed request cannot look like an empty list.
  if (!r) return unexpected(std::move(r.error()));
  return reply_value(r->value_or(std::vector<T>{}));
}

// The filters are handed on as optionals, but paging gets fixed defaults: a call without any
// arguments asks for size 10 and page 1.
CommandResult get_publish_records(CommandEnv& env, std::optional<std::uint8_t> status,
                                  std::optional<std::uint8_t> record_type, std::optional<std::int64_t> size,
                                  std::optional<std::int64_t> current) {
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(std::move(client.error()));
  QueryPairs q;
  q = push_query_u8(std::move(q), "status", status);
  q = push_query_u8(std::move(q), "type", record_type);
  q = push_query_i64(std::move(q), "size", size.value_or(10));
  q = push_query_i64(std::move(q), "current", current.value_or(1));
  auto r = get_json<RecordListResponse>(*client, "/record/list?" + build_query(q));
  if (!r) return unexpected(std::move(r.error()));
  return reply_value(r->value_or(RecordListResponse{std::vector<PublishRecord>{}, std::nullopt}));
}

// The number becomes the last path segment: prid 12 requests "/record/info/12".
CommandResult get_record_info(CommandEnv& env, std::int64_t prid) {
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(std::move(client.error()));
  return list_or_empty(get_json<std::vector<RecordInfo>>(*client, "/record/info/" + std::to_string(prid)));
}

CommandResult delete_record(CommandEnv& env, std::int64_t prid) {
  return acknowledged(env,
                      [&](const DaemonClient& c) { return delete_json(c, "/record/delete/" + std::to_string(prid)); });
}

CommandResult get_identity_candidates(CommandEnv& env, std::int64_t rid) {
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(std::move(client.error()));
  return list_or_empty(
      get_json<std::vector<IdentityCandidate>>(*client, "/record/identity/candidates/" + std::to_string(rid)));
}

// The id in the path is all that the request needs, so the body is an empty object.
CommandResult retry_record_identity(CommandEnv& env, std::int64_t rid) {
  return acknowledged(env, [&](const DaemonClient& c) {
    return post_json(c, "/record/identity/retry/" + std::to_string(rid), nlohmann::json::object());
  });
}

CommandResult retry_record_metrics(CommandEnv& env, std::int64_t rid) {
  return acknowledged(env, [&](const DaemonClient& c) {
    return post_json(c, "/record/metrics/retry/" + std::to_string(rid), nlohmann::json::object());
  });
}

// The request is passed on as the body without any check here, so a refusal of its content has to
// come from the backend.
CommandResult bind_record_identity(CommandEnv& env, std::int64_t rid, IdentityBindRequest request) {
  return acknowledged(env, [&](const DaemonClient& c) {
    return post_json(c, "/record/identity/bind/" + std::to_string(rid), request);
  });
}

// Range and bucket are forwarded as given and must not be encoded by the caller, or they would be
// encoded twice.
CommandResult get_record_metric_history(CommandEnv& env, std::int64_t rid, std::optional<std::string> range,
                                        std::optional<std::string> bucket) {
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(std::move(client.error()));
  // build_query percent-encodes each text once.
  QueryPairs q;
  q = push_query_text(std::move(q), "range", range);
  q = push_query_text(std::move(q), "bucket", bucket);
  return list_or_empty(get_json_with_query<std::vector<MetricHistoryPoint>>(
      *client, "/record/metrics/history/" + std::to_string(rid), build_query(q)));
}

// Unlike the size in get_publish_records, limit gets no default here; an absent one is handed on
// as absent.
CommandResult get_record_sync_attempts(CommandEnv& env, std::int64_t rid, std::optional<std::int64_t> limit) {
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(std::move(client.error()));
  QueryPairs q = push_query_i64({}, "limit", limit);
  return list_or_empty(get_json_with_query<std::vector<SyncAttempt>>(
      *client, "/record/sync/attempts/" + std::to_string(rid), build_query(q)));
}

}  // namespace

// Each name list follows its function's parameters after env. The names are the callers' spelling,
// so record_type appears as "recordType".
std::vector<CommandEntry> publish_commands() {
  return {
      command<&open_publish_window>("open_publish_window", {"contentId", "contentType"}),
      command<&get_record_sync_attempts>("get_record_sync_attempts", {"rid", "limit"}),
      command<&get_record_metric_history>("get_record_metric_history", {"rid", "range", "bucket"}),
      command<&bind_record_identity>("bind_record_identity", {"rid", "request"}),
      command<&retry_record_metrics>("retry_record_metrics", {"rid"}),
      command<&retry_record_identity>("retry_record_identity", {"rid"}),
      command<&get_identity_candidates>("get_identity_candidates", {"rid"}),
      command<&delete_record>("delete_record", {"prid"}),
      command<&get_record_info>("get_record_info", {"prid"}),
      command<&get_publish_records>("get_publish_records", {"status", "recordType", "size", "current"}),
      command<&cancel_publish>("cancel_publish", {"taskId"}),
      command<&start_publish>("start_publish", {"contentType", "contentId", "request"}),
  };
}

}  // namespace velmora::shell::commands
