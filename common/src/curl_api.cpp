#include "curl_api.hpp"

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

}  // namespace velmora::curl_api
