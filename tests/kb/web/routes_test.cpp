// Feed routes and the import of web pages through the real velmora_kb,
// against a site on loopback: encodings end to end, failures recorded on the
// feed, and an XML reader that never reaches out.
#include <gtest/gtest.h>

#include "support/corpora.hpp"
#include "support/fake_site.hpp"
#include "support/kb_service.hpp"
#include "support/temp_home.hpp"

using nlohmann::json;
using velmora::test::FakeSite;
using velmora::test::KbService;
using velmora::test::SitePage;

namespace {

class WebRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kb_.ready()) << kb_.report().dump();
    ASSERT_EQ(api("POST", "/api/v1/config/master-key", R"({"key":"k-1234567890"})")["code"], 200);
    kb_id_ = api("POST", "/api/v1/knowledge-bases", R"({"name":"web"})")["data"]["id"];
    other_kb_ = api("POST", "/api/v1/knowledge-bases", R"({"name":"other"})")["data"]["id"];
  }
  json api(const std::string& method, const std::string& path, const std::string& body = "") {
    auto a = kb_.call(method, path, body);
    json j = a.json();
    EXPECT_EQ(a.status, 200) << method << " " << path << ": " << a.body;
    return j;
  }
  std::string feeds() const { return "/api/v1/knowledge-bases/" + kb_id_ + "/feeds"; }
  json import_url(const std::string& url, const std::string& extra = "") {
    return api("POST", "/api/v1/knowledge-bases/" + kb_id_ + "/articles/import-url",
               R"({"url":")" + url + "\"" + extra + "}");
  }

  velmora::test::TempHome home_;
  KbService kb_;
  FakeSite site_;
  std::string kb_id_, other_kb_;
};

TEST_F(WebRoutes, FeedLifeCycle) {
  for (const char* bad : {"{}", R"({"url":"  "})", "", "[1]", R"({"url":5})"})
    EXPECT_EQ(api("POST", feeds(), bad), json({{"code", 400}, {"msg", "参数错误"}, {"data", nullptr}})) << bad;
  site_.set("/feed", SitePage::Body("<rss><channel><title>Site</title><item><guid>1</guid><title>T</title>"
                                    "<description>entry text</description></item></channel></rss>"));
  json created = api("POST", feeds(), R"({"url":")" + site_.url("/feed") + R"(","title":" mine "})");
  ASSERT_EQ(created["code"], 200) << created;
  std::string fid = created["data"]["id"];
  EXPECT_EQ(created["data"]["title"], "mine");
  EXPECT_EQ(created["data"]["interval_minutes"], 60);
  EXPECT_FALSE(created["data"].contains("last_status"));
  json dup = api("POST", feeds(), R"({"url":")" + site_.url("/feed") + R"("})");
  EXPECT_EQ(dup["code"], 500);
  EXPECT_TRUE(dup["msg"].get<std::string>().starts_with("insert feed: ")) << dup;

  // Reached through another base's path, by id alone.
  json got = api("GET", "/api/v1/knowledge-bases/" + other_kb_ + "/feeds/" + fid);
  EXPECT_EQ(got["data"]["id"], fid);
  EXPECT_EQ(api("PUT", feeds() + "/" + fid + "/enabled", R"({"enabled":false})")["data"]["enabled"], false);
  EXPECT_EQ(api("PUT", feeds() + "/" + fid + "/enabled", R"({"enabled":true})")["data"]["enabled"], true);
  EXPECT_EQ(api("PUT", feeds() + "/" + fid + "/enabled", "")["code"], 400);

  json fetched = api("POST", feeds() + "/" + fid + "/fetch");
  ASSERT_EQ(fetched["code"], 200) << fetched;
  EXPECT_EQ(fetched["data"]["imported"].size(), 1u);
  EXPECT_EQ(fetched["data"]["skipped"], 0);
  EXPECT_EQ(fetched["data"]["feed"]["title"], "Site");
  EXPECT_EQ(fetched["data"]["feed"]["last_status"], "ok");
  EXPECT_EQ(api("POST", feeds() + "/" + fid + "/fetch", "{}")["data"]["skipped"], 1);

  EXPECT_EQ(api("POST", feeds() + "/feed_none/fetch")["code"], 404);
  EXPECT_EQ(api("GET", feeds() + "/feed_none")["msg"], "not found");
  EXPECT_EQ(api("DELETE", feeds() + "/" + fid)["code"], 200);
  EXPECT_EQ(api("DELETE", feeds() + "/" + fid)["code"], 404);
}

