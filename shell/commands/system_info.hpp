#pragma once
// What machine the shell runs on.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "shell/models/json/record.hpp"

namespace velmora::shell {

struct SystemInfo {
  std::string os_name;
  std::string os_version;
  std::string hostname;
  std::string arch;
  std::size_t cpu_count = 1;
};

// "{major} ({build})": the distribution's version and the kernel release.
std::string format_os_version(std::string_view major, std::string_view build);
// VERSION_ID (else VERSION) of an os-release text; empty when neither is there.
std::string os_release_version(std::string_view os_release);

// A few quick queries of the system; each has a fallback, so a record is
// always produced.
std::optional<SystemInfo> gather_system_info();

namespace json {
template <>
struct RecordTraits<SystemInfo> {
  static const RecordDecl<SystemInfo>& decl() {
    static const RecordDecl<SystemInfo> d{
        "SystemInfo",
        {field<&SystemInfo::os_name>("os_name"), field<&SystemInfo::os_version>("os_version"),
         field<&SystemInfo::hostname>("hostname"), field<&SystemInfo::arch>("arch"),
         field<&SystemInfo::cpu_count>("cpu_count")}};
    return d;
  }
};
}  // namespace json

}  // namespace velmora::shell
