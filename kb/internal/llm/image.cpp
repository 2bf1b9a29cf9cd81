/*
 * Makes images from a prompt, either through an OpenAI-style HTTP API or with a local mock that
 * draws gradients. NewImage chooses between them from the configuration. The HTTP client asks for
 * base64 data, downloads the picture when the service answers with a URL, and repeats the request
 * until it has the number wanted. The mock needs no network: it hashes the prompt to a seed and
 * renderGradientPNG writes a complete PNG from it with zlib. Both return base64 text with a MIME
 * type.
 */
#include "internal/llm/image.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>

#include "internal/llm/errors.hpp"
#include "internal/llm/http.hpp"
#include "internal/llm/rest.hpp"
#include "internal/llm/text.hpp"
#include "velmora/common/encoding.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::kb::llm {

void to_json(nlohmann::ordered_json& j, const ImageResult& r) { j = {{"b64", r.b64}, {"mime", r.mime}}; }

namespace {

// Zero and negative counts become 1, and anything above 4 becomes 4.
std::int64_t clamp_n(std::int64_t n) { return std::clamp<std::int64_t>(n, 1, 4); }

// Writes the most significant byte first, as PNG requires: 1024 becomes 00 00 04 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

// A PNG chunk is length, type, data and CRC. The length counts the data alone, while the CRC
// covers type and data, so those two are joined first. The type must have four characters.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// The same prompt, size and position give the same picture, because the seed comes from the prompt
// alone and no random source is used.
class MockImage final : public ImageClient {
 public:
  explicit MockImage(std::string model) : model_(std::move(model)) {}
  Result<std::vector<ImageResult>> Generate(const CancellationToken&, const ImageRequest& req) override {
    auto [w, h] = parseImageSize(req.size);
    std::int64_t n = clamp_n(req.n);
    std::uint32_t seed = fnv1a32(req.prompt);
    std::vector<ImageResult> out;
    for (std::int64_t j = 0; j < n; ++j) {
      // The multiple of j gives each picture of one request its own seed; the unsigned sum may
      // wrap without harm.
      auto png = renderGradientPNG(w, h, seed + 15663u * static_cast<std::uint32_t>(j));
      if (!png) return fail(png.error().wrap("生成占位图失败"));
      out.push_back(ImageResult{base64_encode(*png), "image/png"});
    }
    return out;
  }

 private:
  std::string model_;
};

// Both the parameter name and a word of refusal must appear, so that other failures are not
// answered with a second request.
bool isUnsupportedResponseFormat(const Error& e) {
  std::string t = to_lower(e.text());
  return t.find("response_format") != std::string::npos &&
         (t.find("unsupported") != std::string::npos || t.find("not supported") != std::string::npos);
}

class OpenAIImage final : public ImageClient {
 public:
  OpenAIImage(RestClient cli, HTTPClient http, std::string model, std::string provider)
      : cli_(std::move(cli)), http_(std::move(http)), model_(std::move(model)), provider_(std::move(provider)) {}

  // Services may return fewer images than asked for, so each round requests what is still missing:
  // with n = 3 and one image per answer it asks for 3, 2 and 1. An empty round is an error, so
  // every round adds at least one image and the loop ends after four at most. A failure in a later
  // round discards the images already collected.
  Result<std::vector<ImageResult>> Generate(const CancellationToken& ctx, const ImageRequest& req) override {
    std::size_t n = static_cast<std::size_t>(clamp_n(req.n));
    std::vector<ImageResult> out;
    while (out.size() < n) {
      auto got = generateOnce(ctx, req, static_cast<std::int64_t>(n - out.size()));
      if (!got) return fail(got.error());
      if (got->empty()) return fail("生图服务未返回图片数据");
      for (auto& r : *got) out.push_back(std::move(r));
    }
    // Cuts the surplus when a service returned more than it was asked for.
    out.resize(n);
    return out;
  }

 private:
  Result<std::vector<ImageResult>> generateOnce(const CancellationToken& ctx, const ImageRequest& req,
                                                std::int64_t count) {
    nlohmann::json body{{"prompt", req.prompt}, {"model", model_}, {"n", clamp_n(count)}, {"size", req.size}};
    body["response_format"] = "b64_json";
    auto res = cli_.PostJSON(ctx, "/images/generations", body);
    // One retry without the parameter; the service then picks the form itself, and
    // resultsFromResponse accepts base64 as well as a URL.
    if (!res && isUnsupportedResponseFormat(res.error())) {
      body.erase("response_format");
      res = cli_.PostJSON(ctx, "/images/generations", body);
    }
    if (!res) return fail(WrapProviderError(provider_, res.error()));
    return resultsFromResponse(ctx, *res);
  }

