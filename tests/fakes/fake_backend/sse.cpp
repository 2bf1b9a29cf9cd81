// /sse/listen: the script's "sse" events once per connection, then a
// heartbeat every second until the stand-in stops.
#include <chrono>
#include <memory>
#include <thread>

#include "fake_backend.hpp"

namespace fake_backend {

void install_sse(FakeBackend& fb) {
  const json sse_events = fb.script.value("sse", json::array());
  fb.server.Get("/sse/listen", [&fb, sse_events](const httplib::Request&, httplib::Response& res) {
    auto sent_events = std::make_shared<bool>(false);
    res.set_chunked_content_provider("text/event-stream", [&fb, sse_events, sent_events](size_t, httplib::DataSink& sink) {
      if (!*sent_events) {
        *sent_events = true;
        for (const auto& e : sse_events) {
          std::string block = "event: " + e.value("event", "") + "\ndata: " + e.value("data", "") + "\n\n";
          if (!sink.write(block.data(), block.size())) return false;
        }
      }
      std::string beat = "event: heartbeat\ndata: {}\n\n";
      if (!sink.write(beat.data(), beat.size())) return false;
      for (int i = 0; i < 10 && !fb.stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return !fb.stopping.load();
    });
  });
}

}  // namespace fake_backend
