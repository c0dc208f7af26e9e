/*
 * Turns a media reference into an address that the APIMart video API accepts. The image, video and
 * audio functions share one order: a reference that is already usable goes back unchanged, then a
 * public address of the local asset is tried, and only then are bytes uploaded. Images go to one
 * endpoint through apimart_upload_post, which retries transient TLS errors; video and audio go
 * through a list of endpoints with one attempt each. The result is one string, either the address
 * or a text starting with "ERR:", so callers must test that prefix; a stop of the request and a
 * shortage while preparing an image leave as exceptions instead.
 */
#include "media/apimart_uploads.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "core/base64.hpp"
#include "core/config.hpp"
#include "core/json.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/media_types.hpp"
#include "http/answer_document.hpp"
#include "http/client.hpp"
#include "http/outside_calls.hpp"
#include "http/upstream_failure.hpp"
#include "media/handoff_rules.hpp"
#include "media/image.hpp"
#include "media/store.hpp"
#include "media/video_inputs.hpp"
#include "providers/protocols.hpp"

namespace morvat::media {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kBase64Marker = ";base64,";

// Looks at the prefix only; whether there is a file behind it is settled later by
// output_file_from_url.
bool is_local_media_url(std::string_view text) { return text.starts_with("/output/") || text.starts_with("/assets/"); }

// A FileTuple brings its content either as a path in `file` or as bytes in `content`; the path
// wins when it is set.
http::MultipartPart file_part(const FileTuple& file) {
  http::MultipartPart part;
  part.name = "file";
  part.filename = file.filename;
  part.content_type = file.content_type;
  if (file.file.empty()) part.data = file.content;
  else part.file = file.file;
  return part;
}

// Upstream text as the hand-off quotes it: the key masked, cut to `limit` characters (never more
// than a quote of outside text), valid UTF-8. Only the head is read.
std::string quoted(std::string_view text, const HeaderList& headers, std::size_t limit = http::kOutsideQuoteChars) {
  return text::sanitize_utf8(http::sent_secrets(headers).quote(text, std::min(limit, http::kOutsideQuoteChars)));
}

// The same test serves the caller's reference and the address found in an upload answer, so an
// address the video API would not take counts as not found.
bool usable(const std::string& value) { return valid_apimart_video_image_input(Json(value)); }

// The console texts of the image uploader's two cases.
struct ImageCase {
  // Status 200 or 201, but no usable address in the answer.
  std::string_view not_found;
  // Ends in an open bracket on purpose: the status, "): " and the quoted answer are appended to
  // it.
  std::string_view failed;
  std::string_view exception;
};
constexpr ImageCase kDataUrlCase = {"APIMart 上传 data URL 返回中未找到可用 asset/url: ", "APIMart 上传 data URL 失败 (",
                                    "APIMart 上传 data URL 异常: "};
constexpr ImageCase kFileCase = {"APIMart 文件上传返回中未找到可用 asset/url: ", "APIMart 文件上传失败 (",
                                 "APIMart 文件上传异常: "};

// Builds the payload, uploads it and reads the answer; every failure becomes an "ERR:" text.
template <typename BuildPayload>
std::string upload_image_guarded(const CloudCall& call, const Json& provider, const std::string& url,
                                 const ImageCase& texts, BuildPayload build) {
  // Declared outside the try so that the handlers can mask the key in their texts. The list is
  // still empty when build() throws, because the payload is made first.
  HeaderList headers;
  try {
    // Built inside the try, so a payload that cannot be decoded or prepared also ends as an "ERR:"
    // text.
    const FileTuple payload = build();
    headers = providers::api_headers(call.config, false, provider);
    const http::ClientResponse answer = apimart_upload_post(call, url, headers, payload, 60s);
    // Other success codes, such as 202, are treated as failures.
    if (answer.status == 200 || answer.status == 201) {
      const Json doc = http::parse_answer(answer, http::kControlAnswerValues);
      std::string found = extract_apimart_asset_url(doc);
      if (usable(found)) return found;
      // The answer is quoted on the console only; the caller gets a fixed text.
      call.console(std::string(texts.not_found) + quoted(value::text_form(doc), headers));
      return "ERR:APIMart 上传响应未包含可用 URL";
    }
    const std::string detail = quoted(answer.body, headers);
    call.console(std::string(texts.failed) + std::to_string(answer.status) + "): " + detail);
    return "ERR:APIMart upload failed (" + std::to_string(answer.status) + "): " + detail;
  } catch (const json::ParseError& e) {
    // Masked like other upstream text, since the message comes from reading the answer.
    return "ERR:" + quoted(e.what(), headers);
  } catch (const std::invalid_argument& e) {
    return std::string("ERR:") + e.what();
  } catch (const ImageShortage&) {
    throw;  // no thread, descriptor or memory to prepare the picture: refused, not an upload error
  } catch (const std::exception& e) {
    // The stop's cut is no failure of the upload: the request answers the stop.
    http::refuse_if_stopping(call.cancel);
    const std::string why = http::quote_outside(failure_text(e), http::sent_secrets(headers));
    call.console(std::string(texts.exception) + why);
    return "ERR:上传异常 " + why;
  }
}

// Video upload is off unless switched on. The value is trimmed and compared without case, so " Yes
// " turns it on; an empty value or any other word leaves it off.
bool try_video_upload(const Config& config) {
  const std::string value = text::ascii_lower(text::trim(config.env().value("APIMART_TRY_VIDEO_UPLOAD")));
  return value == "1" || value == "yes" || value == "true" || value == "on";
}

using Endpoints = std::array<std::string_view, 3>;
// The order is the preference: the endpoint for the media type first, then the one for general
// files, and the image endpoint as the last resort.
constexpr Endpoints kVideoEndpoints = {"/v1/uploads/videos", "/v1/uploads/files", "/v1/uploads/images"};
constexpr Endpoints kAudioEndpoints = {"/v1/uploads/audios", "/v1/uploads/files", "/v1/uploads/images"};

// Tries the endpoints in order, one attempt each; the first usable address wins. Otherwise
// `last_error` holds the failure of the last endpoint. Console lines only for videos.
std::optional<std::string> post_to_endpoints(const CloudCall& call, const Json& provider, const std::string& root,
                                             const Endpoints& endpoints, const FileTuple& file, bool video,
                                             std::string& last_error) {
  for (std::string_view endpoint : endpoints) {
    // Made anew for each endpoint and kept outside the try, so the handler below can mask the key.
    HeaderList headers;
    try {
      headers = providers::api_headers(call.config, false, provider);
      http::RequestOptions options;
      options.method = "POST";
      options.url = root + std::string(endpoint);
      options.headers = headers;
      options.multipart = {file_part(file)};
      options.timeouts = {.connect = 180s, .read = 180s, .write = 180s};
      // A redirect is taken as an answer: its 3xx status counts as a failure and the next endpoint
      // is tried.
      options.follow_redirects = false;
      options.cancel = call.cancel;
      const http::ClientResponse answer = call.client.request(options);
      if (answer.status == 200 || answer.status == 201) {
        const Json doc = http::parse_answer(answer, http::kControlAnswerValues);
        std::string found = extract_apimart_asset_url(doc);
        if (usable(found)) return found;
        // An accepted upload without a usable address does not end the search, so the same file
        // can be sent to all three endpoints.
        last_error = "上传响应未包含可用 URL";
        if (video) {
          call.console("APIMart 视频上传返回中未找到可用 asset/url (" + std::string(endpoint) +
                       "): " + quoted(value::text_form(doc), headers));
        }
        continue;
      }
      // Cut to 200 characters because this text ends up inside the caller's "ERR:" message, for
      // example "/v1/uploads/videos 返回 404: ...".
      last_error = std::string(endpoint) + " 返回 " + std::to_string(answer.status) + ": " + quoted(answer.body, headers, 200);
      if (video) call.console("APIMart 视频上传失败 " + last_error);
    } catch (const std::exception& e) {
      // Comes first so that a stop leaves the loop; otherwise the remaining endpoints would still
      // be tried and the stop reported as an upload error.
      http::refuse_if_stopping(call.cancel);
      last_error = std::string(endpoint) + " 异常：" + http::quote_outside(failure_text(e), http::sent_secrets(headers));
      if (video) call.console("APIMart 视频上传异常: " + last_error);
    }
  }
  return std::nullopt;
}

}  // namespace