TEST_F(WebRoutes, FeedPagingNewestFirst) {
  EXPECT_EQ(api("GET", feeds())["data"], json({{"total", 0}, {"list", nullptr}}));
  for (int i = 1; i <= 12; ++i) {
    ASSERT_EQ(api("POST", feeds(), R"({"url":"http://e.test/f)" + std::to_string(i) + R"("})")["code"], 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  json page2 = api("GET", feeds() + "?current=2&size=5")["data"];
  EXPECT_EQ(page2["total"], 12);
  ASSERT_EQ(page2["list"].size(), 5u);
  EXPECT_EQ(page2["list"][0]["url"], "http://e.test/f7");
  EXPECT_EQ(page2["list"][4]["url"], "http://e.test/f3");
  EXPECT_EQ(api("GET", feeds() + "?size=5")["data"]["list"].size(), 10u);
}

TEST_F(WebRoutes, FetchNowOnAnUnreachableFeedIsRecordedWithoutItsPassword) {
  int closed_port = FakeSite().port();
  json r = api(
      "POST", feeds(),
      R"({"url":"http://bob:pw-secret@127.0.0.1:)" + std::to_string(closed_port) + R"(/rss","fetch_now":true})");
  EXPECT_EQ(r["code"], 500);
  EXPECT_TRUE(r["msg"].get<std::string>().starts_with("fetch feed: fetch url: ")) << r;
  EXPECT_EQ(r.dump().find("pw-secret"), std::string::npos) << r;
  json list = api("GET", feeds())["data"]["list"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["last_status"], "failed");
  EXPECT_EQ(list[0]["consecutive_failures"], 1);
  EXPECT_EQ(list[0]["last_error"].get<std::string>().find("pw-secret"), std::string::npos);
}

TEST_F(WebRoutes, ImportURLAnswers) {
  site_.set("/page", SitePage::Body("<html><head><title>Page</title></head><body><article><p>one</p><p>two</p>"
                                    "</article></body></html>"));
  json a = import_url(site_.url("/page"), R"(,"title":" Given ")");
  ASSERT_EQ(a["code"], 200) << a;
  EXPECT_EQ(a["data"]["title"], "Given");
  EXPECT_EQ(a["data"]["status"], "done");
  EXPECT_EQ(a["data"]["source_url"], site_.url("/page"));
  EXPECT_EQ(import_url(site_.url("/page")),
            json({{"code", 425}, {"msg", "文章已存在（content_hash 重复）"}, {"data", nullptr}}));
  EXPECT_EQ(import_url(site_.url("/gone"))["msg"], "fetch url: status 404");
  site_.set("/blank.txt", SitePage::Body("   \n ", "text/plain"));
  EXPECT_EQ(import_url(site_.url("/blank.txt"))["msg"], "empty article content");
  EXPECT_EQ(import_url("ftp://e.test/x")["msg"], "url must be http or https");
  EXPECT_EQ(import_url("  ")["code"], 400);
  site_.set("/md", SitePage::Body("# Heading\n\ntext", "text/plain"));
  EXPECT_EQ(import_url(site_.url("/md"), R"(,"content_type":"bogus")")["code"], 500);
}

TEST_F(WebRoutes, PagesInOtherEncodingsImportAsTheirOriginals) {
  const std::string& dir = velmora::test::corpora::kEncodingSamples;
  std::string gbk = velmora::test::read_text(dir + "sunzi-bingfa-simplified-gbk.txt").substr(0, 3000);
  std::string big5 = velmora::test::read_text(dir + "sunzi-bingfa-traditional-big5.txt").substr(0, 3000);
  std::string sjis = velmora::test::read_text(dir + "rashomon-shift-jis.txt").substr(0, 3000);
  site_.set("/gbk-meta",
            SitePage::Body("<html><head><meta charset=\"gb2312\"></head><body><pre>" + gbk + "</pre></body></html>"));
  site_.set("/big5-header",
            SitePage::Body("<html><body><pre>" + big5 + "</pre></body></html>", "text/html; charset=Big5"));
  site_.set("/sjis-header", SitePage::Body(sjis, "text/plain; charset=shift_jis"));
  site_.set("/cafe", SitePage::Body("<p>caf\xE9 cr\xE8me</p>"));
  auto content_of = [&](const std::string& path) {
    json a = import_url(site_.url(path));
    EXPECT_EQ(a["code"], 200) << path << ": " << a;
    return a["data"].value("content", std::string());
  };
  std::string from_gbk = content_of("/gbk-meta");
  std::string want = velmora::test::read_text(dir + "sunzi-bingfa-simplified-utf-8.txt");
  // The first line of the original text reaches the article whole.
  std::string first_line = want.substr(0, want.find('\n'));
  EXPECT_NE(from_gbk.find(first_line), std::string::npos) << first_line;
  std::string trad = velmora::test::read_text(dir + "sunzi-bingfa-traditional-utf-8.txt");
  EXPECT_NE(content_of("/big5-header").find(trad.substr(0, trad.find('\n'))), std::string::npos);
  std::string rashomon = velmora::test::read_text(dir + "rashomon-utf-8.txt");
  EXPECT_NE(content_of("/sjis-header").find(rashomon.substr(0, rashomon.find('\n'))), std::string::npos);
  EXPECT_NE(content_of("/cafe").find("café crème"), std::string::npos);
}

TEST_F(WebRoutes, FeedDocumentsNeverReachOut) {
  velmora::test::write_text(home_.path() + "/secret.txt", "TOP-SECRET-FILE");
  std::string dtd_url = site_.url("/netscape.dtd");
  std::string feed = velmora::test::read_text(velmora::test::corpora::kFeeds + "rss/version_rss_091_netscape.xml");
  auto at = feed.find("http://my.netscape.com/publish/formats/rss-0.91.dtd");
  ASSERT_NE(at, std::string::npos);
  feed.replace(at, std::strlen("http://my.netscape.com/publish/formats/rss-0.91.dtd"), dtd_url);
  feed.replace(feed.find("</rss>"), 6,
               "<channel><item><title>t</title><description>plain</description></item></channel></rss>");
  site_.set("/netscape", SitePage::Body(feed, "application/xml"));
  std::string evil = "<?xml version='1.0'?><!DOCTYPE rss [<!ENTITY web SYSTEM '" + site_.url("/entity") +
                     "'><!ENTITY file SYSTEM 'file://" + home_.path() + "/secret.txt'><!ENTITY % pe SYSTEM '" +
                     site_.url("/pe") +
                     "'>%pe;]><rss><channel><item><title>x</title><description>a &web; b &file; c"
                     "</description></item></channel></rss>";
  site_.set("/evil", SitePage::Body(evil, "application/xml"));
  for (const char* path : {"/netscape", "/evil"}) {
    json f = api("POST", feeds(), R"({"url":")" + site_.url(path) + R"(","fetch_now":true})");
    EXPECT_EQ(f["code"], 200) << path << ": " << f;
    EXPECT_EQ(f.dump().find("TOP-SECRET"), std::string::npos) << f;
  }
  EXPECT_EQ(site_.count("/netscape.dtd"), 0);
  EXPECT_EQ(site_.count("/entity"), 0);
  EXPECT_EQ(site_.count("/pe"), 0);
  EXPECT_EQ(kb_.call("GET", "/ping").status, 200);
}

}  // namespace

// HTML nested deeply costs the mended parser time in proportion to its size:
// as an article, as a page and as a feed entry each is answered with its
// text (the landed code took minutes for each, past the client's time limit).
TEST_F(WebRoutes, DeeplyNestedHtmlIsAnsweredWithItsText) {
  auto nested = [](const std::string& open, const std::string& close, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += open;
    out += "deep text";
    for (int i = 0; i < n; ++i) out += close;
    return out;
  };
  json article = api("POST", "/api/v1/knowledge-bases/" + kb_id_ + "/articles",
                     json{{"content", nested("<div>", "</div>", 200'000)}, {"content_type", "html"}}.dump());
  ASSERT_EQ(article["code"], 200) << article.dump().substr(0, 300);
  EXPECT_EQ(article["data"]["content"], "deep text");
  EXPECT_EQ(article["data"]["title"], "deep text");

  site_.set("/deep", SitePage::Body("<html><body>" + nested("<div>", "</div>", 200'000) + "</body></html>"));
  json page = import_url(site_.url("/deep"));
  ASSERT_EQ(page["code"], 200) << page.dump().substr(0, 300);
  EXPECT_EQ(page["data"]["content"], "来源: " + site_.url("/deep") + "\n\ndeep text");

  site_.set("/deep-feed", SitePage::Body("<rss><channel><title>Deep</title><item><guid>d</guid><title>D</title>"
                                         "<description><![CDATA[" +
                                         nested("<b>", "</b>", 150'000) + "]]></description></item></channel></rss>"));
  json feed = api("POST", feeds(), R"({"url":")" + site_.url("/deep-feed") + R"("})");
  ASSERT_EQ(feed["code"], 200) << feed;
  json fetched = api("POST", feeds() + "/" + feed["data"]["id"].get<std::string>() + "/fetch");
  ASSERT_EQ(fetched["code"], 200) << fetched.dump().substr(0, 300);
  ASSERT_EQ(fetched["data"]["imported"].size(), 1u);
  EXPECT_EQ(fetched["data"]["imported"][0]["content"], "deep text");
  EXPECT_EQ(fetched["data"]["feed"]["last_status"], "ok");
}
