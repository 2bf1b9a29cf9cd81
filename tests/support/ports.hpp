#pragma once
// Loopback ports for test peers.

namespace velmora::test {

// A port on 127.0.0.1 that the system just handed out (and that is free again).
int free_loopback_port();

// A socket listening on 127.0.0.1 at a port the system hands out (put in
// `port`), with `type_flags` (e.g. SOCK_NONBLOCK) added to its type and a
// queue of `backlog` connections; -1 when none could be made.
int listen_on_loopback(int& port, int type_flags = 0, int backlog = 128);
// The same on ::1; -1 where the system has no ::1.
int listen_on_ipv6_loopback(int& port, int type_flags = 0, int backlog = 128);

}  // namespace velmora::test
