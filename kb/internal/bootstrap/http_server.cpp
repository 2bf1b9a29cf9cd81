#include "internal/bootstrap/http_server.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "velmora/common/log.hpp"

namespace velmora::kb::bootstrap {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kReadLimit{10000};     // one read of a request body
constexpr milliseconds kWriteLimit{3600000};  // one write of an answer
// A header that has not ended within this many bytes goes to the request
// reader anyway, which refuses it.
constexpr std::size_t kMaxHeaderBytes = 64 << 10;
constexpr std::size_t kTrimAfterBytes = 4 << 20;
// Threads kept waiting for the next connection once theirs is done.
constexpr std::size_t kSpareThreads = 8;
// How long a free thread waits for the request of a connection just
// accepted before leaving it to the waiting loop: a client sends it at once.
constexpr milliseconds kFirstRequestGrace{2};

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

// The socket stream of one connection: a read buffer (seeded with what the
// waiting loop read), the header deadline (from the first byte of a request
// to the empty line after its header), the body deadline (from there to the
// whole request read) and the limits of body reads and answer writes.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(socket_t sock, const ServerLimits& limits, std::string seed)
      : sock_(sock), limits_(limits), buf_(std::move(seed)) {
    len_ = buf_.size();
    buf_.resize(std::max<size_t>(len_, 4096));
  }

  // A request whose first byte came before `header_until` - header_deadline.
  void Begin(Clock::time_point header_until) {
    in_header_ = true;
    body_read_ = false;
    line_len_ = 0;
    deadline_ = header_until;
  }
  bool Drained() const { return pos_ == len_; }
  // Bytes read and written since the last call.
  std::size_t TakeMoved() { return std::exchange(moved_, 0); }
  // A read ran out of time or met the end: the connection is not reused.
  bool Failed() const { return failed_; }
  // The whole request is in: later reads have the per-read limit only.
  void BodyRead() { body_read_ = true; }

