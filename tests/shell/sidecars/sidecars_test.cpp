/*
 * Checks which path is picked for a helper program, how the record of installed versions is kept,
 * and how checksums, base64 texts and update signatures are verified. Tests that work on files
 * make a TempHome first, because the installed copies and the record are looked up below it, and
 * search_in() places the shipped locations under the same directory. ensure_sidecars() brings the
 * two together: it takes the installed copy if the record gives it a high enough version, and
 * otherwise the first shipped candidate that exists as a file. The signature test also runs the
 * minisign command, which must be on the PATH.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "harness.hpp"
#include "velmora/common/encoding.hpp"

using namespace velmora;
using namespace velmora::test;

namespace {

// Worked out anew on each call, since every TempHome moves the directory. Call it only while a
// TempHome is alive; bin_dir() is dereferenced without a check.
std::string versions_file() { return *shell::bin_dir() + "/versions.json"; }

// The script is never run, as the tests only compare paths. Some callers pass a path whose
// directory does not exist yet, such as src/bin, and rely on write_text to make it.
void make_program(const std::string& path) {
  write_text(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), 0755);
}

shell::SidecarSearch search_in(const std::string& dir) {
  shell::SidecarSearch s;
  s.exe_dir = dir + "/exe";
  // `dir` is captured by value because the callback outlives this call inside the returned struct.
  // The resource directory itself is not searched: app/Resources leads to candidates in its
  // sibling app/MacOS.
  s.resource_dir = [dir]() -> expected<std::string, std::string> { return dir + "/app/Resources"; };
  s.source_bin_dir = dir + "/src/bin";
  return s;
}

}  // namespace

TEST(Sidecars, InstalledCopyIsUsedOnlyWhenTheRecordVouchesForIt) {
  TempHome home;
  auto where = search_in(home.path());
  std::string shipped = where.exe_dir + "/velmora_server";
  std::string installed = *shell::sidecar_file_name(shell::kBackend);
  // The expected name carries the target triple, so this line holds only for an x86-64 GNU/Linux
  // build.
  EXPECT_EQ(installed, home.data_dir() + "/bin/velmora_server-x86_64-unknown-linux-gnu");
  make_program(shipped);
  make_program(installed);
  // Both programs exist for every case, so the record alone decides. 2.3.11 is accepted and 2.3.10
  // is not, which puts the lowest accepted version between them; spaces and a capital V are
  // tolerated. An unreadable version, a value that is not a string, a record that is not an object
  // or one without this program all lead to the shipped copy.
  struct Case {
    std::string versions;
    std::string expect;
  } cases[] = {
      {R"({"velmora_server":"2.3.11"})", installed}, {R"({"velmora_server":" V2.4.0 "})", installed},
      {R"({"velmora_server":"2.3.10"})", shipped},   {R"({"velmora_server":"latest"})", shipped},
      {R"({"velmora_server":5})", shipped},          {R"(["velmora_server"])", shipped},
      {R"({"velmora_kb":"9.0.0"})", shipped},
  };
  for (const auto& c : cases) {
    write_text(versions_file(), c.versions);
    auto p = shell::ensure_sidecars(where, shell::kBackend);
    ASSERT_TRUE(p) << c.versions;
    EXPECT_EQ(*p, c.expect) << c.versions;
  }
  std::filesystem::remove(installed);
  write_text(versions_file(), R"({"velmora_server":"v2.4.0"})");
  EXPECT_EQ(shell::ensure_sidecars(where, shell::kBackend).value_or(""), shipped) << "a missing copy is no error";
}

TEST(Sidecars, ShippedCandidatesInOrderAndTheMissingText) {
  TempHome home;
  auto where = search_in(home.path());
  // A directory bearing the first candidate's name must not be taken for the program, though it is
  // still listed among the paths tried.
  std::filesystem::create_directories(where.exe_dir + "/velmora_kb-x86_64-unknown-linux-gnu");  // a directory
  testing::internal::CaptureStderr();
  auto none = shell::ensure_sidecars(where, shell::kKnowledgeBase);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "知识库外部组件缺失，请重新安装应用");
  std::string d = home.path();
  // Six paths are tried: the name with the target triple and then the plain one, in the
  // executable's directory, then app/MacOS, then the source directory.
  EXPECT_EQ(log, "velmora_kb binary not found, tried: " + d + "/exe/velmora_kb-x86_64-unknown-linux-gnu, " + d +
                     "/exe/velmora_kb, " + d + "/app/MacOS/velmora_kb-x86_64-unknown-linux-gnu, " + d +
                     "/app/MacOS/velmora_kb, " + d + "/src/bin/velmora_kb-x86_64-unknown-linux-gnu, " + d +
                     "/src/bin/velmora_kb\n");
  // The last candidate is created first and an earlier one after it, so the second lookup proves
  // the order and not just that a file is found.
  make_program(d + "/src/bin/velmora_kb");
  EXPECT_EQ(shell::ensure_sidecars(where, shell::kKnowledgeBase).value_or(""), d + "/src/bin/velmora_kb");
  make_program(d + "/exe/velmora_kb");
  EXPECT_EQ(shell::ensure_sidecars(where, shell::kKnowledgeBase).value_or(""), d + "/exe/velmora_kb");

  auto failing = where;
  failing.resource_dir = []() -> expected<std::string, std::string> { return unexpected(std::string("no resources")); };
  // src/bin/velmora_kb still exists here, so the error shows that a failed resource lookup ends
  // the search instead of moving on to the later candidate.
  std::filesystem::remove(d + "/exe/velmora_kb");
  EXPECT_EQ(shell::ensure_sidecars(failing, shell::kKnowledgeBase).error(), "no resources");
}

TEST(Sidecars, VersionsRecordWritesAndRemoves) {
  TempHome home;
  EXPECT_TRUE(shell::versions_path().empty());
  ASSERT_TRUE(shell::record_installed_version("velmora_kb", "v2.3.5"));
  EXPECT_EQ(read_text(versions_file()), "{\n  \"velmora_kb\": \"v2.3.5\"\n}");
  // The data directory made on the way holds the service's secrets.
  for (const std::string& dir : {home.data_dir(), *shell::bin_dir()}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  // Recording a second program must keep the first one's entry, so the write has to start from
  // what the file already holds.
  ASSERT_TRUE(shell::record_installed_version("velmora_server", "2.3.12"));
  EXPECT_EQ(shell::versions_path(), (shell::VersionsRecord{{"velmora_kb", "v2.3.5"}, {"velmora_server", "2.3.12"}}));
  EXPECT_FALSE(std::filesystem::exists(versions_file() + ".tmp"));

  // Removing a name that is not there leaves the file untouched.
  write_text(versions_file(), "{ \"velmora_kb\" : \"x\" }  ");
  ASSERT_TRUE(shell::remove_installed_version("velmora_server"));
  EXPECT_EQ(read_text(versions_file()), "{ \"velmora_kb\" : \"x\" }  ");
  ASSERT_TRUE(shell::remove_installed_version("velmora_kb"));
  EXPECT_EQ(read_text(versions_file()), "{}");

  // Trailing text, invalid UTF-8, a value that is not an object and an empty file are all read as
  // an empty record, not reported as errors.
  for (const char* bad : {"{} x", "{\"a\":\"\xff\"}", "null", ""}) {
    write_text(versions_file(), bad);
    EXPECT_TRUE(shell::versions_path().empty()) << bad;
  }
  // A write into a directory that cannot take the file fails with its text.
  auto r = shell::write_versions(home.path() + "/absent", {});
  ASSERT_FALSE(r);
  // rfind(text, 0) can match at position 0 only, so this tests for a prefix and leaves the rest of
  // the message open.
  EXPECT_EQ(r.error().rfind("写入版本表失败: ", 0), 0u);
}

TEST(Sidecars, VersionPrefixes) {
  EXPECT_EQ(shell::trim_version_prefix(" vV2.3.11\n")->to_string(), "2.3.11");
  EXPECT_FALSE(shell::trim_version_prefix("latest"));
  EXPECT_FALSE(shell::trim_version_prefix("v"));
  // Parts compare as numbers: 2 is less than 11, whereas as plain text "2.3.2" would sort after
  // "2.3.11".
  EXPECT_LT(*shell::trim_version_prefix("v2.3.2"), *shell::trim_version_prefix("2.3.11"));
}

TEST(Sidecars, Sha256AndBase64Texts) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = abc;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& ok : {abc, upper, "  " + abc + "\n"}) EXPECT_TRUE(shell::verify_sha256("abc", ok)) << ok;
  // One digit too few, one too many, and a digest of the right length with the wrong value all
  // give the same message.
  for (const std::string& bad : {abc.substr(1), abc + "0", std::string(64, '0')}) {
    auto r = shell::verify_sha256("abc", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message_text(), "文件校验失败：sha256 不匹配，下载可能已损坏");
  }
  // Surrounding blanks are dropped, but the padding is required: "aGk" without its "=" fails. The
  // byte 0xFF below decodes well and is then refused because the result must be UTF-8 text.
  EXPECT_EQ(shell::decode_base64_text(" aGk= \n").value(), "hi");
  EXPECT_EQ(shell::decode_base64_text("aGk").error().message_text().rfind("base64 解码失败: ", 0), 0u);
  EXPECT_EQ(shell::decode_base64_text(base64_encode("\xff")).error().message_text(), "内容不是合法 UTF-8");
}

TEST(Sidecars, UpdateSignatureMadeByMinisign) {
  TempHome home;
  std::string dir = home.path() + "/keys";
  write_text(dir + "/pkg", "the new program");
  // Each std::system call starts a new shell, so the change of directory has to be part of every
  // command.
  auto run = [&](const std::string& cmd) {
    return std::system(("cd '" + dir + "' && " + cmd + " >/dev/null 2>&1").c_str());
  };
  // -W makes a key without a password, so nothing prompts. The same package is signed twice, the
  // second time with -l for the legacy format, as both kinds must verify.
  ASSERT_EQ(run("minisign -G -W -p pub -s sec && minisign -S -s sec -m pkg -x pkg.sig && minisign -S -l -s sec -m pkg "
                "-x pkg.leg"),
            0);
  // The key file's comment prints the key id without leading zeros, so its
  // length varies from key to key.
  std::string key = base64_encode(read_text(dir + "/pub"));
  // Key and signature are passed as the base64 of the whole minisign file, comment lines included.
  // "tampered" is checked with the same key and signature, so only the changed content can cause
  // that failure.
  for (const char* sig_file : {"/pkg.sig", "/pkg.leg"}) {
    std::string sig = base64_encode(read_text(dir + sig_file));
    EXPECT_TRUE(shell::verify_update_signature_with(key, "the new program", sig)) << sig_file;
    EXPECT_EQ(shell::verify_update_signature_with(key, "tampered", sig).error().message_text(),
              "签名校验失败：更新包可能已被篡改");
  }
  std::string sig = base64_encode(read_text(dir + "/pkg.sig"));
  // "junk" is encoded properly, so the failure comes from parsing and not from base64. This call
  // spoils only the key and the next only the signature, which tells the two messages apart.
  EXPECT_EQ(shell::verify_update_signature_with(base64_encode("junk"), "x", sig)
                .error()
                .message_text()
                .rfind("公钥解析失败: ", 0),
            0u);
  EXPECT_EQ(shell::verify_update_signature_with(key, "x", base64_encode("junk"))
                .error()
                .message_text()
                .rfind("签名解析失败: ", 0),
            0u);
  // The built-in key is another one: this signature does not pass with it.
  EXPECT_EQ(shell::update_public_key().size(), 152u);
  EXPECT_FALSE(shell::verify_update_signature("the new program", sig));
}

// A build that does not ask for the development candidates names no path of
// the tree it was built from.
TEST(Sidecars, NoCandidateInTheSourceTreeUnlessTheBuildAsksForIt) {
  TempHome home;
  const std::string source = VELMORA_SOURCE_DIR;
  // Only paths under the tree's shell directory are refused; a candidate elsewhere in the tree, as
  // in a build directory, would pass.
  for (int component : {shell::kBackend, shell::kKnowledgeBase})
    for (const auto& f : shell::sidecar_program_files(component)) EXPECT_FALSE(f.starts_with(source + "/shell")) << f;
}
