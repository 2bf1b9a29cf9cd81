#include "internal/bootstrap/http_server.hpp"

#include <sys/socket.h>

namespace velmora::kb::bootstrap {

namespace {

// One thread per connection; shutdown waits for all of them.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      ++active_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mu_);
      if (--active_ == 0) cv_.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return active_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t active_ = 0;
};

}  // namespace

HttpServer::HttpServer() {
  server_.new_task_queue = [] { return new ThreadPerConnection; };
  server_.set_read_timeout(10, 0);
  server_.set_write_timeout(3600, 0);
  server_.set_keep_alive_timeout(5);
  server_.set_keep_alive_max_count(1000);
  server_.set_tcp_nodelay(true);
  server_.set_payload_max_length(64ull << 20);
  // Plain SO_REUSEADDR: a port held by another listener stays busy for us.
  server_.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

HttpServer::~HttpServer() {
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

void HttpServer::Start(std::uint16_t port, std::function<void()> on_stopped) {
  // Bind here, before anything probes the port: a port taken by another
  // process between the choice and the bind must not pass for ours.
  std::optional<std::string> bind_error;
  if (!server_.bind_to_port("127.0.0.1", port)) {
    bind_error = "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use";
  }
  thread_ = std::thread([this, bind_error, on_stopped = std::move(on_stopped)] {
    std::string err;
    if (bind_error) {
      err = *bind_error;
    } else if (!server_.listen_after_bind() && server_.is_running()) {
      err = "accept failed";
    }
    {
      std::lock_guard lock(mu_);
      result_ = err;
    }
    cv_.notify_all();
    if (on_stopped) on_stopped();
  });
}

bool HttpServer::Failed() {
  std::lock_guard lock(mu_);
  return result_.has_value() && !result_->empty();
}

std::optional<std::string> HttpServer::WaitStopped(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return result_.has_value(); });
  return result_;
}

bool HttpServer::Shutdown(std::chrono::milliseconds deadline) {
  server_.stop();
  bool done = WaitStopped(deadline).has_value();
  if (done && thread_.joinable()) thread_.join();
  return done;
}

}  // namespace velmora::kb::bootstrap
