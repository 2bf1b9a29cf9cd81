// The page fetcher against a site on loopback: headers, limits, statuses,
// redirects, time limits and decoding; URL normalisation.
#include <gtest/gtest.h>

#include "internal/knowledge/fetcher.hpp"
#include "support/fake_site.hpp"

using namespace velmora;
using namespace velmora::kb::knowledge;
using velmora::test::FakeSite;
using velmora::test::SitePage;

namespace {

std::string err(const kb::Result<FetchedPage>& r) { return r ? "ok" : r.error().text(); }

}  // namespace

TEST(NormalizeWebURL, CanonicalFormOrTheFailureText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  HTTP://Example.COM/a b?q=1 2#f g ", "http://Example.COM/a%20b?q=1 2#f%20g"},
      {"https://e.test", "https://e.test"},
      {"http://e.test/./x/../y", "http://e.test/./x/../y"},
      {"http://e.test/%E4%BD%A0", "http://e.test/%E4%BD%A0"},
      {"http://e.test/你", "http://e.test/%E4%BD%A0"},
      {"http://u:p@e.test:8080/", "http://u:p@e.test:8080/"},
      {"ftp://e.test/file", "url must be http or https"},
      {"file:///etc/passwd", "invalid url"},
      {"e.test/page", "invalid url"},
      {"http:///path", "invalid url"},
      {"", "invalid url"},
      {"http://e.test/\x01", "invalid url"},
  };
  for (const auto& c : cases) {
    auto r = normalizeWebURL(c.in);
    EXPECT_EQ(r ? *r : r.error().text(), c.out) << c.in;
  }
}

TEST(RedactURL, UserInformationNeverShows) {
  EXPECT_EQ(redactURL("http://bob:s3cret@e.test/x"), "http://user:***@e.test/x");
  EXPECT_EQ(redactURL("https://bob@e.test"), "https://user:***@e.test");
  EXPECT_EQ(redactURL("http://e.test/a@b"), "http://e.test/a@b");
}

