#include "shell/lib/store_file.hpp"

#include <chrono>
#include <cstdio>

#include "velmora/common/files.hpp"

namespace velmora::shell {

namespace {
std::int64_t unix_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}
}  // namespace

std::string move_store_aside(const std::string& path, std::string_view tag, std::string_view why) {
  std::string bad = fmt::format("{}.bad-{}", path, unix_ms());
  std::error_code ec;
  std::filesystem::rename(path, bad, ec);
  if (ec) {
    std::fprintf(stderr, "%.*s 无法移走无法读取的存储文件 %s: %s\n", static_cast<int>(tag.size()), tag.data(),
                 path.c_str(), ec.message().c_str());
    return {};
  }
  std::fprintf(stderr, "%.*s 存储文件无法读取（%.*s），已移至 %s\n", static_cast<int>(tag.size()), tag.data(),
               static_cast<int>(why.size()), why.data(), bad.c_str());
  return bad;
}

expected<std::shared_ptr<platform::Store>, std::string> open_store_moving_aside(platform::App& app,
                                                                                std::string_view name,
                                                                                std::string_view tag) {
  auto s = app.store(std::string(name));
  if (s) return s;
  std::string path = app.app_data_dir() + "/" + std::string(name);
  if (!read_file(path)) return s;
  move_store_aside(path, tag, s.error());
  return app.store(std::string(name));
}

}  // namespace velmora::shell
