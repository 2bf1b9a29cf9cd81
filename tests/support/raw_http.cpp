/*
 * Sends exact bytes over a blocking loopback socket and collects whatever comes back, without
 * interpreting HTTP on the way. Reads are bounded by poll, so a silent server cannot hang a test.
 * RawExchange joins connecting, sending and reading for the simple case, and StatusOf and BodyOf
 * pick apart the text it returns.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace velmora::test {

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect resets fd_ to -1, which is what connected() tests and what keeps the
  // destructor from closing the descriptor twice.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. The kernel may take only part of the bytes, so the rest goes
    // round again.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// `idle` starts anew with each read, so a server that keeps dripping bytes can hold this call far
// longer than `idle`.
std::string RawConnection::read_all(std::chrono::milliseconds idle) {
  std::string out;
  char buf[8192];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(idle.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool RawConnection::closed_by_peer(std::chrono::milliseconds timeout) {
  // A fixed deadline, unlike the idle limit in read_all: data that arrives is read and dropped
  // without extending the wait.
  auto until = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;  // end of stream or reset
  }
}

std::string RawExchange(int port, std::string_view request) {
  RawConnection c(port);
  // An empty result can mean a failed connection, a failed send or a server that sent nothing.
  if (!c.connected() || !c.send(request)) return "";
  return c.read_all();
}

int StatusOf(const std::string& answer) {
  // "HTTP/1.1 200 OK"
  if (answer.rfind("HTTP/", 0) != 0) return 0;
  auto sp = answer.find(' ');
  if (sp == std::string::npos) return 0;
  // For "HTTP/1.1 200 OK" the space is at index 8, so atoi starts at index 9 and stops after 200.
  return std::atoi(answer.c_str() + sp + 1);
}

std::string BodyOf(const std::string& answer) {
  auto end = answer.find("\r\n\r\n");
  // Skips the four bytes of the blank line; a chunked body keeps its chunk sizes, as nothing is
  // decoded.
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

}  // namespace velmora::test
