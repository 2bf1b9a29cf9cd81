// /sse/listen. Script keys:
//   "listen"        [plan, ...]: the plan of each connection in turn
//                   (stream_plan.hpp)
//   "listen_after"  the plan of every later connection; without it the
//                   script's "sse" events ([{"event", "data"}]) once, then a
//                   heartbeat every second
#include <atomic>
#include <memory>

#include "stream_plan.hpp"

namespace fake_backend {

void install_sse(FakeBackend& fb) {
  json after = fb.script.value("listen_after", json());
  if (after.is_null()) {
    json pieces = json::array();
    for (const auto& e : fb.script.value("sse", json::array()))
      pieces.push_back({{"text", "event: " + e.value("event", "") + "\ndata: " + e.value("data", "") + "\n\n"}});
    after = {{"pieces", pieces}, {"end", "heartbeat"}};
  }
  auto count = std::make_shared<std::atomic<int>>(0);
  fb.server.Get("/sse/listen", [&fb, after, count](const httplib::Request& req, httplib::Response& res) {
    int n = count->fetch_add(1);
    const json plans = fb.script.value("listen", json::array());
    serve_plan(fb, req, res, n < static_cast<int>(plans.size()) ? plans[n] : after, "listen", n);
  });
}

}  // namespace fake_backend
