#pragma once
// The event stream of the generate routes: data events carrying pieces of
// text (a backslash written as two, a line feed as backslash and "n"), the
// done event and the one-line error event.
#include <httplib.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/error.hpp"

namespace velmora::kb::api {

// "\" -> "\\", line feed -> "\n"; everything else unchanged.
std::string EscapeEventData(std::string_view piece);
// "data: <escaped>\n\n", or with "event: <name>\n" before it.
std::string FormatDataEvent(std::string_view piece, std::string_view event = {});
// "event: error\ndata: code=<code> msg=<text>\n\n" from the error's provider
// classification, line feeds of the text as blanks.
std::string FormatErrorEvent(const Error& err);

class EventStream {
 public:
  explicit EventStream(httplib::DataSink& sink) : sink_(sink) {}
  // One event in one write; a failed write is "write event: client gone".
  Status Data(std::string_view piece);
  void Done();
  void Fail(const Error& err);

 private:
  bool write(const std::string& bytes);
  httplib::DataSink& sink_;
  std::string buf_;  // the event being written, its room kept for the next
};

// Sets the stream's headers and runs `body` once the answer's head is out;
// `body` writes every event and the stream ends when it returns.
void setupSSE(httplib::Response& res, std::function<void(EventStream&)> body);

}  // namespace velmora::kb::api
