// Runs alone: it holds every port of the service's range for a moment.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "support/child.hpp"
#include "support/temp_home.hpp"

using namespace velmora::test;

// Holds every port of the service's range: the only output is the failure line.
TEST(ServiceStartupPortRange, NoFreePortFailsWithCodeMinusTwo) {
  TempHome home;
  std::vector<int> fds;
  for (int p = 18080; p <= 18180; ++p) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A port in TIME_WAIT after an earlier test is free for the service, so
    // it must be taken here too.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(p));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A port that another program listens on is held already.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ::listen(fd, 1);
    fds.push_back(fd);
  }
  Child c(bin_path("velmora_kb"));
  auto line = c.read_line();
  EXPECT_EQ(c.read_rest(), "");
  EXPECT_EQ(c.wait(), 255);
  for (int fd : fds) ::close(fd);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"code":-2,"error":true,"msg":"load config: pick port: no free port in [18080, 18180]"})");
}
