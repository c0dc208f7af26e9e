#include "helpers/remote_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "core/files.hpp"
#include "core/text.hpp"
#include "helpers/common.hpp"
#include "http/client.hpp"
#include "http/error.hpp"
#include "platform/process.hpp"

namespace morvat::helpers {

namespace {

constexpr std::string_view kTooLarge = "文件太大，无法下载";
constexpr std::size_t kMaxFfmpegError = 300;

// Removes the temporary frame on every way out; a failure to remove it is ignored.
class TempFrame {
 public:
  explicit TempFrame(std::filesystem::path dir) {
    std::error_code ec;
    if (dir.empty()) dir = std::filesystem::temp_directory_path(ec);
    if (ec || dir.empty()) dir = "/tmp";
    std::string pattern = (dir / "media_preview_frame_XXXXXX.jpg").string();
    int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) {
      throw VideoPreviewError(std::string("无法创建临时文件: ") + std::strerror(errno));
    }
    ::close(fd);
    path_ = pattern;
  }
  ~TempFrame() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  TempFrame(const TempFrame&) = delete;
  TempFrame& operator=(const TempFrame&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

std::optional<RemoteMedia> fetch_remote_media_bytes(http::Client& client, std::string_view url,
                                                    const RemoteFetchOptions& options) {
  std::string target(text::trim(url));
  UrlParts parts = split_url(target);
  if ((parts.scheme != "http" && parts.scheme != "https") || parts.netloc.empty()) return std::nullopt;

  http::RequestOptions request = http::RequestOptions::get(target);
  request.header("User-Agent", std::string(kRemoteMediaUserAgent));
  request.follow_redirects = true;
  request.timeouts.connect = options.timeout;
  request.timeouts.read = options.timeout;
  request.timeouts.total = std::chrono::milliseconds(0);
  request.guard = options.guard;

  RemoteMedia media;
  std::uint64_t total = 0;
  auto response = [&] {
    try {
      return client.download(
          request,
          [&](std::string_view chunk) {
            if (chunk.empty()) return;
            total += chunk.size();
            if (total > options.max_bytes) throw http::Error(413, std::string(kTooLarge));
            media.bytes.append(chunk);
          },
          options.max_bytes);
    } catch (const http::ClientError& e) {
      if (e.kind() == http::ClientError::Kind::TooLarge) throw http::Error(413, std::string(kTooLarge));
      throw;
    }
  }();
  http::raise_for_status(response);
  media.content_type = response.headers.value_or("Content-Type", "");
  if (media.content_type.empty()) media.content_type = "application/octet-stream";
  return media;
}

bool is_video_preview_file(std::string_view path) {
  std::string ext = file_extension(path.substr(0, path.find('?')));
  for (std::string_view video : {".mp4", ".mov", ".webm", ".m4v", ".mkv", ".avi"}) {
    if (ext == video) return true;
  }
  return false;
}

VideoPreviewFrame generate_video_preview_frame(const std::filesystem::path& path, int width,
                                               const VideoPreviewOptions& options) {
  auto ffmpeg = platform::find_executable("ffmpeg", platform::path_from_envp(options.envp));
  if (!ffmpeg) throw VideoPreviewError("未找到 ffmpeg，无法生成视频预览图");

  // An absolute path, so that ffmpeg never reads the name as a protocol ("concat:", "http:").
  std::error_code ec;
  std::filesystem::path input = std::filesystem::absolute(path, ec);
  if (ec) input = path;

  TempFrame frame(options.temp_dir);
  platform::ProcessOptions run;
  run.argv = {ffmpeg->string(), "-hide_banner", "-loglevel", "error", "-y", "-ss", "0.5",
              "-i", input.string(), "-frames:v", "1", "-vf",
              "scale='min(" + std::to_string(width) + ",iw)':-2", frame.path().string()};
  run.env = options.envp;
  run.timeout = options.timeout;
  platform::ProcessResult result;
  try {
    result = platform::run_process(run);
  } catch (const platform::ProcessError& e) {
    throw VideoPreviewError(e.what());
  }
  if (result.timed_out) {
    throw VideoPreviewError("ffmpeg 运行超时（" + std::to_string(options.timeout.count() / 1000) + " 秒）");
  }

  std::optional<std::string> bytes = files::read(frame.path());
  if (!result.ok() || !bytes || bytes->empty()) {
    std::string message = text::cp_cut(text::trim(result.err), kMaxFfmpegError);
    throw VideoPreviewError(message.empty() ? std::string("ffmpeg 未能抽取视频首帧") : message);
  }
  auto size = jpeg_size(*bytes);
  if (!size) throw VideoPreviewError("ffmpeg 未能抽取视频首帧");
  return VideoPreviewFrame{std::move(*bytes), size->width, size->height};
}

ImageSize thumbnail_size(int width, int height, int box_w, int box_h) {
  if (width <= 0 || height <= 0) return {width, height};
  if (box_w >= width && box_h >= height) return {width, height};
  const double aspect = static_cast<double>(width) / height;
  auto closest = [](double exact, auto distance) {
    double lo = std::floor(exact);
    double hi = std::ceil(exact);
    double pick = distance(hi) < distance(lo) ? hi : lo;
    return std::max(static_cast<int>(pick), 1);
  };
  int x = box_w;
  int y = box_h;
  if (static_cast<double>(x) / y >= aspect) {
    x = closest(y * aspect, [&](double n) { return std::abs(aspect - n / y); });
  } else {
    y = closest(x / aspect, [&](double n) { return n == 0 ? 0.0 : std::abs(aspect - x / n); });
  }
  return {x, y};
}

std::optional<ImageSize> jpeg_size(std::string_view b) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return std::nullopt;
  std::size_t i = 2;
  while (i + 4 <= b.size()) {
    if (byte(i) != 0xFF) return std::nullopt;
    unsigned char marker = byte(i + 1);
    if (marker == 0xFF) {
      ++i;  // fill byte
      continue;
    }
    i += 2;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) continue;  // no length
    if (i + 2 > b.size()) return std::nullopt;
    std::size_t length = (static_cast<std::size_t>(byte(i)) << 8) | byte(i + 1);
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (i + 7 > b.size()) return std::nullopt;
      int h = (byte(i + 3) << 8) | byte(i + 4);
      int w = (byte(i + 5) << 8) | byte(i + 6);
      return ImageSize{w, h};
    }
    if (length < 2) return std::nullopt;
    i += length;
  }
  return std::nullopt;
}

}  // namespace morvat::helpers
