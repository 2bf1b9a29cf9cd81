#include "internal/llm/rest.hpp"

#include <fmt/format.h>

#include <optional>

#include "internal/llm/config.hpp"
#include "internal/llm/errors.hpp"

namespace velmora::kb::llm {

namespace {

std::string status_text(const HttpResponse& res) {
  if (!res.reason.empty()) return fmt::format("{} {}", res.status, res.reason);
  return std::to_string(res.status);
}

std::string replace_all(std::string text, const std::string& what, const std::string& with) {
  if (what.empty()) return text;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
  return text;
}

}  // namespace

Error ErrorFromAnswer(const HttpResponse& res) {
  int status = static_cast<int>(res.status);
  auto j = nlohmann::json::parse(res.body, nullptr, false);
  std::string reason;
  if (j.is_discarded()) {
    reason = "invalid character in the answer: not JSON";
  } else if (j.is_object() && j.contains("error")) {
    const auto& e = j["error"];
    std::string message;
    if (e.is_string()) message = e.get<std::string>();
    else if (e.is_object() && e.contains("message") && e["message"].is_string())
      message = e["message"].get<std::string>();
    if (e.is_string() || e.is_object()) {
      return WithDetail(fmt::format("error, status code: {}, message: {}", status, message),
                        ProviderFailure{status, message});
    }
    reason = "the error object is not readable";
  } else {
    reason = "the answer holds no error object";
  }
  std::string text = fmt::format("error, status code: {}, status: {}, message: {}, body: {}", status, status_text(res),
                                 reason, res.body);
  return WithDetail(std::move(text), StatusFailure{status, status_text(res), reason, res.body});
}

RestClient::RestClient(std::string base, std::string key, HTTPClient http)
    : base_(base.empty() ? std::string(kDefaultOpenAIBase) : std::move(base)),
      key_(std::move(key)),
      http_(std::move(http)) {}

HttpRequest RestClient::build(const std::string& path, const nlohmann::json& body) const {
  HttpRequest req;
  req.method = "POST";
  req.url = base_ + path;
  req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Authorization", "Bearer " + key_);
  return req;
}

// A provider may echo the key in its error text; it leaves here only in
// the masked form that answers show for stored keys.
std::string RestClient::redact(std::string text) const {
  if (key_.size() < 4) return text;
  return replace_all(std::move(text), key_, MaskKey(key_));
}

Error RestClient::error_answer(const HttpResponse& res) const {
  HttpResponse clean = res;
  clean.body = redact(res.body);
  return ErrorFromAnswer(clean);
}

Result<nlohmann::json> RestClient::PostJSON(const CancellationToken& ctx, const std::string& path,
                                            const nlohmann::json& body) const {
  auto res = http_.Do(ctx, build(path, body));
  if (!res) return fail(res.error());
  if (res->status < 200 || res->status > 299) return fail(error_answer(*res));
  auto j = nlohmann::json::parse(res->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("decode answer: the answer is not a JSON object");
  return j;
}

struct EventStreamCall::State {
  const RestClient* cli = nullptr;
  std::function<Status(const nlohmann::json&)> on_event;
  std::string line;
  bool done = false;
  std::optional<Error> stop;  // a callback error or an unreadable event
  std::optional<HTTPCall> call;

  // One line of the stream; false when the stream ends with it.
  bool handle_line(std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!l.starts_with("data:")) return true;  // comments, event names, ids, blank lines
    std::string_view payload = l.substr(5);
    if (payload.starts_with(' ')) payload.remove_prefix(1);
    if (payload == "[DONE]") {
      done = true;
      return false;
    }
    auto j = nlohmann::json::parse(payload, nullptr, false);
    if (j.is_discarded()) {
      stop = Error("read stream: unreadable event: " + cli->redact(std::string(payload.substr(0, 200))));
      return false;
    }
    if (auto r = on_event(j); !r) {
      stop = r.error();
      return false;
    }
    return true;
  }

  bool on_body(std::string_view piece) {
    // The piece's lines are read where they are; only a line cut by the
    // piece's end waits in `line` for the rest.
    if (!line.empty()) {
      size_t nl = piece.find('\n');
      if (nl == std::string_view::npos) return keep(piece);
      line.append(piece.substr(0, nl));
      bool go_on = handle_line(line);
      line.clear();
      if (!go_on) return false;
      piece.remove_prefix(nl + 1);
    }
    for (size_t nl = piece.find('\n'); nl != std::string_view::npos; nl = piece.find('\n')) {
      if (!handle_line(piece.substr(0, nl))) return false;
      piece.remove_prefix(nl + 1);
    }
    return keep(piece);
  }

  // Holds the start of a line until its line feed comes.
  bool keep(std::string_view part) {
    line.append(part);
    if (line.size() > kMaxEventLineBytes) {
      stop = Error(fmt::format("read stream: an event line is longer than {} bytes", kMaxEventLineBytes));
      return false;
    }
    return true;
  }
};

EventStreamCall::EventStreamCall() = default;
EventStreamCall::EventStreamCall(EventStreamCall&&) noexcept = default;
EventStreamCall& EventStreamCall::operator=(EventStreamCall&&) noexcept = default;
EventStreamCall::~EventStreamCall() = default;

EventStreamCall RestClient::OpenStream(const CancellationToken& ctx, const std::string& path,
                                       const nlohmann::json& body,
                                       std::function<Status(const nlohmann::json&)> on_event) const {
  EventStreamCall c;
  c.s_ = std::make_unique<EventStreamCall::State>();
  EventStreamCall::State* st = c.s_.get();
  st->cli = this;
  st->on_event = std::move(on_event);

  HttpRequest req = build(path, body);
  req.headers.emplace_back("Accept", "text/event-stream");
  req.headers.emplace_back("Cache-Control", "no-cache");
  // A non-success answer is collected whole and read as an error answer.
  req.on_head = [](const HttpResponse& head) { return head.status >= 200 && head.status <= 299; };
  req.on_body = [st](std::string_view piece) { return st->on_body(piece); };
  // A provider ends its answer right after [DONE]; waiting briefly for that
  // end keeps the connection for the next request, and a provider that
  // never ends it holds the stream no longer than this.
  req.tail_time = kStreamTailTime;
  req.tail_bytes = kStreamTailBytes;
  st->call.emplace(http_.Start(ctx, std::move(req)));
  return c;
}

Status EventStreamCall::Finish() {
  if (!s_ || !s_->call) return fail("the stream was finished before");
  State& st = *s_;
  auto res = st.call->Finish();
  st.call.reset();
  if (st.stop) return fail(*st.stop);
  if (st.done) return {};
  if (!res) return fail(res.error());
  if (res->status < 200 || res->status > 299) return fail(st.cli->error_answer(*res));
  // The last line may come without its line feed.
  if (!st.line.empty()) {
    st.handle_line(st.line);
    if (st.stop) return fail(*st.stop);
  }
  return {};
}

Status RestClient::PostStream(const CancellationToken& ctx, const std::string& path, const nlohmann::json& body,
                              const std::function<Status(const nlohmann::json&)>& on_event) const {
  return OpenStream(ctx, path, body, on_event).Finish();
}

}  // namespace velmora::kb::llm
