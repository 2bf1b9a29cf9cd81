/*
 * Finds the program file of each helper service, keeps the table of installed versions, and
 * verifies downloaded updates. ensure_sidecars prefers an installed copy whose recorded version is
 * at least the shipped one, and otherwise takes the first existing file from a list of candidate
 * places. Verification compares a SHA-256 digest or checks a minisign signature, in memory, from a
 * file, or piece by piece during a transfer. For the last, UpdateSignatureCheck must be parsed,
 * fed in order, then finished; its worker thread shares a locked queue with the feeding thread.
 */
#include "shell/sidecars/sidecars.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/lib/outside_addresses.hpp"
#include "shell/platform/platform.hpp"
#include "velmora/common/diag.hpp"
#include "velmora/common/digest.hpp"
#include "velmora/common/encoding.hpp"
#include "velmora/common/files.hpp"
#include "velmora/common/minisign.hpp"
#include "velmora/common/process.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::shell {

namespace fs = std::filesystem;

namespace {

struct Component {
  std::string_view name;
  std::string_view shipped_version;
  std::string_view missing_text;
};

// Any value other than kBackend selects the knowledge-base entry; there is no range check.
const Component& component_info(int c) {
  static const Component kBackendInfo{"velmora_server", "v2.3.11", "外部服务组件缺失，请重新安装应用"};
  static const Component kKbInfo{"velmora_kb", "v2.3.2", "知识库外部组件缺失，请重新安装应用"};
  return c == kBackend ? kBackendInfo : kKbInfo;
}

std::string stem_of(int component) { return fmt::format("{}-{}", sidecar_name(component), kTargetTriple); }

// stat follows symbolic links, so a link to a regular file counts, while a directory or a dangling
// link does not.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The development candidates: a build that asks for them (a CMake option,
// off in release builds) names the source tree's program directory.
std::string source_bin_dir() {
#ifdef VELMORA_DEV_SIDECAR_DIR
  return VELMORA_DEV_SIDECAR_DIR;
#else
  return {};
#endif
}

// Lists the places in order of preference, the name with the target triple before the plain one in
// each directory. If the resource directory cannot be found, the whole list comes back empty and
// `resource_error` says why, so a caller must look at that first.
std::vector<std::string> candidates(const SidecarSearch& where, int component, bool with_resource_dir,
                                    std::string* resource_error) {
  std::string name(sidecar_name(component));
  std::string stem = stem_of(component);
  std::vector<std::string> out;
  // Drops a path that is already listed, which keeps its earlier, preferred position.
  auto add = [&](const std::string& p) {
    for (const auto& q : out)
      if (q == p) return;  // name and name + ".exe" are one file here
    out.push_back(p);
  };
  if (!where.exe_dir.empty()) {
    add(where.exe_dir + "/" + stem);
    add(where.exe_dir + "/" + name);
  }
  if (with_resource_dir && where.resource_dir) {
    auto res = where.resource_dir();
    if (!res) {
      if (resource_error) *resource_error = res.error();
      return {};
    }
    // Steps from the resource directory to its sibling: /A.app/Contents/Resources leads to
    // /A.app/Contents/MacOS. A bare relative name has an empty parent and the root is its own
    // parent; both are passed over.
    fs::path parent = fs::path(*res).parent_path();
    if (!parent.empty() && parent != fs::path(*res)) {
      add((parent / "MacOS" / stem).string());
      add((parent / "MacOS" / name).string());
    }
  }
  if (!where.source_bin_dir.empty()) {
    add(where.source_bin_dir + "/" + stem);
    add(where.source_bin_dir + "/" + name);
  }
  return out;
}

}  // namespace

std::string_view sidecar_name(int component) { return component_info(component).name; }
std::string_view shipped_sidecar_version(int component) { return component_info(component).shipped_version; }

std::optional<std::string> bin_dir() {
  auto h = home_dir();
  if (!h) return std::nullopt;
  return *h + "/.Velmora/bin";
}

std::optional<std::string> staging_dir() {
  auto b = bin_dir();
  if (!b) return std::nullopt;
  return *b + "/.staging";
}