  bool is_readable() const override { return pos_ < len_ || wait_for(sock_, POLLIN, read_timeout()) > 0; }
  bool is_writable() const override { return wait_for(sock_, POLLOUT, kWriteLimit) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_) {
      auto timeout = read_timeout();
      if (timeout.count() <= 0 || wait_for(sock_, POLLIN, timeout) <= 0) {
        failed_ = true;
        return -1;
      }
      ssize_t n;
      do {
        n = ::recv(sock_, buf_.data(), buf_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        failed_ = true;
        return n;
      }
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    moved_ += n;
    if (in_header_) track_header(ptr, n);
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n > 0) moved_ += static_cast<size_t>(n);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  milliseconds left(Clock::time_point until) const {
    return std::chrono::duration_cast<milliseconds>(until - Clock::now());
  }
  milliseconds read_timeout() const {
    if (in_header_) return left(deadline_);
    if (!body_read_) return std::min(kReadLimit, left(deadline_));
    return kReadLimit;
  }

  // The header ends at its first empty line (a CR before the LF allowed);
  // the body's deadline starts there.
  void track_header(const char* p, size_t n) {
    for (size_t i = 0; i < n && in_header_; ++i) {
      if (p[i] == '\n') {
        if (line_len_ == 0) {
          in_header_ = false;
          deadline_ = Clock::now() + limits_.body_deadline;
        }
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
  const ServerLimits& limits_;
  Clock::time_point deadline_{};
  bool in_header_ = true;
  bool body_read_ = false;
  bool failed_ = false;
  size_t line_len_ = 0;
  size_t moved_ = 0;
  std::string buf_;
  size_t pos_ = 0, len_ = 0;
};

struct Connection {
  socket_t sock;
  HttpServer::Connections* owner;
  ConnectionStream* stream;
  bool answering = false;  // guarded by the owner's lock
};

// The connection served on this thread, for `RequestRead`.
thread_local Connection* t_connection = nullptr;

// Below the open-file limit, room is left for the database, logs and
// outgoing connections; the threads' share first, the waiting loop's after.
struct Caps {
  std::size_t threads, waiting;
};
Caps connection_caps(const ServerLimits& limits) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
    return {limits.max_connections, limits.max_waiting};
  std::size_t files = rl.rlim_cur;
  std::size_t room = files > 128 ? files - 64 : files / 2;
  std::size_t threads = std::max<std::size_t>(1, std::min(limits.max_connections, room));
  std::size_t rest = room > threads ? room - threads : 1;
  return {threads, std::max<std::size_t>(1, std::min(limits.max_waiting, rest))};
}

}  // namespace

// The connections being answered on threads and the orderly stop.
class HttpServer::Connections {
 public:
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
  std::mutex mu_;
  std::set<Connection*> open_;
  bool stopping_ = false;
  std::size_t refused_ = 0;
  Clock::time_point last_refusal_log_{};
};

namespace {

// Kept threads for connections with a whole request, up to a cap. A free
// thread waits for the next connection; threads beyond the spare ones end
// once their connection is done, so a burst of streams leaves no crowd of
// idle threads behind.
class Workers {
 public:
  enum class Started { Yes, Full, Failed };

  Workers(std::size_t cap, std::size_t spare, std::function<void()> on_end)
      : cap_(cap), spare_(std::min(cap, spare)), on_end_(std::move(on_end)) {}
  // Ends the free threads and waits until every thread has left.
  ~Workers() {
    std::unique_lock lock(mu_);
    closing_ = true;
    work_cv_.notify_all();
    done_cv_.wait(lock, [&] { return threads_ == 0; });
  }

  // Takes a place below the cap for one `Run`; false when every place is taken.
  bool Reserve() {
    std::lock_guard lock(mu_);
    if (busy_ >= cap_ || closing_) return false;
    ++busy_;
    return true;
  }

  // Gives `fn` to a thread that is free now, taking a place for it; false
  // (and `fn` left as it was) when none is or every place is taken.
  bool RunOnFree(std::function<void()>& fn) {
    std::lock_guard lock(mu_);
    if (busy_ >= cap_ || closing_ || idle_ <= queue_.size()) return false;
    ++busy_;
    queue_.push_back(std::move(fn));
    work_cv_.notify_one();
    return true;
  }

  // Gives `fn` (holding a reserved place) to a free thread, or to a new one.
  Started Run(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (idle_ > queue_.size()) {
      queue_.push_back(std::move(fn));
      work_cv_.notify_one();
      return Started::Yes;
    }
    ++threads_;
    try {
      std::thread([this, fn = std::move(fn)]() mutable { run(std::move(fn)); }).detach();
      return Started::Yes;
    } catch (const std::system_error&) {
      --threads_;
      --busy_;
      if (busy_ == 0) done_cv_.notify_all();
      return Started::Failed;
    }
  }

  void WaitIdle() {
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return busy_ == 0; });
  }

 private:
  void run(std::function<void()> fn) {
    for (;;) {
      try {
        fn();
      } catch (const std::exception& e) {
        logf("[warn] connection failed: {}", e.what());
      } catch (...) {
      }
      fn = nullptr;
      on_end_();
      std::unique_lock lock(mu_);
      --busy_;
      if (closing_ || idle_ >= spare_) {
        // The last touch of this object: once the count reaches zero the
        // server may be torn down, so nothing may follow the decrement.
        --threads_;
        done_cv_.notify_all();
        return;
      }
      if (busy_ == 0) done_cv_.notify_all();
      ++idle_;
      work_cv_.wait(lock, [&] { return !queue_.empty() || closing_; });
      --idle_;
      if (queue_.empty()) {
        --threads_;
        done_cv_.notify_all();
        return;
      }
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
  }

  const std::size_t cap_;
  const std::size_t spare_;
  std::function<void()> on_end_;
  std::mutex mu_;
  std::condition_variable work_cv_;  // a connection for a free thread, or closing
  std::condition_variable done_cv_;  // a thread ended or none is busy
  std::deque<std::function<void()>> queue_;
  std::size_t busy_ = 0;     // connections given out and not yet done
  std::size_t idle_ = 0;     // threads waiting for a connection
  std::size_t threads_ = 0;  // threads alive
  bool closing_ = false;
};

// A connection in the waiting loop: what it has sent of its next request.
struct Waiter {
  socket_t sock;
  std::string bytes;
  Clock::time_point since;     // entered the loop; the oldest is closed first
  Clock::time_point deadline;  // idle limit, then the header deadline from the first byte
  std::size_t requests_left;
  bool ready = false;  // whole header in, waiting for a thread
  bool evicted = false;
};

// The header ends at an empty line; `from` is where the last scan stopped.
bool header_complete(const std::string& b, std::size_t from) {
  std::size_t i = from > 2 ? from - 2 : 0;
  for (; (i = b.find('\n', i)) != std::string::npos; ++i) {
    if (i + 1 < b.size() && b[i + 1] == '\n') return true;
    if (i + 2 < b.size() && b[i + 1] == '\r' && b[i + 2] == '\n') return true;
  }
  return false;
}

// Appends what has come without waiting: >0 bytes read, 0 none yet, <0 the
// peer closed or the socket failed. True in `ready` once the header is whole
// (or too long to wait for).
int read_ready(socket_t sock, std::string& bytes, bool& ready) {
  char buf[4096];
  ssize_t n;
  do {
    n = ::recv(sock, buf, sizeof buf, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  if (n <= 0) return -1;
  std::size_t from = bytes.size();
  bytes.append(buf, static_cast<std::size_t>(n));
  ready = bytes.size() >= kMaxHeaderBytes || header_complete(bytes, from);
  return 1;
}

// One thread polls every connection that is still sending its header or is
// idle between requests; a whole header is handed to `dispatch`, which
// starts it on a thread or reports the threads full (the connection then
// waits its turn within its header deadline).
class WaitingLoop {
 public:
  using Dispatch = std::function<Workers::Started(Waiter&)>;

  WaitingLoop(std::size_t cap, milliseconds header_deadline, HttpServer::Connections& log, Dispatch dispatch)
      : cap_(cap), header_deadline_(header_deadline), log_(log), dispatch_(std::move(dispatch)) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  ~WaitingLoop() {
    Stop();
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) ::close(wake_);
  }

  // Takes the socket with what it has sent of its next request; when the
  // loop is full the oldest connection that has not sent a whole header is
  // closed to make room.
  void Add(socket_t sock, milliseconds idle, std::size_t requests_left, std::string bytes = {}, bool ready = false) {
    std::unique_lock lock(mu_);
    if (stopping_) {
      lock.unlock();
      ::close(sock);
      return;
    }
    auto now = Clock::now();
    auto deadline = now + (bytes.empty() ? idle : header_deadline_);
    incoming_.push_back(Waiter{sock, std::move(bytes), now, deadline, requests_left, ready});
    if (size_locked() > cap_) evict_oldest_locked();
    lock.unlock();
    Wake();
  }
  void Wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wake_, &one, sizeof one);
  }
  // True while whole requests wait here for a thread: a new one then takes
  // its turn behind them.
  bool Backlog() const { return backlog_.load(std::memory_order_relaxed); }
  // Closes every waiting connection; later ones are closed on arrival.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    Wake();
  }

