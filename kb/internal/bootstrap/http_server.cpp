#include "internal/bootstrap/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include "velmora/common/log.hpp"

namespace velmora::kb::bootstrap {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kReadLimit{10000};     // one read of a request body
constexpr milliseconds kWriteLimit{3600000};  // one write of an answer

struct Connection {
  socket_t sock;
  HttpServer::Connections* owner;
  bool answering = false;  // guarded by the owner's lock
};

// The connection served on this thread, for `RequestRead`.
thread_local Connection* t_connection = nullptr;
// Set while the accepting thread runs a connection it refuses.
thread_local bool t_refuse = false;

// poll for one event, retrying on signals; >0 ready, 0 timed out, <0 failed.
int wait_for(socket_t sock, short events, milliseconds timeout) {
  auto until = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{sock, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// The socket stream of one connection: a read buffer, the header deadline
// (from the first byte of a request to the empty line after its header) and
// the limits of body reads and answer writes.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(socket_t sock, milliseconds header_deadline) : sock_(sock), header_deadline_(header_deadline) {}

  // Waits up to `idle` for the first byte of the next request.
  bool WaitRequest(milliseconds idle) {
    if (pos_ == len_ && wait_for(sock_, POLLIN, idle) <= 0) return false;
    in_header_ = true;
    line_len_ = 0;
    deadline_ = Clock::now() + header_deadline_;
    return true;
  }

  bool is_readable() const override { return pos_ < len_ || wait_for(sock_, POLLIN, read_timeout()) > 0; }
  bool is_writable() const override { return wait_for(sock_, POLLOUT, kWriteLimit) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_) {
      auto timeout = read_timeout();
      if (timeout.count() <= 0 || wait_for(sock_, POLLIN, timeout) <= 0) return -1;
      ssize_t n;
      do {
        n = ::recv(sock_, buf_, sizeof buf_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    if (in_header_) track_header(ptr, n);
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  milliseconds read_timeout() const {
    if (!in_header_) return kReadLimit;
    return std::chrono::duration_cast<milliseconds>(deadline_ - Clock::now());
  }

  // The header ends at its first empty line (a CR before the LF allowed).
  void track_header(const char* p, size_t n) {
    for (size_t i = 0; i < n && in_header_; ++i) {
      if (p[i] == '\n') {
        if (line_len_ == 0) in_header_ = false;
        line_len_ = 0;
      } else if (p[i] != '\r') {
        ++line_len_;
      }
    }
  }

  void address(bool peer, std::string& ip, int& port) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    auto* sa = reinterpret_cast<sockaddr*>(&ss);
    if ((peer ? ::getpeername(sock_, sa, &len) : ::getsockname(sock_, sa, &len)) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    } else if (ss.ss_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      port = ntohs(in6->sin6_port);
    }
    ip = text;
  }

  socket_t sock_;
  milliseconds header_deadline_;
  Clock::time_point deadline_{};
  bool in_header_ = true;
  size_t line_len_ = 0;
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
};

// Below the open-file limit, room is left for the database, logs and
// outgoing connections.
std::size_t connection_cap(std::size_t wanted) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return wanted;
  std::size_t files = rl.rlim_cur;
  std::size_t room = files > 128 ? files - 64 : files / 2;
  return std::max<std::size_t>(1, std::min(wanted, room));
}

}  // namespace

// The open connections and the orderly stop.
class HttpServer::Connections {
 public:
  explicit Connections(std::size_t cap) : cap_(cap) {}

  std::size_t cap() const { return cap_; }

  // false once the server is stopping: the connection is closed at once.
  bool Open(Connection* c) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    open_.insert(c);
    return true;
  }
  void Close(Connection* c) {
    std::lock_guard lock(mu_);
    open_.erase(c);
  }
  void Answering(Connection* c, bool on) {
    std::lock_guard lock(mu_);
    c->answering = on;
  }
  bool Stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }
  // Closes every connection that is not being answered; no new one opens.
  void Stop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto* c : open_) {
      if (!c->answering) ::shutdown(c->sock, SHUT_RDWR);
    }
  }
  void CutAll() {
    std::lock_guard lock(mu_);
    for (auto* c : open_) ::shutdown(c->sock, SHUT_RDWR);
  }
  // At most one log line a second, with the number refused since the last.
  void Refused(const char* why) {
    std::lock_guard lock(mu_);
    ++refused_;
    auto now = Clock::now();
    if (now - last_refusal_log_ < std::chrono::seconds(1)) return;
    last_refusal_log_ = now;
    logf("[warn] connection refused ({}): {} refused since the last report", why, refused_);
    refused_ = 0;
  }

 private:
  const std::size_t cap_;
  std::mutex mu_;
  std::set<Connection*> open_;
  bool stopping_ = false;
  std::size_t refused_ = 0;
  Clock::time_point last_refusal_log_{};
};

