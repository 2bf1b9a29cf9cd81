/*
 * Collects the Linux version, host name, architecture and processor count for display. Each source
 * that can fail has a fallback, so gather_system_info fills every field.
 */
#include "shell/commands/system_info.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include <thread>

#include "velmora/common/files.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::shell {

// "12" and "6.1.0" become "12 (6.1.0)".
std::string format_os_version(std::string_view major, std::string_view build) {
  return fmt::format("{} ({})", major, build);
}

// VERSION_ID wins over VERSION wherever the two stand in the text; when a key repeats, its last
// line counts.
std::string os_release_version(std::string_view text) {
  std::string version_id, version;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), val = line.substr(eq + 1);
    // The length test keeps a lone quote from counting as both ends. "22.04" in quotes becomes
    // 22.04.
    if (val.size() >= 2 && (val.front() == '"' || val.front() == '\'') && val.back() == val.front())
      val = val.substr(1, val.size() - 2);
    if (key == "VERSION_ID") version_id = val;
    else if (key == "VERSION") version = val;
  }
  return utf8_lossy(!version_id.empty() ? version_id : version);
}

namespace {
constexpr std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}
}  // namespace

std::optional<SystemInfo> gather_system_info() {
  SystemInfo info;
  info.os_name = "Linux";
  std::string major;
  // The second path is tried only when the first file cannot be read, not when it lacks a version.
  if (auto rel = read_file("/etc/os-release")) major = os_release_version(*rel);
  else if (auto rel2 = read_file("/usr/lib/os-release")) major = os_release_version(*rel2);
  std::string build;
  struct utsname u;
  if (uname(&u) == 0) build = utf8_lossy(u.release);
  info.os_version = format_os_version(major.empty() ? "0" : major, build);
  // Zero-filled and passed one byte short, so a cut-off name still ends in NUL.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0] && utf8_valid(host)) info.hostname = host;
  else info.hostname = "Unknown";
  info.arch = std::string(build_arch());
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // hardware_concurrency may return 0, hence the final fallback to 1.
  if (n <= 0) n = static_cast<long>(std::thread::hardware_concurrency());
  info.cpu_count = n > 0 ? static_cast<std::size_t>(n) : 1;
  return info;
}

}  // namespace velmora::shell
