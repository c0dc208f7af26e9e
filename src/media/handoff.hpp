#pragma once
// Local media handed to an anonymous temporary file host (Litterbox, then temp.sh) for a public
// link, for services that only read media from the web. The upload streams the file from disk.
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/locations.hpp"
#include "core/upstreams.hpp"
#include "diagnostics/console.hpp"
#include "http/router.hpp"

namespace morvat::http {
class Client;
class OutsideCallExecutor;
}  // namespace morvat::http

namespace morvat::media {

// The second host's label: its `service` value, its name in failure lists and a host choice.
inline constexpr std::string_view kTempShLabel = "tempsh";

struct HandoffTimeouts {
  std::chrono::milliseconds connect{20'000};
  std::chrono::milliseconds read{600'000};
  std::chrono::milliseconds write{600'000};
};

// What an upload needs; every member outlives the call. The settings (LITTERBOX_UPLOAD_URL,
// LITTERBOX_TIME, TEMP_SH_UPLOAD_URL, TEMP_SH_MAX_BYTES, CLOUD_VIDEO_UPLOAD_SERVICE) are read from
// `env` at each call; the upload addresses default to `upstreams`.
struct Handoff {
  const Locations& loc;
  const Environment& env;
  const Upstreams& upstreams;
  http::Client& client;
  HandoffTimeouts timeouts;
  const std::atomic<bool>* cancel = nullptr;
  diagnostics::LineSink console = diagnostics::stdout_lines();
};

// The stored file a local media URL names, checked for a cloud upload; "" for an http(s) URL
// (nothing to upload). Throws http::Error 400/404 with the user's texts. A TEMP_SH_MAX_BYTES that
// is no whole number counts as unset (4 GiB) and writes a console line naming the setting.
std::string local_media_path_for_cloud_upload(const Handoff& h, std::string_view ref_url,
                                              const std::vector<std::string_view>& allowed_prefixes = {"image/", "video/"});

// One upload each: {"url", "source", "name", "expires", "service"}; every failure is an
// http::Error (the host's own status for a refusal, else 502).
Json upload_video_to_litterbox(const Handoff& h, const std::string& path, std::string_view source_url);
Json upload_video_to_temp_sh(const Handoff& h, const std::string& path, std::string_view source_url);

// An http(s) URL comes back as {"url", "source", "service": "existing"}; a stored image or video
// is uploaded to the host `service` names (empty: CLOUD_VIDEO_UPLOAD_SERVICE, else "auto"), or to
// Litterbox and then temp.sh, failing with 502 "云端上传失败：" + each host's failure joined by "；".
Json upload_local_video_to_cloud(const Handoff& h, std::string_view ref_url, std::string_view service = "auto");

// The two deferred routes: the upload runs on `executor`; the answer or error goes back through
// the responder. The same-origin check is the routes' marker.
void temp_sh_upload(http::Responder responder, const Handoff& h, http::OutsideCallExecutor& executor);
void cloud_video_upload(http::Responder responder, const Handoff& h, http::OutsideCallExecutor& executor);

}  // namespace morvat::media
