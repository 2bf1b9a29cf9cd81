// download_with_progress against the release-server stand-in.
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <thread>

#include "shell/sidecars/update/download.hpp"
#include "update_fixture.hpp"

using namespace velmora;
using namespace velmora::test;
using nlohmann::json;

namespace {

// The letters repeat every 26 bytes, so a lost, doubled or swapped chunk of the sizes used here
// changes the content, which a body of one repeated byte would hide.
std::string bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

struct Dl {
  TempHome home;
  ReleaseServer release;
  Shell sh;
  // Lies two directories below the home, so the download has to create its parents first.
  std::string dest = home.path() + "/stage/dir/file.tmp";
  shell::DownloadLimits limits;
  CancellationToken cancel;
  // Short enough that the stall case times out quickly; a test that needs a long stall raises it
  // before calling get.
  Dl() { limits.read_limit = std::chrono::milliseconds(400); }
  shell::AppResult<void> get(const std::string& path, std::optional<std::uint64_t> size = std::nullopt) {
    return shell::download_with_progress(sh.app, "velmora_kb", release.url(path), dest, size, cancel,
                                         "sidecar-update-progress", limits);
  }
  std::vector<json> progress() {
    std::vector<json> out;
    for (auto& [name, payload] : sh.events())
      if (name == "sidecar-update-progress") out.push_back(payload);
    return out;
  }
};

}  // namespace