std::optional<std::string> sidecar_file_name(int component) {
  auto b = bin_dir();
  if (!b) return std::nullopt;
  return *b + "/" + stem_of(component);
}

// Returns the table itself, not a path. A missing home directory, an unreadable file, invalid
// UTF-8 or broken JSON all give an empty table, so callers cannot tell these from "nothing
// installed".
VersionsRecord versions_path() {
  VersionsRecord rec;
  auto b = bin_dir();
  if (!b) return rec;
  auto text = read_file(*b + "/versions.json");
  if (!text || !utf8_valid(*text)) return rec;
  // With exceptions turned off, a parse error yields a discarded value, which fails the object
  // test below.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return rec;
  for (const auto& [k, v] : j.items()) {
    // One value that is not a string voids the whole table, including entries already copied.
    if (!v.is_string()) return {};
    rec[k] = v.get<std::string>();
  }
  return rec;
}

expected<void, std::string> write_versions(const std::string& dir, const VersionsRecord& record) {
  std::string buf;
  // dump() throws when a string is not valid UTF-8; this turns the exception into an ordinary
  // error.
  try {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [k, v] : record) j[k] = v;
    buf = j.dump(2);
  } catch (const std::exception& e) {
    return unexpected(fmt::format("序列化版本表失败: {}", e.what()));
  }
  // Written beside, synced and renamed in place.
  auto written = write_file_atomic(dir + "/versions.json", buf, 0644);
  if (!written) {
    // Tells the two failures apart by how the error text begins, so this depends on the wording
    // used by write_file_atomic.
    const bool at_rename = written.error().starts_with("rename");
    return unexpected(fmt::format("{}: {}", at_rename ? "提交版本表失败" : "写入版本表失败", written.error()));
  }
  return {};
}

expected<void, std::string> record_installed_version(const std::string& name, const std::string& version) {
  auto b = bin_dir();
  if (!b) return unexpected(std::string("无法定位用户主目录"));
  // The directory must exist before the table can be written; mode 0700 keeps it to the owner.
  if (auto r = make_dirs(*b, 0700); !r) return unexpected(fmt::format("创建覆盖目录失败: {}", r.error()));
  // The table is read, changed in one entry and written back whole. If it could not be read, the
  // new file holds just this entry.
  auto rec = versions_path();
  rec[name] = version;
  return write_versions(*b, rec);
}

expected<void, std::string> remove_installed_version(const std::string& name) {
  auto b = bin_dir();
  if (!b) return unexpected(std::string("无法定位用户主目录"));
  auto rec = versions_path();
  // A name that is not recorded counts as success and leaves the file untouched.
  if (rec.erase(name) == 0) return {};
  return write_versions(*b, rec);
}

// Turns " v2.3.11 " into the version 2.3.11; repeated prefix letters are all removed. Text that is
// no semantic version gives an empty result.
std::optional<SemVer> trim_version_prefix(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  while (!t.empty() && (t.front() == 'v' || t.front() == 'V')) t.remove_prefix(1);
  return SemVer::parse(t);
}

AppResult<void> verify_sha256(std::string_view content, std::string_view expected_digest) {
  std::string actual = sha256_hex(content);
  std::string_view want = trim_unicode_space(expected_digest);
  // The lengths must agree first, because the loop indexes `actual` by positions in `want`.
  bool same = want.size() == actual.size();
  for (size_t i = 0; same && i < want.size(); ++i) {
    char c = want[i];
    // Only the expected digest is folded to lower case, so AB12 matches a computed ab12.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    same = c == actual[i];
  }
  if (!same) return unexpected(AppError::message("文件校验失败：sha256 不匹配，下载可能已损坏"));
  return {};
}

AppResult<std::string> decode_base64_text(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  auto bytes = base64_decode(t);
  if (!bytes) return unexpected(AppError::message("base64 解码失败: Invalid symbol, padding or length"));
  if (!utf8_valid(*bytes)) return unexpected(AppError::message("内容不是合法 UTF-8"));
  return *bytes;
}

std::string update_public_key() { return built_in_outside_addresses().update_public_key; }

