#pragma once
// Media from outside the process: a bounded download of a remote file, and the preview frame of a
// local video taken with ffmpeg. Both block the calling thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "http/answer_bounds.hpp"
#include "http/url_guard.hpp"
#include "media/image.hpp"

namespace morvat::http {
class Client;
struct ClientResponse;
struct RequestOptions;
}

namespace morvat::helpers {

inline constexpr std::uint64_t kRemoteMediaMaxBytes = http::kMediaFileBytes;  // 200 MiB
inline constexpr std::string_view kRemoteMediaUserAgent = "Brannock/1.0";
// The failure of a remote media file past its bound (HTTP 413 where a route answers it).
inline constexpr std::string_view kRemoteMediaTooLarge = "文件太大，无法下载";

struct RemoteMedia {
  std::string bytes;
  std::string content_type;  // as sent, parameters included; "application/octet-stream" when none
  int status = 200;          // the final reply's (a 3xx that was not followed leaves no bytes)
};

struct RemoteFetchOptions {
  // Bounds the connection set-up and each wait for more data, not the whole transfer.
  std::chrono::milliseconds timeout{30'000};
  // The connection set-up alone, when it needs a shorter bound than the waits for data.
  std::optional<std::chrono::milliseconds> connect_timeout;
  int max_redirects = 20;
  // False: a redirect is not followed; the 3xx comes back as the answer, without bytes.
  bool follow_redirects = true;
  const std::atomic<bool>* cancel = nullptr;  // set: the transfer ends (ClientError Cancelled)
  std::uint64_t max_bytes = kRemoteMediaMaxBytes;  // counted after gzip/deflate are undone
  // The URL comes from a client: keep it off link-local addresses and this server's own port.
  std::optional<http::UrlGuard> guard;
};

// Downloads one http(s) media file into memory. nullopt (and no request) when the URL, trimmed,
// is not http(s) with a host. Throws http::Error 413 "文件太大，无法下载" past max_bytes (the
// Content-Length header is never trusted), http::ClientError (Status) for a status >= 400, and
// the client's other ClientErrors for connection failures and time-outs. Redirects are followed
// (unless switched off), to http(s) only.
std::optional<RemoteMedia> fetch_remote_media_bytes(http::Client& client, std::string_view url,
                                                    const RemoteFetchOptions& options = {});

// Streams one remote media file into a new file of `folder` and names it, once the whole body is
// in, with what `name_for` proposes for the final answer (asked again while a name is taken).
// The file is made only when a 2xx answer begins; every failure leaves none. Media is asked for
// without transfer compression (no Accept-Encoding, the body stored as sent) and bounded by
// `max_bytes` as received: past it http::Error 413 kRemoteMediaTooLarge. An answer outside 2xx
// (a redirect not followed included) throws http::ClientError (Status) with its status; transport
// failures are the client's ClientErrors, a write failure the file's std::system_error. The
// request's URL, guard, redirects, time-outs and cancel flag are the caller's. Returns the name.
std::string download_media_file(http::Client& client, http::RequestOptions request, const std::filesystem::path& folder,
                                const std::function<std::string(const http::ClientResponse& answer)>& name_for,
                                std::uint64_t max_bytes = kRemoteMediaMaxBytes);

// Whether the media preview treats the file as a video (".mp4", ".mov", ".webm", ".m4v", ".mkv",
// ".avi" in any case; a query is cut first, a fragment is not).
bool is_video_preview_file(std::string_view path);

// A failed preview: ffmpeg missing, failing, silent or too slow, or a frame that cannot be
// decoded. The text is for the user.
struct VideoPreviewError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct VideoPreviewOptions {
  std::vector<std::string> envp;                      // the child's environment; its PATH finds ffmpeg
  std::chrono::milliseconds timeout{60'000};          // one ffmpeg run
  std::filesystem::path temp_dir;                     // empty: the system's temporary folder
  const std::atomic<bool>* cancel = nullptr;          // ends the run (the program stops)
};

// The frame at 0.5 s as an "RGB" image that fits within width x width. ffmpeg scales the frame to
// at most `width` pixels wide (never wider than the video) with an even height; the image is then
// turned upright, reduced with Lanczos to fit the square (never enlarged, see
// media::thumbnail_size) and converted to RGB. Throws VideoPreviewError (an undecodable frame
// file too); the temporary frame file is always removed.
media::Image generate_video_preview_image(const std::filesystem::path& path, int width,
                                          const VideoPreviewOptions& options);

}  // namespace morvat::helpers
