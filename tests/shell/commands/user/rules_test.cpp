// Input rules of the user commands.
#include <gtest/gtest.h>

#include "shell/commands/user_rules.hpp"
#include "support/temp_home.hpp"

using namespace velmora::shell;

namespace {

// Folds a result into one string, so that a table can keep accepted values and refusals in a
// single column; the "ok:" prefix tells the two apart.
std::string outcome(const AppResult<std::string>& r) { return r ? "ok:" + *r : r.error().message_text(); }

}  // namespace

// Surrounding white space is trimmed, Unicode spaces included, and an empty rest has its own
// message. The length limit of 32 counts bytes, so ten three-byte characters (30) pass and eleven
// (33) do not. Letters and digits are meant in the Unicode sense, which lets fullwidth digits and
// a Roman numeral through.
TEST(UserRules, VerificationCode) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"  ab12CD  ", "ok:ab12CD"},
      {"\u3000\u00a0ab12\u2003", "ok:ab12"},
      {std::string(32, 'a'), "ok:" + std::string(32, 'a')},
      {std::string(33, 'a'), "参数无效: 验证码格式不正确"},
      {"验证码验证码验证码验", "ok:验证码验证码验证码验"},       // 10 characters, 30 bytes
      {"验证码验证码验证码验证", "参数无效: 验证码格式不正确"},  // 11 characters, 33 bytes
      {"12-34", "参数无效: 验证码只能包含字母和数字"},
      {"ab 12", "参数无效: 验证码只能包含字母和数字"},
      {"ab_12", "参数无效: 验证码只能包含字母和数字"},
      {"\uff11\uff12\uff13\uff14", "ok:\uff11\uff12\uff13\uff14"},  // fullwidth digits
      {"x\u00b2\u2166", "ok:x\u00b2\u2166"},                        // superscript two, Roman numeral seven
      {"Ünïcødé", "ok:Ünïcødé"},
      {"", "参数无效: 验证码不能为空"},
      {" \t\n\u3000", "参数无效: 验证码不能为空"},
      {"ab\xff", "参数无效: 验证码只能包含字母和数字"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(validate_login_code(c.in)), c.out) << c.in;
}

TEST(UserRules, DisplayName) {
  // Twenty three-byte characters are 60 bytes and still pass, so this limit counts characters,
  // unlike the byte limit of the login code.
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "名";
  EXPECT_EQ(outcome(validate_display_name("  Ann  ")), "ok:Ann");
  EXPECT_EQ(outcome(validate_display_name(twenty)), "ok:" + twenty);
  EXPECT_EQ(outcome(validate_display_name(twenty + "字")), "参数无效: 名字长度不能超过 20 个字符");
  EXPECT_EQ(outcome(validate_display_name("\u3000")), "参数无效: 名字不能为空");
  EXPECT_EQ(outcome(validate_display_name("")), "参数无效: 名字不能为空");
}

TEST(UserRules, ExtensionsAndSignatures) {
  struct Ext {
    const char* path;
    const char* ext;
  } exts[] = {{"/a/b.JPG", "jpg"}, {"/a/b.tar.PnG", "png"}, {"/a/.png", ""},      {"/a/noext", ""},
              {"/a.d/noext", ""},  {"/a/b.", ""},           {"/a/b.WEBP", "webp"}};
  // A hidden name, a name without a dot and one that ends in a dot all give the empty string, so a
  // caller cannot tell them apart.
  for (const auto& e : exts) EXPECT_EQ(lower_extension(e.path), e.ext) << e.path;

  struct Sig {
    std::string bytes;
    const char* ext;
    bool ok;
  } sigs[] = {
      {"\xFF\xD8\xFF\xE0", "jpg", true},
      {"\xFF\xD8\xFF", "jpeg", true},
      {"\xFF\xD8", "jpg", false},
      {"\x89PNG\r\n\x1A\n..", "png", true},
      {"\x89PNG\r\n\x1A", "png", false},
      {"GIF87a", "gif", true},
      {"GIF89a..", "gif", true},
      {"GIF88a", "gif", false},
      {"RIFF....WEBP", "webp", true},
      {"RIFF....WEB", "webp", false},
      {"BM", "bmp", true},
      {"\x89PNG\r\n\x1A\n", "jpg", false},
  };
  // Only the leading bytes matter: three for JPEG, all eight for PNG, and for WebP "RIFF" plus
  // "WEBP" at offset 8, with the four bytes between them free. A valid PNG signature under jpg is
  // refused.
  for (const auto& s : sigs)
    EXPECT_EQ(static_cast<bool>(check_image_signature(s.bytes, s.ext)), s.ok) << s.ext << " " << s.bytes.size();
}

TEST(UserRules, AvatarFile) {
  velmora::test::TempHome home;
  const std::string dir = home.path();
  velmora::test::write_text(dir + "/ok.png", "x");
  // The size limit is inclusive: a file of exactly kMaxAvatarBytes passes and one byte more is
  // refused. The contents are plain x characters, so this rule looks at existence, kind, size and
  // extension but not at the image data.
  velmora::test::write_text(dir + "/exact.jpg", std::string(kMaxAvatarBytes, 'x'));
  velmora::test::write_text(dir + "/big.jpg", std::string(kMaxAvatarBytes + 1, 'x'));
  velmora::test::write_text(dir + "/pic.svg", "<svg/>");
  velmora::test::write_text(dir + "/.png", "x");
  struct Case {
    std::string path;
    std::string out;
  } cases[] = {
      {dir + "/ok.png", "ok:png"},
      {dir + "/exact.jpg", "ok:jpg"},
      {dir + "/big.jpg", "参数无效: 图片大小不能超过 5 MB"},
      {dir + "/pic.svg", "参数无效: 仅支持 jpg/png/gif/webp/bmp 格式的图片"},
      {dir + "/.png", "参数无效: 仅支持 jpg/png/gif/webp/bmp 格式的图片"},
      {dir, "参数无效: 路径不是有效的文件"},
      {dir + "/missing.png", "参数无效: 图片文件不存在"},
      {"", "参数无效: 图片文件不存在"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(validate_avatar_file(c.path)), c.out) << c.path;
}