  // Embedded data is preferred over a URL, which saves a download. Entries with neither are
  // skipped, but one failed download fails the whole answer.
  Result<std::vector<ImageResult>> resultsFromResponse(const CancellationToken& ctx, const nlohmann::json& j) {
    auto data = j.find("data");
    if (data == j.end() || !data->is_array() || data->empty()) return fail("生图服务返回空结果");
    std::vector<ImageResult> out;
    for (const auto& item : *data) {
      if (!item.is_object()) continue;
      std::string b64 = item.value("b64_json", std::string());
      std::string url = item.value("url", std::string());
      if (!b64.empty()) {
        out.push_back(ImageResult{std::move(b64), "image/png"});
      } else if (!url.empty()) {
        auto img = fetchImageURL(ctx, url);
        if (!img) return fail(img.error());
        out.push_back(std::move(*img));
      }
    }
    if (out.empty()) return fail("生图服务未返回图片数据");
    return out;
  }

  // Uses the plain HTTP client and adds no Authorization header, so the API key is not sent to the
  // host of the picture.
  Result<ImageResult> fetchImageURL(const CancellationToken& ctx, const std::string& url) {
    std::string lower = to_lower(url);
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
      return fail(Error("unsupported URL scheme").wrap("读取生图 URL 失败"));
    }
    HttpRequest req;
    req.method = "GET";
    req.url = url;
    req.max_body = kMaxImageBytes;
    bool answered = false;
    // Records that the headers arrived, which later separates a failed connection from a body that
    // broke off. Capturing a local by reference works because Do returns only after the call has
    // ended.
    req.on_head = [&answered](const HttpResponse&) {
      answered = true;
      return true;
    };
    auto res = http_.Do(ctx, std::move(req));
    if (!res) {
      const auto* t = res.error().detail_as<TransportFailure>();
      if (t && t->http_kind == HttpError::Kind::TooLarge) return fail("生图数据过大");
      return fail(res.error().wrap(answered ? "读取生图数据失败" : "下载生图失败"));
    }
    if (res->status < 200 || res->status > 299) return fail(fmt::format("下载生图失败: HTTP {}", res->status));
    std::string mime = res->header("content-type");
    if (mime.empty()) mime = SniffContentType(res->body);
    // Drops parameters such as "; charset=binary"; without a semicolon, find gives npos and the
    // whole text is kept.
    mime = trim_space(mime.substr(0, mime.find(';')));
    if (mime.empty() || mime == "application/octet-stream") mime = "image/png";
    return ImageResult{base64_encode(res->body), std::move(mime)};
  }

  RestClient cli_;
  HTTPClient http_;
  std::string model_;
  std::string provider_;
};

}  // namespace

// Both halves must be whole numbers from 16 to 4096, or the answer is 1024 by 1024; a single good
// half is not kept. "512 X 768" gives 512 and 768, while "8x512" and "512x512x2" give the default.
std::pair<int, int> parseImageSize(std::string_view size) {
  std::string s = to_lower(size);
  auto x = s.find('x');
  if (x == std::string::npos) return {1024, 1024};
  auto read = [](const std::string& part, int& out) {
    std::string t = trim_space(part);
    if (t.empty()) return false;
    // from_chars reports overflow through ec, and comparing p with the end rejects trailing
    // characters such as "512px".
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && p == t.data() + t.size() && out >= 16 && out <= 4096;
  };
  int w = 0, h = 0;
  if (read(s.substr(0, x), w) && read(s.substr(x + 1), h)) return {w, h};
  return {1024, 1024};
}

