#pragma once
// The HTTP server of the service on 127.0.0.1. Connections that are still
// sending a request header (or idle between requests) wait in one poll loop;
// a whole header (read with the connection's accept when it came with it)
// gets the connection a kept thread (a stream may run for minutes), up to a
// cap; beyond it the request waits its turn in the loop, which closes it if
// its client leaves first. The header and the body each have a deadline;
// an orderly stop closes connections that are still sending their request at
// once and gives the requests being answered a deadline.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velmora::kb::bootstrap {

struct ServerLimits {
  // From the first byte of a request to the end of its header.
  std::chrono::milliseconds header_deadline{10000};
  // From the end of a request's header to the end of its body.
  std::chrono::milliseconds body_deadline{60000};
  // Connections being answered on threads; a whole request waits for one.
  // A few threads stay once their connection is done, for the next one.
  std::size_t max_connections = 512;
  // Connections still sending their header or idle between requests; beyond
  // them the oldest is closed. Both caps stay below the open-file limit.
  std::size_t max_waiting = 4096;
};

// Called on a connection's thread by the request router once the whole
// request (header and body) is in: from then on the request is being
// answered, and an orderly stop lets it finish.
void RequestRead();
// The socket of the connection served on this thread, or -1.
int CurrentConnectionSocket();

class HttpServer {
 public:
  explicit HttpServer(ServerLimits limits = {});
  ~HttpServer();
  httplib::Server& server();

  // Starts listening on 127.0.0.1:port in a thread of its own. When the
  // server stops, its result is kept for `WaitStopped` and `on_stopped` runs
  // on that thread.
  void Start(std::uint16_t port, std::function<void()> on_stopped = {});
  // Waits until the server thread ends or the time runs out; returns the
  // server's result ("" for a normal close) when it ended.
  std::optional<std::string> WaitStopped(std::chrono::milliseconds timeout);
  // True once the server has stopped with an error (e.g. it could not bind).
  bool Failed();
  // Stops accepting, closes connections that have not sent a whole request
  // and waits up to `deadline` for the requests being answered; false when
  // the deadline ran out (the remaining connections are then cut).
  bool Shutdown(std::chrono::milliseconds deadline);

  class Connections;
  class Server;

 private:
  std::shared_ptr<Connections> connections_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> result_;
};

}  // namespace velmora::kb::bootstrap
