#pragma once
// What both transports of the HTTP client share: the state of one answer as
// it comes in, and the sinks that take its head lines and body pieces (the
// libcurl path hands them to libcurl as callbacks, the loopback path calls
// them itself), so that callers see the same callbacks in the same order.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "velmora/common/http_client.hpp"

namespace velmora::http_transfer {

struct Transfer {
  const HttpRequest* req = nullptr;
  int kept_socket = -1;  // of the connection the answer comes over, when known
  HttpResponse resp;
  std::uint64_t received = 0;
  bool too_large = false;
  bool aborted_by_sink = false;
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
  bool idle_expired = false;
  bool head_seen = false;
  bool streaming = false;
  bool head_complete = false;
  bool aborted_at_head = false;
  std::chrono::steady_clock::time_point last_piece_handled = std::chrono::steady_clock::now();
  bool body_idle_expired = false;
  // After the sink stopped: the rest of the answer is dropped until this
  // time (see HttpRequest::tail_time).
  bool in_tail = false;
  std::chrono::steady_clock::time_point tail_until;
  std::uint64_t tail_received = 0;
};

// A piece of the body; returns n, or 0 to stop the transfer.
size_t on_write(char* data, size_t size, size_t nmemb, void* transfer);
// One line of a head (with its line end), an empty line ending it; returns
// n, or 0 to stop the transfer.
size_t on_header(char* data, size_t size, size_t nmemb, void* transfer);

// Why a transfer that the caller's limits or sinks stopped fails, checked
// before the transport's own result; nothing when they did not stop it.
// `cancelled`: the cancellation token stopped it.
std::optional<HttpError> stopped_by_caller(const Transfer& t, bool cancelled);

// The kind of libcurl's result code `code`.
HttpError::Kind kind_of(int code);

std::string lower(std::string s);

}  // namespace velmora::http_transfer
