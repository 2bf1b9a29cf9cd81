#include "support/silent_listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include "support/ports.hpp"

namespace velmora::test {

SilentListener::SilentListener() { fd_ = listen_on_loopback(port_, SOCK_NONBLOCK, 64); }

SilentListener::~SilentListener() {
  for (int c : held_) ::close(c);
  if (fd_ >= 0) ::close(fd_);
}

int SilentListener::connections() {
  // The kernel completes a handshake without accept(): the queue holds what came.
  for (int c; fd_ >= 0 && (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) held_.push_back(c);
  return static_cast<int>(held_.size());
}

}  // namespace velmora::test