TEST(Download, ProgressOnEachNewWholePercent) {
  Dl d;
  std::string body = bytes(1000);
  // The length is announced and the body goes out in 7-byte chunks. Arriving singly, 7 bytes are 0
  // percent and give no event, 14 give 1, 21 give 2, and 28 are still 2 and give none.
  ReleaseFile f{body, 200, true, 7};
  f.pace = std::chrono::milliseconds(1);
  d.release.put("/f", f);
  ASSERT_TRUE(d.get("/f"));
  EXPECT_EQ(read_text(d.dest), body);
  auto ev = d.progress();
  ASSERT_FALSE(ev.empty());
  // Each event carries a new whole percent of what has arrived, in order.
  int last = 0;
  // Starting from 0 also rules out an event for 0 percent.
  for (const auto& e : ev) {
    int percent = e["percent"];
    EXPECT_GT(percent, last) << e.dump();
    EXPECT_EQ(percent, e["downloaded"].get<int>() * 100 / 1000) << e.dump();
    EXPECT_EQ(e["name"], "velmora_kb");
    EXPECT_EQ(e["total"], 1000);
    last = percent;
  }
  EXPECT_EQ(ev.back()["percent"], 100);
  // The 143 chunks could give up to 100 events, but several may be read at once on a busy machine,
  // so the bound is kept low.
  EXPECT_GE(ev.size(), 20u) << "7-byte chunks a millisecond apart arrive mostly one by one";
  // The mode must be exactly 0600: readable and writable by the owner, with nothing for group or
  // others.
  EXPECT_EQ(std::filesystem::status(d.dest).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(Download, TotalFromLengthElseDeclaredSizeElseNone) {
  struct Case {
    ReleaseFile file;
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> total;  // none: no events at all
    const char* why;
  };
  // The third field says whether the length is announced, the fourth is the chunk size. An
  // announced length of 0 must count as no total, since a percentage of it would divide by zero.
  std::vector<Case> cases = {
      {ReleaseFile{bytes(500), 200, false, 50}, std::nullopt, std::nullopt, "no length, no size: no events"},
      {ReleaseFile{bytes(500), 200, false, 50}, 500, 500, "no length: percent against the declared size"},
      {ReleaseFile{"", 200, true}, std::nullopt, std::nullopt, "length 0"},
      {ReleaseFile{bytes(300), 200, true, 150}, std::nullopt, 300, "the announced length"},
  };
  for (auto& c : cases) {
    Dl d;
    d.release.put("/f", c.file);
    auto r = d.get("/f", c.size);
    ASSERT_TRUE(r) << c.why << ": " << r.error().message_text();
    EXPECT_EQ(read_text(d.dest), c.file.body) << c.why;
    auto ev = d.progress();
    if (!c.total) {
      EXPECT_TRUE(ev.empty()) << c.why;
      continue;
    }
    ASSERT_FALSE(ev.empty()) << c.why;
    for (const auto& e : ev) {
      EXPECT_EQ(e["total"], *c.total) << c.why;
      // Integer division rounds down: 150 of 300 bytes give 50, and 100 appears only once
      // everything has arrived.
      EXPECT_EQ(e["percent"], e["downloaded"].get<std::uint64_t>() * 100 / *c.total) << c.why;
    }
    EXPECT_EQ(ev.back()["percent"], 100) << c.why;
  }
}

TEST(Download, FailuresRemoveTheFile) {
  struct Case {
    ReleaseFile file;
    std::optional<std::uint64_t> size;
    std::string text;  // the whole message, or its start when it ends with ": "
  };
  std::string body = bytes(4000);
  // Breaks the connection after 1500 of 4000 bytes. Without an announced length the break has to
  // be noticed from the transfer itself.
  auto cut = [&](bool len) {
    ReleaseFile f{body, 200, len, 500};
    f.cut_at = 1500;
    return f;
  };
  ReleaseFile stall{body, 200, true, 500};
  stall.stall_at = 1000;
  ReleaseFile announced{body, 200, true, 500};
  // The declared size is checked against an announced length (4000 against 3999) and, without one,
  // against what arrives, both too much (3000) and too little (5000). In the last row the cut also
  // leaves the size short, but the interruption is what gets reported.
  std::vector<Case> cases = {
      {ReleaseFile{"gone", 404}, std::nullopt, "下载失败: HTTP 404 Not Found"},
      {ReleaseFile{"odd", 299 + 300}, std::nullopt, "下载失败: HTTP 599 <unknown status code>"},
      {stall, std::nullopt, "下载超时：连接长时间无响应"},
      {cut(true), std::nullopt, "下载中断: "},
      {cut(false), std::nullopt, "下载中断: "},
      {announced, 3999, std::string(shell::kSizeMismatchText)},
      {ReleaseFile{body, 200, false, 500}, 3000, std::string(shell::kSizeMismatchText)},
      {ReleaseFile{body, 200, false, 500}, 5000, std::string(shell::kSizeMismatchText)},
      {cut(false), 4000, "下载中断: "},
  };
  for (auto& c : cases) {
    Dl d;
    // The file exists beforehand, so its absence afterwards proves removal even where the failure
    // comes before any body, as with the 404.
    write_text(d.dest, "an older file");
    d.release.put("/f", c.file);
    auto r = d.get("/f", c.size);
    ASSERT_FALSE(r) << c.text;
    std::string got = r.error().message_text();
    if (c.text.ends_with(": ")) EXPECT_EQ(got.rfind(c.text, 0), 0u) << got;
    else EXPECT_EQ(got, c.text);
    EXPECT_FALSE(std::filesystem::exists(d.dest)) << c.text;
  }
}

TEST(Download, RedirectsAreFollowedAndAnUnreachableServerFails) {
  Dl d;
  d.release.put("/real", bytes(100));
  // Two hops, so following just one redirect would not reach the body.
  d.release.put("/one", ReleaseFile::redirect("/two"));
  d.release.put("/two", ReleaseFile::redirect("/real"));
  ASSERT_TRUE(d.get("/one"));
  EXPECT_EQ(read_text(d.dest), bytes(100));

  auto r = shell::download_with_progress(d.sh.app, "x", "http://127.0.0.1:" + std::to_string(free_loopback_port()),
                                         d.dest, std::nullopt, d.cancel, "e", d.limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message_text().rfind("下载失败: ", 0), 0u) << r.error().message_text();
}

TEST(Download, CancelDuringAStall) {
  Dl d;
  // Far above the 20 seconds allowed below, so the read timeout cannot be what ends the stall.
  d.limits.read_limit = std::chrono::seconds(60);
  ReleaseFile f{bytes(4000), 200, true, 500};
  f.stall_at = 1000;
  d.release.put("/f", f);
  // Waits until the server has stalled, so that the cancel meets a download blocked in the middle
  // of its body and not one yet to start.
  std::thread canceller([&] {
    while (!d.release.stalled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    d.cancel.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = d.get("/f");
  // Joined before any ASSERT, which may return early: destroying a thread that is still joinable
  // terminates the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message_text(), "已取消更新");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_FALSE(std::filesystem::exists(d.dest));
}

TEST(Download, StagingDirectoryThatCannotBeMade) {
  Dl d;
  // A regular file in the middle of the path makes directory creation fail even for root, which
  // missing permissions would not.
  write_text(d.home.path() + "/blocker", "a file where a directory should be");
  d.dest = d.home.path() + "/blocker/sub/file.tmp";
  d.release.put("/f", bytes(10));
  auto r = d.get("/f");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message_text().rfind("创建暂存目录失败: ", 0), 0u) << r.error().message_text();
}

// A full disk: the file-size limit of the process, with SIGXFSZ ignored, so
// that the write fails with EFBIG. Run in a child of its own.
void full_disk_download() {
  Dl d;
  d.release.put("/f", ReleaseFile{bytes(200000), 200, true, 16384});
  ::signal(SIGXFSZ, SIG_IGN);
  // The limit of 65536 bytes lies below the 200000-byte body, so writing starts well and fails
  // partway. It holds for the whole process, which is why the fixture is set up first.
  rlimit lim{65536, 65536};
  ::setrlimit(RLIMIT_FSIZE, &lim);
  auto r = d.get("/f");
  bool ok = !r && r.error().message_text().rfind("写入暂存文件失败: ", 0) == 0 && !std::filesystem::exists(d.dest);
  if (!ok) std::fprintf(stderr, "got: %s\n", r ? "success" : r.error().message_text().c_str());
  // The exit code carries the verdict to EXPECT_EXIT in the parent. _Exit skips destructors, so
  // tearing down the fixture under the limit cannot alter it.
  std::_Exit(ok ? 0 : 1);
}

TEST(DownloadDeathTest, FullDiskFailsTheWriteAndRemovesTheFile) {
  // This style runs the test binary anew for the child instead of only forking, which suits a
  // fixture that uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(full_disk_download(), ::testing::ExitedWithCode(0), "");
}
