// RSS and Atom reading, publication times, and the XML reader's refusal of
// DTDs and external entities; on fixtures and on the test feeds shipped with
// Debian's Go feed sources.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/knowledge/feed_parse.hpp"
#include "support/corpora.hpp"
#include "support/temp_home.hpp"

using namespace velmora::kb;
using namespace velmora::kb::knowledge;

namespace {

const std::string& kFeeds = velmora::test::corpora::kFeeds;

std::string rfc(const std::optional<Timestamp>& t) { return t ? format_rfc3339(*t) : "none"; }

}  // namespace

TEST(FeedParse, RssItemsWithEncodedContentGuidCategoriesAndTimes) {
  auto f = parseFeed(R"(<?xml version="1.0"?>
<rss version="2.0" xmlns:content="http://purl.org/rss/1.0/modules/content/">
 <channel><title> Chan </title><description>Desc</description>
  <item><title> One </title><link> http://e.test/1 </link><guid>g1</guid>
   <description>short</description><content:encoded><![CDATA[<p>full</p>]]></content:encoded>
   <pubDate>Mon, 02 Jan 2006 15:04:05 -0700</pubDate>
   <category> a </category><category>b</category><category>a</category><category> </category></item>
  <item><title>Two</title><link>http://e.test/2</link><description>  </description></item>
 </channel></rss>)");
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->Title, "Chan");
  EXPECT_EQ(f->Description, "Desc");
  ASSERT_EQ(f->Items.size(), 2u);
  EXPECT_EQ(f->Items[0].Title, "One");
  EXPECT_EQ(f->Items[0].Link, "http://e.test/1");
  EXPECT_EQ(f->Items[0].GUID, "g1");
  EXPECT_EQ(f->Items[0].Content, "<p>full</p>");
  EXPECT_EQ(rfc(f->Items[0].PublishedAt), "2006-01-02T22:04:05Z");
  EXPECT_EQ(f->Items[0].Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f->Items[1].GUID, "");
  EXPECT_EQ(f->Items[1].Content, "");
}

TEST(FeedParse, AtomLinksContentAndUpdatedTime) {
  auto f = parseFeed(R"(<feed xmlns="http://www.w3.org/2005/Atom"><title>A</title>
 <entry><title>E1</title><id> urn:1 </id><link rel="self" href="http://e.test/self"/>
  <link rel="alternate" href=" http://e.test/alt "/><summary>sum</summary>
  <updated>2024-03-01T08:00:00.5+08:00</updated><category term=" x "/><category term=""/></entry>
 <entry><title>E2</title><link rel="related" href="http://e.test/rel"/>
  <content type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml"><p>inner</p></div></content></entry>
</feed>)");
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->Title, "A");
  ASSERT_EQ(f->Items.size(), 2u);
  EXPECT_EQ(f->Items[0].Link, "http://e.test/alt");
  EXPECT_EQ(f->Items[0].GUID, "urn:1");
  EXPECT_EQ(f->Items[0].Content, "sum");
  EXPECT_EQ(rfc(f->Items[0].PublishedAt), "2024-03-01T00:00:00.5Z");
  EXPECT_EQ(f->Items[0].Tags, (std::vector<std::string>{"x"}));
  EXPECT_EQ(f->Items[1].Link, "http://e.test/rel");
  // xhtml content has no own text: nothing but white space.
  EXPECT_EQ(f->Items[1].Content, "");
}

TEST(FeedParse, NotAFeedOrAnEmptyOneIsRefused) {
  for (const char* doc :
       {"", "not xml", "<html><body>page</body></html>", "<rss><channel><title>t</title></channel></rss>",
        "<feed><title>t</title></feed>", "<rss><channel><item>"})
    EXPECT_EQ(parseFeed(doc).error().text(), "unsupported or empty feed") << doc;
}

