#pragma once
// Videos of the content commands: the kind by file name, a first-frame PNG
// thumbnail made by ffmpeg, and the thumbnail list a video item is sent with.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::shell::media {

// The text after the last dot of the whole path (the whole path without a
// dot), lower-cased, is one of mp4 mov avi mkv m4v webm.
bool is_video_file(std::string_view path);

// More output than any PNG of one frame takes: ffmpeg is stopped past it.
inline constexpr std::size_t kMaxThumbnailBytes = std::size_t{128} << 20;

struct ThumbnailOptions {
  // ffmpeg, and whatever it started, is killed when it runs longer.
  std::chrono::milliseconds time_limit{std::chrono::seconds(60)};
  std::size_t output_limit = kMaxThumbnailBytes;
};

// The ffmpeg found on PATH (absolute entries only, an executable regular
// file); none when there is no such file.
std::optional<std::string> find_ffmpeg();

// Runs ffmpeg on an existing regular local file and keeps its standard
// output as `$HOME/.Velmora/thumb-video/<uuid>.png` when it exited with 0
// and wrote a PNG. None on any problem; never fails otherwise.
std::optional<std::string> make_video_thumbnail(std::string_view video, const ThumbnailOptions& opts = {});

// `thumbs` when not empty; else a thumbnail of the first file, or nothing.
std::vector<std::string> choose_video_thumbs(const std::vector<std::string>& files, std::vector<std::string> thumbs,
                                             const ThumbnailOptions& opts = {});

}  // namespace velmora::shell::media
