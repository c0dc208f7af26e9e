/*
 * Carries media both ways: one function downloads a finished output and answers a local URL, the
 * other turns a local URL back into a path on disk. They keep no state and meet in the folders
 * named by Locations, since what the first stores under the output folder is what the second can
 * later find for an upload. The download ends in one of three ways: a local URL, the remote URL
 * unchanged, or an exception.
 */
#include "runninghub/outputs.hpp"

#include <algorithm>
#include <system_error>

#include "core/files.hpp"
#include "core/text.hpp"
#include "media/store.hpp"
#include "runninghub/tasks.hpp"

namespace morvat::runninghub {

namespace fs = std::filesystem;

std::string runninghub_store_remote_output(const Context& ctx, std::string_view remote,
                                           const http::Timeouts& timeouts, std::uint64_t max_bytes) {
  const std::string url(remote);
  if (!url.starts_with("http://") && !url.starts_with("https://")) return url;
  helpers::RemoteFetchOptions options;
  options.timeout = timeouts.read;
  options.connect_timeout = timeouts.connect;
  options.guard = http::UrlGuard{.server_port = ctx.server_port};
  options.cancel = ctx.cancel;
  options.max_bytes = max_bytes;
  std::optional<helpers::RemoteMedia> media;
  try {
    media = helpers::fetch_remote_media_bytes(ctx.client, url, options);
  } catch (const http::ClientError& e) {
    // An HTTP status failure is an answer about this output, so the remote URL still stands; other
    // client errors go to the caller.
    if (e.kind() == http::ClientError::Kind::Status) return url;
    throw;
  }
  if (!media || media->status < 200 || media->status >= 300) return url;
  const Locations& loc = ctx.config.locations();
  // Done after the download succeeded, so a failed fetch does not create the folder.
  fs::create_directories(loc.output_output_dir);
  const std::string name =
      media::store_new_media(loc, media->bytes, "MV", "." + runninghub_output_ext(url, media->content_type), "output");
  return media::output_url_for(name, "output");
}

std::optional<fs::path> runninghub_local_asset_path(const Locations& loc, std::string_view url) {
  const std::string_view trimmed = text::trim(url);
  if (trimmed.empty()) return std::nullopt;
  const bool input = trimmed.starts_with("/assets/input/") || trimmed.starts_with("/input/");
  // The two exact folders are singled out before the wider "/assets/" prefix is tried, which would
  // otherwise take them as well.
  if (!input && !trimmed.starts_with("/assets/output/")) {
    if (trimmed.starts_with("/output/") || trimmed.starts_with("/assets/")) {
      return media::output_file_from_url(loc, trimmed);
    }
    return std::nullopt;
  }
  // The query is cut before decoding, so an encoded question mark stays in the file name:
  // "/input/a%3Fb.png?v=1" becomes "/input/a?b.png". Without a query, npos makes substr keep the
  // whole text.
  std::string clean = text::percent_decode(trimmed.substr(0, trimmed.find('?')));
  // Runs after decoding so that an encoded backslash (%5C) is turned into a slash too.
  for (char& c : clean) {
    if (c == '\\') c = '/';
  }
  std::string_view rest = clean;
  if (!input) {
    rest.remove_prefix(std::string_view("/assets/output/").size());
  } else if (rest.starts_with("/assets/input/")) {
    rest.remove_prefix(std::string_view("/assets/input/").size());
  } else {
    rest.remove_prefix(std::string_view("/input/").size());
  }
  // With nothing but slashes left, find_first_not_of gives npos and min turns that into the full
  // length, leaving an empty rest. "/input///a.png" leaves "a.png".
  rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of('/')));
  if (rest.empty()) return std::nullopt;
  const std::optional<fs::path> path =
      files::resolve_confined(input ? loc.output_input_dir : loc.output_output_dir, rest);
  std::error_code ec;
  if (!path || !fs::exists(*path, ec)) return std::nullopt;
  return path;
}

}  // namespace morvat::runninghub
