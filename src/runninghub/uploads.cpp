/*
 * Hands media to RunningHub along two separate paths. On the classic path an address is first
 * resolved to a local file or downloaded bytes, then posted as a form that carries the key, and
 * the reply's fileName is the result. A run and the HTTP route share that resolving, the form
 * parts and the success test, but differ in what they make of a failure: the run gets an empty
 * string for unusable media, while the route turns it into an error. The reference upload shares
 * none of these steps: it sends a local file under a bearer header and returns the URL found in
 * the answer.
 */
#include "runninghub/uploads.hpp"

#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "core/keys.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "generation/adapters/image_adapters.hpp"
#include "helpers/common.hpp"
#include "helpers/media_types.hpp"
#include "helpers/remote_download.hpp"
#include "http/answer_document.hpp"
#include "http/binding.hpp"
#include "http/error.hpp"
#include "http/upstream_failure.hpp"
#include "media/store.hpp"
#include "models/cloud.hpp"
#include "models/schema.hpp"
#include "providers/protocols.hpp"
#include "runninghub/classic.hpp"
#include "runninghub/credentials.hpp"
#include "runninghub/outputs.hpp"
#include "runninghub/values.hpp"

namespace morvat::runninghub {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kUploadPath = "/task/openapi/upload";

bool is_remote(std::string_view address) {
  return address.starts_with("http://") || address.starts_with("https://");
}

// The file of a local media URL, when it is a regular file (a folder is no media).
std::optional<UploadMedia> local_media(const fs::path& path) {
  // With the error_code overload a missing or unreadable path counts as no regular file and gives
  // nullopt instead of throwing.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  UploadMedia media;
  media.file = path;
  media.filename = path.filename().string();
  media.content_type = helpers::content_type_for_path(media.filename);
  media.size = fs::file_size(path);
  return media;
}

// The classic API takes its key as a form field, not as a header, so the body itself is secret and
// both callers build it from the key of their ClassicCall.
std::vector<http::MultipartPart> upload_parts(const std::string& key, const UploadMedia& media) {
  return {{.name = "apiKey", .data = key, .filename = "", .content_type = ""},
          {.name = "fileType", .data = "input", .filename = "", .content_type = ""},
          media.part()};
}

// The classic upload's success: an object, code 0, data an object with a non-empty fileName.
const Json* uploaded_data(const Json& reply) {
  // The returned pointer leads into `reply`, so the reply has to outlive it; both callers keep it
  // in a local. A fileName of null, 0 or false counts as missing, like "".
  if (!runninghub_classic_ok(reply)) return nullptr;
  const Json* data = detail::object_member(reply, "data");
  return data != nullptr && !detail::member_text(*data, "fileName").empty() ? data : nullptr;
}

}  // namespace

// An empty `file` is what marks downloaded media: its bytes then go out through `view`, while a
// local file is named by path. Both callers keep the UploadMedia alive until the reply is in.
http::MultipartPart UploadMedia::part() const {
  http::MultipartPart p{.name = "file", .data = "", .filename = filename, .content_type = content_type, .file = file};
  if (file.empty()) p.view = bytes;
  return p;
}

std::optional<UploadMedia> runninghub_resolve_upload_media(const Context& ctx, std::string_view address,
                                                           const http::Timeouts& timeouts) {
  const std::string url(text::trim(address));
  if (url.empty()) return std::nullopt;
  // The local reading comes first and is final: a media URL whose file is gone gives nullopt here
  // and is not tried as a download.
  if (const auto path = runninghub_local_asset_path(ctx.config.locations(), url)) return local_media(*path);
  if (!is_remote(url)) return std::nullopt;

  helpers::RemoteFetchOptions options;
  options.timeout = timeouts.read;
  options.connect_timeout = timeouts.connect;
  // The server's own port is given to the guard so that a download cannot be turned back on this
  // server.
  options.guard = http::UrlGuard{.server_port = ctx.server_port};
  options.cancel = ctx.cancel;
  std::optional<helpers::RemoteMedia> remote;
  try {
    remote = helpers::fetch_remote_media_bytes(ctx.client, url, options);
  } catch (const http::ClientError& e) {
    // A refused address is reported like an unsupported one; timeouts and other transport errors
    // go on to the caller.
    if (e.kind() == http::ClientError::Kind::Blocked) return std::nullopt;
    throw;
  }
  if (!remote) return std::nullopt;
  // Any status outside 200 to 299 ends here, a 304 as much as a 404. The status travels in the
  // error because the upload route prints it, and the URL is redacted before it enters the error.
  if (remote->status < 200 || remote->status >= 300) {
    throw http::ClientError(http::ClientError::Kind::Status, http::redact_url(url),
                            "HTTP status " + std::to_string(remote->status), remote->status);
  }
  UploadMedia media;
  // The name as the address writes it (not decoded), without query and fragment.
  media.filename = std::string(helpers::last_path_segment(helpers::split_url(url).path));
  if (media.filename.empty()) media.filename = "asset.bin";
  media.content_type = std::move(remote->content_type);
  media.bytes = std::move(remote->bytes);
  media.size = media.bytes.size();
  return media;
}

