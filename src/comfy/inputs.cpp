/*
 * Copies the media files a run needs onto its chosen ComfyUI server. For each name
 * sync_input_media first asks that server, then tries fetch_elsewhere on the other configured ones
 * and last read_local; whatever bytes turn up travel in a Found to the upload. Names are handled
 * one after another, so each slow server delays the run.
 */
#include "comfy/inputs.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/files.hpp"
#include "core/text.hpp"
#include "helpers/comfy_outputs.hpp"
#include "helpers/media_types.hpp"
#include "helpers/remote_download.hpp"
#include "http/client.hpp"
#include "media/store.hpp"

namespace morvat::comfy {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Found {
  std::string bytes;
  std::string content_type = "image/png";
};

std::string input_view_path(const std::string& name) {
  return "/view?filename=" + text::percent_encode(name, "/") + "&type=input";
}

std::optional<Found> fetch_elsewhere(http::Client& client, const std::string& server,
                                     const std::vector<std::string>& servers, const std::string& name) {
  for (const auto& other : servers) {
    // The chosen server has already been asked for this name, so asking it again would only cost
    // time.
    if (other == server) continue;
    try {
      auto options = http::RequestOptions::get("http://" + other + input_view_path(name));
      options.timeouts = {.connect = 5s, .read = 5s, .write = 5s, .total = 5s};
      // The bytes go on as they came, so none are asked for compressed.
      options.accept_encoding = false;
      options.max_response_bytes = helpers::kRemoteMediaMaxBytes;
      auto reply = client.request(options);
      // Any other status means this server cannot supply the file, so the search moves on just as
      // it does after an exception.
      if (reply.status != 200) continue;
      return Found{std::move(reply.body), reply.headers.value_or("Content-Type", "image/png")};
    } catch (const std::exception&) {
      // another server may have it
    }
  }
  return std::nullopt;
}

std::optional<Found> read_local(const Locations& loc, const std::string& name) {
  // Both separators count on every platform: "sub\a.png" and "sub/a.png" both look for "a.png",
  // and a name ending in a separator leaves nothing to look for.
  const auto cut = name.find_last_of("/\\");
  const std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
  if (base.empty()) return std::nullopt;
  const auto path = files::resolve_confined(media::output_storage(loc, "input").folder, base);
  std::error_code ec;
  if (!path || !fs::is_regular_file(*path, ec)) return std::nullopt;
  auto bytes = files::read(*path);
  if (!bytes) return std::nullopt;
  return Found{std::move(*bytes), helpers::content_type_for_path(path->string())};
}

}  // namespace

void sync_input_media(http::Client& client, const Locations& loc, const std::string& server,
                      const std::vector<std::string>& servers, const std::vector<std::string>& names,
                      const diagnostics::LineSink& console) {
  for (const auto& name : names) {
    if (helpers::check_images_exist(client, server, {name})) continue;
    auto found = fetch_elsewhere(client, server, servers, name);
    if (!found) found = read_local(loc, name);
    if (!found || found->bytes.empty()) continue;
    try {
      http::RequestOptions upload;
      upload.method = "POST";
      upload.url = "http://" + server + "/upload/image";
      upload.timeouts = {.connect = 10s, .read = 10s, .write = 10s, .total = 10s};
      // The upload carries the full input name, not the last segment read_local searched by. Its
      // `view` refers to the bytes in `found`, which must outlive the request.
      upload.multipart.push_back(
          {.name = "image", .data = {}, .filename = name, .content_type = found->content_type, .view = found->bytes});
      client.request(upload);
    } catch (const std::exception& e) {
      console(std::string("Sync upload failed: ") + e.what());
    }
  }
}

}  // namespace morvat::comfy
