#include "core/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace morvat::base64 {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xff;

// Decoding table; the URL-safe one also accepts '+' and '/', as the reference does (it maps
// '-' and '_' onto the standard alphabet before decoding).
constexpr std::array<std::uint8_t, 256> make_table(bool urlsafe) {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kStandard[i])] = i;
  if (urlsafe) {
    t[static_cast<unsigned char>('-')] = 62;
    t[static_cast<unsigned char>('_')] = 63;
  }
  return t;
}
constexpr auto kStandardTable = make_table(false);
constexpr auto kUrlSafeTable = make_table(true);

std::string encode_with(std::string_view bytes, const char* alphabet) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = at(i) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// The reference's non-validating decoder, step for step: bytes outside the alphabet are skipped;
// '=' counts as padding only once two data characters of the current quad are in, and a complete
// pad sequence ends the input (anything after it is ignored). A quad left unfinished at the end is
// an error (one dangling character, or missing padding).
std::optional<std::string> decode_skipping(std::string_view text,
                                           const std::array<std::uint8_t, 256>& table,
                                           std::size_t max_bytes = std::string::npos,
                                           bool* too_large = nullptr) {
  std::string out;
  out.reserve(std::min(text.size() / 4 * 3 + 3, max_bytes == std::string::npos ? max_bytes : max_bytes + 3));
  int quad_pos = 0;
  int pads = 0;
  std::uint32_t left = 0;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Runs of whole quads of alphabet characters (nearly all of a data URL) are decoded four
    // characters at a time through a small buffer; anything else takes the step below.
    if (quad_pos == 0 && n - i >= 4) {
      char chunk[3 * 4096];
      std::size_t k = 0;
      while (n - i >= 4 && k < sizeof chunk) {
        const std::uint32_t a = table[static_cast<unsigned char>(text[i])],
                            b = table[static_cast<unsigned char>(text[i + 1])],
                            c = table[static_cast<unsigned char>(text[i + 2])],
                            d = table[static_cast<unsigned char>(text[i + 3])];
        if (((a | b | c | d) & 0xC0) != 0) break;
        const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        chunk[k] = static_cast<char>(v >> 16);
        chunk[k + 1] = static_cast<char>((v >> 8) & 0xff);
        chunk[k + 2] = static_cast<char>(v & 0xff);
        k += 3;
        i += 4;
      }
      if (k > 0) {
        out.append(chunk, k);
        if (out.size() > max_bytes) {
          *too_large = true;
          return std::nullopt;
        }
        pads = 0;
        --i;  // the loop's step
        continue;
      }
    }
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    if (out.size() > max_bytes) {
      *too_large = true;
      return std::nullopt;
    }
    if (ch == '=') {
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    std::uint8_t v = table[ch];
    if (v == kInvalid) continue;
    pads = 0;
    switch (quad_pos) {
      case 0:
        left = v;
        quad_pos = 1;
        break;
      case 1:
        out.push_back(static_cast<char>(((left << 2) | (v >> 4)) & 0xff));
        left = v & 0x0f;
        quad_pos = 2;
        break;
      case 2:
        out.push_back(static_cast<char>(((left << 4) | (v >> 2)) & 0xff));
        left = v & 0x03;
        quad_pos = 3;
        break;
      default:
        out.push_back(static_cast<char>(((left << 6) | v) & 0xff));
        left = 0;
        quad_pos = 0;
        break;
    }
  }
  if (out.size() > max_bytes) {
    *too_large = true;
    return std::nullopt;
  }
  if (quad_pos != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) { return encode_with(bytes, kStandard); }
std::string encode_urlsafe(std::string_view bytes) { return encode_with(bytes, kUrlSafe); }

std::optional<std::string> decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < text.size() && pad < 3 && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) return std::nullopt;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    if (kStandardTable[static_cast<unsigned char>(text[i])] == kInvalid) return std::nullopt;
  }
  return decode_skipping(text, kStandardTable);
}

std::optional<std::string> decode_lenient(std::string_view text) {
  return decode_skipping(text, kStandardTable);
}

std::optional<std::string> decode_lenient(std::string_view text, std::size_t max_bytes, bool& too_large) {
  too_large = false;
  return decode_skipping(text, kStandardTable, max_bytes, &too_large);
}

std::optional<std::string> decode_urlsafe(std::string_view text) {
  return decode_skipping(text, kUrlSafeTable);
}

}  // namespace morvat::base64