 private:
  std::size_t size_locked() const { return waiting_.size() + incoming_.size() - evicting_; }

  void evict_oldest_locked() {
    Waiter* oldest = nullptr;
    for (auto& w : waiting_)
      if (!w.ready && !w.evicted && (!oldest || w.since < oldest->since)) oldest = &w;
    for (auto& w : incoming_)
      if (!w.evicted && (!oldest || w.since < oldest->since)) oldest = &w;
    if (!oldest) return;
    evict(*oldest);
    log_.Refused("too many connections sending their request");
  }
  void evict(Waiter& w) {
    if (w.evicted) return;
    w.evicted = true;
    ++evicting_;
  }

  void run() {
    std::vector<pollfd> fds;
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopping_) break;
      for (auto& w : incoming_) waiting_.push_back(std::move(w));
      incoming_.clear();
      sweep_locked(Clock::now());
      dispatch_locked();
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      auto next = Clock::now() + std::chrono::seconds(60);
      // A whole request waiting for a thread is watched for its client
      // leaving only, so that it is closed without taking a thread.
      for (const auto& w : waiting_) {
        next = std::min(next, w.deadline);
        fds.push_back(pollfd{w.sock, static_cast<short>(w.ready ? POLLRDHUP : POLLIN), 0});
      }
      auto timeout = std::chrono::duration_cast<milliseconds>(next - Clock::now()).count();
      lock.unlock();
      int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, timeout) + 1));
      lock.lock();
      if (n < 0 && errno != EINTR) break;
      if (fds[0].revents) {
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(wake_, &v, sizeof v);
      }
      // Only this thread changes the list, so it still matches the poll.
      for (std::size_t i = 1; i < fds.size(); ++i) {
        Waiter& w = waiting_[i - 1];
        if (fds[i].revents == 0) continue;
        if (w.ready) {
          evict(w);
        } else {
          take(w);
        }
      }
    }
    for (auto& w : incoming_) ::close(w.sock);
    for (auto& w : waiting_) ::close(w.sock);
    incoming_.clear();
    waiting_.clear();
  }

  // Reads what has come; EOF or an error closes the connection.
  void take(Waiter& w) {
    bool first = w.bytes.empty();
    int r = read_ready(w.sock, w.bytes, w.ready);
    if (r < 0) evict(w);
    if (r > 0 && first) w.deadline = Clock::now() + header_deadline_;
  }

  // Closes the evicted and those past their deadline.
  void sweep_locked(Clock::time_point now) {
    std::erase_if(waiting_, [&](Waiter& w) {
      if (!w.evicted && w.deadline > now) return false;
      if (w.evicted) --evicting_;
      ::shutdown(w.sock, SHUT_RDWR);
      ::close(w.sock);
      return true;
    });
  }

  // Whole headers go to threads in the order they came in.
  void dispatch_locked() {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (!it->ready) {
        ++it;
        continue;
      }
      auto started = dispatch_(*it);
      if (started == Workers::Started::Full) {
        backlog_ = true;
        return;
      }
      if (started == Workers::Started::Failed) {
        log_.Refused("no thread for the connection");
        ::close(it->sock);
      }
      it = waiting_.erase(it);
    }
    backlog_ = false;
  }

  const std::size_t cap_;
  const milliseconds header_deadline_;
  HttpServer::Connections& log_;
  Dispatch dispatch_;
  int wake_ = -1;
  std::mutex mu_;
  std::deque<Waiter> waiting_;    // touched by the loop's thread, under mu_
  std::vector<Waiter> incoming_;  // added by others, under mu_
  std::size_t evicting_ = 0;
  bool stopping_ = false;
  std::atomic<bool> backlog_{false};
  std::thread thread_;
};