namespace {

struct ParsedUpdateSignature {
  MinisignPublicKey key;
  MinisignSignature sig;
};

// Both arguments are minisign texts wrapped in base64, so each is decoded before it is parsed. The
// key comes first, and a fault there is reported before the signature is looked at.
AppResult<ParsedUpdateSignature> parse_update_signature(std::string_view public_key, std::string_view signature) {
  auto key_text = decode_base64_text(public_key);
  if (!key_text) return unexpected(key_text.error());
  auto key = parse_minisign_public_key(*key_text);
  if (!key) return unexpected(AppError::message("公钥解析失败: " + key.error()));
  auto sig_text = decode_base64_text(signature);
  if (!sig_text) return unexpected(sig_text.error());
  auto sig = parse_minisign_signature(*sig_text);
  if (!sig) return unexpected(AppError::message("签名解析失败: " + sig.error()));
  return ParsedUpdateSignature{*key, *sig};
}

AppError tampered() { return AppError::message("签名校验失败：更新包可能已被篡改"); }

}  // namespace

AppResult<void> verify_update_signature_with(std::string_view public_key, std::string_view content,
                                             std::string_view signature) {
  auto parsed = parse_update_signature(public_key, signature);
  if (!parsed) return unexpected(parsed.error());
  if (!minisign_verify(parsed->key, parsed->sig, content)) return unexpected(tampered());
  return {};
}

AppResult<void> verify_update_signature_file(std::string_view public_key, const std::string& path,
                                             std::string_view signature) {
  // Parsing comes before the file is opened, so a malformed key or signature costs no reading.
  auto check = UpdateSignatureCheck::parse(public_key, signature);
  if (!check) return unexpected(check.error());
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return unexpected(AppError::message("读取下载文件失败: " + SysError::from_errno(errno).message));
  std::vector<char> buf(1 << 20);
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) check->update(std::string_view(buf.data(), n));
  bool bad = std::ferror(f);
  // Saved at once, since fclose may change errno before the message is built.
  int err = errno;
  std::fclose(f);
  if (bad) return unexpected(AppError::message("读取下载文件失败: " + SysError::from_errno(err).message));
  return check->finish(path);
}

// The digest is computed on a thread of its own, so that hashing overlaps
// the transfer; pieces wait in a bounded queue.
struct UpdateSignatureCheck::Parsed {
  MinisignPublicKey key;
  MinisignSignature sig;
  // Needs no lock: while the worker runs only it touches the digest, and finish() reads it after
  // the worker has been joined.
  MinisignDigest digest;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  // Counts waiting bytes, not the piece being hashed; like the queue and `closed`, it is guarded
  // by `mu`.
  std::size_t queued_bytes = 0;
  bool closed = false;
  std::thread worker;

  void run() {
    for (;;) {
      std::string piece;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return closed || !queue.empty(); });
        // An empty queue after the wait means closed. Pieces still waiting at close are therefore
        // hashed before the thread ends.
        if (queue.empty()) return;
        piece = std::move(queue.front());
        queue.pop_front();
        queued_bytes -= piece.size();
      }
      // Wakes a feeder waiting for room. Hashing follows outside the lock, so new pieces can be
      // queued meanwhile.
      cv.notify_all();
      digest.update(piece);
    }
  }
  // Lets the worker drain the queue, then joins it. A second call does no harm, which matters
  // because finish() and the destructor both come here.
  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
    if (worker.joinable()) worker.join();
  }
  // Covers a check dropped before finish(): destroying a thread that is still joinable would
  // terminate the program.
  ~Parsed() { close(); }
};

AppResult<UpdateSignatureCheck> UpdateSignatureCheck::parse(std::string_view public_key, std::string_view signature) {
  auto parsed = parse_update_signature(public_key, signature);
  if (!parsed) return unexpected(parsed.error());
  UpdateSignatureCheck c;
  c.p_ = std::make_shared<Parsed>();
  c.p_->key = parsed->key;
  c.p_->sig = parsed->sig;
  // Started last, when key and signature are in place. The thread holds a plain pointer, which
  // stays valid because the state has a fixed heap address and its destructor joins the worker.
  // Signatures that are not prehashed need no thread.
  if (c.p_->sig.prehashed) c.p_->worker = std::thread([p = c.p_.get()] { p->run(); });
  return c;
}

