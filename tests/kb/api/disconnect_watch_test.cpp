// Disconnect watches over real loopback connections: each watch cancels its
// own token when its client leaves, whatever the other watches do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "internal/api/disconnect_watch.hpp"
#include "support/ports.hpp"

using namespace velmora;
using namespace velmora::kb;
using namespace std::chrono_literals;

namespace {

int port_of(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  auto* sa = reinterpret_cast<sockaddr*>(&a);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return -1;
  return ntohs(a.sin_port);
}

// Loopback connections, each seen from its client and its server end, and
// the request a server would have read from the server end.
class Connections {
 public:
  Connections() { listener_ = test::listen_on_loopback(port_); }
  ~Connections() {
    for (auto& c : conns_) {
      if (c.client >= 0) ::close(c.client);
      ::close(c.server);
    }
    ::close(listener_);
  }

  // Opens a connection; its index.
  std::size_t open() {
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int server = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(server, 0);
    httplib::Request req;
    req.local_port = port_of(server, false);
    req.remote_port = port_of(server, true);
    req.remote_addr = "127.0.0.1";
    conns_.push_back({client, server, req});
    return conns_.size() - 1;
  }
  const httplib::Request& request(std::size_t i) const { return conns_[i].req; }
  int server_socket(std::size_t i) const { return conns_[i].server; }
  void leave(std::size_t i) {
    ::close(conns_[i].client);
    conns_[i].client = -1;
  }

 private:
  struct Conn {
    int client, server;
    httplib::Request req;
  };
  int listener_ = -1;
  int port_ = 0;
  std::vector<Conn> conns_;
};

}  // namespace

TEST(DisconnectWatch, FindsTheServerEndOfARequestsConnection) {
  Connections conns;
  std::size_t i = conns.open();
  const auto& req = conns.request(i);
  EXPECT_EQ(api::FindConnectionSocket(req.local_port, req.remote_addr, req.remote_port), conns.server_socket(i));
  EXPECT_EQ(api::FindConnectionSocket(req.local_port, "10.1.2.3", req.remote_port), -1);
  EXPECT_EQ(api::FindConnectionSocket(0, "", req.remote_port), -1);

  httplib::Request unknown;  // no ports: no connection, no watch
  api::DisconnectWatch none(unknown);
  EXPECT_FALSE(none.watching());
}

TEST(DisconnectWatch, EachWatchEndsWithItsOwnClient) {
  Connections conns;
  constexpr std::size_t kWatches = 24;
  std::vector<std::unique_ptr<api::DisconnectWatch>> watches;
  for (std::size_t i = 0; i < kWatches; ++i) {
    conns.open();
    watches.push_back(std::make_unique<api::DisconnectWatch>(conns.request(i)));
    ASSERT_TRUE(watches.back()->watching());
  }
  // Every third client leaves; only those tokens are cancelled.
  for (std::size_t i = 0; i < kWatches; i += 3) conns.leave(i);
  for (std::size_t i = 0; i < kWatches; i += 3) EXPECT_TRUE(watches[i]->token().wait_for(2s)) << i;
  std::this_thread::sleep_for(50ms);
  for (std::size_t i = 1; i < kWatches; i += 3) {
    EXPECT_FALSE(watches[i]->token().is_cancelled()) << i;
    EXPECT_FALSE(watches[i + 1]->token().is_cancelled()) << i + 1;
  }

  // A stopped watch keeps its token as it was, even when its client leaves
  // afterwards; the watches still running are not disturbed.
  watches[1]->stop();
  watches[1]->stop();
  conns.leave(1);
  watches[2].reset();
  conns.leave(2);
  conns.leave(4);
  EXPECT_TRUE(watches[4]->token().wait_for(2s));
  EXPECT_FALSE(watches[1]->token().is_cancelled());
  EXPECT_FALSE(watches[5]->token().is_cancelled());
}

TEST(DisconnectWatch, AParentsCancellationReachesItsWatches) {
  Connections conns;
  CancellationToken parent;
  conns.open();
  conns.open();
  api::DisconnectWatch kept(conns.request(0), parent);
  { api::DisconnectWatch ended(conns.request(1), parent); }
  parent.cancel();
  EXPECT_TRUE(kept.token().is_cancelled());
  // A new watch under a cancelled parent starts cancelled.
  api::DisconnectWatch late(conns.request(1), parent);
  EXPECT_TRUE(late.token().is_cancelled());
}
