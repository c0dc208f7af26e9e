#pragma once
// Local media made reachable for the APIMart gateway: remote URLs pass, local files get their
// public URL when one is configured, anything else is uploaded to the gateway's upload endpoints.
// The results are a usable address or "ERR:" + a reason for the user; nothing throws except a
// file that vanishes between its checks and its reading.
#include <chrono>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "http/client.hpp"
#include "media/cloud_call.hpp"
#include "media/handoff_payloads.hpp"

namespace morvat::media {

// Posts `file` as the one multipart part "file". Attempt 1 follows no redirect; attempts 2 and 3
// (only after a transient failure, see is_transient_tls_error) go on a fresh connection, follow
// redirects (credentials dropped when one leaves the origin) and come after a pause of 0.6 s x the
// failed attempt's number, with the console line "APIMart 上传遇到瞬时 TLS 错误，换新连接重试（第 N
// 次）：" + the failure. Any answer is returned; the last failure is rethrown.
http::ClientResponse apimart_upload_post(const CloudCall& call, const std::string& upload_url,
                                         const HeaderList& headers, const FileTuple& file,
                                         std::chrono::seconds timeout = std::chrono::seconds(60));

std::string upload_image_for_apimart(const CloudCall& call, const Json& provider, const Json& ref_url);
std::string upload_video_for_apimart(const CloudCall& call, const Json& provider, const Json& ref_url);
std::string upload_audio_for_apimart(const CloudCall& call, const Json& provider, const Json& ref_url);
// "video" and "audio" (exactly) to their uploaders, anything else to the image uploader.
std::string upload_media_for_apimart(const CloudCall& call, const Json& provider, const Json& ref_url,
                                     std::string_view kind);

}  // namespace morvat::media
