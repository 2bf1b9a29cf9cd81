/*
 * Formats server-sent events and writes them to a chunked httplib answer. setupSSE sets the
 * headers and gives the body an EventStream over the sink. Text pieces are escaped so that a line
 * feed in them cannot end the data line, while error texts are flattened instead. Data reports a
 * failed write to its caller; Done and Fail drop the result.
 */
#include "internal/api/sse.hpp"

#include <fmt/format.h>

#include <memory>

#include "internal/llm/errors.hpp"

namespace velmora::kb::api {

namespace {

// Appends the piece with "\\" and line feeds escaped; runs without either
// character go in whole.
void append_escaped(std::string& out, std::string_view piece) {
  // Each round copies up to the next special character, writes its escape and drops both from the
  // view: "a", line feed, "b" gives "a", then backslash and "n", then "b".
  for (;;) {
    std::size_t at = piece.find_first_of("\\\n");
    if (at == std::string_view::npos) {
      out.append(piece);
      return;
    }
    out.append(piece.substr(0, at));
    out += piece[at] == '\\' ? "\\\\" : "\\n";
    piece.remove_prefix(at + 1);
  }
}

// "data: <escaped>\n\n" after what `out` holds.
void append_data_event(std::string& out, std::string_view piece) {
  // Of the 16 spare bytes the framing takes 8, which leaves room for 8 escapes before the buffer
  // has to grow.
  out.reserve(out.size() + piece.size() + 16);
  out += "data: ";
  append_escaped(out, piece);
  out += "\n\n";
}

}  // namespace

std::string EscapeEventData(std::string_view piece) {
  std::string out;
  out.reserve(piece.size() + 8);
  append_escaped(out, piece);
  return out;
}

std::string FormatDataEvent(std::string_view piece, std::string_view event) {
  std::string out;
  if (!event.empty()) {
    out += "event: ";
    out += event;
    out += '\n';
  }
  append_data_event(out, piece);
  return out;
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
  // Each event is formatted into the stream's one buffer and written at once.
  buf_.clear();
  append_data_event(buf_, piece);
  if (!write(buf_)) return fail("write event: client gone");
  return {};
}

void EventStream::Done() { (void)write("event: done\ndata: ok\n\n"); }

void EventStream::Fail(const Error& err) { (void)write(FormatErrorEvent(err)); }

void setupSSE(httplib::Response& res, std::function<void(EventStream&)> body) {
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_header("Connection", "keep-alive");
  // The provider runs after this function has returned, so it must own the body; copies of the
  // lambda share the one function object.
  auto run = std::make_shared<std::function<void(EventStream&)>>(std::move(body));
  res.set_chunked_content_provider("text/event-stream", [run](size_t, httplib::DataSink& sink) {
    EventStream events(sink);
    (*run)(events);
    // Without this the library would take the answer as unfinished and call the provider again,
    // running the body twice.
    sink.done();
    return true;
  });
}

}  // namespace velmora::kb::api
