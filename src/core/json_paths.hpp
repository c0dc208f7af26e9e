#pragma once
// The two ways json::parse reads a text, for the code that holds a padded buffer (request bodies)
// and for the test that holds both ways to one behaviour. Everything else uses json::parse.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvat::json {

// Bytes after the end of a text that the fast path may read (never write); their values do not
// matter. A buffer that reserves them lets its text be parsed where it lies, with no copy.
inline constexpr std::size_t kParsePadding = 64;

// json::parse of a text followed by kParsePadding readable bytes.
Json parse_padded(std::string_view text, const ParseOptions& options = {});
// json::parse of a string, where it lies when its room holds the padding after the text (as the
// file readers and the packed texts leave it), else as json::parse reads any text.
Json parse_in_place(const std::string& text, const ParseOptions& options = {});

// json::parse of a text handed over whole (an outside service's answer): the same document and
// the same errors. When one string written without escapes makes up at least half of a text
// over 1 MiB (a picture as base64 or a data URL), the text's own buffer becomes that string, so
// the answer is held once instead of two or three times while it is read.
Json parse_owned(std::string text, const ParseOptions& options = {});

// The exact parser alone: every rule of json::parse, at its own (slower) pace.
Json parse_exact(std::string_view text, const ParseOptions& options = {});

// The fast path alone: the same document json::parse gives, or nullopt where it leaves the text
// to the exact parser (every error among them). Throws only for a refused byte order mark.
std::optional<Json> parse_fast(std::string_view text, const ParseOptions& options = {});

}  // namespace morvat::json
