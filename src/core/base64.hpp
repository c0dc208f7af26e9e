#pragma once
// Base64 in the standard and URL-safe alphabets.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvat::base64 {

std::string encode(std::string_view bytes);
std::string encode_urlsafe(std::string_view bytes);
// Strict: only alphabet characters and correct "=" padding.
std::optional<std::string> decode_strict(std::string_view text);
// Lenient, like the reference b64decode without validation: characters outside the alphabet
// (white space, line breaks, anything else) are skipped; wrong padding still fails.
std::optional<std::string> decode_lenient(std::string_view text);
// The same, stopping (nullopt, `too_large` set) as soon as more than `max_bytes` are decoded.
std::optional<std::string> decode_lenient(std::string_view text, std::size_t max_bytes, bool& too_large);
std::optional<std::string> decode_urlsafe(std::string_view text);

}  // namespace morvat::base64
