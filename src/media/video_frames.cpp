/*
 * Turns a reference video into JPEG stills with ffmpeg and wraps them as content items for a video
 * task. A reference is first resolved to a file on disk: a local media URL directly, an http(s)
 * URL through a download into a temporary file. ffmpeg writes numbered frames into a temporary
 * folder, from which they are read back in name order and base64-encoded. Both temporary paths are
 * held by one Cleanup object, so returns and exceptions alike remove them. The cancel handle of
 * the CloudCall reaches the download as well as the ffmpeg run.
 */
#include "media/video_frames.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "core/base64.hpp"
#include "core/config.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/media_types.hpp"
#include "helpers/remote_download.hpp"
#include "http/client.hpp"
#include "http/url.hpp"
#include "media/store.hpp"
#include "platform/process.hpp"

namespace morvat::media {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Removes the frame folder and the downloaded copy on every way out.
struct Cleanup {
  fs::path folder;
  fs::path download;
  ~Cleanup() {
    // The error_code overloads report a failed removal instead of throwing; an exception leaving a
    // destructor would end the program.
    std::error_code ec;
    if (!folder.empty()) fs::remove_all(folder, ec);
    if (!download.empty()) fs::remove(download, ec);
  }
};

// The extension of the URL path's last segment, dot included; ".mp4" when there is none. Only a
// short plain extension is used in a file name.
std::string suffix_of(std::string_view url) {
  std::string_view path = url;
  if (const auto scheme = path.find("://"); scheme != std::string_view::npos) path.remove_prefix(scheme + 3);
  path = path.substr(0, path.find_first_of("?#"));
  const auto slash = path.find('/');
  // Without a "/" after the host there is no path, so a dot in the host name is not taken for an
  // extension. "host.example/v/clip.webm?t=1.5" has lost its query by now and leaves
  // "/v/clip.webm", which gives ".webm".
  path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  // With no "/" in it, rfind() returns npos and npos + 1 wraps to 0, so an empty path simply
  // yields an empty segment.
  const std::string_view last = path.substr(path.rfind('/') + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return ".mp4";
  const std::string_view ext = last.substr(dot);
  // The 16 characters include the dot, which the character test skips. `ext` starts at a found
  // dot, so begin() + 1 is valid.
  const bool plain = ext.size() <= 16 && std::all_of(ext.begin() + 1, ext.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                     });
  return plain ? std::string(ext) : ".mp4";
}

fs::path temp_folder(const FrameOptions& options) {
  return options.temp_dir.empty() ? fs::temp_directory_path() : options.temp_dir;
}

// An empty, closed file "canvas_llm_video_XXXXXX<suffix>".
fs::path make_temp_file(const FrameOptions& options, const std::string& suffix) {
  std::string pattern = (temp_folder(options) / "canvas_llm_video_XXXXXX").string() + suffix;
  // mkostemps needs the six X right before the suffix and is told the suffix's length. It replaces
  // them in `pattern` and creates the file, which reserves the name.
  const int fd = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a temporary file");
  ::close(fd);
  return pattern;
}

fs::path make_temp_folder(const FrameOptions& options) {
  std::string pattern = (temp_folder(options) / "canvas_llm_frames_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "cannot create a temporary folder");
  }
  return pattern;
}

// Streams the video into `target`; throws on any failure.
void download_to(const CloudCall& call, const std::string& url, const fs::path& target, const FrameOptions& options) {
  http::RequestOptions request;
  request.url = url;
  request.timeouts = {.connect = 20s, .read = 120s, .write = 30s};
  // A redirect is not followed, so its 3xx status ends in the exception below.
  request.follow_redirects = false;
  request.guard = options.guard;
  request.accept_encoding = false;  // media: stored as sent, bounded as received
  // There is no O_CREAT: the target must already exist, as made by make_temp_file.
  const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open the temporary file");
  // Closes the descriptor when the download or the write callback throws, too.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const http::ClientResponse answer = call.client.download(
      request,
      [fd](std::string_view chunk) {
        // write() may take only part of a chunk, so the rest is offered again; an interrupted call
        // is repeated without losing bytes.
        while (!chunk.empty()) {
          const ssize_t n = ::write(fd, chunk.data(), chunk.size());
          if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot write the temporary file");
          }
          chunk.remove_prefix(static_cast<std::size_t>(n));
        }
      },
      helpers::kRemoteMediaMaxBytes, call.cancel);
  // The status is checked once the transfer is over. Throwing here keeps the caller from giving an
  // error page to ffmpeg, and the URL is redacted because the message goes to the console.
  if (answer.status < 200 || answer.status > 299) {
    throw std::runtime_error("HTTP " + std::to_string(answer.status) + " for " + http::redact_url(url));
  }
}

}  // namespace

