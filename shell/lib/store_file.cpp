/*
 * Opens store files and gets damaged ones out of the way by renaming them, so their content
 * survives for a later look.
 */
#include "shell/lib/store_file.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

#include "shell/lib/notifications.hpp"
#include "velmora/common/diag.hpp"
#include "velmora/common/files.hpp"

namespace velmora::shell {

std::string move_store_aside(const std::string& path, std::string_view tag, std::string_view why) {
  std::string bad = fmt::format("{}.bad-{}", path, now_unix_ms());
  std::error_code ec;
  std::filesystem::rename(path, bad, ec);
  if (ec) {
    diag("{} 无法移走无法读取的存储文件 {}: {}", tag, path, ec.message());
    return {};
  }
  diag("{} 存储文件无法读取（{}），已移至 {}", tag, why, bad);
  return bad;
}

expected<std::shared_ptr<platform::Store>, std::string> open_store_moving_aside(platform::App& app,
                                                                                const std::string& name,
                                                                                std::string_view tag) {
  auto s = app.store(name);
  if (s) return s;
  std::string path = app.app_data_dir() + "/" + name;
  // A file that reads fine failed on its content and may be moved. A missing or unreadable one
  // stays put, and the first error is returned.
  if (!read_file(path)) return s;
  move_store_aside(path, tag, s.error());
  // If the move failed, this second attempt meets the same file again.
  return app.store(name);
}

}  // namespace velmora::shell