// Returns the answer whatever its status; judging it is left to the caller. Only transient TLS
// errors are retried, other exceptions pass through at once.
http::ClientResponse apimart_upload_post(const CloudCall& call, const std::string& upload_url,
                                         const HeaderList& headers, const FileTuple& file,
                                         std::chrono::seconds timeout) {
  http::RequestOptions options;
  options.method = "POST";
  options.url = upload_url;
  options.headers = headers;
  options.multipart = {file_part(file)};
  options.timeouts = {.connect = timeout, .read = timeout, .write = timeout};
  options.cancel = call.cancel;
  // Has no end condition: the loop is left by the return or by one of the throws.
  for (int attempt = 1;; ++attempt) {
    // The first attempt may reuse a connection and sees a redirect as an answer; a retry never
    // reuses one, so a broken TLS session is not met again.
    options.follow_redirects = attempt > 1;
    options.fresh_connection = attempt > 1;
    try {
      return call.client.request(options);
    } catch (const std::exception& e) {
      // Attempts count from 1, so the constant is the total number of tries. If it were 3, the
      // first two failures would be retried and the third thrown.
      if (attempt >= kApimartUploadRetryAttempts || !is_transient_tls_error(e)) throw;
      call.console("APIMart 上传遇到瞬时 TLS 错误，换新连接重试（第 " + std::to_string(attempt) +
                   " 次）：" + http::sent_secrets(headers).scrub(failure_text(e)));
      // The pause grows with each attempt: 600 ms, then 1200 ms. When the wait reports false, the
      // TLS error is thrown again without another attempt.
      if (!call.wait(std::chrono::milliseconds(600 * attempt))) throw;
    }
  }
}

