/*
 * Obtains loopback ports by binding to port 0 and asking the kernel which one it chose. One
 * function gives back just the number, while the two listeners share a helper and hand over an
 * open socket that the caller must close.
 */
#include "support/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace velmora::test {

int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still 0 here, which makes bind pick a port; getsockname then overwrites the
  // address with the real one.
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  // Closed before returning so that the caller's own server can bind the number.
  if (fd >= 0) ::close(fd);
  if (!ok) throw std::runtime_error("no loopback port to be had");
  return ntohs(a.sin_port);
}

namespace {

int listen_at(sockaddr* a, socklen_t len, int type_flags, int backlog) {
  int fd = ::socket(a->sa_family, SOCK_STREAM | SOCK_CLOEXEC | type_flags, 0);
  // The chosen address is written back through `a`, which is where both callers read the port
  // from.
  bool ok = fd >= 0 && ::bind(fd, a, len) == 0 && ::listen(fd, backlog) == 0 && ::getsockname(fd, a, &len) == 0;
  if (!ok && fd >= 0) ::close(fd);
  return ok ? fd : -1;
}

}  // namespace

int listen_on_loopback(int& port, int type_flags, int backlog) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = listen_at(reinterpret_cast<sockaddr*>(&a), sizeof a, type_flags, backlog);
  // On failure `port` keeps the value the caller had in it.
  if (fd >= 0) port = ntohs(a.sin_port);
  return fd;
}

int listen_on_ipv6_loopback(int& port, int type_flags, int backlog) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  int fd = listen_at(reinterpret_cast<sockaddr*>(&a), sizeof a, type_flags, backlog);
  if (fd >= 0) port = ntohs(a.sin6_port);
  return fd;
}

}  // namespace velmora::test
