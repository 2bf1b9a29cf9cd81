// File names, image rules and video thumbnails made by the real ffmpeg.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "shell/media/file_names.hpp"
#include "shell/media/images.hpp"
#include "shell/media/video.hpp"
#include "support/temp_home.hpp"
#include "velmora/common/encoding.hpp"
#include "velmora/common/process.hpp"

namespace velmora::test {
namespace {

namespace media = shell::media;
namespace fs = std::filesystem;

// What follows the last dot of the whole string has to match, with no split into path components:
// "/v.mp4/readme" yields "mp4/readme" and fails, while "webm" has no dot and is compared whole.
// Nothing is trimmed, so the trailing space in "/a/b.mp4 " refuses it.
TEST(MediaNames, VideoKindByTheLastDotOfTheWholePath) {
  // "x.M\u212AV": the KELVIN SIGN lower-cases to k.
  struct Case {
    const char* path;
    bool video;
  } cases[] = {
      {"/a/b.MOV", true}, {"clip.m4v", true},       {"webm", true}, {"x.M\u212AV", true}, {"/a/b.mp4 ", false},
      {"b.mpeg", false},  {"/v.mp4/readme", false}, {"", false},    {"a.", false},        {"a.MKV", true},
  };
  for (const auto& c : cases) EXPECT_EQ(media::is_video_file(c.path), c.video) << c.path;
}

// Unlike the video check, this one looks at the last path component. A leading dot starts a hidden
// name rather than an extension, and a trailing slash is ignored, so "/a/b.png/" still gives png.
// "name." gives an empty extension, which is a different answer from nullopt.
TEST(MediaNames, ExtensionOfTheLastComponent) {
  struct Case {
    const char* path;
    std::optional<std::string> ext;
  } cases[] = {
      {"/a/b.PNG", "PNG"},
      {"/a.d/readme", std::nullopt},
      {"/a/.png", std::nullopt},
      {"/a/..", std::nullopt},
      {"b.tar.gz", "gz"},
      {"/a/b.png/", "png"},
      {"name.", ""},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = media::path_extension(c.path);
    // Both sides become the same optional type here, which keeps an empty extension apart from a
    // missing one.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.ext) << c.path;
  }
}

// The two normalizers trim, drop leading dots and lower-case alike, but part on unsupported input:
// "tiff" falls back to png for local use and is refused for upload.
TEST(MediaImages, ExtensionRules) {
  struct Case {
    const char* ext;
    const char* local;   // normalize_image_ext
    const char* upload;  // normalize_upload_ext, "" when refused
  } cases[] = {
      {" .PNG ", "png", "png"}, {"..JpEg", "jpeg", "jpeg"},    {"tiff", "png", ""},   {"", "png", ""},
      {"SVG", "svg", "svg"},    {"\u3000gif\t", "gif", "gif"}, {"jpg", "jpg", "jpg"}, {"bmp", "png", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media::normalize_image_ext(c.ext), c.local) << c.ext;
    auto up = media::normalize_upload_ext(c.ext);
    if (*c.upload) {
      // ASSERT rather than EXPECT, since the next line dereferences the result.
      ASSERT_TRUE(up) << c.ext;
      EXPECT_EQ(*up, c.upload);
    } else {
      ASSERT_FALSE(up) << c.ext;
      EXPECT_EQ(up.error().message_text(), "参数无效: 不支持的图片格式，仅支持：png, jpg, jpeg, gif, webp, svg");
    }
  }
  EXPECT_EQ(media::local_image_ext(std::string_view("\xff")), "png") << "not Unicode";
  // With no extension the media type defaults to JPEG, whereas a local name defaults to png.
  EXPECT_EQ(media::image_media_type(std::nullopt), "image/jpeg");
  EXPECT_EQ(media::image_media_type(std::string_view("WEBP")), "image/webp");
}

// One byte in a final group takes two characters, 12 bits, so the last four bits must be zero: g
// is 32 (100000) and passes, h is 33 (100001) and is refused.
TEST(MediaImages, StrictBase64WithinTheSizeLimit) {
  const std::string bad = "参数无效: 图片数据无效（base64 解码失败）";
  struct Case {
    std::string data;
    std::string error;  // empty: accepted
  } cases[] = {
      {"YWJj", ""},    {"Zg==", ""},
      {"Zh==", bad},  // non-zero trailing bits
      {"Zg", bad},    // padding missing
      {"Zg=", bad},    {"YW Jj", bad},
      {"YWJj\n", bad}, {"data:image/png;base64,YWJj", bad},
      {"YW-j", bad},   {"", "参数无效: 图片数据为空"},
  };
  for (const auto& c : cases) {
    auto r = media::decode_image_base64(c.data);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.data;
    } else {
      ASSERT_FALSE(r) << c.data;
      EXPECT_EQ(r.error().message_text(), c.error) << c.data;
    }
  }
  // The limit counts decoded bytes and is inclusive: exactly kMaxPastedImageBytes passes, one byte
  // more fails.
  std::string limit(media::kMaxPastedImageBytes, 'x');
  auto ok = media::decode_image_base64(base64_encode(limit));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), limit.size());
  auto over = media::decode_image_base64(base64_encode(limit + "x"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message_text(), "参数无效: 图片体积过大（超过 10MB）");
}