// The accepting thread places each new connection itself (on a thread or in
// the waiting loop); the queue only waits for the connection threads at the
// end of listening.
class HandOver : public httplib::TaskQueue {
 public:
  explicit HandOver(Workers& workers) : workers_(workers) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { workers_.WaitIdle(); }

 private:
  Workers& workers_;
};

}  // namespace

class HttpServer::Server : public httplib::Server {
 public:
  Server(std::shared_ptr<Connections> connections, ServerLimits limits)
      : connections_(std::move(connections)),
        limits_(limits),
        caps_(connection_caps(limits)),
        workers_(caps_.threads, kSpareThreads, [this] { waiting_.Wake(); }),
        waiting_(caps_.waiting, limits.header_deadline, *connections_, [this](Waiter& w) { return start(w); }) {
    new_task_queue = [this] { return new HandOver(workers_); };
  }
  ~Server() override { waiting_.Stop(); }

  std::atomic<socket_t> listener{INVALID_SOCKET};
  void StopWaiting() { waiting_.Stop(); }

 private:
  milliseconds idle_limit() const { return std::chrono::seconds(keep_alive_timeout_sec_); }

  // On the accepting thread: a request that came with its connection goes
  // to a free thread at once, and one that has not come yet to a thread that
  // is free now for a moment (see `first_request`); any other waits in the
  // loop for the rest.
  bool process_and_close_socket(socket_t sock) override {
    std::string bytes;
    bool ready = false;
    if (read_ready(sock, bytes, ready) < 0) {
      ::close(sock);
      return true;
    }
    if (!ready && !waiting_.Backlog()) {
      std::function<void()> wait = [this, sock, seed = bytes]() mutable { first_request(sock, std::move(seed)); };
      if (workers_.RunOnFree(wait)) return true;
    }
    if (ready && !waiting_.Backlog()) {
      auto now = Clock::now();
      Waiter w{sock, std::move(bytes), now, now + limits_.header_deadline, keep_alive_max_count_, true};
      switch (start(w)) {
        case Workers::Started::Yes: return true;
        case Workers::Started::Failed:
          connections_->Refused("no thread for the connection");
          ::close(sock);
          return true;
        case Workers::Started::Full: bytes = std::move(w.bytes); break;
      }
    }
    waiting_.Add(sock, idle_limit(), keep_alive_max_count_, std::move(bytes), ready);
    return true;
  }

