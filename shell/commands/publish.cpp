#include "shell/commands/commands.hpp"
#include "shell/server/publish_stream.hpp"
#include "velmora/common/random.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::shell::commands {

namespace {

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
    auto b = env.state.backend.lock();
    if (!b->auth) return unexpected(AppError::message("服务未启动，请稍候重试"));
    entry.token = *b->auth;
    entry.port = b->port.value_or(kDefaultBackendPort);
  }
  entry.task_id = uuid_v4();
  entry.content_type = std::move(type);
  entry.content_id = content_id;
  entry.request = std::move(request);
  std::string created = task_created_payload(entry);
  std::string task_id = entry.task_id;

  auto started = env.state.publishes.start(std::move(entry));
  using K = PublishScheduler::Started::Kind;
  switch (started.kind) {
    case K::Closed: return unexpected(AppError::message("服务未启动，请稍候重试"));
    case K::Full: return unexpected(AppError::invalid_argument("排队已满（最多 5 个），请稍后再试"));
    case K::RunNow:
      (void)env.app.emit("publish:task-created", std::move(created));
      launch_publish(env.app, std::move(*started.run));
      break;
    case K::Queued:
      (void)env.app.emit("publish:task-created", std::move(created));
      (void)env.app.emit("publish:queued", fmt::format("{{\"taskId\":{},\"queuePosition\":{}}}", json::quote(task_id),
                                                       started.position));
      break;
  }
  return json::quote(task_id);
}

CommandResult cancel_publish(CommandEnv& env, std::string task_id) {
  std::string id(trim_unicode_space(task_id));
  if (id.empty()) return unexpected(AppError::invalid_argument("任务 ID 不能为空"));
  if (env.state.publishes.cancel(id) != PublishScheduler::Cancelled::Nothing)
    (void)env.app.emit("publish:cancelled", "{\"taskId\":" + json::quote(id) + "}");
  return reply_null();
}

}  // namespace

std::vector<CommandEntry> publish_commands() {
  return {
      pending("open_publish_window", {"contentId", "contentType"}),
      pending("get_record_sync_attempts", {"rid", "limit"}),
      pending("get_record_metric_history", {"rid", "range", "bucket"}),
      pending("bind_record_identity", {"rid", "request"}),
      pending("retry_record_metrics", {"rid"}),
      pending("retry_record_identity", {"rid"}),
      pending("get_identity_candidates", {"rid"}),
      pending("delete_record", {"prid"}),
      pending("get_record_info", {"prid"}),
      pending("get_publish_records", {"status", "recordType", "size", "current"}),
      command<&cancel_publish>("cancel_publish", {"taskId"}),
      command<&start_publish>("start_publish", {"contentType", "contentId", "request"}),
  };
}

}  // namespace velmora::shell::commands