void UpdateSignatureCheck::update(std::string_view piece) {
  if (!p_->sig.prehashed || piece.empty()) return;
  constexpr std::size_t kQueueLimit = 8u << 20;
  std::unique_lock lock(p_->mu);
  // The limit is tested before the piece is added: with 7 MiB waiting, a 2 MiB piece still goes in
  // and makes 9, and the next call waits. A piece larger than the limit thus cannot block forever.
  p_->cv.wait(lock, [&] { return p_->queued_bytes < kQueueLimit; });
  p_->queue.emplace_back(piece);
  p_->queued_bytes += piece.size();
  lock.unlock();
  // notify_all is needed because the worker and waiting feeders share one condition variable.
  p_->cv.notify_all();
}

AppResult<void> UpdateSignatureCheck::finish(const std::string& path) {
  // This kind of signature covers the content itself, so update() ignored the pieces and the file
  // is read here. The caller must have written it completely by now.
  if (!p_->sig.prehashed) {
    auto r = minisign_verify_file(p_->key, p_->sig, path);
    if (!r && r.error().starts_with("read ")) return unexpected(AppError::message("读取下载文件失败: " + r.error()));
    if (!r) return unexpected(tampered());
    return {};
  }
  // Joining first ensures that every queued piece is in the digest before it is finished.
  p_->close();
  if (!minisign_verify_digest(p_->key, p_->sig, p_->digest.finish())) return unexpected(tampered());
  return {};
}

AppResult<void> verify_update_signature(std::string_view content, std::string_view signature) {
  return verify_update_signature_with(update_public_key(), content, signature);
}

SidecarSearch default_sidecar_search(platform::App& app) {
  SidecarSearch s;
  s.exe_dir = executable_dir();
  // Holds `app` by reference and asks it only when the search runs, so the application must
  // outlive the returned search.
  s.resource_dir = [&app] { return app.resource_dir(); };
  s.source_bin_dir = source_bin_dir();
  return s;
}

expected<std::string, std::string> ensure_sidecars(const SidecarSearch& where, int component) {
  std::string name(sidecar_name(component));
  auto record = versions_path();
  if (auto it = record.find(name); it != record.end()) {
    auto installed = trim_version_prefix(it->second);
    auto shipped = trim_version_prefix(shipped_sidecar_version(component));
    // Versions compare by number: a recorded 2.3.12 beats a shipped 2.3.11, and 2.3.9 does not.
    // Equal versions favour the installed copy, and an unreadable record or a vanished file falls
    // through to the candidates.
    if (installed && (!shipped || *installed >= *shipped)) {
      if (auto path = sidecar_file_name(component); path && is_regular_file(*path)) return *path;
    }
  }
  std::string resource_error;
  auto list = candidates(where, component, true, &resource_error);
  // A failed resource directory lookup ends the search, even when the executable's own directory
  // was known.
  if (!resource_error.empty()) return unexpected(resource_error);
  for (const auto& c : list)
    if (is_regular_file(c)) return c;
  std::string tried;
  for (const auto& c : list) tried += (tried.empty() ? "" : ", ") + c;
  // The tried paths go to the log only; the caller receives the fixed text for the user.
  diag("{} binary not found, tried: {}", name, tried);
  return unexpected(std::string(component_info(component).missing_text));
}

expected<std::string, std::string> ensure_sidecars(platform::App& app, int component) {
  return ensure_sidecars(default_sidecar_search(app), component);
}

// Lists possible paths without checking that they exist. The installed copy comes first, and the
// resource directory is left out, so no application object is needed.
std::vector<std::string> sidecar_program_files(int component) {
  SidecarSearch s;
  s.exe_dir = executable_dir();
  s.source_bin_dir = source_bin_dir();
  auto list = candidates(s, component, false, nullptr);
  if (auto installed = sidecar_file_name(component)) list.insert(list.begin(), *installed);
  return list;
}

}  // namespace velmora::shell