// The checks run from cheap to costly, and nothing is sent until the reference has proved to be a
// data URL or an existing local file.
std::string upload_image_for_apimart(const CloudCall& call, const Json& provider, const Json& ref_url) {
  const std::string ref = handoff_text(&ref_url);
  if (ref.empty()) return "ERR:空地址";
  if (usable(ref)) return ref;
  // Must come before the upload branches: a local asset with a public address needs no upload.
  if (std::string pub = local_asset_public_url(call.config, Json(ref)); !pub.empty()) return pub;
  const std::string url = video_api_root(*call.config.settings(), provider) + "/v1/uploads/images";
  if (ref.starts_with("data:")) {
    const auto marker = ref.find(kBase64Marker);
    if (marker == std::string::npos) return "ERR:不支持的 data URL（缺少 base64 段）";
    // The lambda captures by reference, which holds because upload_image_guarded runs it before
    // returning. Decoding happens in there, so broken base64 becomes an "ERR:" text.
    return upload_image_guarded(call, provider, url, kDataUrlCase, [&] {
      const std::string header = ref.substr(0, marker);
      // For "data:image/png;name=x;base64,AAAA" the header is "data:image/png;name=x", and the
      // type ends at the first semicolon: "image/png". The colon is certain to be there, since the
      // reference starts with "data:".
      const std::string after_colon = header.substr(header.find(':') + 1);
      const std::string mime = after_colon.substr(0, after_colon.find(';'));
      auto bytes = base64::decode_lenient(std::string_view(ref).substr(marker + kBase64Marker.size()));
      if (!bytes) throw PayloadValueError("Incorrect padding");
      return apimart_upload_payload_from_bytes(*bytes, mime, "canvas_image");
    });
  }
  if (!is_local_media_url(ref)) return "ERR:不支持的图片来源（仅支持 http/https/asset/data 或本地 /output/ /assets/ 路径）";
  const auto path = output_file_from_url(call.config.locations(), ref);
  if (!path) {
    call.console("APIMart 上传跳过：本地文件不存在 " + ref);
    return "ERR:本地文件不存在或已被删除";
  }
  return upload_image_guarded(call, provider, url, kFileCase, [&] { return apimart_upload_file_payload(*path); });
}

