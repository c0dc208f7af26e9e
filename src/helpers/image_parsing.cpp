/*
 * Reads image sizes, recognises model names and parses error bodies, answering text that does not
 * fit with a default pair, false or {}. The size parser hands one cursor to its two scanning
 * helpers in turn; each leaves it at the first character it did not take. Model names are trimmed
 * and lower-cased before comparison.
 */
#include "helpers/image_parsing.hpp"

#include <limits>

#include "core/text.hpp"
#include "http/answer_document.hpp"

namespace morvat::helpers {

namespace {

// Reads the run of white space at `pos`.
void skip_space(std::string_view s, std::size_t& pos) {
  while (pos < s.size()) {
    text::Decoded d = text::decode_one(s, pos);
    // Invalid UTF-8 ends the run, and parse_size_pair then rejects the text.
    if (!d.valid || !text::is_space(d.cp)) return;
    pos += d.length;
  }
}

// Reads one run of decimal digits of any script; false when there is none or it is too large.
bool read_number(std::string_view s, std::size_t& pos, std::int64_t& out) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  bool any = false, too_large = false;
  std::int64_t value = 0;
  while (pos < s.size()) {
    text::Decoded d = text::decode_one(s, pos);
    const int digit = d.valid ? text::decimal_value(d.cp) : -1;
    if (digit < 0) break;
    any = true;
    // Accumulation stops once the limit is passed, so `value` cannot overflow however many digits
    // follow; they are still consumed. 2147483647 is accepted, 2147483648 is not.
    if (!too_large) {
      value = value * 10 + digit;
      too_large = value > kMax;
    }
    pos += d.length;
  }
  // Written even on failure, which is why parse_size_pair returns a fresh pair instead of the
  // half-filled one.
  out = value;
  return any && !too_large;
}

bool is_alnum_lower(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

// " 1024 x 768 " gives 1024 and 768. "1024x768px" is refused because text is left over, while
// "0x0" is accepted, so callers that need positive sizes must check for them.
SizePair parse_size_pair(std::string_view s) {
  std::size_t pos = 0;
  SizePair pair;
  skip_space(s, pos);
  if (!read_number(s, pos, pair.width)) return {};
  skip_space(s, pos);
  if (pos >= s.size() || (s[pos] != 'x' && s[pos] != 'X' && s[pos] != '*')) return {};
  ++pos;
  skip_space(s, pos);
  if (!read_number(s, pos, pair.height)) return {};
  skip_space(s, pos);
  if (pos != s.size()) return {};
  return pair;
}

std::string size_text(std::int64_t width, std::int64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

bool is_gpt_image_2_model(std::string_view model) {
  const std::string raw = text::lower(text::trim(model));
  std::string normalized, compact;
  bool in_run = false;
  for (char c : raw) {
    if (is_alnum_lower(c)) {
      // The dash is written only when another letter or digit follows, so none can stand at either
      // end: " GPT_Image  2!" becomes "gpt-image-2" in `normalized` and "gptimage2" in `compact`.
      if (in_run && !normalized.empty()) normalized += '-';
      in_run = false;
      normalized += c;
      compact += c;
    } else {
      in_run = true;
    }
  }
  constexpr std::string_view name = "gpt-image-2", tight = "gptimage2";
  return normalized == name || text::starts_with(normalized, "gpt-image-2-") ||
         text::ends_with(normalized, "-gpt-image-2") ||
         normalized.find("-gpt-image-2-") != std::string::npos || compact == tight ||
         text::starts_with(compact, tight) || text::ends_with(compact, tight);
}

bool is_volcengine_seedream_model(std::string_view model) {
  return text::lower(text::trim(model)).find("seedream") != std::string::npos;
}

Json parse_error_payload_text(std::string_view text) {
  const std::string_view body = text::trim(text);
  if (body.empty()) return Json::object();
  try {
    // A list or a number parses but is dropped like broken JSON, so callers can count on an
    // object.
    Json doc = http::parse_answer(body, "", http::kControlAnswerValues);
    if (doc.is_object()) return doc;
  } catch (const std::exception&) {
  }
  return Json::object();
}

}  // namespace morvat::helpers
