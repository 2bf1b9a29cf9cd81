/*
 * Checks when the port and token stored in kb.json are reused and when a new pair replaces them.
 * The fixture gives each test a path in its own temporary home; the test puts content there, calls
 * config::LoadFrom and compares the returned pair with the file. PortHolder either keeps a stored
 * port busy or, through free_port, finds one that can be bound.
 */
#include "internal/config/runtime.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/temp_home.hpp"

using namespace velmora::kb;
using velmora::test::read_text;
using velmora::test::TempHome;
using velmora::test::write_text;

namespace {

// Holds a loopback port for the life of the object.
class PortHolder {
 public:
  // Port 0 lets the system choose, so the number has to be read back with getsockname after the
  // bind.
  explicit PortHolder(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~PortHolder() { ::close(fd_); }
  int port() const { return port_; }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1, port_ = 0;
  bool ok_ = false;
};

// The temporary holder is destroyed as the function returns, so the port is closed again when the
// caller gets its number.
int free_port() { return PortHolder().port(); }

// With the "==" that the tests append this makes 88 characters, the length of 64 bytes in Base64.
const std::string kToken(86, 'A');

class RuntimeFileTest : public ::testing::Test {
 protected:
  TempHome home;
  // Built from home, which therefore has to be declared before it.
  std::string file = home.path() + "/kb.json";
};

}  // namespace

TEST_F(RuntimeFileTest, MissingFileIsCreatedPrivateWithAFreshPair) {
  auto r = config::LoadFrom(file);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_GE(r->port, config::kPortFirst);
  EXPECT_LE(r->port, config::kPortLast);
  EXPECT_EQ(r->auth.size(), 88u);
  EXPECT_EQ(r->auth.substr(86), "==");
  EXPECT_EQ(read_text(file), config::encode(*r));
  EXPECT_EQ(read_text(file).back(), '}');
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RuntimeFileTest, CompleteFreePairIsReusedWithoutRewriting) {
  int port = free_port();  // outside the service's own range: reused as well
  // encode would not write the key "extra", so finding it unchanged in the file proves that
  // nothing was rewritten.
  std::string stored = R"({"auth":")" + kToken + R"(==","port":)" + std::to_string(port) + R"(,"extra":1})";
  write_text(file, stored);
  auto r = config::LoadFrom(file);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->port, port);
  EXPECT_EQ(r->auth, kToken + "==");
  EXPECT_EQ(read_text(file), stored);
}

TEST_F(RuntimeFileTest, UnusableContentIsReplaced) {
  const std::string cases[] = {
      R"({"port":0,"auth":"x"})",
      R"({"port":20001,"auth":""})",
      R"({"port":70000,"auth":"x"})",
      R"({"port":-1,"auth":"x"})",
      R"({"port":"20001","auth":"x"})",
      "not json",
      "",
      R"([1,2])",
  };
  // One bad member is enough to replace both: the token "x" beside port 70000 gives way to a fresh
  // one of 88 characters.
  for (const auto& c : cases) {
    write_text(file, c);
    auto r = config::LoadFrom(file);
    ASSERT_TRUE(r) << c;
    EXPECT_TRUE(r->complete()) << c;
    EXPECT_EQ(r->auth.size(), 88u) << c;
    EXPECT_EQ(read_text(file), config::encode(*r)) << c;
  }
}

// The holder listens until the test ends, so the stored port cannot be bound. The token is
// replaced with it, although it was usable.
TEST_F(RuntimeFileTest, BusyStoredPortGetsANewPortAndToken) {
  PortHolder held;
  ASSERT_TRUE(held.ok());
  write_text(file, config::encode({static_cast<std::uint16_t>(held.port()), kToken + "=="}));
  auto r = config::LoadFrom(file);
  ASSERT_TRUE(r);
  EXPECT_NE(r->port, held.port());
  EXPECT_NE(r->auth, kToken + "==");
}

TEST_F(RuntimeFileTest, UnwritableFileFailsWithItsPrefix) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  ::chmod(home.path().c_str(), 0500);
  // The result is kept and the mode restored before anything is asserted, so a failed assertion
  // cannot leave the directory read-only.
  auto r = config::LoadFrom(file);
  ::chmod(home.path().c_str(), 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("write kb.json: ", 0), 0u);
}

TEST_F(RuntimeFileTest, WriteFailureOnADirectoryInTheWay) {
  ::mkdir(file.c_str(), 0700);  // kb.json is a directory: cannot be replaced
  ::mkdir((file + "/x").c_str(), 0700);
  auto r = config::LoadFrom(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("write kb.json: ", 0), 0u) << r.error().text();
}

TEST(RuntimeFile, DecodeIgnoresUnknownKeys) {
  auto r = config::decode(R"({"x":[1],"port":18090,"auth":"t"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->port, 18090);
  EXPECT_EQ(r->auth, "t");
  EXPECT_EQ(config::encode(*r), R"({"port":18090,"auth":"t"})");
}