// ---- thumbnails ---------------------------------------------------------

// PATH for the length of a test.
class PathFor {
 public:
  // The old value is copied before setenv, which may invalidate the pointer that getenv returned.
  explicit PathFor(const std::string& value) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", value.c_str(), 1);
  }
  // Restoring in the destructor also covers the early return of a failed ASSERT, so later tests
  // find the real ffmpeg again.
  ~PathFor() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Renders one second of ffmpeg's generated test pattern, the container following from the
// extension of `name`. The output argument starts with `dir`, so a name such as "-x.mp4" is not
// taken for an option here.
std::string make_clip(const std::string& dir, const std::string& name) {
  auto ffmpeg = media::find_ffmpeg();
  EXPECT_TRUE(ffmpeg) << "ffmpeg is installed by scripts/setup";
  std::string out = dir + "/" + name;
  auto st = run_and_wait(*ffmpeg,
                         {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=d=1:s=64x48", "-y", out});
  EXPECT_TRUE(st && st->success()) << name;
  return out;
}

// With the error_code overload a missing directory counts as zero files instead of throwing, so a
// test can ask before any thumbnail was made.
std::size_t thumbnails(const TempHome& home) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto& e : fs::directory_iterator(home.data_dir() + "/thumb-video", ec)) n += e.is_regular_file();
  return n;
}

TEST(Thumbnails, RealClipsGiveOnePngFileEach) {
  TempHome home;
  for (const char* name : {"clip.mp4", "clip.MOV", "clip.webm"}) {
    std::string clip = make_clip(home.path(), name);
    auto a = media::make_video_thumbnail(clip);
    auto b = media::make_video_thumbnail(clip);
    ASSERT_TRUE(a && b) << name;
    EXPECT_NE(*a, *b) << "each call adds a file";
    EXPECT_TRUE(a->starts_with(home.data_dir() + "/thumb-video/")) << *a;
    EXPECT_TRUE(a->ends_with(".png"));
    std::string png = read_text(*a);
    EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n")) << name;
  }
  // Three clips with two calls each give 6; a reused result or a leftover temporary file in the
  // directory would change the count.
  EXPECT_EQ(thumbnails(home), 6u);
}

TEST(Thumbnails, ARelativePathAndANameLikeAnOptionStayAFile) {
  TempHome home;
  make_clip(home.path(), "-x.mp4");
  std::string old = fs::current_path().string();
  ASSERT_EQ(::chdir(home.path().c_str()), 0);
  auto t = media::make_video_thumbnail("-x.mp4");
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  ASSERT_EQ(::chdir(old.c_str()), 0);
  EXPECT_TRUE(t);
}

