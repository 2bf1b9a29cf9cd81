#pragma once
// The HTTP server of the service on 127.0.0.1: one thread per connection (a
// stream may run for minutes), a 10 s limit on reading a request, and a
// graceful stop with a deadline.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velmora::kb::bootstrap {

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  httplib::Server& server() { return server_; }

  // Starts listening on 127.0.0.1:port in a thread of its own. When the
  // server stops, its result is kept for `WaitStopped` and `on_stopped` runs
  // on that thread.
  void Start(std::uint16_t port, std::function<void()> on_stopped = {});
  // Waits until the server thread ends or the time runs out; returns the
  // server's result ("" for a normal close) when it ended.
  std::optional<std::string> WaitStopped(std::chrono::milliseconds timeout);
  // True once the server has stopped with an error (e.g. it could not bind).
  bool Failed();
  // Stops accepting and waits up to `deadline` for running requests.
  // false when the deadline ran out.
  bool Shutdown(std::chrono::milliseconds deadline);

 private:
  httplib::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> result_;
};

}  // namespace velmora::kb::bootstrap