namespace {

// One thread per connection up to the cap. A connection beyond it, or one
// whose thread cannot be made, is run on the accepting thread in refusing
// mode, which closes it at once.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::size_t cap) : cap_(cap) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      if (active_ < cap_) {
        ++active_;
        try {
          std::thread([this, fn] {
            try {
              fn();
            } catch (const std::exception& e) {
              logf("[warn] connection failed: {}", e.what());
            } catch (...) {
            }
            std::lock_guard lock(mu_);
            if (--active_ == 0) cv_.notify_all();
          }).detach();
          return;
        } catch (const std::system_error&) {
          --active_;
        }
      }
    }
    t_refuse = true;
    fn();
    t_refuse = false;
  }

  void shutdown() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return active_ == 0; });
  }

 private:
  const std::size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t active_ = 0;
};

}  // namespace

class HttpServer::Server : public httplib::Server {
 public:
  Server(std::shared_ptr<Connections> connections, ServerLimits limits)
      : connections_(std::move(connections)), limits_(limits) {}

  std::atomic<socket_t> listener{INVALID_SOCKET};

 private:
  bool process_and_close_socket(socket_t sock) override {
    Connection c{sock, connections_.get()};
    bool refused = t_refuse || !connections_->Open(&c);
    if (refused) {
      if (t_refuse) connections_->Refused("too many open connections");
      ::close(sock);
      return false;
    }
    t_connection = &c;
    ConnectionStream stream(sock, limits_.header_deadline);
    try {
      for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
        if (connections_->Stopping()) break;
        if (!stream.WaitRequest(std::chrono::seconds(keep_alive_timeout_sec_))) break;
        bool closed = false;
        bool ok = process_request(stream, left == 1, closed, nullptr);
        connections_->Answering(&c, false);
        if (!ok || closed) break;
      }
    } catch (const std::exception& e) {
      logf("[warn] connection failed: {}", e.what());
    } catch (...) {
    }
    t_connection = nullptr;
    connections_->Close(&c);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  std::shared_ptr<Connections> connections_;
  ServerLimits limits_;
};

void RequestRead() {
  // Only the server's own connection threads have a connection.
  if (t_connection != nullptr) t_connection->owner->Answering(t_connection, true);
}

HttpServer::HttpServer(ServerLimits limits)
    : connections_(std::make_shared<Connections>(connection_cap(limits.max_connections))),
      server_(std::make_unique<Server>(connections_, limits)) {
  auto cap = connections_->cap();
  server_->new_task_queue = [cap] { return new ThreadPerConnection(cap); };
  server_->set_write_timeout(3600, 0);
  server_->set_keep_alive_timeout(5);
  server_->set_keep_alive_max_count(1000);
  server_->set_tcp_nodelay(true);
  server_->set_payload_max_length(64ull << 20);
  // Plain SO_REUSEADDR: a port held by another listener stays busy for us.
  server_->set_socket_options([srv = server_.get()](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    srv->listener = sock;
  });
}

HttpServer::~HttpServer() {
  if (thread_.joinable()) {
    connections_->Stop();
    server_->stop();
    thread_.join();
  }
}

httplib::Server& HttpServer::server() { return *server_; }

void HttpServer::Start(std::uint16_t port, std::function<void()> on_stopped) {
  // Bind here, before anything probes the port: a port taken by another
  // process between the choice and the bind must not pass for ours.
  std::optional<std::string> bind_error;
  if (!server_->bind_to_port("127.0.0.1", port)) {
    bind_error = "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use";
  } else {
    // The library listens with a backlog of 5; many parallel clients then
    // see SYN retries of a second.
    ::listen(server_->listener, SOMAXCONN);
  }
  thread_ = std::thread([this, bind_error, on_stopped = std::move(on_stopped)] {
    std::string err;
    if (bind_error) {
      err = *bind_error;
    } else if (!server_->listen_after_bind() && server_->is_running()) {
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
  server_->stop();
  connections_->Stop();
  bool done = WaitStopped(deadline).has_value();
  if (!done) {
    connections_->CutAll();
    return false;
  }
  if (thread_.joinable()) thread_.join();
  return true;
}

}  // namespace velmora::kb::bootstrap