TEST(Thumbnails, APathWithANulNamesNoOtherClip) {
  TempHome home;
  std::string clip = make_clip(home.path(), "clip.mp4");
  // The explicit length 5 keeps the NUL, which would otherwise end the literal. Read as a C string
  // the path would stop there and name the existing clip.mp4, although the full string ends in
  // .mp4 too.
  EXPECT_FALSE(media::make_video_thumbnail(clip + std::string("\0.mp4", 5)));
  EXPECT_EQ(thumbnails(home), 0u);
}

TEST(Thumbnails, OnlyExistingRegularLocalFilesReachFfmpeg) {
  TempHome home;
  std::string dir = home.path() + "/folder.mp4";
  fs::create_directories(dir);
  std::string fifo = home.path() + "/pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // ffmpeg itself would treat the first two as protocols and "-" as standard input. The directory
  // and the FIFO end in .mp4, so the extension alone does not stop them, and opening a FIFO that
  // has no writer would block.
  for (const std::string& v : {std::string("http://127.0.0.1:1/x.mp4"), std::string("concat:a.mp4|b.mp4"),
                               std::string("-"), dir, fifo, home.path() + "/missing.mp4", std::string("notes.txt")}) {
    EXPECT_FALSE(media::make_video_thumbnail(v)) << v;
  }
  EXPECT_EQ(thumbnails(home), 0u);
}

// A stand-in ffmpeg: a shell script on a PATH of its own.
std::string fake_ffmpeg(const TempHome& home, const std::string& body) {
  // Each call overwrites the same script, so a test can install several bodies in turn. The
  // returned directory becomes the whole PATH, which is why the bodies name tools such as /bin/cat
  // in full.
  std::string dir = home.path() + "/fakebin";
  fs::create_directories(dir);
  write_text(dir + "/ffmpeg", "#!/bin/sh\n" + body + "\n");
  ::chmod((dir + "/ffmpeg").c_str(), 0755);
  return dir;
}

TEST(Thumbnails, MissingOrFailingFfmpegGivesNoThumbnail) {
  TempHome home;
  std::string clip = home.path() + "/c.mp4";
  // The clip only has to be a regular file with a video ending; the scripts never open it.
  write_text(clip, "x");
  {
    PathFor path(home.path() + "/nothing-here:relative/dir");
    EXPECT_FALSE(media::find_ffmpeg());
    EXPECT_FALSE(media::make_video_thumbnail(clip));
  }
  {
    // PNG bytes, but exit 1: not kept.
    PathFor path(fake_ffmpeg(home, "printf '\\211PNG\\r\\n\\032\\nrest'; echo noise >&2; exit 1"));
    // In the script \211 and \032 are octal for 0x89 and 0x1A, two bytes of the PNG signature.
    EXPECT_FALSE(media::make_video_thumbnail(clip));
  }
  {
    // Exit 0 with bytes that are not a PNG: not kept.
    PathFor path(fake_ffmpeg(home, "echo junk; exit 0"));
    EXPECT_FALSE(media::make_video_thumbnail(clip));
  }
  {
    // Input closed: a program that reads standard input ends at once.
    PathFor path(fake_ffmpeg(home, "/bin/cat >/dev/null; printf '\\211PNG\\r\\n\\032\\n'"));
    EXPECT_TRUE(media::make_video_thumbnail(clip));
  }
  // Of the four attempts only the last, with exit 0 and a PNG signature, leaves a file.
  EXPECT_EQ(thumbnails(home), 1u);
}

// Neither running nor a zombie, within a few seconds (an orphan is reaped by
// whoever adopts it).
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 250; ++i) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself contain spaces or a parenthesis, so
    // the last one is the anchor: in "42 (sh) Z 1" the state letter comes two places after it.
    auto close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The script starts a child that holds its standard output and writes its pid.
constexpr const char* kLeftChild = "/bin/sleep 600 & echo $! > \"$HOME/child\"; ";

