#include "velmora/common/curl_api.hpp"

#include <dlfcn.h>

#include <mutex>

namespace velmora::curl_api {

namespace {

std::mutex& library_mu() {
  static std::mutex mu;
  return mu;
}

std::string& library_file() {
  static std::string file = kDefaultLibrary;
  return file;
}

const expected<Api, std::string>& loaded() {
  static const expected<Api, std::string> table = [] {
    std::string file;
    {
      std::lock_guard<std::mutex> g(library_mu());
      file = library_file();
    }
    auto api = load(file);
    if (api) api->global_init(CURL_GLOBAL_DEFAULT);
    return api;
  }();
  return table;
}

}  // namespace

expected<Api, std::string> load(const std::string& file) {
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
  return api;
}

expected<const Api*, std::string> get() {
  const auto& table = loaded();
  if (!table) return unexpected(table.error());
  return &*table;
}

const Api& api() { return *loaded(); }

void use_library(std::string file) {
  std::lock_guard<std::mutex> g(library_mu());
  library_file() = std::move(file);
}

Url::Url() {
  if (auto table = curl_api::get()) {
    api_ = *table;
    u_ = api_->url();
  }
}

Url::~Url() {
  if (u_) api_->url_cleanup(u_);
}

CURLUcode Url::set(CURLUPart part, const char* content, unsigned flags) {
  return u_ ? api_->url_set(u_, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

std::optional<std::string> Url::get(CURLUPart part, unsigned flags) const {
  if (!u_) return std::nullopt;
  char* out = nullptr;
  if (api_->url_get(u_, part, &out, flags) != CURLUE_OK || !out) {
    api_->free(out);
    return std::nullopt;
  }
  std::string text(out);
  api_->free(out);
  return text;
}

}  // namespace velmora::curl_api
