/*
 * Reduces release notes, from disk or from a release source, to one small bounded shape and builds
 * the JSON answers that carry them. Both origins go through parse_notes and then
 * safe_update_notes, so the same limits hold for each. They differ in how failure shows: the local
 * reader falls back to an empty set of notes, while the remote one reports the error inside its
 * result. The two-source fetch calls the remote reader in order of preference and keeps the first
 * result that has items.
 */
#include "update/notes.hpp"

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "http/answer_document.hpp"
#include "shell/version.hpp"

namespace morvat::update {

namespace {

constexpr std::size_t kMaxItems = 30;
constexpr std::size_t kMaxKind = 32;
constexpr std::size_t kMaxText = 500;
constexpr int kMaxHistoryDepth = 16;

// A member's text form, trimmed; empty when the member is blank.
std::string text_of(const Json* v) {
  if (value::is_empty(v)) return {};
  return std::string(text::trim(value::text_form(*v)));
}

Json clean_items(const Json& payload) {
  Json items = Json::array();
  const Json* list = value::get(payload, "items");
  if (list == nullptr || !list->is_array()) return items;
  std::size_t seen = 0;
  for (const Json& element : *list) {
    // The count covers elements looked at, not items kept: 30 blank elements followed by a good
    // one give an empty list. This bounds the work as well as the output.
    if (seen++ == kMaxItems) break;
    if (element.is_object()) {
      std::string note = text_of(value::get(element, "text"));
      // A text that is present but blank hides the title.
      if (value::is_empty(value::get(element, "text"))) note = text_of(value::get(element, "title"));
      if (note.empty()) continue;
      const Json* type = value::get(element, "type");
      // A missing or blank type becomes "update", the same kind that plain, non-object elements
      // get.
      const std::string kind = value::is_empty(type) ? "update" : text_of(type);
      items.push_back({{"type", text::cp_cut(kind, kMaxKind)}, {"text", text::cp_cut(note, kMaxText)}});
    } else {
      const std::string note = text_of(&element);
      if (!note.empty()) items.push_back({{"type", "update"}, {"text", text::cp_cut(note, kMaxText)}});
    }
  }
  return items;
}

// Picks the notes of one version, then cleans them. A matching history entry wins even over a
// payload whose own version is the same. Without a match the top-level notes are returned under
// their own version, which may differ from the one asked for, so callers cannot take the result's
// version as a confirmation.
Json clean(const Json& payload, std::string_view version, int depth) {
  if (!payload.is_object()) return Json::object();
  const Json* own = value::get(payload, "version");
  const std::string notes_version =
      !value::is_empty(own) ? text_of(own) : std::string(text::trim(version));
  const Json* history = value::get(payload, "history");
  if (!version.empty() && history != nullptr && history->is_array() && depth < kMaxHistoryDepth) {
    for (const Json& entry : *history) {
      if (entry.is_object() && text_of(value::get(entry, "version")) == version) {
        // The chosen entry is searched again for a history of its own, so nested data could
        // recurse as deep as it is written. With the top level at depth 0, the search stops at
        // depth 16 and that entry is cleaned as it stands.
        return clean(entry, version, depth + 1);
      }
    }
  }
  const Json* updated = value::get(payload, "updated_at");
  if (value::is_empty(updated)) updated = value::get(payload, "date");
  return Json{{"version", notes_version}, {"updated_at", text_of(updated)}, {"items", clean_items(payload)}};
}

Json parse_notes(std::string_view body) {
  json::ParseOptions options;
  options.reject_bom = true;
  return http::parse_answer(body, "", http::kControlAnswerValues, options);
}

}  // namespace

Json safe_update_notes(const Json& payload, std::string_view version) {
  return clean(payload, version, 0);
}

fs::path update_notes_path(const fs::path& static_dir) { return static_dir / "update-notes.json"; }

Json read_local_update_notes(const fs::path& static_dir, const fs::path& base_dir,
                             std::string_view version) {
  // A file with invalid UTF-8 drops to the fallback, whereas the remote reader repairs such bytes
  // and goes on. Valid JSON that is not an object does not fall back: it comes out of the cleaning
  // as an empty object.
  try {
    if (const auto content = files::read(update_notes_path(static_dir));
        content && text::is_valid_utf8(*content)) {
      return safe_update_notes(parse_notes(*content), version);
    }
  } catch (const std::exception&) {
    // Not JSON: the fallback below.
  }
  return Json{{"version", version.empty() ? shell::current_app_version(base_dir) : std::string(version)},
              {"updated_at", ""},
              {"items", Json::array()}};
}

Json fetch_remote_update_notes(const SourceAccess& access, const std::string& url,
                               std::string_view version, double timeout) {
  // The result starts out as a failure and "ok" is set last, so every early return or exception
  // leaves a complete object with "ok" false.
  Json result = {{"ok", false}, {"error", ""}, {"url", url}, {"version", std::string(version)},
                 {"items", Json::array()}};
  if (url.empty()) {
    result["error"] = "missing url";
    return result;
  }
  try {
    const http::ClientResponse r =
        access.client->request(updater_request(access, with_time_stamp(access, url), timeout, http::kControlAnswerBytes));
    // Codes up to 399 pass, so a 3xx answer that the client hands back is parsed like a 200.
    if (r.status < 200 || r.status > 399) {
      result["error"] = "HTTP " + std::to_string(r.status);
      return result;
    }
    const Json notes = safe_update_notes(parse_notes(text::sanitize_utf8(r.body)), version);
    // Cleaned members replace the defaults and add "updated_at". If the document was not an object
    // there is nothing to copy, and the empty items and requested version stay, with "ok" still
    // true.
    for (const auto& [key, v] : notes.items()) result[key] = v;
    result["ok"] = true;
  } catch (const std::exception& e) {
    result["error"] = e.what();
  }
  return result;
}

std::pair<Json, Json> fetch_update_notes_with_fallback(const SourceAccess& access,
                                                       const ReleaseSources& sources,
                                                       std::string_view preferred_source,
                                                       std::string_view version, double timeout) {
  const auto url_of = [&](std::string_view source) {
    return source == "modelscope" ? sources.modelscope_update_notes_url
                                  : sources.github_update_notes_url;
  };
  const std::string first = preferred_source == "modelscope" ? "modelscope" : "github";
  Json best = {{"version", std::string(version)}, {"items", Json::array()}};
  Json by_source = Json::object();
  bool found = false;
  for (const std::string& source : {first, other_source(first)}) {
    // Once a source has supplied notes, the other gets a placeholder instead of a request, so both
    // names are present in the answer either way.
    if (found) {
      by_source[source] = {{"ok", false}, {"error", "未尝试：已有更新说明可用"},
                           {"url", url_of(source)}, {"source", source}, {"version", std::string(version)},
                           {"items", Json::array()}};
      continue;
    }
    Json result = fetch_remote_update_notes(access, url_of(source), version, timeout);
    result["source"] = source;
    // This stores a copy, and it has to come before the move into best below, which empties
    // result.
    by_source[source] = result;
    // "ok" alone is not enough: a source can answer properly with no items, and then the other
    // source is still tried.
    if (result["ok"] == true && !result["items"].empty()) {
      best = std::move(result);
      found = true;
    }
  }
  return {best, by_source};
}

Json app_info(const ReleaseSources& s, const fs::path& static_dir, const fs::path& base_dir) {
  // The version is read once and also passed to the notes reader, so the notes are looked up for
  // the same version the answer reports.
  const std::string version = shell::current_app_version(base_dir);
  return Json{
      {"version", version},
      {"repo_url", s.github_repo_url},
      {"version_url", s.github_version_url},
      {"tree_url", s.github_tree_url},
      {"sources",
       {{"github",
         {{"label", "GitHub"},
          {"repo_url", s.github_repo_url},
          {"version_url", s.github_version_url},
          {"tree_url", s.github_tree_url},
          {"update_notes_url", s.github_update_notes_url}}},
        {"modelscope",
         {{"label", "ModelScope"},
          {"repo_url", s.modelscope_repo_url},
          {"version_url", s.modelscope_version_url},
          {"tree_url", s.modelscope_tree_url},
          {"update_notes_url", s.modelscope_update_notes_url}}}}},
      {"update_notes", read_local_update_notes(static_dir, base_dir, version)},
  };
}

}  // namespace morvat::update
