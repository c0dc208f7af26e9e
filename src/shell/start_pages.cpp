/*
 * Rewrites addresses inside HTML so that a changed file gets a new address, and builds the splash
 * page and the root redirect. static_html_response tags a page whenever it is called, while
 * sync_static_html_versions does so for the pages of the static folder, in place or as copies.
 * Both go through versioned_static_html, which finds the references, gets a token from file_token
 * and lets tagged_query merge it into the query. No state is shared beyond the two patterns, built
 * on first use.
 */
#include "shell/start_pages.hpp"

#include <sys/stat.h>

#include <exception>
#include <set>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "platform/window_facility.hpp"

namespace morvat::shell {

namespace {

// A reference that gets a tag. The path must end right before a quote, ")", "?" or "#", so
// "/static/a.js.map" is not taken for "/static/a.js".
const Regex& reference_pattern() {
  // For src="/static/a.js?x=1#top" the url is /static/a.js and the query ?x=1; #top stays outside
  // the match and so survives the replacement.
  static const Regex pattern(
      R"re((?P<prefix>(?:src|href)=["']|@import\s+url\(["'])(?P<url>/static/[^"')?#]+\.(?:js|css|html))(?=["')?#])(?P<query>\?[^"')#]*)?)re",
      Regex::IgnoreCase);
  return pattern;
}

// A "v=" parameter of an address that begins with /static/ (the address starts the text or
// follows a blank, a quote, "(", "=" or ","). Group 1 keeps everything up to "v="; the value
// stops at the next parameter or fragment.
const Regex& static_query_value_pattern() {
  // In /static/a.js?x=1&v=2&y=3 only the 2 lies outside group 1. Parameters are stepped over
  // whole, up to their "&", so the end of "rev=2" is not taken for "v=2".
  static const Regex pattern(
      R"re(((?<![^\s"'`(=,])/static/[^\s"'`<>()?#]*\?(?:[^\s"'`<>)#&]*&)*v=)[^\s"'`<>)&#]*)re");
  return pattern;
}

// Modification time in whole seconds, or nullopt.
std::optional<long long> mtime_seconds(const fs::path& path, bool regular_only) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (regular_only && !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<long long>(st.st_mtim.tv_sec);
}

// Gives safe + "." + seconds for a regular file inside static_dir, for example 1.0.0.1700000000.
// Whatever goes wrong on the way, an exception included, yields the bare version, so one odd
// reference cannot fail the whole page.
std::string file_token(std::string_view url, const fs::path& static_dir,
                       const std::string& safe) {
  try {
    const std::string relative = text::percent_decode(url.substr(8));  // after "/static/"
    // stat() takes a C string and would stop at the NUL, testing a different path from the one
    // checked below.
    if (relative.find('\0') != std::string::npos) return safe;
    const fs::path root = fs::absolute(static_dir).lexically_normal();
    // Normalizing resolves ".." before the prefix test, so ../x.js ends up outside the root. An
    // absolute relative part, as from /static//etc/a.js, replaces the root altogether and fails
    // the same test.
    const fs::path target = (root / fs::path(relative)).lexically_normal();
    const std::string root_text = root.string();
    // The closing slash keeps a sibling such as /srv/static-old from passing as part of
    // /srv/static.
    const std::string prefix =
        root_text.ends_with('/') ? root_text : root_text + "/";
    if (!target.string().starts_with(prefix)) return safe;
    if (const auto seconds = mtime_seconds(target, true)) {
      return safe + "." + std::to_string(*seconds);
    }
  } catch (...) {
  }
  return safe;
}

// The query of a tagged reference: its own parameters (without any "v=") and then v=token.
std::string tagged_query(std::string_view query, const std::string& token) {
  // A query that starts with v= is dropped entirely: ?v=1&x=2 becomes ?v=token, without x.
  if (query.empty() || text::ascii_lower(query.substr(0, 3)) == "?v=") return "?v=" + token;
  std::vector<std::string> kept;
  for (const std::string& param : text::split(query.substr(1), "&")) {
    // With ?a=1&V=2&&b=3 the old version and the empty piece go, which leaves ?a=1&b=3&v=token.
    if (param.empty() || text::ascii_lower(param.substr(0, 2)) == "v=") continue;
    kept.push_back(param);
  }
  if (kept.empty()) return "?v=" + token;
  return "?" + text::join(kept, "&") + "&v=" + token;
}

// Whole file as text with CR LF and CR turned into LF; throws when unreadable or not UTF-8.
std::string read_text_lf(const fs::path& path) {
  const std::string raw = files::read_or_throw(path);
  if (!text::is_valid_utf8(raw)) throw std::runtime_error("'utf-8' codec can't decode " + path.filename().string());
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      out += '\n';
      // Skips the LF of a CR LF pair, so the pair gives one line end and not two.
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// Both placeholders are filled in by splash_page. The script reports to the bridge on "ended" or
// "error"; a rejected play() is only swallowed and reports nothing by itself.
constexpr std::string_view SPLASH_TEMPLATE = R"html(<!doctype html>
<html lang="zh">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<link rel="icon" type="image/x-icon" href="/static/images/morvat-favicon.ico?v=2026.06.23b">
<link rel="shortcut icon" type="image/x-icon" href="/static/images/morvat-favicon.ico?v=2026.06.23b">
<title>MorvatAIvivive</title>
<style>
html,body{margin:0;width:100%;height:100%;background:#000;overflow:hidden;cursor:default}
body{display:flex;align-items:center;justify-content:center}
#stage{position:relative;width:min(34vw,250px);max-width:35vw;aspect-ratio:16/9}
#v{position:absolute;inset:0;width:100%;height:100%;object-fit:cover;background:#000;transform:scale(3);transform-origin:center center}
</style>
</head>
<body>
<div id="stage"><video id="v" src="__OPENING_VIDEO_URL__" autoplay muted playsinline></video></div>
<script>
(function () {
  var video = document.getElementById("v");
  function done() {
    try {
      var bridge = window.__BRIDGE_NAME__;
      if (bridge && typeof bridge.animation_finished === "function") {
        var result = bridge.animation_finished();
        if (result && typeof result.catch === "function") result.catch(function () {});
      }
    } catch (e) {}
  }
  video.addEventListener("ended", done);
  video.addEventListener("error", done);
  var started = video.play();
  if (started && typeof started.catch === "function") started.catch(function () {});
})();
</script>
</body>
</html>
)html";

}  // namespace

std::string safe_version(std::string_view version) { return text::percent_encode(version, ""); }

std::string versioned_static_html(std::string_view html, const fs::path& static_dir,
                                  std::string_view version) {
  if (version.empty()) return std::string(html);
  const std::string safe = safe_version(version);
  return reference_pattern().replace(html, [&](const Regex::Match& m) {
    const std::string_view url = m.group("url");
    const std::string token = file_token(url, static_dir, safe);
    return std::string(m.group("prefix")) + std::string(url) +
           tagged_query(m.group_opt("query").value_or(""), token);
  });
}

http::Response static_html_response(const fs::path& static_dir, std::string_view filename,
                                    std::string_view version) {
  // Read and tagged anew on each call, so the tokens follow the current modification times of the
  // referenced files.
  const std::string page = read_text_lf(static_dir / std::string(filename));
  http::Response response =
      http::Response::bytes(versioned_static_html(page, static_dir, version),
                            "text/html; charset=utf-8");
  response.set_header("Cache-Control", "no-cache");
  return response;
}

void sync_static_html_versions(const fs::path& static_dir, std::string_view version,
                               const diagnostics::LineSink& console, const fs::path& copies_dir) {
  try {
    std::set<std::string> pages;
    if (!copies_dir.empty()) fs::create_directories(copies_dir);
    // Without a version there is nothing to tag in place; with a copies folder the pages are still
    // copied, untagged.
    if (version.empty() && copies_dir.empty()) return;
    const std::string safe = safe_version(version);
    for (const fs::directory_entry& entry : fs::directory_iterator(static_dir)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("._")) continue;
      if (!text::ascii_lower(name).ends_with(".html")) continue;
      std::error_code ec;
      if (!entry.is_regular_file(ec)) continue;
      // The inner try confines a failure to one page; the outer one covers the folders themselves.
      try {
        const std::string old_text = read_text_lf(entry.path());
        std::string new_text = old_text;
        if (!version.empty()) {
          // The first pass puts the bare version into existing v= values, including those of
          // images, which the second pass does not match. The second then gives scripts, styles
          // and pages their file's token: a.png?v=1 ends as v=1.0.0, a.js?v=1 as
          // v=1.0.0.1700000000.
          const std::string values = static_query_value_pattern().replace(
              old_text, [&](const Regex::Match& m) { return std::string(m.group(1)) + safe; });
          new_text = versioned_static_html(values, static_dir, version);
        }
        if (copies_dir.empty()) {
          // old_text already has LF line ends, so a file that differs only by CR LF is not
          // rewritten.
          if (new_text != old_text) files::write_atomic(entry.path(), new_text);
          continue;
        }
        // Noted before the write, so a failed write keeps the previous copy. A page that could not
        // be read never gets here, and its old copy is removed below.
        pages.insert(name);
        const fs::path copy = copies_dir / name;
        if (files::read(copy) != new_text) files::write_atomic(copy, new_text);
      } catch (const std::exception& e) {
        console("同步静态页面版本号失败(" + name + "): " + e.what());
      }
    }
    if (copies_dir.empty()) return;
    for (const fs::directory_entry& entry : fs::directory_iterator(copies_dir)) {
      const std::string name = entry.path().filename().string();
      std::error_code ec;
      // A failed removal is ignored through ec, and files without an .html ending stay.
      if (!pages.count(name) && text::ascii_lower(name).ends_with(".html")) fs::remove(entry.path(), ec);
    }
  } catch (const std::exception& e) {
    console(std::string("同步静态页面版本号失败: ") + e.what());
  }
}

// The empty path is what makes sync_static_html_versions work in place; start_sweep_folders uses
// the same result to choose the folder it sweeps.
fs::path static_page_copies_dir(const Locations& locations, const PackagingFlags& packaging) {
  if (packaging.packaged()) return {};
  return locations.data_dir / "static-pages";
}

http::Response index_redirect() { return http::Response::redirect("/img2img-lite", 307); }

http::Response splash_response(const fs::path& static_dir) {
  return http::Response::bytes(splash_page(static_dir), "text/html; charset=utf-8");
}

std::string splash_page(const fs::path& static_dir) {
  const auto seconds = mtime_seconds(static_dir / "images" / "Opening.mp4", false);
  const std::string video_url =
      "/static/images/Opening.mp4?v=" + std::to_string(seconds.value_or(0));
  // The time in the address changes when the video is replaced, so a cached older one is not
  // reused.
  std::string page = text::replace_all(SPLASH_TEMPLATE, "__OPENING_VIDEO_URL__", video_url);
  // The name lands right after "window." in the script, so it has to be a valid JavaScript
  // identifier.
  return text::replace_all(page, "__BRIDGE_NAME__", platform::SCRIPT_BRIDGE_NAME);
}

}  // namespace morvat::shell