std::vector<std::string> video_reference_to_frame_data_urls(const CloudCall& call, const Json& value, int max_frames,
                                                            int max_size, const FrameOptions& options) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return {};
  const std::string& ref = value.get_ref<const std::string&>();
  // Declared before any temporary path exists, so that each later exit runs its destructor.
  Cleanup cleanup;
  fs::path file;
  if (auto local = output_file_from_url(call.config.locations(), ref)) {
    file = *local;
  } else if (ref.starts_with("http://") || ref.starts_with("https://")) {
    try {
      // The path is recorded before the transfer starts, so a partly written file is removed as
      // well.
      cleanup.download = make_temp_file(options, suffix_of(ref));
      download_to(call, ref, cleanup.download, options);
      file = cleanup.download;
    } catch (const std::exception& e) {
      call.console(std::string("[canvas-llm] video download failed: ") + e.what());
      return {};
    }
  }
  std::error_code ec;
  // Also the way out for a reference that is neither local nor http(s): `file` was never set.
  if (file.empty() || !fs::exists(file, ec)) return {};
  cleanup.folder = make_temp_folder(options);
  const std::vector<std::string> envp = call.config.env().envp();
  // ffmpeg is looked up on the PATH of the configured environment, the same one the child process
  // is given.
  const auto ffmpeg = platform::find_executable("ffmpeg", platform::path_from_envp(envp));
  if (!ffmpeg) return {};
  // The filter takes one frame per second and never enlarges: with max_size 512 a 1920x1080 video
  // becomes 512x288, and one 400 wide stays 400. Height -2 keeps the aspect ratio with an even
  // number. The quotes around min() keep its comma from being read as a filter separator.
  platform::ProcessOptions run;
  // Only plain files of the common video containers: a playlist or concat list named .mp4 must not
  // make ffmpeg open other files or URLs.
  run.argv = {ffmpeg->string(), "-hide_banner", "-loglevel", "error", "-y",
              "-protocol_whitelist", "file", "-format_whitelist", "mov,matroska,avi",
              "-i", file.string(),
              "-vf", "fps=1,scale='min(" + std::to_string(max_size) + ",iw)':-2",
              "-frames:v", std::to_string(std::max(1, max_frames)),
              (cleanup.folder / "frame_%03d.jpg").string()};
  run.env = envp;
  run.timeout = options.ffmpeg_timeout;
  run.cancel = call.cancel;
  const platform::ProcessResult result = platform::run_process(run);
  // Tested before ok() so that a time-out or a cancel reaches the caller as an exception, while an
  // ordinary ffmpeg failure only gives an empty list.
  if (result.timed_out || result.cancelled) throw FrameExtractError("ffmpeg frame extract timed out");
  if (!result.ok()) {
    call.console("[canvas-llm] ffmpeg frame extract failed: " + text::cp_cut(text::sanitize_utf8(result.err), 300));
    return {};
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(cleanup.folder)) {
    const std::string name = entry.path().filename().string();
    const std::string lowered = text::ascii_lower(name);
    if (lowered.ends_with(".jpg") || lowered.ends_with(".jpeg") || lowered.ends_with(".png")) names.push_back(name);
  }
  // Directory order is unspecified. The zero-padded numbers make name order time order: frame_002
  // comes before frame_010.
  std::sort(names.begin(), names.end());
  std::vector<std::string> frames;
  frames.reserve(names.size());
  for (const std::string& name : names) {
    frames.push_back("data:image/jpeg;base64," + base64::encode(files::read_or_throw(cleanup.folder / name)));
  }
  return frames;
}

Json volcengine_video_reference_content_items(const CloudCall& call, const Json& value, int max_frames, int max_size,
                                              const FrameOptions& options) {
  const std::string ref = value::is_empty(value) ? "" : std::string(text::trim(value::text_form(value)));
  Json items = Json::array();
  if (ref.empty()) return items;
  // A private asset is handed on by its URL, with no download and no ffmpeg run.
  if (helpers::is_private_asset_url(Json(ref))) {
    Json item = Json::object();
    item["type"] = "video_url";
    item["video_url"] = Json{{"url", ref}};
    item["role"] = "reference_video";
    items.push_back(std::move(item));
    return items;
  }
  for (std::string& frame : video_reference_to_frame_data_urls(call, Json(ref), max_frames, max_size, options)) {
    if (frame.empty()) continue;
    Json item = Json::object();
    item["type"] = "image_url";
    item["image_url"] = Json{{"url", std::move(frame)}};
    item["role"] = "reference_image";
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace morvat::media
