// Paths that hold a NUL: refused whole by every command that takes a path,
// before any check, file work or request, so that no command acts on the
// file named by the text before the NUL.
#include <gtest/gtest.h>

#include <filesystem>

#include "command_shell.hpp"

namespace velmora::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(PathArguments, ANulInAPathIsRefusedWithTheCommandsOwnText) {
  TempHome home;
  CommandShell sh;
  const std::string secret = home.path() + "/secret.txt";
  write_text(secret, "not for the page");
  auto with_nul = [&](const std::string& tail) { return secret + std::string(1, '\0') + tail; };
  const std::string why = "路径中含有 NUL 字符";
  struct Case {
    const char* cmd;
    json args;
    std::string error;
  } cases[] = {
      {"read_file_base64", {{"path", with_nul(".png")}}, "读取文件失败: " + why},
      {"read_text_file_utf8", {{"path", with_nul(".md")}}, "读取文件失败: " + why},
      {"write_text_file_utf8", {{"path", with_nul(".txt")}, {"content", "over"}}, "写入文件失败: " + why},
      {"save_image", {{"sourcePath", with_nul(".png")}}, "读取图片失败: " + why},
      {"upload_image_to_daemon", {{"sourcePath", with_nul(".png")}}, "读取图片失败: " + why},
      {"pandoc_input", {{"filePath", with_nul(".docx")}}, "检查文件失败: " + why},
      {"pandoc_output", {{"markdown", "# t"}, {"filePath", with_nul(".docx")}}, "写入文件失败: " + why},
      {"sys_import", {{"path", with_nul(".zip")}}, "读取文件失败: " + why},
      {"sys_export", {{"path", with_nul(".zip")}}, "写入文件失败: " + why},
      {"import_proxies", {{"path", with_nul(".txt")}}, "读取文件失败: " + why},
      {"export_proxies", {{"path", with_nul(".txt")}}, "写入文件失败: " + why},
  };
  for (const auto& c : cases) {
    auto a = sh.call(c.cmd, c.args);
    EXPECT_FALSE(a.ok) << c.cmd << ": " << a.text;
    EXPECT_EQ(a.value, c.error) << c.cmd;
  }
  EXPECT_TRUE(sh.server.requests().empty());
  EXPECT_EQ(read_text(secret), "not for the page");
  EXPECT_FALSE(fs::exists(home.data_dir() + "/editor-assets")) << "no file work before the refusal";
  // The same commands still take the file that a path without a NUL names.
  EXPECT_TRUE(sh.call("read_file_base64", {{"path", secret}}).ok);
  EXPECT_TRUE(sh.call("write_text_file_utf8", {{"path", secret}, {"content", "mine"}}).ok);
  EXPECT_EQ(read_text(secret), "mine");
}

}  // namespace
}  // namespace velmora::test
