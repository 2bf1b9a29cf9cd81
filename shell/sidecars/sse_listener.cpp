/*
 * Keeps one connection open to the backend's event stream on the local machine and turns each
 * event into notifications, a save window and messages to the front end. Starting claims the
 * shared listener slot and spawns a task, which loops over single connections until it is
 * cancelled or the token is refused. Within a connection, body pieces pass through the block
 * reader and parser to the event handler. The slot holds the current listener's cancellation
 * token, and a connection mutex keeps two listeners from being connected at once.
 */
#include "shell/sidecars/sse_listener.hpp"

#include <fmt/format.h>

#include <mutex>

#include "shell/lib/save_window.hpp"
#include "shell/lib/tasks.hpp"
#include "shell/models/json/json_text.hpp"
#include "shell/models/json/json_writer.hpp"
#include "shell/sidecars/client.hpp"
#include "shell/sidecars/process.hpp"
#include "shell/state/app_state.hpp"
#include "velmora/common/diag.hpp"
#include "velmora/common/http_client.hpp"
#include "velmora/common/http_status.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::shell {

namespace {

constexpr auto kSilenceLimit = std::chrono::seconds(3);

std::optional<std::string> non_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Data `{"name":"A"}` gives "A 已登出"; data that is not JSON, or has no string "name", gives the
// general text.
std::string signed_out_body(const std::string& data) {
  if (auto v = json_text_of(data)) {
    if (auto name = string_member(*v, "name")) return fmt::format("{} 已登出", *name);
  }
  return "账号已登出";
}

// Puts `own` into the slot; a different listener registered there is cancelled.
void register_listener(AppState& state, const CancellationToken& own) {
  auto slot = state.sse_listener.lock();
  if (*slot && !(*slot)->same_as(own)) (*slot)->cancel();
  *slot = own;
}

// Empties the slot only while it holds this listener's own token.
void unregister_listener(AppState& state, const CancellationToken& own) {
  // Without the same_as test, a replaced listener that leaves late would erase its successor's
  // token, and a further listener could then start.
  auto slot = state.sse_listener.lock();
  if (*slot && (*slot)->same_as(own)) slot->reset();
}

// Reconnect connects again at once, RetryLater first waits the current delay and then doubles it,
// Stop ends the listener.
enum class Outcome { Reconnect, RetryLater, Stop };

// One connection: connect, read until it ends; returns what follows.
Outcome listen_once(platform::App& app, const std::string& url, const std::string& token, const CancellationToken& own,
                    std::chrono::seconds& retry) {
  // A listener that replaced a cancelled one connects once the old
  // connection is closed.
  std::lock_guard connection(app.state<AppState>().sse_connection);
  // Checked once the mutex is held, because the cancellation may have come while waiting for it.
  if (own.is_cancelled()) return Outcome::Stop;
  diag("[sse-listener] 连接 {}", url);
  if (!valid_header_value(token)) {
    diag("[sse-listener] 连接失败: builder error for url ({}): the token is not a valid header value，{}秒后重试", url,
         retry.count());
    return Outcome::RetryLater;
  }
  HttpRequest req;
  req.url = url;
  req.headers = {{"Authorization", token}};
  req.timeout = std::chrono::milliseconds(0);
  req.connect_timeout = std::chrono::milliseconds(0);
  req.body_idle_timeout = kSilenceLimit;
  req.cancel = own;

  long status = 0;
  bool head_seen = false, overflow = false;
  // Made anew for each connection, so half a block from a broken stream never joins the next one's
  // text.
  SseReader reader;
  auto handle = [&](std::string_view text) {
    std::string_view b = trim_unicode_space(text);
    if (auto ev = parse_sse_block(b)) handle_backend_event(app, *ev);
  };
  req.on_head_complete = [&](const HttpResponse& head) {
    head_seen = true;
    status = head.status;
    if (status < 200 || status > 299) return false;  // the answer is dropped unread
    diag("[sse-listener] 已连接");
    // `retry` belongs to the caller's loop: after waits of 1, 2 and 4 seconds, an accepted
    // connection brings it back to 1.
    retry = std::chrono::seconds(1);
    return true;
  };
  req.on_body = [&](std::string_view piece) {
    if (own.is_cancelled()) return false;
    auto step = reader.feed(piece, [&](std::string_view block) {
      // A listener cancelled meanwhile handles nothing more.
      if (own.is_cancelled()) return false;
      handle(block);
      return true;
    });
    // Only Overflow needs recording: Stopped comes from cancellation alone, which is tested first
    // after the request.
    overflow = step == SseReader::Step::Overflow;
    return step == SseReader::Step::More;
  };
  auto res = http_request(req);

  if (own.is_cancelled()) return Outcome::Stop;
  if (!head_seen) {
    diag("[sse-listener] 连接失败: {}，{}秒后重试", res ? std::string("no answer") : res.error().message,
         retry.count());
    return Outcome::RetryLater;
  }
  // The token is fixed for this listener's life, so a retry would send the same one. Leaving
  // empties the slot, and a later start reads the backend's token afresh.
  if (status == 401) {
    diag("[sse-listener] 认证失效 (401)，停止监听");
    (void)app.emit("daemon:error", R"({"message":"认证已失效，请重新登录"})");
    return Outcome::Stop;
  }
  if (status < 200 || status > 299) {
    diag("[sse-listener] HTTP {}，{}后重试", http_status_text(status), retry.count());
    return Outcome::RetryLater;
  }
  if (overflow) {
    diag("[sse-listener] 流读取错误: 未完成的事件块超过 {} MiB", kMaxPendingBlock >> 20);
  } else if (!res && res.error().kind == HttpError::Kind::Timeout) {
    diag("[sse-listener] 超过 3 秒未收到事件，断开重连");
  } else if (!res) {
    diag("[sse-listener] 流读取错误: {}", res.error().message);
  } else {
    // A body that ends normally may lack the final blank line; its last block is still handled
    // here. After an error the remainder is dropped.
    handle(reader.finish());
  }
  return Outcome::Reconnect;
}

}  // namespace