// Unlike images and audio, a data URL is never decoded here: only a local file can be uploaded,
// and only with the switch read by try_video_upload. Both refusals use the same reference error
// text.
std::string upload_video_for_apimart(const CloudCall& call, const Json& provider, const Json& ref_url) {
  const std::string ref = handoff_text(&ref_url);
  if (ref.empty()) return "ERR:空地址";
  if (usable(ref)) return ref;
  if (std::string pub = local_asset_public_url(call.config, Json(ref)); !pub.empty()) return pub;
  if (!is_local_media_url(ref)) return "ERR:" + apimart_video_reference_error(call.config, Json(ref));
  const auto path = output_file_from_url(call.config.locations(), ref);
  if (!path) return "ERR:本地视频不存在或已被删除";
  // Tested before the switch, so a file of the wrong type gets its own message even when uploading
  // is off.
  if (!helpers::content_type_for_path(path->string()).starts_with("video/")) return "ERR:参考视频不是可识别的视频文件";
  if (!try_video_upload(call.config)) return "ERR:" + apimart_video_reference_error(call.config, Json(ref));
  const std::string root = video_api_root(*call.config.settings(), provider);
  // Prepared once for the whole list; file_part copies from it for each endpoint.
  const FileTuple file = apimart_upload_raw_file_payload(*path);
  std::string last_error;
  if (auto found = post_to_endpoints(call, provider, root, kVideoEndpoints, file, true, last_error)) return *found;
  return "ERR:APIMart 未提供可用的视频文件上传入口（" + last_error +
         "）。请配置 PUBLIC_BASE_URL，或使用公网 http/https / asset:// 视频地址。";
}

// Differs from video in two ways: data URLs are accepted, and no switch has to be on.
std::string upload_audio_for_apimart(const CloudCall& call, const Json& provider, const Json& ref_url) {
  const std::string ref = handoff_text(&ref_url);
  if (ref.empty()) return "ERR:空地址";
  if (usable(ref)) return ref;
  if (std::string pub = local_asset_public_url(call.config, Json(ref)); !pub.empty()) return pub;
  const std::string root = video_api_root(*call.config.settings(), provider);
  FileTuple file;
  if (ref.starts_with("data:")) {
    const auto marker = ref.find(kBase64Marker);
    if (marker == std::string::npos) return "ERR:不支持的 data URL（缺少 base64 段）";
    const std::string header = ref.substr(0, marker);
    std::string mime = "audio/mpeg";
    if (const auto colon = header.find(':'); colon != std::string::npos) {
      const std::string after = header.substr(colon + 1);
      mime = after.substr(0, after.find(';'));
    }
    // The marker is 8 characters long: in "data:audio/wav;base64,UklG" it starts at 14, so the
    // payload starts at 22.
    auto bytes = base64::decode_lenient(std::string_view(ref).substr(marker + kBase64Marker.size()));
    if (!bytes) return "ERR:音频 data URL 解码失败：Incorrect padding";
    std::string ext = extension_for_mime(mime);
    // A type without a known extension is still sent under its own type, but named
    // "canvas_audio.mp3".
    if (ext.empty()) ext = ".mp3";
    // Sets name, bytes and type and leaves the path empty, which makes file_part send the bytes.
    // "data:;base64,..." yields an empty type, hence the second fallback to "audio/mpeg".
    file = {"canvas_audio" + ext, std::move(*bytes), mime.empty() ? "audio/mpeg" : mime};
  } else if (is_local_media_url(ref)) {
    const auto path = output_file_from_url(call.config.locations(), ref);
    if (!path) return "ERR:本地音频不存在或已被删除";
    if (!helpers::content_type_for_path(path->string()).starts_with("audio/")) return "ERR:参考音频不是可识别的音频文件";
    file = apimart_upload_raw_file_payload(*path);
  } else {
    return "ERR:" + apimart_video_reference_error(call.config, Json(ref));
  }
  std::string last_error;
  // With `video` false the attempts print nothing; the failure shows only in the returned text.
  if (auto found = post_to_endpoints(call, provider, root, kAudioEndpoints, file, false, last_error)) return *found;
  return "ERR:APIMart 未提供可用的音频文件上传入口（" + last_error +
         "）。请配置 PUBLIC_BASE_URL，或使用公网 http/https / asset:// 音频地址。";
}

// Any kind other than "video" and "audio", an unknown one included, is handled as an image.
std::string upload_media_for_apimart(const CloudCall& call, const Json& provider, const Json& ref_url,
                                     std::string_view kind) {
  if (kind == "video") return upload_video_for_apimart(call, provider, ref_url);
  if (kind == "audio") return upload_audio_for_apimart(call, provider, ref_url);
  return upload_image_for_apimart(call, provider, ref_url);
}

}  // namespace morvat::media
