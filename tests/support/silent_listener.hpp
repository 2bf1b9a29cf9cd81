#pragma once
// A loopback port that takes connections and never answers: a proxy or
// server that stalls, and a watch on whether anything reached an address.
#include <vector>

namespace velmora::test {

class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  bool ready() const { return fd_ >= 0; }
  // Connections made so far; each is taken in and held open, unanswered.
  int connections();

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> held_;
};

}  // namespace velmora::test