// Resolving comes before ClassicCall, so a run whose address is empty or unusable gets "" even
// when no key is set. The asset route below takes the opposite order.
std::string runninghub_upload_local_to_filename(const Context& ctx, const Json& provider, const Json& address,
                                                bool use_wallet, const http::Timeouts& timeouts) {
  // text_if_set turns null, false or 0 into "", which resolves to no media.
  const std::optional<UploadMedia> media = runninghub_resolve_upload_media(ctx, detail::text_if_set(address), timeouts);
  if (!media || media->size == 0) return "";
  const ClassicCall call(ctx, provider, use_wallet);
  http::RequestOptions options;
  options.method = "POST";
  options.url = call.url(kUploadPath);
  options.multipart = upload_parts(call.api_key(), *media);
  options.timeouts = timeouts;
  options.follow_redirects = false;  // the form carries the key
  const http::ClientResponse response = call.send(std::move(options));
  // The reply is masked before anything reads it, since the refusal below may quote it in an error
  // text.
  const Json reply = call.masked(http::parse_answer(response, http::kControlAnswerValues));
  if (const Json* data = uploaded_data(reply)) return detail::member_text(*data, "fileName");
  throw http::Error(502, runninghub_refusal_text(reply, "RunningHub 上传素材失败：" + runninghub_reply_text(reply)));
}

http::Response runninghub_upload_asset(http::Request& request, const Context& ctx) {
  http::Binder binder(request);
  const std::optional<models::RunningHubUploadAssetRequest> body =
      binder.body<models::RunningHubUploadAssetRequest>(models::validator<models::RunningHubUploadAssetRequest>(models::Limits{}));
  // `body` is dereferenced below with no check of its own, so finish() has to stay between the
  // binding and the first use.
  binder.finish();
  const std::string url(text::trim(body->url));
  if (url.empty()) throw http::Error(400, "url 必填");
  const ClassicCall call(ctx, body->useWallet);  // the entry and its key before any download
  // One set of time-outs serves both transfers; the download takes its connect and read values, so
  // the write value matters for the upload alone.
  const http::Timeouts timeouts{.connect = 20s, .read = 240s, .write = 240s};

  std::optional<UploadMedia> media;
  try {
    media = runninghub_resolve_upload_media(ctx, url, timeouts);
  } catch (const http::ClientError& e) {
    // Only an answered download is reworded, a 404 becoming "下载素材失败 HTTP 404"; the other client
    // errors keep their own handling.
    if (e.kind() != http::ClientError::Kind::Status) throw;
    throw http::Error(400, "下载素材失败 HTTP " + std::to_string(e.status()));
  }
  // No media stands for several cases: an unsupported scheme, a local file that is missing or a
  // folder, and an address the guard refused.
  if (!media) throw http::Error(400, "不支持的素材地址：" + url);
  if (media->size == 0) throw http::Error(400, "素材为空，无法上传到 RunningHub");

  const Json reply = call.post_form(kUploadPath, upload_parts(call.api_key(), *media), timeouts,
                                    {.transport_prefix = "上传素材到 RunningHub 失败："});
  if (const Json* data = uploaded_data(reply)) {
    const Json* type = value::get(*data, "fileType");
    Json out = Json::object();
    // The dereference relies on uploaded_data having found a non-empty fileName; the value keeps
    // its JSON type.
    out["fileName"] = *value::get(*data, "fileName");
    // When RunningHub names no fileType, the content type found while resolving the media stands
    // in.
    out["fileType"] = value::is_empty(type) ? Json(media->content_type) : *type;
    return http::Response::json(Json{{"success", true}, {"data", std::move(out)}});
  }
  // A refusal is 400 on this route, but 502 when the upload is part of a run.
  throw http::Error(400, runninghub_refusal_text(reply, "RunningHub 上传失败：" + runninghub_reply_text(reply)));
}

// Unlike the classic path, the address is not trimmed, a remote one is passed through without a
// download, and a local one whose file is missing is an error rather than an empty result.
std::string runninghub_upload_reference(const Context& ctx, const Json& provider, const Json& reference) {
  // A reference that is no object reads as an empty address.
  const std::string url = reference.is_object() ? detail::text_of(value::get(reference, "url")) : std::string();
  const std::optional<fs::path> path = media::output_file_from_url(ctx.config.locations(), url);
  if (!path) return is_remote(url) ? url : std::string();
  const std::string key = runninghub_api_key(ctx, provider);
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) throw http::Error(400, "无法读取参考图：" + url);

  const auto t = std::chrono::milliseconds(120'000);
  http::RequestOptions options;
  options.method = "POST";
  options.url = providers::runninghub_openapi_url(ctx.store.options(), provider, "media/upload/binary");
  options.headers = {{"Authorization", keys::bearer_auth_value(key)}, {"Accept", "application/json"}};
  const std::string filename = path->filename().string();
  options.multipart = {{.name = "file", .data = "", .filename = filename,
                        .content_type = helpers::content_type_for_path(filename), .file = *path}};
  options.timeouts = {.connect = t, .read = t, .write = t};
  // The request with its bearer key goes to this one URL; a redirect answer is left to fail the
  // 2xx check below.
  options.follow_redirects = false;
  options.cancel = ctx.cancel;
  const http::ClientResponse response = ctx.client.request(options);
  generation::raise_unless_2xx(response);
  const Json answer = http::parse_answer(response, http::kControlAnswerValues);
  // The whole top level is searched before `data`, and the keys in their listed order within each.
  // For {"url": "A", "data": {"download_url": "B"}} the result is A.
  for (const Json* holder : {&answer, detail::object_member(answer, "data")}) {
    if (holder == nullptr || !holder->is_object()) continue;
    if (const Json* found = detail::first_set(*holder, {"download_url", "downloadUrl", "url", "fileUrl", "file_url"})) {
      return detail::text_of(*found);
    }
  }
  throw http::Error(502, "RunningHub 上传图片未返回 download_url：" + http::quote_outside(detail::text_of(answer), response.scrubber));
}

}  // namespace morvat::runninghub
