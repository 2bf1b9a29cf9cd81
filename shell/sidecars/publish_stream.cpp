/*
 * Runs publish streams one after another and relays their events to the page. A run starts through
 * launch_publish or from the queue runner, streams its POST answer through an SseReader, and hands
 * each block to dispatch_publish_event. When the stream returns or throws, the slot is freed and a
 * new runner task looks for the next waiting entry. The scheduler in AppState is the shared state:
 * its serial identifies a run, and the run's token carries cancellation, after which no error
 * event is sent.
 */
#include "shell/sidecars/publish_stream.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>

#include "shell/lib/notifications.hpp"
#include "shell/lib/tasks.hpp"
#include "shell/models/json/json_writer.hpp"
#include "shell/sidecars/client.hpp"
#include "shell/sidecars/sse.hpp"
#include "shell/state/app_state.hpp"
#include "velmora/common/diag.hpp"
#include "velmora/common/http_client.hpp"
#include "velmora/common/http_status.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::shell {

namespace {

constexpr auto kRunnerPause = std::chrono::seconds(2);

PublishScheduler& scheduler(platform::App& app) { return app.state<AppState>().publishes; }

// `extra_json` is inserted as it stands, so callers must pass finished JSON; the key and the task
// id are quoted here. Task t1 with key message and the JSON text "x" gives
// {"taskId":"t1","message":"x"}.
void emit_task_event(platform::App& app, std::string_view name, const std::string& task_id,
                     std::string_view extra_key = {}, std::string_view extra_json = {}) {
  std::string payload = "{\"taskId\":" + json::quote(task_id);
  if (!extra_key.empty()) {
    payload += "," + json::quote(extra_key) + ":";
    payload += extra_json;
  }
  payload += "}";
  (void)app.emit(name, std::move(payload));
}

void emit_error(platform::App& app, const std::string& task_id, const std::string& message) {
  emit_task_event(app, "publish:error", task_id, "message", json::quote(message));
}

void notify(platform::App& app, NotifKind kind, std::string title, std::optional<std::string> body,
            std::string event_type, std::optional<std::string> data) {
  // The original is moved into the call below, while the failure line still needs the name.
  std::string ev = event_type;
  if (auto r = push_notification(app, kind, std::move(title), std::move(body), std::move(event_type), std::move(data));
      !r)
    diag("push_notification 失败 (event={}): {}", ev, r.error().message_text());
}

}  // namespace

std::string publish_stream_url(const QueuedPublish& e) {
  return fmt::format("http://127.0.0.1:{}/sse/{}/{}", e.port, path_segment(e.content_type), e.content_id);
}

// Blocks that cannot be parsed and heartbeats are dropped; sync, logout and exit become
// notifications and go no further. Any other event is forwarded as publish:event, and `finish`
// also sends publish:finished.
bool dispatch_publish_event(platform::App& app, const std::string& task_id, std::string_view block) {
  auto parsed = parse_publish_block(block);
  if (!parsed) return false;
  const std::string& name = parsed->event;
  std::string& text = parsed->data;
  if (name == "heartbeat") return false;
  // One walk reads an object's members and proves it well formed.
  ObjectMembers members(text, {"msg", "id"});
  // Data that is not a whole object may still be other JSON, such as an array. If it is no JSON
  // either, like the bare word done, `value` stays empty and the text itself becomes the message;
  // empty data gives no message.
  std::optional<JsonText> value;
  if (!members.whole_object()) value = json_text_of(text);
  bool is_json = members.whole_object() || value;
  // The message: the data's `msg` text, or the data itself when it is no JSON.
  std::optional<std::string> message = is_json ? members.string(0) : std::nullopt;
  if (!is_json && !text.empty()) message = text;

  if (name == "sync") {
    notify(app, NotifKind::Info, "数据同步", message, "sync", std::nullopt);
    return false;
  }
  if (name == "logout" || name == "exit") {
    notify(app, NotifKind::Warning, "账号登出", message, "logout", text);
    return false;
  }
  // Read now because `text` is moved away further down. Unreadable finish data leaves this empty,
  // and publish:finished then carries null but still ends the run as finished.
  std::optional<FinishData> finish;
  if (name == "finish") {
    if (auto f = read_finish_data(text)) finish = std::move(*f);
  }
  BackendEvent ev;
  // Index 1 is "id" and index 0 above is "msg", following the order of the names given to
  // ObjectMembers.
  ev.id = members.i64(1);
  ev.event_type = name;
  ev.timestamp = now_unix_ms();
  ev.msg = std::move(message);
  // Taken before the move below; it is needed afterwards to size the payload buffer.
  std::size_t size = text.size();
  if (members.whole_object()) value = one_line(std::move(text));  // the members are read: the text may go
  ev.data = std::move(value);
  std::string payload;
  payload.reserve(size + name.size() + 128);
  json::write_to(payload, ev);
  (void)app.emit("publish:event", std::move(payload));
  if (name != "finish") return false;
  emit_task_event(app, "publish:finished", task_id, "data", finish ? json::to_json_text(*finish) : "null");
  return true;
}

