#include "velmora/common/curl_api.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::curl_api {

namespace {

using Clock = std::chrono::steady_clock;

// The loaded library and its leases. One thread, started when the last
// lease ends and gone once it has unloaded the library or seen a new lease,
// waits out the delay; every change happens under `mu`, the unload included,
// so no lease is taken while the library goes.
struct Library {
  std::mutex mu;
  std::condition_variable wake;
  std::string file = kDefaultLibrary;
  void* handle = nullptr;  // while loaded
  Api api;
  std::optional<std::string> error;  // a failed load, given to every later get
  std::size_t leases = 0;
  Clock::time_point not_before;  // no unload before this
  UnloadDelays delays;
  bool waiting = false;  // the unloading thread exists
  bool exiting = false;  // the process is ending: the library stays
  bool exit_hook = false;
  std::vector<void (*)()> before_unload;
};

// Never destroyed: the waiting thread and requests still running while the
// process exits may use it after static destructors ran.
Library& library() {
  static Library* l = new Library();
  return *l;
}

expected<std::pair<void*, Api>, std::string> open_library(const std::string& file) {
  void* lib = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    return unexpected("libcurl could not be loaded: " + std::string(why ? why : file));
  }
  Api api;
  std::string missing;
#define VELMORA_CURL_RESOLVE(name)                                            \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(lib, "curl_" #name)); \
  if (!api.name && missing.empty()) missing = "curl_" #name;
  VELMORA_CURL_FUNCTIONS(VELMORA_CURL_RESOLVE)
#undef VELMORA_CURL_RESOLVE
  if (!missing.empty()) {
    dlclose(lib);
    return unexpected("libcurl could not be loaded: " + file + " has no " + missing);
  }
  return std::pair<void*, Api>(lib, api);
}

// At exit the library stays as it is: taking the lock waits for an unload
// under way, and none starts after. Registered after the first
// curl_global_init, so it runs before the exit handlers the TLS library
// registered there (an unload after those would clean up a finished TLS
// library); exit does not wait for the grace period.
void stop_unloading() {
  Library& l = library();
  std::lock_guard<std::mutex> g(l.mu);
  l.exiting = true;
  l.wake.notify_all();
}

void unload(Library& l) {
  for (auto release : l.before_unload) release();
  l.api.global_cleanup();
  dlclose(l.handle);
  l.handle = nullptr;
  l.api = Api{};
}

void unload_when_idle() {
  Library& l = library();
  std::unique_lock<std::mutex> lock(l.mu);
  while (!l.exiting && l.leases == 0 && l.handle) {
    if (Clock::now() >= l.not_before) {
      unload(l);
      break;
    }
    l.wake.wait_until(lock, l.not_before);
  }
  l.waiting = false;
}

}  // namespace

expected<Api, std::string> load(const std::string& file) {
  auto opened = open_library(file);
  if (!opened) return unexpected(opened.error());
  return opened->second;
}

expected<Lease, std::string> get() {
  Library& l = library();
  std::lock_guard<std::mutex> g(l.mu);
  if (l.error) return unexpected(*l.error);
  if (!l.handle) {
    auto opened = open_library(l.file);
    if (!opened) {
      l.error = opened.error();
      return unexpected(*l.error);
    }
    l.handle = opened->first;
    l.api = opened->second;
    l.api.global_init(CURL_GLOBAL_DEFAULT);
    if (!l.exit_hook) {
      l.exit_hook = true;
      std::atexit(&stop_unloading);
    }
  }
  ++l.leases;
  return Lease(&l.api);
}

const Api& api() { return library().api; }

void use_library(std::string file) {
  Library& l = library();
  std::lock_guard<std::mutex> g(l.mu);
  l.file = std::move(file);
}

void set_unload_delays(UnloadDelays delays) {
  Library& l = library();
  std::lock_guard<std::mutex> g(l.mu);
  l.delays = delays;
}

void on_unload(void (*release)()) {
  Library& l = library();
  std::lock_guard<std::mutex> g(l.mu);
  l.before_unload.push_back(release);
}

// libcurl 7.88's threaded resolver (asyn-thread.c): a transfer removed from
// its multi handle, or cleaned up, while its lookup runs goes through
// multi_done, whose Curl_resolver_kill joins the resolver thread unless
// CURLOPT_QUICK_EXIT is set (never here); the thread is detached, to run on
// until getaddrinfo returns, only through destroy_async_data without that
// join. So 7.88 leaves no thread behind, but the library is the system's and
// a later one may detach instead of waiting. A transfer that ended done with
// any result but a time-out got past its lookup or failed in it, and a
// failed lookup has ended its thread; one that was abandoned or timed out
// may have been resolving, unless its lookup time was recorded (libcurl
// sets it when it takes the lookup's answer, and for a reused connection).
bool may_leave_resolver(const TransferEnd& end) {
  if (end.done && end.result != CURLE_OPERATION_TIMEDOUT) return false;
  return end.namelookup_us == 0;
}

Lease::Lease(Lease&& other) noexcept
    : api_(std::exchange(other.api_, nullptr)), hold_for_resolver_(std::exchange(other.hold_for_resolver_, false)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    api_ = std::exchange(other.api_, nullptr);
    hold_for_resolver_ = std::exchange(other.hold_for_resolver_, false);
  }
  return *this;
}

Lease::~Lease() { release(); }

void Lease::transfer_ended(CURL* easy, bool done, CURLcode result) {
  if (!api_ || !easy) return;
  TransferEnd end{done, result, 0};
  if (api_->easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &end.namelookup_us) != CURLE_OK) end.namelookup_us = 0;
  if (may_leave_resolver(end)) hold_for_resolver_ = true;
}

void Lease::release() {
  if (!api_) return;
  api_ = nullptr;
  Library& l = library();
  std::lock_guard<std::mutex> g(l.mu);
  auto delay = hold_for_resolver_ ? l.delays.resolver_hold : l.delays.grace;
  hold_for_resolver_ = false;
  l.not_before = std::max(l.not_before, Clock::now() + delay);
  if (--l.leases > 0 || l.waiting || l.exiting) return;
  try {
    std::thread(unload_when_idle).detach();
    l.waiting = true;
  } catch (const std::system_error&) {
    // No thread: the library stays loaded until the next lease ends.
  }
}

Url::Url() {
  if (auto lease = curl_api::get()) {
    lease_ = std::move(*lease);
    u_ = lease_->url();
  }
}

Url::~Url() {
  if (u_) lease_->url_cleanup(u_);
}

CURLUcode Url::set(CURLUPart part, const char* content, unsigned flags) {
  return u_ ? lease_->url_set(u_, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

std::optional<std::string> Url::get(CURLUPart part, unsigned flags) const {
  if (!u_) return std::nullopt;
  char* out = nullptr;
  if (lease_->url_get(u_, part, &out, flags) != CURLUE_OK || !out) {
    lease_->free(out);
    return std::nullopt;
  }
  std::string text(out);
  lease_->free(out);
  return text;
}

}  // namespace velmora::curl_api
