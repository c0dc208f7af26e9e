/*
 * Brings outside media into the process in two ways and turns local videos into still previews.
 * Remote bodies arrive chunk by chunk through the client, either gathered in memory or written to
 * a new file that gets its name only after the status has been checked. In both cases a body past
 * its bound ends as HTTP 413, while other client errors pass through unchanged. The preview path
 * runs ffmpeg into a temporary JPEG, reads that back and finishes the image in memory, reporting
 * its failures as VideoPreviewError.
 */
#include "helpers/remote_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "core/files.hpp"
#include "core/text.hpp"
#include "helpers/common.hpp"
#include "http/client.hpp"
#include "http/error.hpp"
#include "http/url.hpp"
#include "platform/process.hpp"

namespace morvat::helpers {

namespace {

constexpr std::size_t kMaxFfmpegError = 300;

// Removes the temporary frame on every way out; a failure to remove it is ignored.
class TempFrame {
 public:
  explicit TempFrame(std::filesystem::path dir) {
    std::error_code ec;
    if (dir.empty()) dir = std::filesystem::temp_directory_path(ec);
    if (ec || dir.empty()) dir = "/tmp";
    std::string pattern = (dir / "media_preview_frame_XXXXXX.jpg").string();
    // The 4 is the length of ".jpg": mkstemps replaces the six X before that suffix and creates
    // the file, so the name is already taken when ffmpeg opens it.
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
  request.follow_redirects = options.follow_redirects;
  // Without a connect_timeout of its own, the connection set-up gets the same bound as each wait
  // for data.
  request.timeouts.connect = options.connect_timeout.value_or(options.timeout);
  request.timeouts.read = options.timeout;
  request.timeouts.total = std::chrono::milliseconds(0);
  request.guard = options.guard;
  request.max_redirects = options.max_redirects;
  request.cancel = options.cancel;

  RemoteMedia media;
  std::uint64_t total = 0;
  // The lambda is called on the spot, so the answer can be initialised from inside a try block.
  auto response = [&] {
    try {
      return client.download(
          request,
          [&](std::string_view chunk) {
            if (chunk.empty()) return;
            total += chunk.size();
            // Counted before the append, so the buffer never grows past max_bytes; a body of
            // exactly max_bytes still passes.
            if (total > options.max_bytes) throw http::Error(413, std::string(kRemoteMediaTooLarge));
            media.bytes.append(chunk);
          },
          options.max_bytes, options.cancel);
    } catch (const http::ClientError& e) {
      // The client enforces the same bound by itself; its error is turned into the 413 that the
      // chunk callback throws, so callers meet one failure for both.
      if (e.kind() == http::ClientError::Kind::TooLarge) throw http::Error(413, std::string(kRemoteMediaTooLarge));
      throw;
    }
  }();
  http::raise_for_status(response);
  media.status = response.status;
  media.content_type = response.headers.value_or("Content-Type", "");
  if (media.content_type.empty()) media.content_type = "application/octet-stream";
  return media;
}

std::string download_media_file(http::Client& client, http::RequestOptions request, const std::filesystem::path& folder,
                                const std::function<std::string(const http::ClientResponse& answer)>& name_for,
                                std::uint64_t max_bytes) {
  std::optional<files::NewFile> file;
  request.accept_encoding = false;
  // The file has to exist before the first chunk, because the chunk callback dereferences it
  // unchecked.
  request.on_head = [&](int, const http::ResponseHeaders&) { file.emplace(folder); };
  http::ClientResponse answer;
  try {
    answer = client.download(request, [&](std::string_view chunk) { file->write(chunk); }, max_bytes);
  } catch (const http::ClientError& e) {
    if (e.kind() == http::ClientError::Kind::TooLarge) throw http::Error(413, std::string(kRemoteMediaTooLarge));
    throw;
  }
  // Stricter than a check for 400 and above: a 302 that was not followed or a 304 fails here too.
  // The throw comes before claim(), so the file never receives its final name.
  if (answer.status < 200 || answer.status >= 300) {
    throw http::ClientError(http::ClientError::Kind::Status, http::redact_url(answer.url.empty() ? request.url : answer.url),
                            "HTTP status " + std::to_string(answer.status), answer.status, answer.body);
  }
  if (!file) file.emplace(folder);  // a 2xx without a body
  return file->claim([&] { return name_for(answer); });
}

bool is_video_preview_file(std::string_view path) {
  // "clip.mp4?v=2" is cut to "clip.mp4"; without a "?" find gives npos and substr keeps the whole
  // path.
  std::string ext = file_extension(path.substr(0, path.find('?')));
  for (std::string_view video : {".mp4", ".mov", ".webm", ".m4v", ".mkv", ".avi"}) {
    if (ext == video) return true;
  }
  return false;
}

media::Image generate_video_preview_image(const std::filesystem::path& path, int width,
                                          const VideoPreviewOptions& options) {
  auto ffmpeg = platform::find_executable("ffmpeg", platform::path_from_envp(options.envp));
  if (!ffmpeg) throw VideoPreviewError("未找到 ffmpeg，无法生成视频预览图");

  // An absolute path, so that ffmpeg never reads the name as a protocol ("concat:", "http:").
  std::error_code ec;
  std::filesystem::path input = std::filesystem::absolute(path, ec);
  if (ec) input = path;

  TempFrame frame(options.temp_dir);
  platform::ProcessOptions run;
  // Given before "-i", "-ss" seeks in the input. "-y" is needed because TempFrame has already
  // created the output file. The quotes inside the scale filter keep the comma of min() from
  // ending the filter. With width 320, a 1920x1080 video gives a 320x180 frame.
  run.argv = {ffmpeg->string(), "-hide_banner", "-loglevel", "error", "-y", "-ss", "0.5",
              "-i", input.string(), "-frames:v", "1", "-vf",
              "scale='min(" + std::to_string(width) + ",iw)':-2", frame.path().string()};
  run.env = options.envp;
  run.timeout = options.timeout;
  run.cancel = options.cancel;
  platform::ProcessResult result;
  try {
    result = platform::run_process(run);
  } catch (const platform::ResourceShortage&) {
    // Listed ahead of ProcessError, so that a shortage leaves with its own type and is not
    // reported as a fault of the video.
    throw;  // no preview error of the video: the request is refused
  } catch (const platform::ProcessError& e) {
    throw VideoPreviewError(e.what());
  }
  if (result.timed_out) {
    throw VideoPreviewError("ffmpeg 运行超时（" + std::to_string(options.timeout.count() / 1000) + " 秒）");
  }

  std::optional<std::string> bytes = files::read(frame.path());
  // A run can succeed without writing a frame; the file made by TempFrame then stays empty, hence
  // the check on the size as well as on the exit.
  if (!result.ok() || !bytes || bytes->empty()) {
    std::string message = text::cp_cut(text::trim(result.err), kMaxFfmpegError);
    throw VideoPreviewError(message.empty() ? std::string("ffmpeg 未能抽取视频首帧") : message);
  }
  try {
    // Turned upright before the reduction, so the square bound applies to the final orientation.
    // ffmpeg limited the width alone: a 1080x2160 video arrives as 320x640 for width 320 and is
    // reduced to 160x320 here.
    media::Image upright = media::exif_transpose(media::decode(*bytes));
    return media::convert(media::thumbnail(std::move(upright), width, width), "RGB");
  } catch (const media::ImageError& e) {
    throw VideoPreviewError(std::string("无法读取视频预览帧：") + e.what());
  }
}

}  // namespace morvat::helpers
