#include <gtest/gtest.h>
#include <zlib.h>

#include "fakes/fake_provider.hpp"
#include "internal/llm/errors.hpp"
#include "internal/llm/image.hpp"
#include "velmora/common/encoding.hpp"

using namespace velmora;
using namespace velmora::kb;
using namespace velmora::kb::llm;
using velmora::test::FakeProvider;

namespace {

std::uint32_t be32(const std::string& s, size_t at) {
  return (std::uint32_t(static_cast<unsigned char>(s[at])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(s[at + 1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(s[at + 2])) << 8) |
         std::uint32_t(static_cast<unsigned char>(s[at + 3]));
}

// Width, height and the decoded scanlines of a PNG written by us.
struct Png {
  std::uint32_t w = 0, h = 0;
  std::string raw;
  // RGBA of the first pixel of row y.
  std::array<int, 4> px(std::uint32_t y) const {
    size_t at = y * (1 + w * 4) + 1;
    return {static_cast<unsigned char>(raw[at]), static_cast<unsigned char>(raw[at + 1]),
            static_cast<unsigned char>(raw[at + 2]), static_cast<unsigned char>(raw[at + 3])};
  }
};

Png decode(const std::string& b64) {
  std::string png = base64_decode(b64).value_or("");
  Png out;
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::string idat;
  for (size_t at = 8; at + 8 <= png.size();) {
    std::uint32_t len = be32(png, at);
    std::string type = png.substr(at + 4, 4);
    if (type == "IHDR") {
      out.w = be32(png, at + 8);
      out.h = be32(png, at + 12);
    }
    if (type == "IDAT") idat += png.substr(at + 8, len);
    at += 12 + len;
  }
  out.raw.resize(size_t(out.h) * (1 + out.w * 4));
  uLongf n = out.raw.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.raw.data()), &n, reinterpret_cast<const Bytef*>(idat.data()),
                       idat.size()),
            Z_OK);
  return out;
}

Config mock_image() {
  Config c;
  c.image_provider = "mock";
  c.image_model = "mock-image";
  return c;
}

TEST(MockImage, SizesAndCounts) {
  EXPECT_EQ(parseImageSize("2048X1536"), std::make_pair(2048, 1536));
  EXPECT_EQ(parseImageSize(" 512 x 256 "), std::make_pair(512, 256));
  for (const char* bad : {"10x10", "axb", "", "1024", "5000x100", "16x"})
    EXPECT_EQ(parseImageSize(bad), std::make_pair(1024, 1024)) << bad;
  EXPECT_EQ(fnv1a32(""), 2166136261u);

  Config c = mock_image();
  auto img = NewImage(&c);
  ASSERT_TRUE(img);
  auto two = (*img)->Generate(CancellationToken(), ImageRequest{"cat", "", "64x32", 2});
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].mime, "image/png");
  EXPECT_NE((*two)[0].b64, (*two)[1].b64);  // seeds differ by 15663
  Png p = decode((*two)[0].b64);
  EXPECT_EQ(p.w, 64u);
  EXPECT_EQ(p.h, 32u);

  EXPECT_EQ((*img)->Generate(CancellationToken(), ImageRequest{"cat", "", "16x16", 0})->size(), 1u);
  EXPECT_EQ((*img)->Generate(CancellationToken(), ImageRequest{"cat", "", "16x16", 9})->size(), 4u);
}

TEST(MockImage, GradientPixels) {
  std::uint32_t a = 2166136261u;  // the empty prompt's seed
  auto png = renderGradientPNG(16, 16, a);
  ASSERT_TRUE(png);
  Png p = decode(base64_encode(*png));
  std::array<int, 4> top{int(a % 120) + 80, int((a >> 8) % 120) + 60, int((a >> 16) % 120) + 120, 255};
  std::array<int, 4> bottom{int((a >> 4) % 60) + 20, int((a >> 12) % 60) + 20, int((a >> 20) % 80) + 60, 255};
  EXPECT_EQ(p.px(0), top);
  EXPECT_EQ(p.px(15), bottom);
  double t = 7.0 / 15.0;
  EXPECT_EQ(p.px(7)[0], int(top[0] + (bottom[0] - top[0]) * t));
}

TEST(NewImage, ConstructionRules) {
  EXPECT_EQ(NewImage(nullptr).error().text(), "llm config is nil");
  Config c;
  auto none = NewImage(&c);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrImageNotConfigured));
  c.image_model = "dall-e-3";
  c.image_provider = "openai";
  EXPECT_EQ(NewImage(&c).error().text(), "image api_key is required");
}

Config openai_image(const FakeProvider& fake) {
  Config c;
  c.image_provider = "openai";
  c.image_model = "img-model";
  c.image_api_key = "sk-image-key-5555";
  c.image_base_url = fake.base();
  return c;
}

