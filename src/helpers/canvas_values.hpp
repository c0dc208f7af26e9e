#pragma once
// Canvas values, storage-safe user ids and safe file names. (The millisecond clock is
// timeutil::now_ms in core/time.hpp.)
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvat::helpers {

// A folder-safe user id: the trimmed user id, else "ip-<client host>", else "anonymous"; every
// character outside A-Z a-z 0-9 "_" "." "-" becomes "-", at most 80 characters, no "." or "-"
// at either end; "anonymous" when nothing is left.
std::string safe_user_id(std::optional<std::string_view> user_id,
                         std::optional<std::string_view> client_host);

// "smart" or "classic".
std::string normalize_canvas_kind(const Json& kind = "classic");

// The media URL of a canvas value: a text trimmed, or the first non-empty of url, path, src, uri,
// output, output_url, outputUrl, video, video_url, videoUrl of an object; "" otherwise.
std::string canvas_asset_url_value(const Json& value);

// The trimmed URL when it begins "/output/", "/assets/", "http://" or "https://"; "" otherwise.
std::string canvas_asset_downloadable_url(const Json& url);

// The first non-empty of title, name, label, type (else "节点"), at most 120 characters; "" when
// the node is not an object.
std::string canvas_node_title(const Json& node);

// Each run of \ / : * ? " < > | replaced by one "_" (nothing trimmed, nothing cut).
std::string replace_forbidden_runs(std::string_view s);

// The last component of a name (a drive prefix and folders dropped), runs of \ / : * ? " < > |
// replaced by "_"; `fallback` when nothing is left.
std::string sanitize_export_filename(const Json& name, std::string_view fallback);

// Runs of forbidden characters replaced by "_", trimmed, at most 120 characters; `fallback` for
// an empty name or result.
std::string sanitize_asset_name(const Json& name, std::string_view fallback = "asset");

// A copy of a workflow document in which every text that is a key of `mapping` (whole text,
// exact case) is replaced by the mapping's value; object keys are never replaced.
Json canvas_workflow_replace_strings(const Json& value, const Json& mapping);

}  // namespace morvat::helpers
