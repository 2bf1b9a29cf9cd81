/*
 * Plays a list of prepared answers from a background thread that serves one connection at a time.
 * run() accepts, serve() pairs each request with the next answer and acts out its ending, and
 * next_request() cuts requests out of the byte stream and logs them under mu_. The position in the
 * list carries over from one connection to the next. Waits on sockets are cut into 20 ms slices so
 * that the thread notices stop_ soon.
 */
#include "support/scripted_peer.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "support/ports.hpp"

namespace velmora::test {

namespace {

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

bool send_all(int c, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    ssize_t n = ::send(c, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// The socket is opened before the thread starts, so port_ and fd_ are settled when run() first
// reads them.
ScriptedPeer::ScriptedPeer(std::vector<Answer> answers, bool ipv6) : answers_(std::move(answers)), ipv6_(ipv6) {
  fd_ = ipv6 ? listen_on_ipv6_loopback(port_) : listen_on_loopback(port_);
  thread_ = std::thread([this] { run(); });
}

ScriptedPeer::~ScriptedPeer() {
  stop_ = true;
  // The thread must be gone before fd_ is closed, since it polls and accepts on it.
  thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string ScriptedPeer::url(const std::string& path) const {
  return (ipv6_ ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

std::vector<std::string> ScriptedPeer::requests() {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

// Reads one request (its head and a body of its Content-Length) into the
// log; false when the connection ends or the peer stops first.
bool ScriptedPeer::next_request(int c, std::string& buffer, bool head_only) {
  char buf[8192];
  for (;;) {
    auto end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      std::string head = buffer.substr(0, end + 4);
      // The leading line break makes the name match only at the start of a header line; just these
      // two spellings are recognised, and without either the body counts as empty.
      for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "})
        if (auto at = head.find(name); at != std::string::npos)
          length = std::strtoul(head.c_str() + at + std::string_view(name).size(), nullptr, 10);
      // Only the head is taken then; body bytes stay in the buffer or on the socket and would be
      // read as the start of the next request on a kept connection.
      if (head_only) length = 0;
      // With the blank line at 56 and a length of 10, the request is complete at 70 bytes;
      // anything beyond stays in `buffer` for the next call.
      if (buffer.size() >= end + 4 + length) {
        std::lock_guard<std::mutex> g(mu_);
        requests_.push_back(buffer.substr(0, end + 4 + length));
        buffer.erase(0, end + 4 + length);
        return true;
      }
    }
    while (!readable(c, 20))
      if (stop_) return false;
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer.append(buf, static_cast<std::size_t>(n));
  }
}

void ScriptedPeer::serve(int c) {
  // Without TCP_NODELAY the kernel could hold back a small piece and merge it with the next.
  int one = 1;
  (void)::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string buffer;
  for (;;) {
    Answer a{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, End::Keep};
    // Chosen before reading because before_body decides how much to read. next_ moves on only
    // after a request is in, so a connection that closes without one uses up no answer.
    if (next_ < answers_.size()) a = answers_[next_];
    if (stop_ || !next_request(c, buffer, a.before_body)) return;
    if (next_ < answers_.size()) ++next_;
    std::this_thread::sleep_for(a.delay);
    for (std::size_t i = 0; i < a.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(a.pause);
      if (!send_all(c, a.pieces[i])) return;
    }
    switch (a.end) {
      case End::Keep: break;
      case End::Close: return;
      case End::Reset: {
        // Linger switched on with a time of zero makes the close() in run() send a reset.
        linger l{1, 0};
        (void)::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        return;
      }
      case End::Stall:
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
      case End::Hold:
        // Incoming bytes are read and thrown away, unlogged, which also reveals when the client
        // closes; Stall reads nothing and so lasts until stop_.
        while (!stop_) {
          if (!readable(c, 20)) continue;
          char b[4096];
          if (::recv(c, b, sizeof b, 0) <= 0) return;
        }
        return;
    }
  }
}

void ScriptedPeer::run() {
  while (!stop_) {
    if (fd_ < 0 || !readable(fd_, 20)) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ++accepted_;
    // Further clients wait in the listen queue until this returns, so a held or stalled connection
    // blocks them.
    serve(c);
    ::close(c);
  }
}

}  // namespace velmora::test