TEST(FeedParse, TimesInTheFourFormsOnly) {
  struct Case {
    const char* text;
    const char* utc;
  } cases[] = {
      {"Mon, 02 Jan 2006 15:04:05 -0700", "2006-01-02T22:04:05Z"},
      {"Tue, 10 Jun 2003 04:00:00 GMT", "2003-06-10T04:00:00Z"},
      {"Tue, 10 Jun 2003 04:00:00 EST", "2003-06-10T09:00:00Z"},
      {"Tue, 10 Jun 2003 04:00:00 PDT", "2003-06-10T11:00:00Z"},
      {"Tue, 10 Jun 2003 04:00:00 UT", "2003-06-10T04:00:00Z"},
      {"Sat, 07 Sep 2002 00:00:01 +0000", "2002-09-07T00:00:01Z"},
      {"2002-10-02T10:00:00-05:00", "2002-10-02T15:00:00Z"},
      {"2003-12-13T18:30:02Z", "2003-12-13T18:30:02Z"},
      {"2003-12-13T18:30:02.25Z", "2003-12-13T18:30:02.25Z"},
      {"  2003-12-13T18:30:02.123456789+01:00 ", "2003-12-13T17:30:02.123456789Z"},
      {"Tue, 10 Jun 2003", "none"},
      {"10 Jun 2003 04:00:00 GMT", "none"},
      {"Tue, 1 Jun 2003 04:00:00 GMT", "none"},
      {"2003-13-01T00:00:00Z", "none"},
      {"2003-02-30T00:00:00Z", "none"},
      {"2003-12-13 18:30:02Z", "none"},
      {"yesterday", "none"},
      {"", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc(parseFeedTime(c.text)), c.utc) << c.text;
}

TEST(FeedParse, EntitiesAndDtdsAreNeverLoaded) {
  velmora::test::TempHome home;
  std::string secret = home.path() + "/secret.txt";
  velmora::test::write_text(secret, "TOP-SECRET-TEXT");
  std::string doc = "<?xml version='1.0'?><!DOCTYPE rss [<!ENTITY ext SYSTEM 'file://" + secret +
                    "'><!ENTITY % pe SYSTEM 'file://" + secret +
                    "'>]><rss><channel><item><title>t &ext;</title><description>d</description></item></channel></rss>";
  auto f = parseFeed(doc);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->Items[0].Title.find("TOP-SECRET"), std::string::npos);

  // A billion laughs ends quickly and expands nothing.
  std::string bomb = "<?xml version='1.0'?><!DOCTYPE rss [<!ENTITY a0 'lol'>";
  for (int i = 1; i < 12; ++i)
    bomb += "<!ENTITY a" + std::to_string(i) + " '" + [&] {
      std::string s;
      for (int k = 0; k < 10; ++k) s += "&a" + std::to_string(i - 1) + ";";
      return s;
    }() + "'>";
  bomb += "]><rss><channel><item><title>&a11;</title><description>d</description></item></channel></rss>";
  auto b = parseFeed(bomb);
  if (b) {
    EXPECT_LT(b->Items[0].Title.size(), 1000u);
  }
}

TEST(FeedParse, ShippedTestFeedsOfEveryVersion) {
  struct Case {
    const char* file;
    const char* title;  // of the first entry; nullptr: refused
    const char* content;
  } cases[] = {
      {"rss/rss_channel_item_title_escaped_markup.xml", "<p>Item Title</p>", ""},
      {"rss/rss_channel_item_description_cdata_escaped_markup.xml", "", "&lt;p&gt;Item Description&lt;/p&gt;"},
      {"rss/rss_channel_item_description_naked_markup.xml", "", ""},
      {"atom/atom03_feed_entry_content.xml", "", "Entry Content"},
      {"rss/version_rss_091_netscape.xml", nullptr, nullptr},
      {"rss/version_rss_20.xml", nullptr, nullptr},
      {"rss/version_rdf_090.xml", nullptr, nullptr},
      {"rss/version_rdf_10.xml", nullptr, nullptr},
      {"rss/rdf_item_title.xml", nullptr, nullptr},  // RSS 1.0 keeps items beside the channel
      {"universal/rss_feed.xml", nullptr, nullptr},  // a channel without items
      {"universal/atom10_feed.xml", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto f = parseFeed(velmora::test::read_text(kFeeds + c.file));
    if (!c.title) {
      ASSERT_FALSE(f) << c.file;
      EXPECT_EQ(f.error().text(), "unsupported or empty feed") << c.file;
      continue;
    }
    ASSERT_TRUE(f) << c.file << ": " << f.error().text();
    EXPECT_EQ(f->Items[0].Title, c.title) << c.file;
    if (*c.content) {
      EXPECT_EQ(f->Items[0].Content, c.content) << c.file;
    }
  }
  // Every RSS and Atom sample of the suite reads or is refused with the
  // failure text; one with an item inside its channel, or an entry, gives it.
  int read = 0;
  for (const char* dir : {"rss", "atom"})
    for (const auto& e : std::filesystem::directory_iterator(kFeeds + dir)) {
      if (e.path().extension() != ".xml") continue;
      std::string body = velmora::test::read_text(e.path());
      auto f = parseFeed(body);
      if (f) {
        EXPECT_FALSE(f->Items.empty()) << e.path();
        ++read;
        continue;
      }
      EXPECT_EQ(f.error().text(), "unsupported or empty feed") << e.path();
      bool rss_item = body.find("<channel") != std::string::npos && body.find("<item>") != std::string::npos &&
                      body.find("rdf:RDF") == std::string::npos;
      if (rss_item) ADD_FAILURE() << e.path() << " has an item but was refused";
    }
  EXPECT_GT(read, 100);
}
