#pragma once
// Semantic Versioning 2.0.0: parsing and ordering.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build-metadata identifiers

  // Strict: "1.2.3", "1.2.3-rc.1+build.5"; no prefix, no white space.
  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;

  // Major, minor, patch, then pre-release by the standard's precedence, then
  // build metadata by the same identifier rules (none before some).
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

}  // namespace velmora
