#pragma once
// Real text found on this machine at run time: package documentation and the
// Chinese message catalogues (English originals beside their translations).
// Callers skip when nothing is found.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velmora::test::corpus {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Files under `root` whose names end with `suffix`, in sorted order, at most
// `limit` of them and none larger than `max_bytes`.
inline std::vector<std::filesystem::path> files(const std::string& root, const std::string& suffix, size_t limit,
                                                std::uintmax_t max_bytes = 4 << 20) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) return out;
  auto opts = std::filesystem::directory_options::skip_permission_denied;
  for (auto it = std::filesystem::recursive_directory_iterator(root, opts, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto& p = it->path();
    std::string name = p.filename().string();
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    if (!it->is_regular_file(ec) || it->file_size(ec) > max_bytes) continue;
    out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  if (out.size() > limit) out.resize(limit);
  return out;
}

// Appends "original\ntranslation\n\n" for every entry of a gettext catalogue.
inline void append_catalogue(const std::string& mo, std::string& out) {
  auto u32 = [&](size_t off, bool swap) -> std::uint32_t {
    if (off + 4 > mo.size()) return 0;
    std::uint32_t v;
    std::memcpy(&v, mo.data() + off, 4);
    return swap ? __builtin_bswap32(v) : v;
  };
  if (mo.size() < 28) return;
  std::uint32_t magic = u32(0, false);
  bool swap = magic == 0xde120495u;
  if (!swap && magic != 0x950412deu) return;
  std::uint32_t n = u32(8, swap), orig = u32(12, swap), trans = u32(16, swap);
  auto entry = [&](std::uint32_t table, std::uint32_t i) -> std::string {
    size_t at = size_t{table} + size_t{i} * 8;
    std::uint32_t len = u32(at, swap), off = u32(at + 4, swap);
    if (size_t{off} + len > mo.size()) return {};
    return mo.substr(off, len);
  };
  for (std::uint32_t i = 1; i < n; ++i) {  // entry 0 is the catalogue header
    std::string a = entry(orig, i), b = entry(trans, i);
    std::replace(a.begin(), a.end(), '\0', '\n');
    std::replace(b.begin(), b.end(), '\0', '\n');
    out += a;
    out += '\n';
    out += b;
    out += "\n\n";
  }
}

// At least `min_bytes` of mixed Chinese and English text (catalogues repeated
// when there are few); empty when the machine has no Chinese catalogues.
inline std::string mixed_chinese_english(size_t min_bytes) {
  std::string once;
  for (const auto& p : files("/usr/share/locale/zh_CN/LC_MESSAGES", ".mo", 400)) append_catalogue(slurp(p), once);
  if (once.empty()) return once;
  std::string out;
  while (out.size() < min_bytes) out += once;
  return out;
}

}  // namespace velmora::test::corpus
