#pragma once
// Mapping the rest of a static-mount path to what should be served.
#include <filesystem>
#include <string_view>

namespace morvat::http {

struct MountConfig {
  std::filesystem::path root;   // must exist when the mount is made
  bool html = false;            // index.html for folders, 404.html when nothing matches
};

enum class MountKind {
  File,       // serve `path` as a file reply
  Redirect,   // 307 to the request path with "/" appended (query kept)
  NotFound,   // 404 {"detail": "Not Found"}
  Page404,    // serve `path` (the root's 404.html) with status 404, no ranges or conditions
  Forbidden,  // 401: the file exists but may not be read
};

struct MountResult {
  MountKind kind = MountKind::NotFound;
  std::filesystem::path path;   // File and Page404
};

// `rest` is the percent-decoded path after "<prefix>/" ("" for the mount's top folder); a final
// "/" means the request path ended with one. The real location, links resolved, must lie inside
// the root; anything else, and anything that is not a regular file, is not found. Every call
// looks at the disk anew.
MountResult resolve_mount(const MountConfig& mount, std::string_view rest);

// True for files a browser would run or render as a document (HTML, SVG, XML, scripts): user
// media of these kinds must be sent as attachments.
bool is_active_content(std::string_view name);
// The same test for a media type ("text/html", "image/svg+xml"; parameters are ignored).
bool is_active_media_type(std::string_view type);

class Response;

// Gives a route reply of user media what the user-media mounts send: nosniff and a sandbox
// policy; active content (by `name` or by the reply's media type) goes out as an attachment
// named `name`, even where the route asked for inline.
void mark_user_media(Response& response, std::string_view name);

}  // namespace morvat::http