// FNV-1a: the xor comes before the multiplication, which wraps modulo 2^32. Reading the bytes as
// unsigned char keeps those from 0x80 up, as in UTF-8 text, from being sign-extended.
std::uint32_t fnv1a32(std::string_view bytes) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// Draws a vertical gradient whose two colours come from different bits of a. The modulo and offset
// bound each channel: red starts between 80 and 199 and ends between 20 and 79, so no value leaves
// the byte range.
Result<std::string> renderGradientPNG(int w, int h, std::uint32_t a) {
  if (w < 1 || h < 1) return fail("image size out of range");
  const int start[3] = {static_cast<int>(a % 120) + 80, static_cast<int>((a >> 8) % 120) + 60,
                        static_cast<int>((a >> 16) % 120) + 120};
  const int end[3] = {static_cast<int>((a >> 4) % 60) + 20, static_cast<int>((a >> 12) % 60) + 20,
                      static_cast<int>((a >> 20) % 80) + 60};

  z_stream z{};
  if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) return fail("deflate init failed");
  std::string idat;
  // One filter byte and four bytes per pixel: a width of 1024 gives 4097 bytes. The buffer is
  // reused for each row, so memory does not grow with the raw picture.
  std::string row(1 + static_cast<std::size_t>(w) * 4, '\0');
  char buf[65536];
  for (int y = 0; y < h; ++y) {
    // Runs from 0 in the first row to 1 in the last; a single row would divide by zero and gets 0.
    // With red from 80 to 20 and h = 3, the middle row has t = 0.5 and red 50.
    double t = h > 1 ? static_cast<double>(y) / static_cast<double>(h - 1) : 0.0;
    unsigned char px[4];
    for (int c = 0; c < 3; ++c)
      px[c] = static_cast<unsigned char>(static_cast<int>(start[c] + (end[c] - start[c]) * t));
    px[3] = 255;
    row[0] = 0;  // filter: none
    for (int x = 0; x < w; ++x) std::copy(px, px + 4, row.begin() + 1 + x * 4);
    z.next_in = reinterpret_cast<Bytef*>(row.data());
    z.avail_in = static_cast<uInt>(row.size());
    int flush = y == h - 1 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    // A full output buffer may mean that more is pending, so deflate is called again. The last row
    // must go on until Z_STREAM_END, or the stream would lack its end.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof(buf);
      rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) {
        deflateEnd(&z);
        return fail("deflate failed");
      }
      idat.append(buf, sizeof(buf) - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  deflateEnd(&z);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put_u32(ihdr, static_cast<std::uint32_t>(w));
  put_u32(ihdr, static_cast<std::uint32_t>(h));
  // The explicit length is needed because the text contains zero bytes, at which a plain C string
  // would stop.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "IDAT", idat);
  put_chunk(png, "IEND", "");
  return png;
}

// Signatures are compared first, then the first 512 bytes are searched for control characters.
// Tab, line breaks, form feed and escape count as text, and so does an empty body.
std::string SniffContentType(std::string_view b) {
  auto starts = [&](std::string_view sig) { return b.substr(0, sig.size()) == sig; };
  if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("RIFF") && b.size() >= 12 && b.substr(8, 4) == "WEBP") return "image/webp";
  if (starts("BM")) return "image/bmp";
  if (starts(std::string_view("\x00\x00\x01\x00", 4)) || starts(std::string_view("\x00\x00\x02\x00", 4)))
    return "image/x-icon";
  for (unsigned char c : b.substr(0, 512)) {
    bool binary = c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
    if (binary) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// The mock is chosen before the key is checked, so it works without one. A missing model has its
// own error, separate from a faulty configuration.
Result<std::unique_ptr<ImageClient>> NewImage(const Config* cfg) {
  if (!cfg) return fail("llm config is nil");
  if (cfg->image_model.empty()) return fail(ErrImageNotConfigured);
  if (cfg->image_provider == kMockProvider) return std::unique_ptr<ImageClient>(new MockImage(cfg->image_model));
  if (cfg->image_api_key.empty()) return fail("image api_key is required");
  auto http = NewHTTPClient(cfg->proxy);
  if (!http) return fail(http.error());
  std::string base = cfg->image_base_url.empty() ? std::string() : NormalizeBaseURL(cfg->image_base_url);
  // Copied before *http is moved into the RestClient; API calls and downloads then each own a
  // client with the same proxy.
  HTTPClient dl = *http;
  return std::unique_ptr<ImageClient>(new OpenAIImage(RestClient(std::move(base), cfg->image_api_key, std::move(*http)),
                                                      std::move(dl), cfg->image_model, cfg->image_provider));
}

}  // namespace velmora::kb::llm
