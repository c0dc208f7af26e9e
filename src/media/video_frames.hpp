#pragma once
// Reference videos shown to services that cannot take them: still frames as JPEG data URLs (one
// per second from the start, ffmpeg on a worker) for chat models, and the content items of a
// Volcano Engine Ark video task (a private asset passed on, anything else up to four frames).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "http/url_guard.hpp"
#include "media/cloud_call.hpp"

namespace morvat::media {

struct FrameOptions {
  // Remote references come from clients: link-local addresses and this server's port refused.
  // No default, so every caller says which port is its own.
  explicit FrameOptions(http::UrlGuard url_guard) : guard(url_guard) {}

  std::chrono::milliseconds ffmpeg_timeout{90'000};  // the run is killed with its group after it
  std::filesystem::path temp_dir;                    // empty: the system's temporary folder
  http::UrlGuard guard;
};

// A time-out of ffmpeg; the frame folder and any download are removed first.
struct FrameExtractError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Frames of a local media URL or an http(s) video: "data:image/jpeg;base64,..." in time order, at
// most max(1, max_frames), each at most `max_size` wide. Empty for a reference of no known form,
// a missing file, a failed or refused download ("[canvas-llm] video download failed: " line),
// ffmpeg missing or failing ("[canvas-llm] ffmpeg frame extract failed: " + its stderr). Throws
// FrameExtractError for an ffmpeg time-out, platform::ProcessError when ffmpeg cannot start,
// std::system_error when a temporary file cannot be made or a frame read. No temporary file
// outlives the call.
std::vector<std::string> video_reference_to_frame_data_urls(const CloudCall& call, const Json& value,
                                                            int max_frames, int max_size,
                                                            const FrameOptions& options);

// "asset://..." (trimmed) gives one reference-video item; anything else one reference-image item
// per frame.
Json volcengine_video_reference_content_items(const CloudCall& call, const Json& value, int max_frames,
                                              int max_size, const FrameOptions& options);

}  // namespace morvat::media
