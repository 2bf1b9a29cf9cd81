#include "internal/api/import_body.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace velmora::kb;
using namespace velmora::kb::api;

namespace {

// What the import reads from a body, and whether it takes it.
struct Read {
  bool ok;
  std::string title, content, content_type;
  std::int64_t chunk_size, chunk_overlap;
  bool operator==(const Read&) const = default;
};

knowledge::ImportInput prefilled() {
  knowledge::ImportInput in;
  in.Title = "t0";
  in.Content = "c0";
  in.ChunkSize = 7;
  return in;
}

Read of(bool ok, const knowledge::ImportInput& in) {
  return {ok, in.Title, in.Content, in.ContentType, in.ChunkSize, in.ChunkOverlap};
}

// The reading of `read` over a prefilled input.
template <class Fn>
Read read_by(Fn read, const std::string& body) {
  auto in = prefilled();
  bool ok = read(body, in);
  return of(ok, in);
}
Read by_binder(const std::string& body) { return read_by(BindImportBody, body); }
Read by_route(const std::string& body) { return read_by(ReadImportBody, body); }

}  // namespace

// Each body reads as the Binder reads it; `scanned` says whether the scan
// itself takes it, so that the common shapes stay on the fast path and the
// rest is left to the Binder.
TEST(ImportBody, ReadsAsTheBinderDoes) {
  struct Case {
    std::string body;
    bool scanned;
  };
  const Case cases[] = {
      {R"({"content":"<p>a</p>","content_type":"html"})", true},
      {" {\n\t\"title\" : \"T\" , \"content\":\"x\\\"y\\\\z\\/\\b\\f\\n\\r\\t\", \"chunk_size\":800,"
       "\"chunk_overlap\":-0}\r\n",
       true},
      {R"({})", true},
      {R"({"content":null,"title":"","chunk_size":null})", true},
      {R"({"other":true,"more":false,"n":-12,"s":"x","z":null,"content":"c"})", true},
      {"{\"content\":\"\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80\"}", true},
      {R"({"chunk_size":999999999999999999})", true},
      // Left to the Binder, which takes them.
      {R"({"content":"\u00e9"})", false},
      {R"({"content":"a","content":"b"})", false},
      {R"({"chunk_size":1234567890123456789})", false},
      {R"({"other":[1,2],"content":"c"})", false},
      {R"({"other":1.5,"content":"c"})", false},
      {R"({"other":1e3})", false},
      {R"({"c\u006fntent":"x"})", false},
      {"null", false},
      {"\xef\xbb\xbf{\"content\":\"bom\"}", false},
      // Left to the Binder, which refuses them.
      {R"({"content":1})", false},
      {R"({"title":true})", false},
      {R"({"chunk_size":"8"})", false},
      {R"({"chunk_size":-9223372036854775809})", false},
      {R"({"chunk_size":01})", false},
      {"{\"content\":\"a\nb\"}", false},
      {"{\"content\":\"\xc3\"}", false},
      {"{\"content\":\"\xed\xa0\x80\"}", false},
      {"{\"content\":\"\xc3\\n\xa9\"}", false},
      {R"({"content":"\x"})", false},
      {R"({"content":"a"} x)", false},
      {R"({"content":"a",})", false},
      {R"({"content":"a")", false},
      {R"({"content" "a"})", false},
      {R"({"other":nul})", false},
      {R"({"other":truex})", false},
      {R"([{"content":"a"}])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScanImportBody(c.body).has_value(), c.scanned) << c.body;
    EXPECT_EQ(by_route(c.body), by_binder(c.body)) << c.body;
  }
  auto f = ScanImportBody(cases[1].body);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f->content, "x\"y\\z/\b\f\n\r\t");
  EXPECT_EQ(*f->chunk_overlap, 0);
}

// Bodies cut and changed at random read as the Binder reads them, and the
// scan takes none that the Binder refuses.
TEST(ImportBody, MutatedBodiesReadAsTheBinderDoes) {
  const std::string seeds[] = {
      R"({"title":"T","content":"a\"b\\c\nd","content_type":"markdown","chunk_size":800,"chunk_overlap":100})",
      "{\"content\":\"\xe4\xb8\xad \xf0\x9f\x98\x80 x\",\"tags\":null,\"flag\":true}",
  };
  const std::string alphabet = "{}[]\":,\\/ \t\n-0123456789.eEnulltruefalsecontentx\xc3\xa9\xed\xa0\xf0\x9f\x80\x01";
  std::mt19937 rng(20261227);
  int scanned = 0;
  for (int i = 0; i < 40000; ++i) {
    std::string body = seeds[i % 2];
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) {
      size_t at = rng() % (body.size() + 1);
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: body.insert(body.begin() + static_cast<long>(at), c); break;
        case 1:
          if (at < body.size()) body.erase(at, 1);
          break;
        default:
          if (at < body.size()) body[at] = c;
      }
    }
    Read want = by_binder(body);
    if (ScanImportBody(body)) {
      ++scanned;
      EXPECT_TRUE(want.ok) << body;
    }
    ASSERT_EQ(by_route(body), want) << body;
  }
  EXPECT_GT(scanned, 1000);  // the scan is exercised, not only the fallback
}
