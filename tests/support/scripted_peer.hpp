#pragma once
// A loopback HTTP peer that answers each request with bytes written out in
// full by the test, piece by piece, and then ends its connection as told: a
// stand-in for servers that break the protocol, stall, close or reset.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {

class ScriptedPeer {
 public:
  enum class End {
    Keep,   // read the next request on the same connection
    Close,  // close the connection after the answer
    Reset,  // reset it (an RST, no orderly close)
    Hold,   // hold it open and read nothing more until the peer goes
    Stall,  // hold it open and leave what comes unread
  };
  struct Answer {
    // Sent one after another with `pause` between, so that each reaches the
    // client in a read of its own.
    std::vector<std::string> pieces;
    End end = End::Keep;
    std::chrono::milliseconds pause{5};
    // Wait this long before the first piece.
    std::chrono::milliseconds delay{0};
    // Answer once the request's head is in, before its body.
    bool before_body = false;
  };

  // The answers in order, one per request; once they run out each request
  // gets "ok" (Content-Length 2) on a kept connection. Listens on 127.0.0.1,
  // or on ::1 with `ipv6` (ready() is false where the system has no ::1).
  explicit ScriptedPeer(std::vector<Answer> answers, bool ipv6 = false);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  bool ready() const { return fd_ >= 0; }
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  int accepted() const { return accepted_; }
  // Every request as it came (head and body), in order.
  std::vector<std::string> requests();

 private:
  void run();
  void serve(int c);
  bool next_request(int c, std::string& buffer, bool head_only);

  std::vector<Answer> answers_;
  std::size_t next_ = 0;
  int fd_ = -1;
  int port_ = 0;
  bool ipv6_ = false;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace velmora::test
