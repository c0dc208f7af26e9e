#include "media/transfers.hpp"

#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>

#include "core/files.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"
#include "helpers/canvas_values.hpp"
#include "helpers/common.hpp"
#include "helpers/media_types.hpp"
#include "helpers/remote_download.hpp"
#include "http/binding.hpp"
#include "http/client.hpp"
#include "http/outside_calls.hpp"
#include "http/static_mount.hpp"
#include "media/store.hpp"

namespace morvat::media {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRelayChunk = 256 * 1024;

// Query text as HTML forms encode it (blanks as "+").
std::string form_encode(std::string_view value) {
  std::string out;
  for (char c : text::percent_encode(value, "")) out += c;
  return text::replace_all(out, "%20", "+");
}

// What the transfer thread and the reply's producer share.
struct Relay {
  std::mutex mutex;
  std::condition_variable changed;
  bool head = false;
  int status = 0;
  http::ResponseHeaders headers;
  bool finished = false;
  std::exception_ptr error;
  http::ClientResponse answer;  // a reply that was not streamed (status outside 2xx)
  std::string pending;          // received, not yet sent; at most about one chunk
  std::atomic<bool> cancelled{false};

  void cancel() {
    cancelled.store(true);
    std::lock_guard lock(mutex);
    changed.notify_all();
  }
};

// Cancels the transfer when the reply's producer goes away, run or not.
struct CancelOnDrop {
  std::shared_ptr<Relay> relay;
  ~CancelOnDrop() { relay->cancel(); }
};

}  // namespace

RemoteStream stream_remote(http::Client& client, http::OutsideCallExecutor& executor, const std::string& url,
                           const DownloadOptions& options) {
  auto relay = std::make_shared<Relay>();
  http::RequestOptions request = http::RequestOptions::get(url);
  request.header("User-Agent", std::string(helpers::kRemoteMediaUserAgent));
  request.timeouts.connect = options.connect;
  request.timeouts.read = options.read;
  request.guard = http::UrlGuard{options.server_port};
  // The body is relayed as it comes, so the upstream's length stays true for it.
  request.accept_encoding = false;
  request.on_head = [relay](int status, const http::ResponseHeaders& headers) {
    std::lock_guard lock(relay->mutex);
    relay->head = true;
    relay->status = status;
    relay->headers = headers;
    relay->changed.notify_all();
  };
  const std::atomic<bool>* stopping = executor.cancel_flag();
  const bool queued = executor.submit([relay, request, &client, stopping] {
    try {
      http::ClientResponse answer = client.download(
          request,
          [&](std::string_view chunk) {
            std::unique_lock lock(relay->mutex);
            relay->changed.wait(lock, [&] { return relay->pending.size() < kRelayChunk || relay->cancelled.load(); });
            if (relay->cancelled.load() || stopping->load()) throw std::runtime_error("download cancelled");
            relay->pending.append(chunk);
            relay->changed.notify_all();
          },
          std::numeric_limits<std::uint64_t>::max(), &relay->cancelled);
      std::lock_guard lock(relay->mutex);
      relay->answer = std::move(answer);
      relay->finished = true;
    } catch (...) {
      std::lock_guard lock(relay->mutex);
      relay->error = std::current_exception();
      relay->finished = true;
    }
    relay->changed.notify_all();
  });
  if (!queued) throw executor.refusal();

  {
    std::unique_lock lock(relay->mutex);
    while (!relay->changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return relay->head || relay->finished; })) {
      if (stopping->load()) relay->cancelled.store(true);
    }
    if (!relay->head) {
      if (relay->error) std::rethrow_exception(relay->error);
      http::raise_for_status(relay->answer);
      throw http::ClientError(http::ClientError::Kind::Protocol, url, "HTTP status " + std::to_string(relay->answer.status));
    }
  }

  RemoteStream out;
  out.status = relay->status;
  out.content_type = relay->headers.value_or("content-type", "");
  out.content_length = relay->headers.value_or("content-length", "");
  out.content_encoding = relay->headers.value_or("content-encoding", "");
  auto guard = std::make_shared<CancelOnDrop>(relay);
  out.producer = [relay, guard](http::StreamSink& sink) {
    for (;;) {
      std::string piece;
      {
        std::unique_lock lock(relay->mutex);
        // A silent upstream is waited for only while the client stays (the server's stop counts
        // as its leaving): then the transfer is cancelled.
        while (!relay->changed.wait_for(lock, std::chrono::milliseconds(200),
                                        [&] { return !relay->pending.empty() || relay->finished; })) {
          if (sink.client_gone()) {
            lock.unlock();
            relay->cancel();
            return;
          }
        }
        if (relay->pending.empty()) {
          // The whole body has gone out, or the transfer failed: then the reply is cut.
          if (relay->error) std::rethrow_exception(relay->error);
          return;
        }
        if (relay->pending.size() <= kRelayChunk) {
          piece.swap(relay->pending);
        } else {
          piece = relay->pending.substr(0, kRelayChunk);
          relay->pending.erase(0, kRelayChunk);
        }
        relay->changed.notify_all();
      }
      if (!sink.write(piece)) {
        relay->cancel();
        return;
      }
    }
  };
  return out;
}

http::Response view_image(http::Request& request, const Locations& loc, http::Client& client,
                          const ViewOptions& options) {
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
      // is relayed as it came, bounded like every remote media file.
      ask.accept_encoding = false;
      ask.max_response_bytes = helpers::kRemoteMediaMaxBytes;
      http::ClientResponse answer = client.request(ask);
      if (answer.status != 200) continue;
      http::Response reply;
      reply.status = 200;
      reply.body = std::move(answer.body);
      if (auto content_type = answer.headers.get("content-type")) reply.set_header("content-type", *content_type);
      if (auto encoding = answer.headers.get("content-encoding")) reply.set_header("content-encoding", *encoding);
      http::mark_user_media(reply, helpers::last_path_segment(filename));
      return reply;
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
  if (!local) local = local_media_file_by_basename(loc, filename_from_media_url(url, ""));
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
  RemoteStream stream;
  try {
    stream = stream_remote(client, executor, remote, options);
  } catch (const http::ClientError& e) {
    throw Error(502, "远程文件下载失败：" + e.message());
  }
  const std::string fallback = filename_from_media_url(remote, "download.bin");
  const std::string wanted(helpers::last_path_segment(name.empty() ? fallback : name));
  const std::string file_name = helpers::sanitize_export_filename(Json(wanted), fallback);
  http::Response reply = http::Response::stream(
      stream.content_type.empty() ? "application/octet-stream" : stream.content_type, std::move(stream.producer));
  reply.producer_executor = &executor;
  reply.set_header("content-disposition",
                   std::string(inline_ ? "inline" : "attachment") + "; filename*=UTF-8''" + text::percent_encode(file_name, "/"));
  if (!stream.content_length.empty()) {
    if (auto length = num::parse_int(stream.content_length); length && *length >= 0) {
      reply.stream_length = static_cast<std::uint64_t>(*length);
    }
  }
  if (!stream.content_encoding.empty()) reply.set_header("content-encoding", stream.content_encoding);
  http::mark_user_media(reply, file_name);
  return reply;
}

}  // namespace morvat::media
