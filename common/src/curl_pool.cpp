#include "curl_pool.hpp"

#include <map>
#include <mutex>
#include <vector>

#include "loopback_http.hpp"
#include "velmora/common/curl_api.hpp"
#include "velmora/common/http_client.hpp"

namespace velmora::curl_pool {

namespace {

// Idle pairs kept per origin: enough for the few requests a page makes to
// one service at once.
constexpr std::size_t kIdlePerOrigin = 4;

struct Pair {
  CURL* easy;
  CURLM* multi;
  curl_socket_t socket;
};

struct Pool {
  std::mutex mu;
  std::map<std::string, std::vector<Pair>, std::less<>> idle;
};

void destroy(Pair p) {
  if (p.multi) curl_api::api().multi_cleanup(p.multi);
  if (p.easy) curl_api::api().easy_cleanup(p.easy);
}

Pool& pool();

// Idle pairs hold no lease: they are freed, with their connections, before
// libcurl is unloaded.
void drop_idle() {
  Pool& p = pool();
  std::lock_guard<std::mutex> g(p.mu);
  for (auto& [origin, list] : p.idle)
    for (const Pair& pair : list) destroy(pair);
  p.idle.clear();
}

// Lives for the whole process: requests may still run at exit.
Pool& pool() {
  static Pool* p = [] {
    curl_api::on_unload(&drop_idle);
    return new Pool();
  }();
  return *p;
}

}  // namespace

Lease::Lease(std::string origin) : origin_(std::move(origin)) {
  if (!origin_.empty()) {
    Pool& p = pool();
    std::lock_guard<std::mutex> g(p.mu);
    auto it = p.idle.find(origin_);
    if (it != p.idle.end() && !it->second.empty()) {
      easy_ = it->second.back().easy;
      multi_ = it->second.back().multi;
      socket_ = it->second.back().socket;
      it->second.pop_back();
      // Every option of the last request goes; its connection stays.
      curl_api::api().easy_reset(easy_);
      return;
    }
  }
  easy_ = curl_api::api().easy_init();
  multi_ = curl_api::api().multi_init();
}

Lease::~Lease() {
  Pair pair{easy_, multi_, socket_};
  if (keep_ && !origin_.empty() && ok()) {
    Pool& p = pool();
    std::lock_guard<std::mutex> g(p.mu);
    auto& list = p.idle[origin_];
    if (list.size() < kIdlePerOrigin) {
      list.push_back(pair);
      return;
    }
  }
  destroy(pair);
}

std::string pooled_origin(std::string_view url) { return loopback_http::origin_of(url); }

}  // namespace velmora::curl_pool
