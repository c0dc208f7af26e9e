#pragma once
// GET /api/media-preview: a small still picture (WEBP, else PNG) of a local media file, rendered
// once per file version and width into the preview cache folder and served from there after.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/locations.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "media/image.hpp"

namespace morvat::media {

struct PreviewOptions {
  std::vector<std::string> envp;  // the environment of ffmpeg (its PATH finds it)
  std::chrono::milliseconds video_timeout{60'000};
  const std::atomic<bool>* cancel = nullptr;  // up once the program stops: ffmpeg's run ends
};

// The preview's box side for a requested width: 0 means 512, then held to 64..2048.
int preview_width(long long requested);

// The preview picture of a file: a video's frame at 0.5 s, else the picture turned upright,
// reduced to fit width x width and made RGBA (when it has transparency) or RGB. Throws on failure.
Image render_preview(const std::filesystem::path& path, int width, const PreviewOptions& options);

// 404 "媒体文件不存在" for a URL that names no stored file; 415 "无法生成预览图：..." when nothing
// can be rendered; 422 for a missing url or a w that is no whole number; platform::ResourceShortage
// (answered as work refused) when ffmpeg cannot be started for want of a process or descriptor.
http::Response media_preview(http::Request& request, const Locations& loc, const PreviewOptions& options);

// The same in two steps, so the route renders a video's frame (a wait on ffmpeg) apart from the
// pool. The first checks the request (404, 422) and finds a cached preview; the second renders
// and stores what is not cached (415).
struct PreviewJob {
  std::optional<http::Response> cached;  // set: the cached preview's reply, nothing to render
  std::filesystem::path source;
  int width = 0;
  std::filesystem::path webp_path, png_path;
  // The render waits on a child program (ffmpeg for a video's frame).
  bool runs_child() const;
};
PreviewJob plan_media_preview(http::Request& request, const Locations& loc);
http::Response render_media_preview(const PreviewJob& job, const Locations& loc, const PreviewOptions& options);

}  // namespace morvat::media
