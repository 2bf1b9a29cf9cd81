#pragma once
// Notices that the client of a request has closed its connection while the
// answer is still being prepared, and cancels a token then. The HTTP server
// learns of a closed connection only when a write fails; while a provider is
// silent nothing is written, so the connection itself is watched: one thread
// of the process polls the connections of every watching request.
#include <httplib.h>

#include <cstdint>
#include <string>

#include "velmora/common/cancellation.hpp"

namespace velmora::kb::api {

class DisconnectWatch {
 public:
  // Watches the connection that `req` came on (found by its two ports); no
  // connection found means no watch, and the token is cancelled only by
  // `cancel` or a parent.
  explicit DisconnectWatch(const httplib::Request& req, const CancellationToken& parent = CancellationToken());
  ~DisconnectWatch();
  DisconnectWatch(const DisconnectWatch&) = delete;
  DisconnectWatch& operator=(const DisconnectWatch&) = delete;

  // Cancelled once the client has gone (or the parent was cancelled).
  const CancellationToken& token() const { return token_; }
  bool watching() const { return sock_ >= 0; }
  // Ends the watch; the token keeps its state.
  void stop();

 private:
  CancellationToken token_;
  CancellationToken parent_;
  std::uint64_t parent_cb_ = 0;  // removed at the end, so requests leave nothing on the parent
  int sock_ = -1;
  std::uint64_t watch_id_ = 0;  // the entry in the watching thread's list, 0 once stopped
};

// The descriptor of this process's TCP connection with these local and peer
// ports (and peer address), or -1.
int FindConnectionSocket(int local_port, const std::string& remote_addr, int remote_port);

}  // namespace velmora::kb::api
