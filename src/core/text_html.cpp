// HTML character references, decoded the way the HTML standard's tokenizer reads them in text.
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "core/text.hpp"

namespace morvat::text {

namespace {

struct Entity {
  std::string_view name;
  std::string_view value;
};

constexpr Entity kEntities[] = {
#include "core/text_html_entities.inc"
};

const Entity* find_entity(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const Entity& e, std::string_view n) { return e.name < n; });
  return it != std::end(kEntities) && it->name == name ? it : nullptr;
}

// Numbers 0x80-0x9F as Windows-1252 reads them (the five it leaves undefined stand for themselves).
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

// Code points a numeric reference may not produce: they are dropped.
bool dropped_code_point(std::uint64_t n) {
  return (n >= 0x1 && n <= 0x8) || n == 0xB || (n >= 0xE && n <= 0x1F) || (n >= 0x7F && n <= 0x9F) ||
         (n >= 0xFDD0 && n <= 0xFDEF) || (n & 0xFFFE) == 0xFFFE;
}

void append_numeric(std::string& out, std::uint64_t n) {
  if (n == 0) return append_utf8(out, 0xFFFD);
  if (n == 0x0D) return out.push_back('\r');
  if (n >= 0x80 && n <= 0x9F) return append_utf8(out, kWindows1252[n - 0x80]);
  if ((n >= 0xD800 && n <= 0xDFFF) || n > 0x10FFFF) return append_utf8(out, 0xFFFD);
  if (dropped_code_point(n)) return;
  append_utf8(out, static_cast<char32_t>(n));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// A name ends at white space (tab, line feed, form feed, blank) or one of "<&#;".
bool name_char(char c) { return c != '\t' && c != '\n' && c != '\f' && c != ' ' && c != '<' && c != '&' && c != '#' && c != ';'; }

}  // namespace

std::string html_unescape(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    std::size_t p = amp + 1;
    if (p < s.size() && s[p] == '#') {
      const bool hex = p + 1 < s.size() && (s[p + 1] == 'x' || s[p + 1] == 'X');
      std::size_t d = p + (hex ? 2 : 1);
      const std::size_t first = d;
      std::uint64_t n = 0;
      while (d < s.size() && (hex ? is_hex(s[d]) : is_digit(s[d]))) {
        // Saturates: any number past U+10FFFF gives the same answer.
        n = std::min<std::uint64_t>(n * (hex ? 16 : 10) + (hex ? hex_value(s[d]) : s[d] - '0'), 0x7FFFFFFF);
        ++d;
      }
      if (d == first) {  // "&#" or "&#x" with no digits: not a reference
        out.push_back('&');
        i = p;
        continue;
      }
      if (d < s.size() && s[d] == ';') ++d;
      append_numeric(out, n);
      i = d;
      continue;
    }
    // A named reference: up to 32 name characters and an optional ";".
    std::size_t e = p;
    while (e < s.size() && e - p < 32 && name_char(s[e])) ++e;
    if (e == p) {
      out.push_back('&');
      i = p;
      continue;
    }
    if (e < s.size() && s[e] == ';') ++e;
    const std::string_view name = s.substr(p, e - p);
    if (const Entity* entity = find_entity(name)) {
      out.append(entity->value);
      i = e;
      continue;
    }
    // The longest known prefix of at least two characters (legacy names without ";").
    bool found = false;
    for (std::size_t len = name.size() - 1; len >= 2; --len) {
      if (const Entity* entity = find_entity(name.substr(0, len))) {
        out.append(entity->value);
        out.append(name.substr(len));
        found = true;
        break;
      }
    }
    if (!found) {
      out.push_back('&');
      out.append(name);
    }
    i = e;
  }
  return out;
}

}  // namespace morvat::text
