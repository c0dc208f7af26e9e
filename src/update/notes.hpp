#pragma once
// Release notes (static/update-notes.json): the cleaning every reader applies, the local copy,
// one source's copy, and the fetch that tries both sources in turn.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "update/sources.hpp"

namespace morvat::update {

namespace fs = std::filesystem;

// {"version", "updated_at", "items": [{"type", "text"}...]} (at most 30 items; kinds cut to 32
// characters, texts to 500); an empty object when `payload` is not an object. With a `version`,
// the first `history` entry of that exact version is cleaned instead (to a depth of 16).
Json safe_update_notes(const Json& payload, std::string_view version = {});

// <static folder>/update-notes.json.
fs::path update_notes_path(const fs::path& static_dir);

// The local notes cleaned; {"version": version or the running version, "updated_at": "",
// "items": []} when the file is missing, unreadable or not JSON. Never throws.
Json read_local_update_notes(const fs::path& static_dir, const fs::path& base_dir,
                             std::string_view version = {});

// One source's notes: {"ok", "error", "url", "version", "items"[, "updated_at"]}. Never throws.
Json fetch_remote_update_notes(const SourceAccess& access, const std::string& url,
                               std::string_view version = {}, double timeout = 5.0);

// The preferred source ("github" unless exactly "modelscope"), then the other, stopping at the
// first whose notes have items. Returns that result (else {"version", "items": []}) and both
// sources' results by name, the tried ones first.
std::pair<Json, Json> fetch_update_notes_with_fallback(const SourceAccess& access,
                                                       const ReleaseSources& sources,
                                                       std::string_view preferred_source,
                                                       std::string_view version = {},
                                                       double timeout = 3.0);

// The body of GET /api/app-info.
Json app_info(const ReleaseSources& sources, const fs::path& static_dir, const fs::path& base_dir);

}  // namespace morvat::update
