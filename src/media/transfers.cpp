#include "media/transfers.hpp"

#include <filesystem>

#include "core/files.hpp"
#include "core/text.hpp"
#include "helpers/canvas_values.hpp"
#include "helpers/common.hpp"
#include "helpers/media_types.hpp"
#include "helpers/remote_download.hpp"
#include "http/binding.hpp"
#include "http/client.hpp"
#include "http/outside_calls.hpp"
#include "http/relay.hpp"
#include "http/static_mount.hpp"
#include "media/store.hpp"

namespace morvat::media {

namespace fs = std::filesystem;

namespace {

// Query text as HTML forms encode it (blanks as "+").
std::string form_encode(std::string_view value) {
  std::string out;
  for (char c : text::percent_encode(value, "")) out += c;
  return text::replace_all(out, "%20", "+");
}

}  // namespace

http::Response view_image(http::Request& request, const Locations& loc, http::Client& client,
                          http::OutsideCallExecutor& executor, const ViewOptions& options) {
  http::Binder binder(request);
  const std::string filename = binder.query_str("filename");
  const std::string type = binder.query_str("type", "input");
  const std::string subfolder = binder.query_str("subfolder", "");
  binder.finish();
  const std::string query = "filename=" + form_encode(filename) + "&type=" + form_encode(type) +
                            "&subfolder=" + form_encode(subfolder);
  for (const std::string& instance : options.comfyui_instances) {
    try {
      http::RequestOptions ask = http::RequestOptions::get("http://" + instance + "/view?" + query);
      ask.timeouts.connect = options.connect;
      ask.timeouts.read = options.read;
      // The server is configured; the hops its redirects choose are checked by the client (a
      // redirect into this server would relay its loopback-only answers to any peer). The file
      // is bounded like every remote media file.
      http::Relay relay = http::start_relay(client, executor, std::move(ask), helpers::kRemoteMediaMaxBytes);
      if (relay.head.status != 200) continue;  // dropping the relay ends its transfer
      const std::string content_type = relay.head.headers.value_or("content-type", "");
      http::Response reply = http::relay_reply(std::move(relay), content_type);
      http::mark_user_media(reply, helpers::last_path_segment(filename));
      return reply;
    } catch (const Error&) {
      throw;  // no thread for the transfer, or the program stopping: not a missing picture
    } catch (const std::exception&) {
      // A server that is down, slow or misnamed: ask the next one. A call the stop cut is the
      // stop's, not a missing picture.
      http::refuse_if_stopping(client.cut_flag());
    }
  }
  const std::string name(helpers::last_path_segment(filename));
  if (subfolder.empty() && (type == "input" || type == "output") && !name.empty()) {
    const Storage storage = output_storage(loc, type);
    const fs::path candidate = storage.folder / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && files::is_within(storage.folder, candidate)) {
      http::Response reply = http::Response::file(candidate, helpers::content_type_for_path(name));
      reply.file_spec.download_name.clear();
      http::mark_user_media(reply, name);
      return reply;
    }
  }
  throw Error(404, "Image not found on any available backend");
}

http::Response download_output(http::Request& request, const Locations& loc, http::Client& client,
                               http::OutsideCallExecutor& executor, const DownloadOptions& options) {
  http::Binder binder(request);
  const std::string url = binder.query_str("url");
  const std::string name = binder.query_str("name", "");
  const bool inline_ = binder.query_bool("inline", false);
  binder.finish();

  // A stored file first: by its URL, else by its bare name in the media folders. A folder is no
  // file to download.
  std::optional<fs::path> local = output_file_from_url(loc, url);
  std::error_code ec;
  if (local && !fs::is_regular_file(*local, ec)) local.reset();
  if (!local) local = local_media_file_by_basename(loc, helpers::split_url(url).path);
  if (local) {
    const std::string own(local->filename().string());
    const std::string wanted(helpers::last_path_segment(name.empty() ? own : name));
    const std::string file_name = helpers::sanitize_export_filename(Json(wanted), own);
    http::Response reply = http::Response::file(*local, helpers::content_type_for_path(local->string()),
                                                inline_ ? "" : file_name);
    http::mark_user_media(reply, own);
    return reply;
  }

  const std::string remote(text::trim(url));
  const helpers::UrlParts parts = helpers::split_url(remote);
  if ((parts.scheme != "http" && parts.scheme != "https") || parts.netloc.empty()) throw Error(400, "无效的下载地址");
  http::RequestOptions ask = http::RequestOptions::get(remote);
  ask.header("User-Agent", std::string(helpers::kRemoteMediaUserAgent));
  ask.timeouts.connect = options.connect;
  ask.timeouts.read = options.read;
  ask.guard = http::UrlGuard{options.server_port};
  http::Relay relay;
  try {
    relay = http::start_relay(client, executor, std::move(ask), http::kRelayAnySize);
    if (!relay.streamed()) {
      http::raise_for_status(relay.head);
      throw http::ClientError(http::ClientError::Kind::Protocol, http::redact_url(remote),
                              "HTTP status " + std::to_string(relay.head.status));
    }
  } catch (const http::ClientError& e) {
    throw Error(502, "远程文件下载失败：" + e.message());
  }
  const std::string fallback = filename_from_media_url(remote, "download.bin");
  const std::string wanted(helpers::last_path_segment(name.empty() ? fallback : name));
  const std::string file_name = helpers::sanitize_export_filename(Json(wanted), fallback);
  const std::string content_type = relay.head.headers.value_or("content-type", "");
  http::Response reply =
      http::relay_reply(std::move(relay), content_type.empty() ? "application/octet-stream" : content_type);
  // The download is this server's answer: whatever success the remote server named (201, 204),
  // the browser gets a 200 with the file, as the relay always answered.
  reply.status = 200;
  reply.set_header("content-disposition",
                   std::string(inline_ ? "inline" : "attachment") + "; filename*=UTF-8''" + text::percent_encode(file_name, "/"));
  http::mark_user_media(reply, file_name);
  return reply;
}

}  // namespace morvat::media