TEST(Fetcher, SendsTheThreeHeadersAndFollowsRedirects) {
  FakeSite site;
  site.set("/final", SitePage::Body("<p>hi</p>"));
  site.set("/start", SitePage::Redirect("/final"));
  auto page = HTTPFetcher().Fetch(CancellationToken(), site.url("/start"));
  ASSERT_TRUE(page) << err(page);
  EXPECT_EQ(page->URL, site.url("/final"));
  EXPECT_EQ(page->ContentType, "text/html");
  EXPECT_EQ(page->Body, "<p>hi</p>");
  EXPECT_EQ(site.last_header("User-Agent").rfind("Mozilla/5.0 (Windows NT 10.0; Win64; x64)", 0), 0u);
  EXPECT_EQ(site.last_header("Accept"),
            "text/html,application/xhtml+xml,application/xml,text/xml,text/plain;q=0.9,*/*;q=0.8");
  EXPECT_EQ(site.last_header("Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.7");
}

TEST(Fetcher, StatusesRedirectLimitsAndSchemes) {
  FakeSite site;
  site.set("/304", SitePage::Status(304));
  site.set("/404", SitePage::Status(404, "gone"));
  site.set("/503", SitePage::Status(503, std::string(9'000'000, 'x')));
  site.set("/loop", SitePage::Redirect("/loop"));
  for (int i = 0; i < 12; ++i)
    site.set("/r" + std::to_string(i), SitePage::Redirect("/r" + std::to_string(i + 1), 301));
  site.set("/r12", SitePage::Body("end"));
  site.set("/tofile", SitePage::Redirect("file:///etc/passwd"));
  site.set("/toftp", SitePage::Redirect("ftp://127.0.0.1/x"));
  HTTPFetcher f;
  EXPECT_EQ(err(f.Fetch(CancellationToken(), site.url("/304"))), "fetch url: status 304");
  EXPECT_EQ(err(f.Fetch(CancellationToken(), site.url("/404"))), "fetch url: status 404");
  EXPECT_EQ(err(f.Fetch(CancellationToken(), site.url("/503"))), "fetch url: status 503");
  for (const char* path : {"/loop", "/r0", "/tofile", "/toftp"}) {
    std::string e = err(f.Fetch(CancellationToken(), site.url(path)));
    EXPECT_TRUE(e.starts_with("fetch url: ")) << path << ": " << e;
    EXPECT_EQ(e.find("status"), std::string::npos) << path << ": " << e;
  }
  // Ten redirects are followed.
  EXPECT_EQ(err(f.Fetch(CancellationToken(), site.url("/r2"))), "ok");
}

TEST(Fetcher, BodyCapWithAndWithoutLength) {
  FakeSite site;
  const std::string exact(kMaxPageBytes, 'a');
  site.set("/exact", SitePage::Body(exact, "text/plain"));
  site.set("/over", SitePage::Body(exact + "b", "text/plain"));
  site.set("/over-chunked", SitePage::Body(exact + "b", "text/plain").Chunked());
  site.set("/empty", SitePage::Body(""));
  HTTPFetcher f;
  auto ok = f.Fetch(CancellationToken(), site.url("/exact"));
  ASSERT_TRUE(ok) << err(ok);
  EXPECT_EQ(ok->Body.size(), exact.size());
  EXPECT_EQ(err(f.Fetch(CancellationToken(), site.url("/over"))), "response body exceeds 8388608 bytes");
  EXPECT_EQ(err(f.Fetch(CancellationToken(), site.url("/over-chunked"))), "response body exceeds 8388608 bytes");
  auto empty = f.Fetch(CancellationToken(), site.url("/empty"));
  ASSERT_TRUE(empty) << err(empty);
  EXPECT_EQ(empty->Body, "");
}

TEST(Fetcher, TrickleAndSilenceEndAtTheTimeLimit) {
  FakeSite site;
  site.set("/trickle", SitePage::Body(std::string(100, 'x')).Trickle(std::chrono::milliseconds(50)));
  site.set("/silent", SitePage::Stall());
  HTTPFetcher f(std::chrono::milliseconds(600));
  for (const char* path : {"/trickle", "/silent"}) {
    std::string e = err(f.Fetch(CancellationToken(), site.url(path)));
    EXPECT_TRUE(e.starts_with("fetch url: ")) << path << ": " << e;
  }
}

TEST(Fetcher, CancelEndsAFetchAtOnce) {
  FakeSite site;
  site.set("/silent", SitePage::Stall());
  CancellationToken ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.cancel();
  });
  std::string e = err(HTTPFetcher().Fetch(ctx, site.url("/silent")));
  canceller.join();
  EXPECT_TRUE(e.starts_with("fetch url: ")) << e;
}

TEST(Fetcher, DecodesByHeaderMetaOrDefault) {
  FakeSite site;
  const std::string gbk = "\xC4\xE3\xBA\xC3";  // 你好
  site.set("/header", SitePage::Body("<p>" + gbk + "</p>", "text/html; charset=GBK"));
  site.set("/meta", SitePage::Body("<meta charset='gb2312'><p>" + gbk + "</p>"));
  site.set("/none", SitePage::Body("<p>caf\xE9</p>"));
  HTTPFetcher f;
  EXPECT_EQ(f.Fetch(CancellationToken(), site.url("/header"))->Body, "<p>你好</p>");
  EXPECT_EQ(f.Fetch(CancellationToken(), site.url("/meta"))->Body, "<meta charset='gb2312'><p>你好</p>");
  EXPECT_EQ(f.Fetch(CancellationToken(), site.url("/none"))->Body, "<p>caf\xC3\xA9</p>");
}

TEST(Fetcher, CredentialsOfTheUrlStayOutOfErrorTexts) {
  int port = velmora::test::FakeSite().port();  // closed again at once
  std::string e = err(HTTPFetcher(std::chrono::milliseconds(500))
                          .Fetch(CancellationToken(), "http://bob:s3cret@127.0.0.1:" + std::to_string(port) + "/"));
  EXPECT_TRUE(e.starts_with("fetch url: ")) << e;
  EXPECT_EQ(e.find("s3cret"), std::string::npos) << e;
  EXPECT_EQ(e.find("bob"), std::string::npos) << e;
}
