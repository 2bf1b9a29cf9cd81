#pragma once
// Idle libcurl handles kept for the requests to loopback services that still
// go through libcurl (those that follow redirects; the others take the
// client's own transport, loopback_http), so that the next such request to
// the same service reuses the connection the last one left open. A lease owns one easy handle and the multi handle that
// drives it (the multi handle holds the connection cache); it goes back to the pool only when the caller says the
// transfer ended cleanly.
#include <curl/curl.h>

#include <string>

namespace velmora::curl_pool {

class Lease {
 public:
  // Reused handles for a pooled origin ("http://127.0.0.1:8910"), fresh ones
  // otherwise (empty origin: never pooled).
  explicit Lease(std::string origin);
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  bool ok() const { return easy_ && multi_; }
  CURL* easy() const { return easy_; }
  CURLM* multi() const { return multi_; }
  // The transfer ended cleanly: the handles may serve the next request.
  void keep() { keep_ = true; }
  // The socket of the connection the handles keep (CURL_SOCKET_BAD for
  // none), as the last transfer on them left it.
  curl_socket_t kept_socket() const { return socket_; }
  void set_kept_socket(curl_socket_t s) { socket_ = s; }

 private:
  std::string origin_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_socket_t socket_ = CURL_SOCKET_BAD;
  bool keep_ = false;
};

// The origin of a URL whose connections may be kept: plain http to a
// loopback host; empty for anything else.
std::string pooled_origin(std::string_view url);

}  // namespace velmora::curl_pool
