#include "internal/api/sse.hpp"

#include <fmt/format.h>

#include <memory>

#include "internal/llm/errors.hpp"

namespace velmora::kb::api {

std::string EscapeEventData(std::string_view piece) {
  std::string out;
  out.reserve(piece.size() + 8);
  for (char c : piece) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string FormatDataEvent(std::string_view piece, std::string_view event) {
  std::string out;
  if (!event.empty()) out = "event: " + std::string(event) + "\n";
  return out + "data: " + EscapeEventData(piece) + "\n\n";
}

std::string FormatErrorEvent(const Error& err) {
  llm::APIError a = llm::AsAPIError(err);
  std::string text = a.text();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return fmt::format("event: error\ndata: code={} msg={}\n\n", a.code, text);
}

bool EventStream::write(const std::string& bytes) { return sink_.write(bytes.data(), bytes.size()); }

Status EventStream::Data(std::string_view piece) {
  if (!write(FormatDataEvent(piece))) return fail("write event: client gone");
  return {};
}

void EventStream::Done() { (void)write("event: done\ndata: ok\n\n"); }

void EventStream::Fail(const Error& err) { (void)write(FormatErrorEvent(err)); }

void setupSSE(httplib::Response& res, std::function<void(EventStream&)> body) {
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_header("Connection", "keep-alive");
  auto run = std::make_shared<std::function<void(EventStream&)>>(std::move(body));
  res.set_chunked_content_provider("text/event-stream", [run](size_t, httplib::DataSink& sink) {
    EventStream events(sink);
    (*run)(events);
    sink.done();
    return true;
  });
}

}  // namespace velmora::kb::api
