/*
 * Turns the path below a static mount into a decision about what to serve, and makes user media
 * that a browser could run or render go out as a download. resolve_mount asks look_up up to three
 * times: for the path itself, for a folder's index.html and for the root's 404.html. Each of these
 * goes through the same confinement to the root, fallbacks included. No state is kept between
 * calls.
 */
#include "http/static_mount.hpp"

#include <unistd.h>

#include <string>
#include <system_error>

#include "core/files.hpp"
#include "core/text.hpp"
#include "http/mime.hpp"
#include "http/response.hpp"

namespace morvat::http {
namespace {

namespace fs = std::filesystem;

enum class Found { Missing, File, Folder, Unreadable };

// What lies at `relative` below the root, links resolved and confined to the root.
Found look_up(const fs::path& root, std::string_view relative, fs::path* where) {
  auto target = files::resolve_confined(root, relative);
  if (!target) return Found::Missing;
  std::error_code ec;
  const fs::file_status st = fs::status(*target, ec);
  // A permission error is kept apart from other failures, so that it ends as Forbidden and not as
  // a missing file.
  if (ec == std::errc::permission_denied) return Found::Unreadable;
  if (ec) return Found::Missing;
  *where = *target;
  if (fs::is_directory(st)) return Found::Folder;
  if (!fs::is_regular_file(st)) return Found::Missing;   // fifos, devices, sockets
  if (::access(target->c_str(), R_OK) != 0) return Found::Unreadable;
  return Found::File;
}

}  // namespace

MountResult resolve_mount(const MountConfig& mount, std::string_view rest) {
  // Final slashes are dropped for the lookup but remembered for the redirect: "docs/" looks up
  // "docs". An empty rest counts as ending with one, so the mount's top folder is never
  // redirected.
  const bool ends_with_slash = rest.empty() || rest.back() == '/';
  std::string_view trimmed = rest;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);

  fs::path where;
  switch (look_up(mount.root, trimmed, &where)) {
    case Found::File:
      return {MountKind::File, where};
    case Found::Unreadable:
      return {MountKind::Forbidden, {}};
    case Found::Folder:
      if (mount.html) {
        const std::string index = trimmed.empty() ? std::string("index.html")
                                                  : std::string(trimmed) + "/index.html";
        fs::path index_path;
        const Found found = look_up(mount.root, index, &index_path);
        if (found == Found::File || found == Found::Unreadable) {
          // Without the final slash a browser would resolve the page's relative links against the
          // parent folder. This comes before the unreadable check, so an unreadable index is
          // refused only once the slash is there.
          if (!ends_with_slash) return {MountKind::Redirect, {}};
          if (found == Found::Unreadable) return {MountKind::Forbidden, {}};
          return {MountKind::File, index_path};
        }
      }
      break;
    case Found::Missing:
      break;
  }
  if (mount.html) {
    fs::path page;
    if (look_up(mount.root, "404.html", &page) == Found::File) return {MountKind::Page404, page};
  }
  return {MountKind::NotFound, {}};
}

bool is_active_content(std::string_view name) { return is_active_media_type(guess_content_type(name)); }

bool is_active_media_type(std::string_view media_type) {
  // Parameters ("; charset=...") do not change what a browser does with the body.
  const std::string type = text::ascii_lower(text::trim(media_type.substr(0, media_type.find(';'))));
  // The type is lower-case and bare by now: "Image/SVG+XML; charset=utf-8" has become
  // "image/svg+xml" and matches by its suffix.
  return type == "text/html" || type == "application/xhtml+xml" || type == "text/xml" ||
         type == "application/xml" || text::ends_with(type, "+xml") ||
         type.find("javascript") != std::string::npos ||
         type.find("ecmascript") != std::string::npos || type == "message/rfc822";
}

void mark_user_media(Response& response, std::string_view name) {
  response.set_header("x-content-type-options", "nosniff");
  response.set_header("content-security-policy", "sandbox");
  const bool file = response.kind == Response::Kind::File;
  const std::string type = file ? response.file_spec.content_type : response.headers.get("content-type");
  // Either the name or the declared type is enough to force the download, so a plain label on one
  // does not outweigh the other.
  if (!is_active_content(name) && !is_active_media_type(type)) return;
  const std::string download = name.empty() ? "download.bin" : std::string(name);
  if (file) {
    response.file_spec.disposition = "attachment";
    // A download name already set on the file reply wins over `name`.
    if (response.file_spec.download_name.empty()) response.file_spec.download_name = download;
    return;
  }
  response.set_header("content-disposition", "attachment; filename*=UTF-8''" + text::percent_encode(download, ""));
}

}  // namespace morvat::http
