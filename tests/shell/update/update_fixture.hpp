#pragma once
// Shared by the update tests: a minisign key made by Debian's minisign, the
// release-server stand-in registered as the shell's release origin, and
// manifests of signed builds.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/release_server.hpp"
#include "shell/lib/outside_addresses.hpp"
#include "shell/sidecars/harness.hpp"
#include "support/ports.hpp"
#include "support/scoped_env.hpp"
#include "velmora/common/digest.hpp"
#include "velmora/common/encoding.hpp"

namespace velmora::test {

// A key pair in a directory of its own; signatures as the manifests carry
// them (base64 of the .minisig file).
class Signer {
 public:
  explicit Signer(std::string dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    EXPECT_EQ(run("minisign -G -W -p pub -s sec"), 0) << "minisign -G";
  }
  std::string public_key() const { return base64_encode(read_text(dir_ + "/pub")); }
  std::string sign(const std::string& content, bool legacy = false) const {
    write_text(dir_ + "/payload", content);
    EXPECT_EQ(run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s sec -m payload -x payload.sig"), 0);
    return base64_encode(read_text(dir_ + "/payload.sig"));
  }

 private:
  int run(const std::string& cmd) const {
    return std::system(("cd '" + dir_ + "' && " + cmd + " </dev/null >/dev/null 2>&1").c_str());
  }
  std::string dir_;
};

inline nlohmann::json manifest_json(const std::string& name, const std::string& version, const std::string& url,
                                    const std::string& content, const std::string& signature,
                                    std::optional<std::uint64_t> size_override = std::nullopt) {
  nlohmann::json entry = {{"url", url},
                          {"size", size_override.value_or(content.size())},
                          {"sha256", sha256_hex(content)},
                          {"signature", signature}};
  return {{"name", name}, {"version", version}, {"targets", {{std::string(shell::kTargetTriple), entry}}}};
}

// A headless shell whose release origin is the stand-in and whose update key
// is the signer's.
struct UpdateRig {
  TempHome home;
  Signer signer{home.path() + "/keys"};
  ReleaseServer release;
  Shell sh;
  UpdateRig() { set_release_origin(release.origin()); }
  void set_release_origin(const std::string& origin) {
    sh.app.manage(std::make_shared<shell::OutsideAddresses>(
        shell::OutsideAddresses{origin, signer.public_key(), "127.0.0.1:1", "https://x.invalid"}));
  }
  // Publishes a signed build of `name` at /files/<name> with its manifest.
  std::string publish(const std::string& name, const std::string& version, const std::string& content) {
    release.put("/files/" + name, content);
    auto m = manifest_json(name, version, release.url("/files/" + name), content, signer.sign(content));
    release.put("/backend/latest/" + name + ".manifest.json", m.dump());
    return content;
  }
};

inline std::string staged_path(const std::string& name) { return *shell::staging_dir() + "/" + name + ".tmp"; }

}  // namespace velmora::test