  // On a free thread: waits up to the grace for a whole header, answers it,
  // or else leaves the connection with what it sent to the waiting loop.
  void first_request(socket_t sock, std::string bytes) {
    auto until = Clock::now() + kFirstRequestGrace;
    bool ready = false;
    for (auto left = kFirstRequestGrace; left.count() > 0 && wait_for(sock, POLLIN, left) > 0;
         left = std::chrono::duration_cast<milliseconds>(until - Clock::now())) {
      int r = read_ready(sock, bytes, ready);
      if (r < 0) {
        ::close(sock);
        return;
      }
      if (ready) return serve(sock, std::move(bytes), Clock::now() + limits_.header_deadline, keep_alive_max_count_);
    }
    waiting_.Add(sock, idle_limit(), keep_alive_max_count_, std::move(bytes));
  }

  // The bytes move to the thread only once its place is reserved, so a
  // request that finds every thread busy keeps them for its turn.
  Workers::Started start(Waiter& w) {
    if (!workers_.Reserve()) return Workers::Started::Full;
    auto header_until = w.deadline;
    return workers_.Run([this, sock = w.sock, bytes = std::move(w.bytes), header_until,
                         left = w.requests_left]() mutable { serve(sock, std::move(bytes), header_until, left); });
  }

  // Answers the requests whose bytes are already in; a connection that
  // keeps alive with nothing more sent goes back to the waiting loop.
  void serve(socket_t sock, std::string bytes, Clock::time_point header_until, std::size_t left) {
    ConnectionStream stream(sock, limits_, std::move(bytes));
    Connection c{sock, connections_.get(), &stream};
    bool park = false;
    if (connections_->Open(&c)) {
      t_connection = &c;
      try {
        stream.Begin(header_until);
        for (; left > 0 && svr_sock_ != INVALID_SOCKET && !connections_->Stopping(); --left) {
          bool closed = false;
          bool ok = process_request(stream, left == 1, closed, nullptr);
          connections_->Answering(&c, false);
          // A large request or answer leaves freed pages behind; they go
          // back to the system rather than staying resident.
          if (stream.TakeMoved() > kTrimAfterBytes) ::malloc_trim(0);
          if (!ok || closed || stream.Failed()) break;
          if (stream.Drained()) {
            park = left > 1;
            break;
          }
          stream.Begin(Clock::now() + limits_.header_deadline);
        }
      } catch (const std::exception& e) {
        logf("[warn] connection failed: {}", e.what());
      } catch (...) {
      }
      t_connection = nullptr;
      connections_->Close(&c);
    }
    if (park && !connections_->Stopping() && svr_sock_ != INVALID_SOCKET)
      return waiting_.Add(sock, idle_limit(), left - 1);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }

  std::shared_ptr<Connections> connections_;
  ServerLimits limits_;
  Caps caps_;
  Workers workers_;
  WaitingLoop waiting_;
};

void RequestRead() {
  // Only the server's own connection threads have a connection.
  if (t_connection == nullptr) return;
  t_connection->stream->BodyRead();
  t_connection->owner->Answering(t_connection, true);
}

int CurrentConnectionSocket() { return t_connection ? t_connection->sock : -1; }

HttpServer::HttpServer(ServerLimits limits)
    : connections_(std::make_shared<Connections>()), server_(std::make_unique<Server>(connections_, limits)) {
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
    server_->StopWaiting();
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
  server_->StopWaiting();
  bool done = WaitStopped(deadline).has_value();
  if (!done) {
    connections_->CutAll();
    return false;
  }
  if (thread_.joinable()) thread_.join();
  return true;
}

}  // namespace velmora::kb::bootstrap
