#include "internal/api/disconnect_watch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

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

struct DisconnectWatch::Thread {
  std::thread t;
};

DisconnectWatch::DisconnectWatch(const httplib::Request& req, const CancellationToken& parent) : parent_(parent) {
  parent_cb_ = parent_.on_cancel([t = token_] { t.cancel(); });
  sock_ = bootstrap::CurrentConnectionSocket();
  if (sock_ < 0) sock_ = FindConnectionSocket(req.local_port, req.remote_addr, req.remote_port);
  if (sock_ < 0) return;
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0) {
    sock_ = -1;
    return;
  }
  thread_ = std::make_unique<Thread>();
  thread_->t = std::thread([sock = sock_, wake = wake_, token = token_] {
    // Only a hang-up counts: bytes the client may still send are left to
    // the server, so POLLIN is not asked for.
    pollfd fds[2] = {{sock, POLLRDHUP, 0}, {wake, POLLIN, 0}};
    while (true) {
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
        token.cancel();
        return;
      }
    }
  });
}

void DisconnectWatch::stop() {
  if (!thread_) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(wake_, &one, sizeof one);
  if (thread_->t.joinable()) thread_->t.join();
  thread_.reset();
  ::close(wake_);
  wake_ = -1;
}

DisconnectWatch::~DisconnectWatch() {
  stop();
  parent_.remove_callback(parent_cb_);
}

}  // namespace velmora::kb::api