TEST(Thumbnails, AnFfmpegThatNeverEndsIsKilledAtTheLimitWithWhatItStarted) {
  TempHome home;
  std::string clip = home.path() + "/c.mkv";
  write_text(clip, "x");
  // exec keeps the pid, so the $$ written before it is the pid of the long sleep that has to be
  // killed.
  PathFor path(fake_ffmpeg(home, std::string(kLeftChild) + "echo $$ > \"$HOME/pid\"; exec /bin/sleep 600"));
  EXPECT_FALSE(media::make_video_thumbnail(clip, {std::chrono::seconds(1)}));
  pid_t pid = std::stoi(read_text(home.path() + "/pid"));
  // Signal 0 delivers nothing and only asks whether the pid exists. A killed process that nobody
  // has waited for would still be found.
  EXPECT_NE(::kill(pid, 0), 0) << "killed and reaped";
  EXPECT_TRUE(ends_soon(std::stoi(read_text(home.path() + "/child")))) << "its child is killed too";
  EXPECT_EQ(thumbnails(home), 0u);
}

TEST(Thumbnails, TheEndOfFfmpegCountsNotTheEndOfItsOutput) {
  TempHome home;
  std::string clip = home.path() + "/c.mp4";
  write_text(clip, "x");
  // ffmpeg is done at once; the child it left would hold the pipe for ten minutes.
  PathFor path(fake_ffmpeg(home, std::string(kLeftChild) + "printf '\\211PNG\\r\\n\\032\\nframe'; exit 0"));
  auto made = media::make_video_thumbnail(clip, {std::chrono::seconds(15)});
  ASSERT_TRUE(made) << "the thumbnail comes when ffmpeg exits, not at the limit";
  // Comparing the whole file shows that output still in the pipe when ffmpeg exits is not lost.
  EXPECT_EQ(read_text(*made), std::string("\x89PNG\r\n\x1a\nframe"));
  EXPECT_TRUE(ends_soon(std::stoi(read_text(home.path() + "/child")))) << "what ffmpeg left behind ends with the run";
}

TEST(Thumbnails, OutputPastTheLimitIsNoThumbnail) {
  TempHome home;
  std::string clip = home.path() + "/c.mp4";
  write_text(clip, "x");
  // Eight signature bytes and 3,000,000 zeros make 3,000,008 bytes of output.
  PathFor path(fake_ffmpeg(home, "printf '\\211PNG\\r\\n\\032\\n'; /usr/bin/head -c 3000000 /dev/zero; exit 0"));
  struct Case {
    std::size_t limit;
    bool kept;
  };
  // The limit is inclusive: 1 << 20 is 1,048,576 and too small, while 3000008 equals the output
  // and keeps it.
  for (auto c : {Case{1u << 20, false}, Case{3000008, true}, Case{media::kMaxThumbnailBytes, true}}) {
    media::ThumbnailOptions opts;
    opts.output_limit = c.limit;
    auto made = media::make_video_thumbnail(clip, opts);
    EXPECT_EQ(made.has_value(), c.kept) << c.limit;
    if (made) {
      EXPECT_EQ(fs::file_size(*made), 3000008u);
    }
  }
  EXPECT_EQ(thumbnails(home), 2u);
}

TEST(Thumbnails, ChooseKeepsGivenThumbsAndLooksOnlyAtTheFirstFile) {
  TempHome home;
  std::string clip = make_clip(home.path(), "c.mp4");
  EXPECT_EQ(media::choose_video_thumbs({clip}, {"given.png"}), std::vector<std::string>{"given.png"});
  EXPECT_TRUE(media::choose_video_thumbs({home.path() + "/p.jpeg", clip}, {}).empty());
  EXPECT_TRUE(media::choose_video_thumbs({}, {}).empty());
  // Zero at this point shows that none of the calls above ran as far as a thumbnail, before the
  // next one is meant to.
  EXPECT_EQ(thumbnails(home), 0u);
  EXPECT_EQ(media::choose_video_thumbs({clip}, {}).size(), 1u);
  EXPECT_EQ(thumbnails(home), 1u);
}

}  // namespace
}  // namespace velmora::test
