#include "media/preview.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <tuple>

#include "core/files.hpp"
#include "core/storage_errors.hpp"
#include "helpers/media_types.hpp"
#include "helpers/remote_download.hpp"
#include "http/binding.hpp"
#include "http/error.hpp"
#include "http/outside_calls.hpp"
#include "media/conversion.hpp"
#include "media/image.hpp"
#include "media/store.hpp"
#include "platform/process.hpp"

namespace morvat::media {

namespace fs = std::filesystem;

namespace {

bool exists_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

Image render_preview(const fs::path& path, int width, const PreviewOptions& options) {
  if (helpers::is_video_preview_file(path.string())) {
    return helpers::generate_video_preview_image(path, width, {.envp = options.envp, .timeout = options.video_timeout, .temp_dir = {}, .cancel = options.cancel});
  }
  Image image = thumbnail(exif_transpose(open(path)), width, width);
  const bool alpha = helpers::image_has_alpha(image);
  return convert(std::move(image), alpha ? "RGBA" : "RGB");
}

int preview_width(long long requested) {
  const long long width = requested == 0 ? 512 : requested;
  return static_cast<int>(std::max(64LL, std::min(2048LL, width)));
}

bool PreviewJob::runs_child() const { return helpers::is_video_preview_file(source.string()); }

PreviewJob plan_media_preview(http::Request& request, const Locations& loc) {
  http::Binder b(request);
  const std::string url = b.query_str("url");
  const std::int64_t w = b.query_int("w", 512);
  b.finish();

  const auto path = output_file_from_url(loc, url);
  if (!path || !exists_file(*path)) throw http::Error(404, "媒体文件不存在");
  PreviewJob job;
  job.source = *path;
  job.width = preview_width(w);
  std::tie(job.webp_path, job.png_path) = media_preview_cache_paths(loc, *path, job.width);
  if (exists_file(job.webp_path))
    job.cached = http::Response::file(job.webp_path, "image/webp", {}, "inline");
  else if (exists_file(job.png_path))
    job.cached = http::Response::file(job.png_path, "image/png", {}, "inline");
  return job;
}

http::Response render_media_preview(const PreviewJob& job, const Locations& loc, const PreviewOptions& options) {
  // Encoded in memory and placed whole: an overlapping render of the same preview, or a failed
  // one, never leaves a half-written file that later requests would take for the preview.
  try {
    fs::create_directories(loc.media_preview_dir);
    const Image image = render_preview(job.source, job.width, options);
    try {
      files::write_atomic(job.webp_path, encode_webp(image, {.quality = 82, .effort = 4}));
      return http::Response::file(job.webp_path, "image/webp", {}, "inline");
    } catch (const ImageError&) {
      files::write_atomic(job.png_path, encode_png(image, {.optimize = true}));
      return http::Response::file(job.png_path, "image/png", {}, "inline");
    }
  } catch (const platform::ResourceShortage&) {
    throw;  // ffmpeg found no process or descriptor: work refused, not a file it cannot read
  } catch (const ImageShortage&) {
    throw;  // the image library found no thread, descriptor or memory: the same
  } catch (const std::exception& e) {
    // ffmpeg cut or refused by the stop: nothing of the file.
    http::refuse_if_stopping(options.cancel);
    // The storage failed (the cache folder, the file): said as what it is, without paths.
    if (const auto* failed = dynamic_cast<const std::system_error*>(&e); failed && files::is_storage_failure(e)) {
      throw files::storage_error(failed->code(), files::StorageUse::Write);
    }
    throw http::Error(415, std::string("无法生成预览图：") + e.what());
  }
}

http::Response media_preview(http::Request& request, const Locations& loc, const PreviewOptions& options) {
  PreviewJob job = plan_media_preview(request, loc);
  if (job.cached) return std::move(*job.cached);
  return render_media_preview(job, loc, options);
}

}  // namespace morvat::media
