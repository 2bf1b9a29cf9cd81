#pragma once
// Debian's proxies started on loopback for tests: tinyproxy (HTTP, basic
// authentication; its passwords take only [-a-z0-9._]) and microsocks
// (SOCKS5 with a user and password).
#include <memory>
#include <string>

#include "support/child.hpp"

namespace velmora::test {

// Waits until something listens on 127.0.0.1:port (about 4 s at most).
bool wait_listening(int port);

class Tinyproxy {
 public:
  Tinyproxy(const std::string& dir, const std::string& user, const std::string& pass);
  ~Tinyproxy();
  int port() const { return port_; }
  bool ready() const { return ready_; }

 private:
  int port_;
  bool ready_ = false;
  std::unique_ptr<Child> child_;
};

class Microsocks {
 public:
  Microsocks(const std::string& user, const std::string& pass);
  ~Microsocks();
  int port() const { return port_; }
  bool ready() const { return ready_; }

 private:
  int port_;
  bool ready_ = false;
  std::unique_ptr<Child> child_;
};

}  // namespace velmora::test