void stream_publish_events(platform::App& app, const PublishScheduler::Run& run) {
  const QueuedPublish& e = run.entry;
  const CancellationToken& cancel = run.token;
  const std::string& task_id = e.task_id;
  if (cancel.is_cancelled()) return;
  std::string url = publish_stream_url(e);
  // A token that cannot stand in a header ends the run with an error event before any request is
  // made.
  if (!valid_header_value(e.token)) {
    std::string why = fmt::format("builder error for url ({}): the token is not a valid header value", url);
    diag("[sse] 连接失败: {}", why);
    emit_error(app, task_id, "SSE 连接失败: " + why);
    return;
  }

  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Authorization", e.token}, {"Content-Type", "application/json"}};
  req.body = json::to_json_text(e.request);
  req.timeout = std::chrono::milliseconds(0);
  req.connect_timeout = std::chrono::milliseconds(0);
  req.cancel = cancel;

  // The two callbacks write these by reference while the request runs; the checks after
  // http_request read them to choose the one outcome to report.
  bool head_seen = false, success = false, dropped = false, finished = false, overflow = false;
  long status = 0;
  std::string error_body;
  SseReader reader;
  req.on_head_complete = [&](const HttpResponse& head) {
    head_seen = true;
    status = head.status;
    success = status >= 200 && status <= 299;
    // Reading goes on after a refusal so that on_body can collect the error text for the log.
    if (!success) return true;
    if (!scheduler(app).is_current(run.serial)) {
      dropped = true;  // cancelled while the request was under way
      return false;
    }
    emit_task_event(app, "publish:connected", task_id);
    return true;
  };
  req.on_body = [&](std::string_view piece) {
    if (cancel.is_cancelled()) return false;
    if (!success) {
      // Takes just what still fits. With 65,000 of the 65,536 bytes filled, a 1,000-byte piece
      // adds 536 and the false return then stops the reading.
      error_body.append(piece.substr(0, kMaxErrorBody - error_body.size()));
      return error_body.size() < kMaxErrorBody;
    }
    auto step = reader.feed(piece, [&](std::string_view block) {
      if (cancel.is_cancelled()) return false;
      // Once set, `finished` stays set; blocks that follow the finish event are still dispatched.
      if (dispatch_publish_event(app, task_id, trim_unicode_space(block))) finished = true;
      return true;
    });
    overflow = step == SseReader::Step::Overflow;
    return step == SseReader::Step::More;
  };
  auto res = http_request(req);

  // Must come before the failure checks, since a request stopped by a cancel would otherwise be
  // reported as a broken connection.
  if (dropped || cancel.is_cancelled()) return;
  if (!head_seen) {
    std::string why = res ? std::string("no answer") : res.error().message;
    diag("[sse] 连接失败: {}", why);
    emit_error(app, task_id, "SSE 连接失败: " + why);
    return;
  }
  // Tested before `res`, because stopping at the size cap may itself make the request fail, and
  // the status is the useful answer. The page gets the status, the body goes to the log.
  if (!success) {
    std::string status_text = http_status_text(status);
    diag("[sse] HTTP {}: {}", status_text, utf8_lossy(error_body));
    emit_error(app, task_id, "服务返回错误: " + status_text);
    return;
  }
  if (!res || overflow) {
    std::string why = overflow ? fmt::format("未完成的事件块超过 {} MiB", kMaxPendingBlock >> 20) : res.error().message;
    diag("[sse] 流读取错误: {}", why);
    emit_error(app, task_id, "数据流中断: " + why);
  } else {
    // The last event may lack its closing separator, so the text left in the reader is dispatched
    // as one more block.
    std::string rest = reader.finish();
    if (!rest.empty() && dispatch_publish_event(app, task_id, rest)) finished = true;
  }
  // Reached after a clean end and after a read failure alike; a finish event seen earlier
  // suppresses the error.
  if (!finished && !cancel.is_cancelled()) emit_error(app, task_id, "SSE 连接意外断开");
}

void end_publish_stream(platform::App& app, std::uint64_t serial) {
  // Freed first, since the runner started below gets an entry only when the slot is free.
  scheduler(app).end(serial);
  platform::App* a = &app;
  spawn_counted_task(app.state<AppState>().stream_tasks, [a] { run_publish_stream(*a); });
}

namespace {

// Runs the stream; the slot is freed on every path, a fault included.
void run_and_release(platform::App& app, const PublishScheduler::Run& run) {
  // An exception that escaped here would skip the release below, and the waiting entries would not
  // be started.
  try {
    stream_publish_events(app, run);
  } catch (const std::exception& ex) {
    diag("[sse] 发布任务异常结束: {}", ex.what());
  } catch (...) {
    diag("[sse] 发布任务异常结束");
  }
  end_publish_stream(app, run.serial);
}

}  // namespace

void launch_publish(platform::App& app, PublishScheduler::Run run) {
  platform::App* a = &app;
  // The run is moved into the task, which keeps its entry and token alive for the whole stream.
  spawn_counted_task(app.state<AppState>().stream_tasks, [a, run = std::move(run)] { run_and_release(*a, run); });
}

void run_publish_stream(platform::App& app) {
  auto& sched = scheduler(app);
  for (;;) {
    auto run = sched.take_next();
    if (!run) return;
    // A cancel during the pause ends this entry without a request.
    if (run->token.wait_for(kRunnerPause) || !sched.begin(run->serial)) {
      // This entry already holds the slot, so it must be given back before the loop can take the
      // next one.
      sched.end(run->serial);
      continue;
    }
    emit_task_event(app, "publish:queue-started", run->entry.task_id);
    run_and_release(app, *run);
    // run_and_release has already spawned the next runner; looping here would put two runners on
    // the same queue.
    return;
  }
}

}  // namespace velmora::shell
