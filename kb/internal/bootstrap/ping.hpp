#pragma once
// The start-up check that the service's own server answers: one GET /ping on
// a fresh loopback connection, read over a plain socket so that the service
// starts without setting up its outgoing HTTP client (libcurl and its TLS
// libraries stay untouched until a request goes out).
#include <chrono>
#include <cstdint>

namespace velmora::kb::bootstrap {

// True when 127.0.0.1:port answers GET /ping with status 200 within `limit`
// (connecting, sending and reading the status line together).
bool PingAnswers(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace velmora::kb::bootstrap
