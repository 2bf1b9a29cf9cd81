#pragma once
// The tests' HTTP servers: the clients under test keep loopback connections,
// so a server ends idle ones after a second instead of having each stop wait
// out the toolkit's default five.
#include <httplib.h>

namespace velmora::test {

inline void end_idle_connections_soon(httplib::Server& server) { server.set_keep_alive_timeout(1); }

}  // namespace velmora::test
