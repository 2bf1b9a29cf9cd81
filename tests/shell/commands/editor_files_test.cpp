// The editor's text files and images, local and uploaded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "command_shell.hpp"
#include "velmora/common/encoding.hpp"

namespace velmora::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// stat follows links, so a symbolic link reports the mode of its target. The mask keeps the
// permission bits along with setuid, setgid and sticky, and drops the file type.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Sorted because a directory iterator promises no order. With the error_code, a folder that cannot
// be opened gives an empty list instead of an exception.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TextFiles, ReadGivesTheTextUnchangedOrTheReason) {
  TempHome home;
  CommandShell sh;
  std::string bom = home.path() + "/bom.md", utf16 = home.path() + "/u16.txt", crlf = home.path() + "/crlf.txt";
  write_text(bom, "\xEF\xBB\xBF# 标题\n");
  // The length is given because the text contains NULs; a plain literal would end at the first
  // one. The six bytes are a UTF-16 byte order mark and two characters.
  write_text(utf16, std::string("\xFF\xFE#\0a\0", 6));
  write_text(crlf, "a\r\nb");
  // A UTF-8 byte order mark and CRLF line ends must come back as they are. Text in another
  // encoding is refused instead of converted, and a missing file has its own message, apart from
  // other read errors such as a path that is a folder.
  struct Case {
    std::string path;
    bool ok;
    json value;
  } cases[] = {
      {bom, true, "\xEF\xBB\xBF# 标题\n"},
      {crlf, true, "a\r\nb"},
      {utf16, false, "参数无效: 文件不是有效的 UTF-8 文本"},
      {home.path() + "/missing.md", false, "文件未找到: " + home.path() + "/missing.md"},
      {home.path(), false, "读取文件失败: Is a directory"},
  };
  for (const auto& c : cases) {
    auto a = sh.call("read_text_file_utf8", {{"path", c.path}});
    EXPECT_EQ(a.ok, c.ok) << c.path;
    EXPECT_EQ(a.value, c.value) << c.path;
  }
}

