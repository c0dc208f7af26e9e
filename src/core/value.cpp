/*
 * Writes JSON values as Python-style text, tests them for emptiness and looks up members without
 * throwing on non-objects. Both text forms run through one recursive writer that appends to a
 * single string; they differ only in whether a top-level string is quoted.
 */
#include "core/value.hpp"

#include "core/numbers.hpp"
#include "core/text.hpp"

namespace morvat::value {
namespace {

void append_hex(std::string& out, char prefix, char32_t cp, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('\\');
  out.push_back(prefix);
  // Takes the highest four bits first and pads to the given digits: 0x7F with two digits starts at
  // shift 4 and gives "\x7f".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
}

void append_string_repr(std::string& out, std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are used only when the text holds a single quote and no double one. With both
  // present, single quotes enclose it and the inner single ones are escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  out.push_back(quote);
  for (std::size_t i = 0; i < s.size();) {
    // Works by code point, not byte, and moves on by the decoded length, so a multi-byte character
    // is judged printable or escaped as a whole.
    text::Decoded d = text::decode_one(s, i);
    const char32_t cp = d.cp;
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\t') {
      out.append("\\t");
    } else if (cp == '\n') {
      out.append("\\n");
    } else if (cp == '\r') {
      out.append("\\r");
    } else if (cp < 0x20 || cp == 0x7F) {
      append_hex(out, 'x', cp, 2);
    } else if (cp < 0x7F) {
      out.push_back(static_cast<char>(cp));
    } else if (text::is_printable(cp)) {
      if (d.valid) {
        // Valid characters are copied from the source bytes, with no need to encode them again.
        out.append(s.substr(i, d.length));
      } else {
        text::append_utf8(out, cp);  // U+FFFD for the invalid bytes
      }
    } else if (cp <= 0xFF) {
      append_hex(out, 'x', cp, 2);
    } else if (cp <= 0xFFFF) {
      append_hex(out, 'u', cp, 4);
    } else {
      append_hex(out, 'U', cp, 8);
    }
    i += d.length;
  }
  out.push_back(quote);
}

// The quoted flag matters only for the outermost value: items and members are always written with
// quoting on, so the string a gives a by itself but ['a'] inside a list. Recursion goes as deep as
// the value is nested.
void append_form(std::string& out, const Json& v, bool quoted) {
  switch (v.type()) {
    case Json::value_t::null:
      out.append("None");
      break;
    case Json::value_t::boolean:
      out.append(v.get<bool>() ? "True" : "False");
      break;
    case Json::value_t::number_integer:
      out.append(std::to_string(v.get<std::int64_t>()));
      break;
    case Json::value_t::number_unsigned:
      out.append(std::to_string(v.get<std::uint64_t>()));
      break;
    case Json::value_t::number_float:
      num::append_float_repr(out, v.get<double>());
      break;
    case Json::value_t::string:
      if (quoted) {
        append_string_repr(out, v.get_ref<const Json::string_t&>());
      } else {
        out.append(text::sanitize_utf8(v.get_ref<const Json::string_t&>()));
      }
      break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.append(", ");
        first = false;
        append_form(out, item, true);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out.append(", ");
        first = false;
        append_string_repr(out, key);
        out.append(": ");
        append_form(out, item, true);
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::binary: {
      // A binary value may stand for an integer kept as digits; it must be tried first, or such a
      // number would print as bytes.
      if (auto digits = json::big_integer_text(v)) {
        out.append(*digits);
        break;
      }
      // Bytes print as the reference prints bytes: b'...'.
      out.append("b'");
      // Bytes are handled one at a time with no UTF-8 decoding, so everything from 0x7F up is
      // escaped: 0xE9 becomes \xe9. The enclosing quote is always single, so a single quote inside
      // is always escaped.
      for (auto byte : v.get_binary()) {
        if (byte == '\'' || byte == '\\') {
          out.push_back('\\');
          out.push_back(static_cast<char>(byte));
        } else if (byte == '\t') {
          out.append("\\t");
        } else if (byte == '\n') {
          out.append("\\n");
        } else if (byte == '\r') {
          out.append("\\r");
        } else if (byte < 0x20 || byte >= 0x7F) {
          append_hex(out, 'x', byte, 2);
        } else {
          out.push_back(static_cast<char>(byte));
        }
      }
      out.push_back('\'');
      break;
    }
    case Json::value_t::discarded:
      out.append("None");
      break;
  }
}

}  // namespace

bool is_empty(const Json* v) { return v == nullptr || is_empty(*v); }

bool is_empty(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return true;
    case Json::value_t::boolean:
      return !v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
      // Negative zero compares equal to 0.0 and so counts as empty.
      return v.get<double>() == 0.0;  // NaN is not empty
    case Json::value_t::string:
      return v.get_ref<const Json::string_t&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return v.empty();
    case Json::value_t::binary:
      // Judged by the byte count alone, whatever the bytes represent.
      return v.get_binary().empty();
  }
  return true;
}

std::string text_form(const Json& v) {
  std::string out;
  append_form(out, v, false);
  return out;
}

std::string repr(const Json& v) {
  std::string out;
  append_form(out, v, true);
  return out;
}

const Json* get(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  // The pointer refers into v, so it is valid only while v lives and that member is not removed or
  // relocated.
  return it == v.end() ? nullptr : &*it;
}

std::string get_string(const Json& v, std::string_view key) {
  const Json* m = get(v, key);
  // A number or null under the key also gives "", so callers cannot tell a missing member from one
  // of another type.
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

}  // namespace morvat::value
