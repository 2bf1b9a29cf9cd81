#pragma once
// libcurl, loaded at the first request rather than at program start: linked
// directly, the dynamic loader would map libcurl and the libraries it pulls
// in, and resolve their symbols, before `main` of every program, ahead of the
// shell's first paint. The HTTP client reaches the few functions it calls
// through one table, filled from the system's library. Every user of the
// table holds a lease; once no lease has been held for a grace period the
// library is cleaned up and closed, so that a program that talks to outside
// hosts only now and then does not keep libcurl and its TLS libraries mapped.
#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>

#include "velmora/common/expected.hpp"

namespace velmora::curl_api {

// The file loaded by default: the soname of the libcurl the code is built
// against.
inline constexpr const char* kDefaultLibrary = "libcurl.so.4";

// The functions the client calls, each one X(name) for curl_<name>.
// clang-format off
#define VELMORA_CURL_FUNCTIONS(X) \
  X(global_init) X(global_cleanup) \
  X(easy_init) X(easy_cleanup) X(easy_reset) X(easy_setopt) X(easy_getinfo) X(easy_strerror) \
  X(multi_init) X(multi_cleanup) X(multi_add_handle) X(multi_remove_handle) \
  X(multi_perform) X(multi_poll) X(multi_wakeup) X(multi_info_read) \
  X(slist_append) X(slist_free_all) \
  X(url) X(url_cleanup) X(url_set) X(url_get) X(url_strerror) X(free)
// clang-format on

// One pointer per function, typed as libcurl's header declares it: the
// field `easy_setopt` is `curl_easy_setopt`.
struct Api {
#define VELMORA_CURL_FIELD(name) decltype(&curl_##name) name = nullptr;
  VELMORA_CURL_FUNCTIONS(VELMORA_CURL_FIELD)
#undef VELMORA_CURL_FIELD
};

// Opens `file` (a name the dynamic loader searches for, or a path) and
// resolves every function of the table; the error names the file and what
// failed. A library loaded this way stays loaded for the life of the process.
expected<Api, std::string> load(const std::string& file);

// The right to call the process's table: the library stays loaded while any
// lease lives. Everything made through the table (easy, multi and URL
// handles, header lists, texts libcurl returned) is freed or copied before
// the lease that made it ends.
class Lease {
 public:
  Lease() = default;  // holds nothing
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  explicit operator bool() const { return api_ != nullptr; }
  const Api& operator*() const { return *api_; }
  const Api* operator->() const { return api_; }

  // Records how a transfer on `easy` ended (`done`: its CURLMSG_DONE was
  // read, with `result`). When the transfer may have left libcurl's resolver
  // thread running (may_leave_resolver), the library stays loaded for the
  // resolver hold after this lease ends rather than the grace period.
  void transfer_ended(CURL* easy, bool done, CURLcode result);

 private:
  friend expected<Lease, std::string> get();
  explicit Lease(const Api* api) : api_(api) {}
  void release();

  const Api* api_ = nullptr;
  bool hold_for_resolver_ = false;
};

// A lease on the process's table: loads the library (from kDefaultLibrary
// unless use_library named another) and runs curl_global_init when it is
// not loaded. A library that failed to load gives the same error to every
// later call.
expected<Lease, std::string> get();

// The table, for code that runs while its caller holds a lease.
const Api& api();

// The file get() loads from; only before its first call (tests name a
// missing one to see the error).
void use_library(std::string file);

// How long the library stays loaded after the last lease ended: `grace`
// after an ordinary end, `resolver_hold` after a transfer that may have left
// a resolver thread behind (glibc bounds a lookup only by its resolver's
// time-outs and retries).
struct UnloadDelays {
  std::chrono::milliseconds grace{10000};
  std::chrono::milliseconds resolver_hold{std::chrono::minutes(5)};
};

// Tests shorten the delays; they apply to leases that end afterwards.
void set_unload_delays(UnloadDelays delays);

// `release` runs before each unload, under the lock that keeps leases from
// being taken, while the table is still valid: the owner of handles kept
// without a lease (idle pooled handles) frees them there.
void on_unload(void (*release)());

// What is known of a transfer when it ends.
struct TransferEnd {
  bool done = false;             // its CURLMSG_DONE was read
  CURLcode result = CURLE_OK;    // the result it carried
  curl_off_t namelookup_us = 0;  // CURLINFO_NAMELOOKUP_TIME_T
};

// Whether libcurl's threaded resolver may still run a lookup for a
// transfer that ended this way, after its handle left the multi handle.
bool may_leave_resolver(const TransferEnd& end);

// A handle of libcurl's URL parser over the process's table, holding a
// lease for its life. Empty (false) when the library could not be loaded or
// the handle not made; then every set fails and every get gives none.
class Url {
 public:
  Url();
  ~Url();
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;
  explicit operator bool() const { return u_ != nullptr; }
  // curl_url_set; CURLUE_OUT_OF_MEMORY on an empty handle.
  CURLUcode set(CURLUPart part, const char* content, unsigned flags = 0);
  // curl_url_get's text, or none when it fails or gives no text.
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const;

 private:
  Lease lease_;
  CURLU* u_ = nullptr;
};

}  // namespace velmora::curl_api
