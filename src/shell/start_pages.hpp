#pragma once
// The start pages and the version tags that keep browsers and the embedded window from using
// stale front-end files after an update. Every reference from a served page to a script, style
// sheet or page under /static/ carries "?v=" + the safe version + "." + the referenced file's
// modification time in seconds (the bare safe version when the file is not in the static
// folder). The same tags are written into the HTML files on disk once at every server start,
// so pages fetched straight from /static carry them too.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/locations.hpp"
#include "diagnostics/console.hpp"
#include "http/response.hpp"

namespace morvat::shell {

namespace fs = std::filesystem;

// The version percent-encoded with only ASCII letters, digits and "-._~" kept
// ("1.0.0 RC2" -> "1.0.0%20RC2").
std::string safe_version(std::string_view version);

// `html` with every src="/static/….js|css|html", href=… and @import url("…") reference
// tagged. A reference with a query of its own keeps it and gets "&v=…" (an existing "?v=…"
// query is replaced as a whole); a fragment stays after the tag. Empty version: unchanged.
std::string versioned_static_html(std::string_view html, const fs::path& static_dir,
                                  std::string_view version);

// Reads <static>/<filename> (UTF-8, line ends as LF), tags it and answers it as HTML with
// "Cache-Control: no-cache". A missing or unreadable page throws (the generic 500).
http::Response static_html_response(const fs::path& static_dir, std::string_view filename,
                                    std::string_view version);

// At server start: every top-level "*.html" of the static folder (not "._*") gets the safe
// version in each "v=" of a /static/ address and fresh tags; a file whose text changes is
// replaced atomically (mode kept), an unchanged one is not touched. Failures are printed and
// the rest goes on; never throws.
// With `copies_dir` set (a development build, whose static folder is part of the checkout) the
// static folder is left as it is: the tagged text of every page is written to a file of the same
// name in `copies_dir` instead (created when missing; copies of pages that are gone are removed),
// and the /static mount serves the pages from there.
void sync_static_html_versions(const fs::path& static_dir, std::string_view version,
                               const diagnostics::LineSink& console,
                               const fs::path& copies_dir = {});

// Where the start-up sync keeps the tagged pages: nowhere apart (empty) for a packaged install,
// which tags its own static folder; "static-pages" in the data folder for a development build,
// whose static folder belongs to the checkout and stays untouched.
fs::path static_page_copies_dir(const Locations& locations, const PackagingFlags& packaging);

// GET /: 307 to "/img2img-lite" (the request's query is not carried over).
http::Response index_redirect();

// GET /__splash: splash_page as HTML.
http::Response splash_response(const fs::path& static_dir);

// The built-in splash page: the opening video (muted, autoplay) that reports its end or failure
// through the splash window's bridge. The video URL carries the video file's modification time
// (0 when it is missing).
std::string splash_page(const fs::path& static_dir);

}  // namespace morvat::shell
