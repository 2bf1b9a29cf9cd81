#pragma once
// Per-connection plans of the stand-in's event streams (/sse/listen and the
// publish streams). A plan is a JSON object:
//   "status"     HTTP status of the head (default 200); a non-2xx answer
//                carries "body" (text; "body_times" copies of it) or an
//                envelope with that code
//   "hold_head"  true: no head at all; the handler waits until the client
//                has gone
//   "pieces"     written in order, each as soon as it comes:
//                  {"text": "..."}           bytes of the body as given
//                  {"hex": "e4b8"}           raw bytes
//                  {"repeat": "x", "times": N} N copies in one write
//                  {"pause_ms": N}           a pause (ends early when the client goes)
//                  {"heartbeats": N, "every_ms": M}
//                  {"flood": N, "event": "heartbeat", "size": 200, "batch": 32}
//                      N events whose data is a JSON object of about `size`
//                      bytes, {"t":<CLOCK_MONOTONIC ns at writing>,"n":i,"p":"..."},
//                      `batch` events per write, "every_ms" between writes
//   "end"        what follows the pieces: "close" (default: a clean end),
//                "cut" (the connection closes without the last chunk),
//                "reset" (TCP reset), "hold" (silence until the client goes),
//                "heartbeat" (a heartbeat every second until the client goes)
// Each stream's opening and closing is written to the script's "streams" file
// as {"stream": kind, "conn": n, "event": "open"|"close", "t_ns": ...}; the
// opening line also holds the request's "body" (the request record of the
// pre-routing handler is made before the body is read) and "others_open",
// the number of other streams of its kind whose client had not closed them.
#include <string>

#include "fake_backend.hpp"

namespace fake_backend {

void serve_plan(FakeBackend& fb, const httplib::Request& req, httplib::Response& res, const json& plan,
                const std::string& kind, int conn);

}  // namespace fake_backend