TEST(TextFiles, WriteReplacesTheContentWholeAndKeepsTheFile) {
  TempHome home;
  CommandShell sh;
  const std::string docs = home.path() + "/docs";
  fs::create_directories(docs);
  // With this mask a new file gets 0666 & ~027 = 0640. The mask belongs to the whole process, so
  // it is put back as soon as the check is done.
  mode_t old_mask = ::umask(027);
  std::string fresh = docs + "/new.md";
  EXPECT_TRUE(sh.call("write_text_file_utf8", {{"path", fresh}, {"content", "新的"}}).ok);
  EXPECT_EQ(read_text(fresh), "新的");
  EXPECT_EQ(mode_of(fresh), 0640u) << "0666 less the umask";
  ::umask(old_mask);

  std::string kept = docs + "/kept.md";
  // Longer than what replaces it, so any leftover of the old content would show. The mode 0604 set
  // next is an unusual one, so a file created anew with default permissions would show as well.
  write_text(kept, "old content that is longer");
  ::chmod(kept.c_str(), 0604);
  std::string link = docs + "/link.md";
  fs::create_symlink("kept.md", link);
  // Writing through the link must change the file it points to: the link itself survives, and the
  // target keeps its mode.
  EXPECT_TRUE(sh.call("write_text_file_utf8", {{"path", link}, {"content", ""}}).ok);
  EXPECT_TRUE(fs::is_symlink(link)) << "the link stays a link";
  EXPECT_EQ(read_text(kept), "") << "an empty content leaves an empty file";
  EXPECT_EQ(mode_of(kept), 0604u);

  auto a = sh.call("write_text_file_utf8", {{"path", docs + "/no/such/dir/x.md"}, {"content", "x"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "写入文件失败: No such file or directory");
  EXPECT_FALSE(fs::exists(docs + "/no")) << "no folder is created";

  std::string ro = docs + "/locked.md";
  write_text(ro, "keep");
  ::chmod(ro.c_str(), 0444);
  a = sh.call("write_text_file_utf8", {{"path", ro}, {"content", "x"}});
  // Root may write to a read-only file, so the refusal is checked only for other users.
  if (::geteuid() != 0) {
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(starts_with(a.value, "写入文件失败: ")) << a.text;
    EXPECT_EQ(read_text(ro), "keep");
  }
  // The exact list of names shows that neither the successful writes nor the failed ones left an
  // extra file behind.
  EXPECT_EQ(names_in(docs), (std::vector<std::string>{"kept.md", "link.md", "locked.md", "new.md"}))
      << "no temporary file is left";
}

TEST(TextFiles, AFolderThatRefusesNewFilesIsWrittenInPlace) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempHome home;
  CommandShell sh;
  std::string dir = home.path() + "/shut";
  fs::create_directories(dir);
  std::string file = dir + "/a.md";
  write_text(file, "before");
  ::chmod(dir.c_str(), 0555);
  // With mode 0555 no file can be created next to a.md, so the content cannot be swapped in
  // through a new file, yet a.md itself is still writable. The folder's mode is put back before
  // the checks, so that a failing check does not leave it shut.
  auto a = sh.call("write_text_file_utf8", {{"path", file}, {"content", "after"}});
  ::chmod(dir.c_str(), 0755);
  EXPECT_TRUE(a.ok) << a.text;
  EXPECT_EQ(read_text(file), "after");
}

// A file too large for memory is a read failure, not a crash. (The
// address sanitizer stops the process at such a request; skipped there.)
TEST(TextFiles, AFileTooLargeForMemoryIsAReadFailure) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer does not return failed allocations";
#endif
  TempHome home;
  CommandShell sh;
  std::string huge = home.path() + "/huge.png";
  write_text(huge, "");
  // 1ll << 40 is 1 TiB. The file has a size but no content on disk, so the test costs no space,
  // while a buffer for all of it cannot be had. The .png name matters too: it gets
  // upload_image_to_daemon past its extension check and on to the read.
  ASSERT_EQ(::truncate(huge.c_str(), 1ll << 40), 0);  // sparse
  struct Case {
    const char* cmd;
    const char* key;
    const char* error;
  } cases[] = {{"read_text_file_utf8", "path", "读取文件失败: Cannot allocate memory"},
               {"read_file_base64", "path", "读取文件失败: Cannot allocate memory"},
               {"save_image", "sourcePath", "读取图片失败: Cannot allocate memory"},
               {"upload_image_to_daemon", "sourcePath", "读取图片失败: Cannot allocate memory"}};
  for (const auto& c : cases) {
    auto a = sh.call(c.cmd, {{c.key, huge}});
    EXPECT_FALSE(a.ok) << c.cmd;
    EXPECT_EQ(a.value, c.error) << c.cmd;
  }
  // The upload reads the whole file before it contacts the server, so a failed read must leave no
  // request behind.
  EXPECT_TRUE(sh.server.requests().empty());
}

