#pragma once
// libcurl, loaded at the first request rather than at program start: linked
// directly, the dynamic loader would map libcurl and the libraries it pulls
// in, and resolve their symbols, before `main` of every program, ahead of the
// shell's first paint. The HTTP client reaches the few functions it calls
// through one table, filled from the system's library.
#include <curl/curl.h>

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
  X(global_init) \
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
// failed. The library stays loaded for the life of the process.
expected<Api, std::string> load(const std::string& file);

// The process's table: the first call loads the library (from
// kDefaultLibrary unless use_library named another) and runs
// curl_global_init; later calls return the same table, or the same error.
expected<const Api*, std::string> get();

// The table after a successful get(): the calls of one request.
const Api& api();

// The file get() loads from; only before its first call (tests name a
// missing one to see the error).
void use_library(std::string file);

// A handle of libcurl's URL parser over the process's table. Empty (false)
// when the library could not be loaded or the handle not made; then every
// set fails and every get gives none.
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
  const Api* api_ = nullptr;
  CURLU* u_ = nullptr;
};

}  // namespace velmora::curl_api
