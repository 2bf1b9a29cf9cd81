#include "shell/lib/store_file.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

#include "shell/lib/notifications.hpp"

namespace velmora::shell {

std::string move_store_aside(const std::string& path, std::string_view tag, std::string_view why) {
  std::string bad = fmt::format("{}.bad-{}", path, now_unix_ms());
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

}  // namespace velmora::shell
