/*
 * One non-blocking socket is taken through connect, send and receive, and each call that would
 * block goes to `wait_for`. A single absolute deadline is shared by all steps, so a slow connect
 * leaves less time for the answer. Any socket error or timeout gives false, with no retry.
 */
#include "internal/bootstrap/ping.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "velmora/common/files.hpp"

namespace velmora::kb::bootstrap {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events` on the socket until the deadline; false when it passed.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The time left is cut to whole milliseconds, so less than 1 ms counts as passed.
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    // After a signal the loop polls again with the time left worked out afresh, so interruptions
    // cannot extend the deadline.
    if (n < 0 && errno != EINTR) return false;
  }
}

bool ping(int fd, std::uint16_t port, Clock::time_point deadline) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS || !wait_for(fd, POLLOUT, deadline)) return false;
    // A writable socket only means that the connect has finished; SO_ERROR tells whether it
    // succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  for (std::size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
    // that would end the process.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  // The status line: "HTTP/1.x 200 ...".
  std::string head;
  // Reading stops at the first line end, or once 256 bytes have come without one, which then
  // counts as no answer.
  while (head.find("\r\n") == std::string::npos && head.size() < 256) {
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      head.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(fd, POLLIN, deadline)) return false;
    } else {
      break;
    }
  }
  auto end = head.find("\r\n");
  if (end == std::string::npos) return false;
  std::string_view line = std::string_view(head).substr(0, end);
  // In "HTTP/1.1 200 OK" the four characters from index 8 are " 200" and index 12 is a space;
  // "HTTP/1.1 2000" fails on that last check.
  return line.size() >= 12 && line.starts_with("HTTP/1.") && line.substr(8, 4) == " 200" &&
         (line.size() == 12 || line[12] == ' ');
}

}  // namespace

bool PingAnswers(std::uint16_t port, std::chrono::milliseconds limit) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  return fd && ping(fd.get(), port, Clock::now() + limit);
}

}  // namespace velmora::kb::bootstrap
