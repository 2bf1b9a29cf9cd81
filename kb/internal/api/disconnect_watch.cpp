#include "internal/api/disconnect_watch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/bootstrap/http_server.hpp"

namespace velmora::kb::api {

namespace {

struct Endpoint {
  std::string addr;
  int port = -1;
};

Endpoint endpoint_of(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return {buf, ntohs(in->sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return {buf, ntohs(in6->sin6_port)};
  }
  return {};
}

}  // namespace

int FindConnectionSocket(int local_port, const std::string& remote_addr, int remote_port) {
  if (local_port <= 0 || remote_port <= 0) return -1;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename().string();
    char* end = nullptr;
    long fd = std::strtol(name.c_str(), &end, 10);
    if (end == name.c_str() || *end != '\0') continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    Endpoint l = endpoint_of(local), p = endpoint_of(peer);
    if (l.port == local_port && p.port == remote_port && (remote_addr.empty() || p.addr == remote_addr)) {
      return static_cast<int>(fd);
    }
  }
  return -1;
}

namespace {

// The one thread that polls the watched connections. It is made on the
// first watch (again in a forked child) and lives as long as the process.
class Watcher {
 public:
  static Watcher& get() {
    static Watcher* w = new Watcher;  // never destroyed: its thread may outlive static objects
    return *w;
  }

  // The entry's id, or 0 when no watching thread could be made.
  std::uint64_t Add(int sock, CancellationToken token) {
    std::lock_guard lock(mu_);
    if (!start_locked()) return 0;
    std::uint64_t id = next_id_++;
    entries_.emplace(id, Entry{sock, std::move(token)});
    wake();
    return id;
  }

  // Once this returns the entry's token is not cancelled by the watcher.
  void Remove(std::uint64_t id) {
    std::unique_lock lock(mu_);
    if (entries_.erase(id) != 0) wake();
    if (std::this_thread::get_id() != thread_id_) fired_cv_.wait(lock, [&] { return firing_ != id; });
  }

 private:
  struct Entry {
    int sock;
    CancellationToken token;
  };

  bool start_locked() {
    if (pid_ == ::getpid()) return true;
    // A forked child has the list of its parent, not its thread.
    entries_.clear();
    firing_ = 0;
    if (wake_ < 0) wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return false;
    try {
      std::thread t([this] { run(); });
      thread_id_ = t.get_id();
      t.detach();
    } catch (const std::system_error&) {
      return false;
    }
    pid_ = ::getpid();
    return true;
  }

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wake_, &one, sizeof one);
  }

  void run() {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    std::unique_lock lock(mu_);
    const int wake = wake_;
    for (;;) {
      fds.assign(1, pollfd{wake, POLLIN, 0});
      ids.assign(1, 0);
      // Only a hang-up counts: bytes the client may still send are left to
      // the server, so POLLIN is not asked for.
      for (const auto& [id, e] : entries_) {
        fds.push_back(pollfd{e.sock, POLLRDHUP, 0});
        ids.push_back(id);
      }
      lock.unlock();
      int n = ::poll(fds.data(), fds.size(), -1);
      lock.lock();
      if (n < 0) continue;
      if (fds[0].revents) {
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(wake, &v, sizeof v);
      }
      // An entry removed while polling is skipped: its socket may already
      // belong to another connection.
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) continue;
        auto it = entries_.find(ids[i]);
        if (it == entries_.end()) continue;
        CancellationToken token = std::move(it->second.token);
        entries_.erase(it);
        firing_ = ids[i];
        lock.unlock();
        token.cancel();
        lock.lock();
        firing_ = 0;
        fired_cv_.notify_all();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable fired_cv_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_id_ = 1;
  std::uint64_t firing_ = 0;  // the entry whose token is being cancelled
  pid_t pid_ = 0;
  int wake_ = -1;
  std::thread::id thread_id_;
};

}  // namespace

DisconnectWatch::DisconnectWatch(const httplib::Request& req, const CancellationToken& parent) : parent_(parent) {
  parent_cb_ = parent_.on_cancel([t = token_] { t.cancel(); });
  sock_ = bootstrap::CurrentConnectionSocket();
  if (sock_ < 0) sock_ = FindConnectionSocket(req.local_port, req.remote_addr, req.remote_port);
  if (sock_ < 0) return;
  watch_id_ = Watcher::get().Add(sock_, token_);
  if (watch_id_ == 0) sock_ = -1;
}

void DisconnectWatch::stop() {
  if (watch_id_ == 0) return;
  Watcher::get().Remove(std::exchange(watch_id_, 0));
}

DisconnectWatch::~DisconnectWatch() {
  stop();
  parent_.remove_callback(parent_cb_);
}

}  // namespace velmora::kb::api