TEST(OpenAIImage, AsksAgainForMissingImages) {
  FakeProvider fake;
  int call = 0;
  fake.on("POST", "/v1/images/generations", [&call](const httplib::Request&, httplib::Response& res) {
    // Two of three at first, then the rest.
    int give = call++ == 0 ? 2 : 1;
    nlohmann::json data = nlohmann::json::array();
    for (int i = 0; i < give; ++i) data.push_back({{"b64_json", "QUJD"}});
    res.set_content(nlohmann::json{{"data", data}}.dump(), "application/json");
  });
  Config c = openai_image(fake);
  auto r = (*NewImage(&c))->Generate(CancellationToken(), ImageRequest{"p", "never sent", "512x512", 3});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->size(), 3u);
  auto sent = fake.requests_to("/v1/images/generations");
  ASSERT_EQ(sent.size(), 2u);
  auto first = sent[0].json();
  EXPECT_EQ(first["n"], 3);
  EXPECT_EQ(first["response_format"], "b64_json");
  EXPECT_EQ(first["size"], "512x512");
  EXPECT_EQ(first["model"], "img-model");
  EXPECT_FALSE(first.contains("negative"));
  EXPECT_EQ(sent[1].json()["n"], 1);
}

TEST(OpenAIImage, RetriesWithoutResponseFormatAndDownloadsURLs) {
  FakeProvider fake;
  std::string png("\x89PNG\r\n\x1a\nrest", 12);
  fake.on("POST", "/v1/images/generations", [&fake](const httplib::Request& req, httplib::Response& res) {
    auto j = nlohmann::json::parse(req.body);
    if (j.contains("response_format")) {
      res.status = 400;
      res.set_content(R"({"error":{"message":"Parameter response_format is not supported"}})", "application/json");
      return;
    }
    res.set_content(
        nlohmann::json{{"data", {{{"url", fake.origin() + "/files/a"}}, {{"url", fake.origin() + "/files/b"}}}}}.dump(),
        "application/json");
  });
  fake.on("GET", "/files/a", FakeProvider::Raw(200, "JPEGDATA", "image/jpeg; charset=binary"));
  fake.on("GET", "/files/b", FakeProvider::Raw(200, png, " image/webp ; q=1"));
  Config c = openai_image(fake);
  auto r = (*NewImage(&c))->Generate(CancellationToken(), ImageRequest{"p", "", "1024x1024", 2});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].mime, "image/jpeg");
  EXPECT_EQ((*r)[0].b64, base64_encode("JPEGDATA"));
  EXPECT_EQ((*r)[1].mime, "image/webp");
  // The bearer key goes to the provider only, never with a download.
  for (const auto& q : fake.requests()) {
    if (q.path.starts_with("/files/")) {
      EXPECT_EQ(q.header("Authorization"), "");
    }
  }
}

TEST(OpenAIImage, DownloadLimitAndFailures) {
  struct Case {
    const char* name;
    size_t bytes;
    int status;
    const char* error;  // nullptr: success
  } cases[] = {
      {"exactly the limit", kMaxImageBytes, 200, nullptr},
      {"one byte more", kMaxImageBytes + 1, 200, "生图数据过大"},
      {"http failure", 10, 404, "下载生图失败: HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider fake;
    fake.on("POST", "/v1/images/generations",
            FakeProvider::Json(200, {{"data", {{{"url", fake.origin() + "/files/big"}}}}}));
    fake.on("GET", "/files/big", FakeProvider::Raw(c.status, std::string(c.bytes, 'x'), "application/octet-stream"));
    Config cfg = openai_image(fake);
    auto r = (*NewImage(&cfg))->Generate(CancellationToken(), ImageRequest{"p", "", "", 1});
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ((*r)[0].mime, "image/png");  // octet-stream becomes png
      continue;
    }
    {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(OpenAIImage, EmptyAnswers) {
  struct Case {
    nlohmann::json answer;
    const char* error;
  } cases[] = {
      {{{"data", nlohmann::json::array()}}, "生图服务返回空结果"},
      {{{"data", {{{"revised_prompt", "x"}}}}}, "生图服务未返回图片数据"},
  };
  for (const auto& c : cases) {
    FakeProvider fake;
    fake.on("POST", "/v1/images/generations", FakeProvider::Json(200, c.answer));
    Config cfg = openai_image(fake);
    auto r = (*NewImage(&cfg))->Generate(CancellationToken(), ImageRequest{"p", "", "", 1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(OpenAIImage, ProviderErrorIsClassified) {
  FakeProvider fake;
  fake.on("POST", "/v1/images/generations", FakeProvider::ErrorObject(429, "quota", "insufficient_quota"));
  Config cfg = openai_image(fake);
  auto r = (*NewImage(&cfg))->Generate(CancellationToken(), ImageRequest{"p", "", "", 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(AsAPIError(r.error()).code, 4291);
  EXPECT_EQ(r.error().text(), "[openai/rate_limited] quota");
}

TEST(ContentSniffing, ImageSignatures) {
  EXPECT_EQ(SniffContentType(std::string("\x89PNG\r\n\x1a\n..", 10)), "image/png");
  EXPECT_EQ(SniffContentType("\xFF\xD8\xFF\xE0"), "image/jpeg");
  EXPECT_EQ(SniffContentType("GIF89a..."), "image/gif");
  EXPECT_EQ(SniffContentType(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp");
  EXPECT_EQ(SniffContentType(std::string("\x01\x02\x03", 3)), "application/octet-stream");
}

}  // namespace
