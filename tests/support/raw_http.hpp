#pragma once
// A plain TCP connection to a loopback server, for requests that ordinary
// clients cannot send: dripped bytes, half-sent headers, raw targets.
#include <chrono>
#include <string>
#include <string_view>

namespace velmora::test {

class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // false once the peer has closed or reset the connection.
  bool send(std::string_view bytes);
  // Reads until the peer closes, or until nothing has come for `idle`.
  std::string read_all(std::chrono::milliseconds idle = std::chrono::seconds(5));
  // True when the peer closes (or resets) the connection within `timeout`.
  bool closed_by_peer(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

// One request on its own connection; the answer as it came, up to its close.
std::string RawExchange(int port, std::string_view request);
// The status of an answer's first line (0 when there is none) and its body.
int StatusOf(const std::string& answer);
std::string BodyOf(const std::string& answer);

}  // namespace velmora::test