std::optional<EventNotice> notification_title_for_event(const std::string& event_type, const std::string& data) {
  if (event_type == "save" || event_type == "heartbeat") return std::nullopt;
  if (event_type == "sync") return EventNotice{"数据同步", non_empty(data), std::nullopt, NotifKind::Info};
  if (event_type == "logout" || event_type == "exit")
    return EventNotice{"平台账号登出", signed_out_body(data), data, NotifKind::Warning};
  return EventNotice{fmt::format("事件通知: {}", event_type), non_empty(data), std::nullopt, NotifKind::Info};
}

// Starting from 1 the delays run 2, 4, 8, 16, then 30, where they stay.
std::chrono::seconds next_retry_delay(std::chrono::seconds current) {
  return std::min(current * 2, std::chrono::seconds(30));
}

void start_sse_listener(platform::App& app) {
  auto& state = app.state<AppState>();
  CancellationToken own;
  std::uint16_t port = 0;
  std::string token;
  {
    // The slot stays locked from the test to the assignment, so two calls cannot both start a
    // listener. The backend lock is taken inside it.
    auto slot = state.sse_listener.lock();
    if (*slot) return;
    {
      auto b = state.backend.lock();
      if (!b->auth || !b->port) return;
      token = *b->auth;
      port = *b->port;
    }
    *slot = own;
  }
  // The task keeps a pointer, so the app must outlive it; port and token are copies.
  platform::App* a = &app;
  spawn_counted_task(state.stream_tasks, [a, port, token, own] { listen_backend_events(*a, port, token, own); });
}

void install_sse_listener_hook() {
  backend_hooks().start_sse_listener = [](platform::App& app) { start_sse_listener(app); };
}

void listen_backend_events(platform::App& app, std::uint16_t port, const std::string& token,
                           const CancellationToken& own) {
  auto& state = app.state<AppState>();
  std::string trimmed(trim_unicode_space(token));
  register_listener(state, own);
  std::string url = fmt::format("http://127.0.0.1:{}/sse/listen", port);
  std::chrono::seconds retry(1);
  while (!own.is_cancelled()) {
    Outcome next = listen_once(app, url, trimmed, own, retry);
    if (next == Outcome::Stop) break;
    if (next == Outcome::Reconnect) {
      if (own.is_cancelled()) break;
      diag("[sse-listener] 连接断开，准备重连");
      continue;
    }
    if (own.wait_for(retry)) break;
    retry = next_retry_delay(retry);
  }
  diag("[sse-listener] 已退出");
  unregister_listener(state, own);
}

void handle_backend_event(platform::App& app, const SseEvent& ev) {
  if (auto notice = notification_title_for_event(ev.event_type, ev.data)) {
    if (auto r = push_notification(app, notice->kind, notice->title, notice->body, ev.event_type, notice->data); !r)
      diag("push_notification 失败 (event={}): {}", ev.event_type, r.error().message_text());
  }
  // The payload: the data as one JSON value, else the data text as a string.
  std::optional<JsonText> value = json_text_of(ev.data);
  // Either way this is valid JSON: `{"id":1}` stays an object, while `hello` becomes `"hello"`.
  // The raw write below relies on that.
  std::string payload = value ? std::move(value->text) : json::quote(ev.data);
  if (ev.event_type == "save") {
    diag("[sse-listener] 收到 save 事件: {}", payload);
    // Stored before the window is opened, so the article is already there when the window looks
    // for it.
    app.state<AppState>().pending_save.set(nlohmann::json::parse(payload, nullptr, false));
    open_save_article_window(app);
  }
  if (ev.event_type == "exit") emit_daemon_state(app);
  std::string out;
  out.reserve(payload.size() + ev.event_type.size() + 32);
  json::Writer w(out);
  w.raw("{\"event_type\":");
  w.string(ev.event_type);
  w.raw(",\"data\":");
  w.raw(payload);
  w.put('}');
  (void)app.emit("sse:event", std::move(out));
}

}  // namespace velmora::shell