TEST(EditorImages, LocalCopiesTakeTheLocalRule) {
  TempHome home;
  CommandShell sh;
  const std::string assets = home.data_dir() + "/editor-assets/";
  // The folder path is escaped first, so that a dot or another special character in it matches
  // only itself. The rest demands a version 4 UUID, with 4 opening the third group and 8, 9, a or
  // b the fourth, and captures the extension for the checks below.
  const std::regex stored(std::regex_replace(assets, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                          "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.([a-z]+)");
  // A missing file still gets the folder made first.
  auto a = sh.call("save_image", {{"sourcePath", home.path() + "/gone.png"}});
  EXPECT_EQ(a.value, "文件未找到: " + home.path() + "/gone.png");
  EXPECT_TRUE(fs::is_directory(assets));

  // The extension is put in lower case, and one that is not kept, like bmp, or not there at all
  // becomes png. The name ".png" counts as having no extension, so its png comes from that
  // fallback.
  struct Case {
    std::string name;
    std::string ext;
  } cases[] = {{"photo.JPG", "jpg"}, {"scan.bmp", "png"}, {"noext", "png"}, {".png", "png"}, {"a.WebP", "webp"}};
  for (const auto& c : cases) {
    std::string src = home.path() + "/" + c.name;
    write_text(src, "bytes of " + c.name);
    a = sh.call("save_image", {{"sourcePath", src}});
    ASSERT_TRUE(a.ok) << a.text;
    std::smatch m;
    std::string path = a.value.get<std::string>();
    ASSERT_TRUE(std::regex_match(path, m, stored)) << path;
    EXPECT_EQ(m[1], c.ext) << c.name;
    // The content is plain text under image names, and it is stored byte for byte: the copy
    // neither converts nor inspects it, even when the extension changes.
    EXPECT_EQ(read_text(path), "bytes of " + c.name);
  }

  // An extension passed as an argument is tidied first: spaces and leading dots go and letters
  // become lower case, so "..JpEg" is stored as jpeg, not shortened to jpg. One that is not kept,
  // such as tiff, turns into png here, whereas an upload refuses it.
  struct Pasted {
    std::string ext;
    std::string stored_ext;
  } pasted[] = {{" .PNG ", "png"}, {"..JpEg", "jpeg"}, {"tiff", "png"}};
  for (const auto& p : pasted) {
    a = sh.call("save_image_bytes", {{"data", base64_encode("\x89PNG")}, {"ext", p.ext}});
    ASSERT_TRUE(a.ok) << a.text;
    std::smatch m;
    std::string path = a.value.get<std::string>();
    ASSERT_TRUE(std::regex_match(path, m, stored)) << path;
    EXPECT_EQ(m[1], p.stored_ext) << p.ext;
    EXPECT_EQ(read_text(path), "\x89PNG");
  }
  // Only bare base64 is accepted. The prefix of a data address is not stripped, so its colon,
  // semicolon and comma make the decoding fail.
  a = sh.call("save_image_bytes", {{"data", "data:image/png;base64,iVBO"}, {"ext", "png"}});
  EXPECT_EQ(a.value, "参数无效: 图片数据无效（base64 解码失败）");
}

TEST(EditorImages, UploadsSendOnePartFileWithoutContentType) {
  TempHome home;
  CommandShell sh;
  sh.server.answer(200, R"({"code":0,"msg":"","data":"http://img/1.png"})");
  std::string cat = home.path() + "/Cat.PNG";
  // The NUL inside the content shows that the upload goes by length and does not stop at a zero
  // byte.
  write_text(cat, std::string("\x89PNG\0\1", 6));
  auto a = sh.call("upload_image_to_daemon", {{"sourcePath", cat}});
  EXPECT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.value, "http://img/1.png");
  auto req = sh.server.last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/pix/upload");
  EXPECT_EQ(req.header("Authorization"), "token-1");
  EXPECT_TRUE(req.header("Content-Type").starts_with("multipart/form-data; boundary="));
  ASSERT_EQ(req.files.size(), 1u);
  const auto& part = req.files.begin()->second;
  EXPECT_EQ(part.name, "file");
  EXPECT_EQ(part.filename, "Cat.PNG") << "case kept";
  EXPECT_EQ(part.content_type, "");
  EXPECT_EQ(part.content, std::string("\x89PNG\0\1", 6));
  // Searched in the raw body, because an empty content_type in the parsed part could also mean a
  // header with an empty value.
  EXPECT_EQ(req.body.find("Content-Type: "), std::string::npos) << "the part names no type";

  a = sh.call("upload_image_bytes_to_daemon", {{"data", base64_encode("gif!")}, {"ext", ".GIF "}});
  EXPECT_TRUE(a.ok) << a.text;
  const auto pasted = sh.server.last().files.begin()->second;
  // Pasted bytes have no file name, so one is made from "paste-", a random version 4 UUID and the
  // tidied extension: ".GIF " ends up as .gif.
  EXPECT_TRUE(std::regex_match(
      pasted.filename, std::regex("paste-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.gif")))
      << pasted.filename;
  EXPECT_EQ(pasted.content, "gif!");

  sh.server.answer(200, R"({"code":200,"msg":"ok"})");
  // The envelope reports success but has no data. For an upload that is an error, since the caller
  // needs the image address.
  EXPECT_EQ(sh.call("upload_image_to_daemon", {{"sourcePath", cat}}).value, "daemon 未返回图片地址");
  EXPECT_EQ(sh.server.requests().size(), 3u);
}

TEST(EditorImages, UploadRefusalsComeBeforeTheNetworkInTheirOrder) {
  TempHome home;
  CommandShell sh;
  const std::string unsupported = "参数无效: 不支持的图片格式，仅支持：png, jpg, jpeg, gif, webp, svg";
  std::string bmp = home.path() + "/a.bmp", noext = home.path() + "/plain";
  // The rows fix which check wins when several would fail. "YWJ" with tiff reports the base64
  // error, so decoding comes before the extension check. For files the extension comes first:
  // neither plain nor a.bmp exists, yet both are reported as unsupported, not as missing.
  struct Case {
    const char* cmd;
    json args;
    std::string error;
  } cases[] = {
      {"upload_image_bytes_to_daemon", {{"data", "YWJj"}, {"ext", "tiff"}}, unsupported},
      {"upload_image_bytes_to_daemon", {{"data", "YWJ"}, {"ext", "tiff"}}, "参数无效: 图片数据无效（base64 解码失败）"},
      {"upload_image_bytes_to_daemon", {{"data", ""}, {"ext", "png"}}, "参数无效: 图片数据为空"},
      {"upload_image_to_daemon", {{"sourcePath", noext}}, unsupported},  // before the file is read
      {"upload_image_to_daemon", {{"sourcePath", bmp}}, unsupported},
      {"upload_image_to_daemon",
       {{"sourcePath", home.path() + "/gone.png"}},
       "文件未找到: " + home.path() + "/gone.png"},
  };
  for (const auto& c : cases) {
    auto a = sh.call(c.cmd, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.error) << c.args.dump();
  }
  EXPECT_TRUE(sh.server.requests().empty());

  // Not started: the extension and the file are checked first.
  sh.stop_backend();
  std::string png = home.path() + "/ok.png";
  write_text(png, "x");
  EXPECT_EQ(sh.call("upload_image_to_daemon", {{"sourcePath", home.path() + "/gone.png"}}).value,
            "文件未找到: " + home.path() + "/gone.png");
  // Only a file with an allowed extension that can be read gets as far as the backend check, so
  // this message appears last.
  EXPECT_EQ(sh.call("upload_image_to_daemon", {{"sourcePath", png}}).value,
            "velmora_server进程未启动，请按下方提示操作");
}

TEST(ReadFileBase64, DataAddressWithTheMediaTypeOfTheExtension) {
  TempHome home;
  CommandShell sh;
  // The media type comes from the extension alone, ignoring case, with image/jpeg as the fallback
  // for names like noext, .png and b.svg. The contents cover all three base64 endings: "abc" gives
  // YWJj, "ab" gives YWI= and "a" gives YQ==. An empty file is not an error; the address simply
  // ends after the comma.
  struct Case {
    std::string name;
    std::string content;
    std::string want;
  } cases[] = {
      {"a.PNG", "abc", "data:image/png;base64,YWJj"}, {"b.svg", "abc", "data:image/jpeg;base64,YWJj"},
      {"c.jpeg", "", "data:image/jpeg;base64,"},      {"noext", "a", "data:image/jpeg;base64,YQ=="},
      {".png", "a", "data:image/jpeg;base64,YQ=="},   {"d.gif", "ab", "data:image/gif;base64,YWI="},
  };
  for (const auto& c : cases) {
    write_text(home.path() + "/" + c.name, c.content);
    auto a = sh.call("read_file_base64", {{"path", home.path() + "/" + c.name}});
    EXPECT_TRUE(a.ok) << c.name;
    EXPECT_EQ(a.value, c.want) << c.name;
  }
  auto a = sh.call("read_file_base64", {{"path", home.path() + "/none.png"}});
  // Here a missing file gives the general read error with the system's text, not the "文件未找到"
  // message that read_text_file_utf8 and save_image use.
  EXPECT_EQ(a.value, "读取文件失败: No such file or directory");
}

}  // namespace
}  // namespace velmora::test
