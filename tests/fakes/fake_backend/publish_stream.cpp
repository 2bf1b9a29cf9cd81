// POST /sse/<content type>/<content id>: a publish stream. Script keys:
//   "publish"        [plan, ...]: the plan of each publish request in turn
//                    (stream_plan.hpp)
//   "publish_after"  the plan of every later request; without it one
//                    "progress" event and a "finish" event, then a clean end
#include <atomic>
#include <memory>

#include "stream_plan.hpp"

namespace fake_backend {

void install_publish_stream(FakeBackend& fb) {
  json after = fb.script.value("publish_after", json());
  if (after.is_null())
    after = {{"pieces",
              {{{"text", "event: progress\ndata: {\"id\":1,\"msg\":\"publishing\"}\n\n"}},
               {{"text", "event: finish\ndata: {\"msg\":\"done\",\"res\":[true]}\n\n"}}}},
             {"end", "close"}};
  auto count = std::make_shared<std::atomic<int>>(0);
  fb.server.Post(R"(/sse/([^/]+)/([^/]+))", [&fb, after, count](const httplib::Request& req, httplib::Response& res) {
    int n = count->fetch_add(1);
    const json plans = fb.script.value("publish", json::array());
    serve_plan(fb, req, res, n < static_cast<int>(plans.size()) ? plans[n] : after, "publish", n);
  });
}

}  // namespace fake_backend
