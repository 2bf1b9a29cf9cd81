#pragma once
// Image clients: text-to-image over an OpenAI-compatible service, or
// placeholder gradients from the offline "mock".
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/error.hpp"
#include "internal/llm/config.hpp"
#include "velmora/common/cancellation.hpp"

namespace velmora::kb::llm {

inline constexpr Sentinel ErrImageNotConfigured{"未配置生图模型"};

// Downloads of image URLs stop after this many bytes.
inline constexpr std::uint64_t kMaxImageBytes = 20971520;

struct ImageRequest {
  std::string prompt;
  std::string negative;  // accepted, never sent
  std::string size;      // "1024x1024"
  std::int64_t n = 1;
};

struct ImageResult {
  std::string b64;
  std::string mime;
};
void to_json(nlohmann::ordered_json& j, const ImageResult& r);

class ImageClient {
 public:
  virtual ~ImageClient() = default;
  virtual Result<std::vector<ImageResult>> Generate(const CancellationToken& ctx, const ImageRequest& req) = 0;
};

Result<std::unique_ptr<ImageClient>> NewImage(const Config* cfg);

// Width and height of "WxH" (case-insensitive, each 16..4096), else 1024x1024.
std::pair<int, int> parseImageSize(std::string_view size);
// 32-bit FNV-1a.
std::uint32_t fnv1a32(std::string_view bytes);
// A w x h RGBA PNG fading from top to bottom, colours taken from `a`.
Result<std::string> renderGradientPNG(int w, int h, std::uint32_t a);
// The media type of image bytes by their signature; "application/octet-stream"
// or a text type when nothing matches.
std::string SniffContentType(std::string_view bytes);

}  // namespace velmora::kb::llm
