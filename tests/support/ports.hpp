#pragma once
// Loopback ports for test peers.

namespace velmora::test {

// A port on 127.0.0.1 that the system just handed out (and that is free again).
int free_loopback_port();

}  // namespace velmora::test
