#include "core/json.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/huge_pages.hpp"
#include "core/ids.hpp"
#include "core/json_pieces.hpp"
#include "core/json_paths.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"

namespace morvat::json {
namespace {

// The subtype of the binary values that hold integers beyond 64 bits (see json.hpp).
constexpr std::uint64_t kBigIntegerSubtype = 0x6269;  // "bi"

// ---------------------------------------------------------------------------------------------
// Writing

// The text being written: a cursor into the string's own room, which grows by doubling; the
// string is cut to what was written at the end. One call into the string per character cost
// more than the writing itself.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out), base_(out.size()) {
    const std::size_t used = out_.size();
    // From what is written on: a large room the caller reserved is grown into before any copy,
    // and never filled ahead of the text all at once.
    out_.resize(used + 256);
    at_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { out_.resize(static_cast<std::size_t>(at_ - out_.data())); }

  // Room for n more bytes at the cursor.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) < n) grow(n);
    return at_;
  }
  void advance(char* to) { at_ = to; }
  void put(char c) {
    *room(1) = c;
    ++at_;
  }
  void put(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    at_ += text.size();
  }
  void fill(std::size_t n, char c) {
    std::memset(room(n), c, n);
    at_ += n;
  }

 private:
  void grow(std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(at_ - out_.data());
    // Twice what this writer wrote, not twice the string: a value appended to a large text (one
    // item of a document written item by item) fills no more room than its own size calls for.
    std::size_t size = std::max(base_ + 2 * (used - base_ + n), used + n);
    if (out_.capacity() >= used + n) size = std::min(size, out_.capacity());  // the room first
    out_.resize(size);
    at_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  std::size_t base_;  // the string's size when this writer began
  char* at_;
  char* end_;
};

// Bytes a string can copy as they are in every mode: printable ASCII except '"' and '\\'.
constexpr bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// Whether any of 8 bytes is outside the plain range: a control, '"', '\\', DEL or non-ASCII
// (DEL and non-ASCII then take the careful path, which copies them where the mode allows).
inline bool any_not_plain(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  return ((w & highs) | below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) |
          has_zero(w ^ (ones * 0x7F))) != 0;
}

class Writer {
 public:
  Writer(std::string& out, const DumpOptions& options)
      : out_(out),
        options_(options),
        item_sep_(options.indent >= 0 ? "," : (options.separators == Separators::Spaced ? ", " : ",")),
        key_sep_(options.separators == Separators::Spaced ? ": " : ":") {}

  void text(std::string_view s) { string(s); }

  void value(const Json& v, int level) {
    switch (v.type()) {
      case Json::value_t::null:
        out_.put("null");
        break;
      case Json::value_t::boolean:
        out_.put(v.get_ref<const Json::boolean_t&>() ? "true" : "false");
        break;
      case Json::value_t::number_integer:
        integer(v.get_ref<const Json::number_integer_t&>());
        break;
      case Json::value_t::number_unsigned:
        integer(v.get_ref<const Json::number_unsigned_t&>());
        break;
      case Json::value_t::number_float:
        floating(v.get_ref<const Json::number_float_t&>());
        break;
      case Json::value_t::string:
        string(v.get_ref<const Json::string_t&>());
        break;
      case Json::value_t::array:
        array(v, level);
        break;
      case Json::value_t::object:
        object(v, level);
        break;
      case Json::value_t::binary:
        if (auto digits = big_integer_text(v)) {
          out_.put(*digits);
          break;
        }
        [[fallthrough]];
      case Json::value_t::discarded:
        throw std::invalid_argument("value of this kind cannot be written as JSON");
    }
  }

 private:
  template <class Int>
  void integer(Int n) {
    char* at = out_.room(24);
    out_.advance(std::to_chars(at, at + 24, n).ptr);
  }

  void floating(double x) {
    if (!std::isfinite(x)) throw NotFiniteError("Out of range float values are not JSON compliant");
    out_.advance(num::write_float_repr(out_.room(num::kFloatReprMax), x));
  }

  void newline(int level) {
    out_.put('\n');
    out_.fill(static_cast<std::size_t>(level) * static_cast<std::size_t>(options_.indent), ' ');
  }

  void array(const Json& v, int level) {
    const auto& items = v.get_ref<const Json::array_t&>();
    if (items.empty()) {
      out_.put("[]");
      return;
    }
    out_.put('[');
    bool first = true;
    for (const auto& item : items) {
      if (!first) out_.put(item_sep_);
      first = false;
      if (options_.indent >= 0) newline(level + 1);
      value(item, level + 1);
    }
    if (options_.indent >= 0) newline(level);
    out_.put(']');
  }

  void object(const Json& v, int level) {
    const auto& members = v.get_ref<const Json::object_t&>();
    if (members.empty()) {
      out_.put("{}");
      return;
    }
    out_.put('{');
    bool first = true;
    for (const auto& [key, item] : members) {
      if (!first) out_.put(item_sep_);
      first = false;
      if (options_.indent >= 0) newline(level + 1);
      string(key);
      out_.put(key_sep_);
      value(item, level + 1);
    }
    if (options_.indent >= 0) newline(level);
    out_.put('}');
  }

  void escape_u(unsigned code) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char buf[6] = {'\\', 'u', kHex[(code >> 12) & 0xF], kHex[(code >> 8) & 0xF],
                         kHex[(code >> 4) & 0xF], kHex[code & 0xF]};
    out_.put(std::string_view(buf, 6));
  }

  // The length of the run at s[i] that is copied as it is: plain ASCII, 8 bytes at a time, and
  // valid UTF-8 unless everything outside ASCII is escaped.
  std::size_t copied_run(std::string_view s, std::size_t i) const {
    const std::size_t from = i, n = s.size();
    while (true) {
      while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (any_not_plain(w)) break;
        i += 8;
      }
      while (i < n && is_plain(static_cast<unsigned char>(s[i]))) ++i;
      if (i == n) return i - from;
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x80 || options_.ensure_ascii) return i - from;
      const text::Decoded d = text::decode_one(s, i);
      if (!d.valid) return i - from;
      i += d.length;
    }
  }

  void string(std::string_view s) {
    out_.put('"');
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (true) {
      const std::size_t run = copied_run(s, i);
      out_.put(s.substr(i, run));
      i += run;
      if (i == n) break;
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        switch (c) {
          case '"': out_.put("\\\""); break;
          case '\\': out_.put("\\\\"); break;
          case '\n': out_.put("\\n"); break;
          case '\r': out_.put("\\r"); break;
          case '\t': out_.put("\\t"); break;
          case '\b': out_.put("\\b"); break;
          case '\f': out_.put("\\f"); break;
          default:
            // Other controls always; DEL only when escaping everything outside printable ASCII.
            if (c < 0x20 || options_.ensure_ascii) {
              escape_u(c);
            } else {
              out_.put(static_cast<char>(c));
            }
        }
        ++i;
        continue;
      }
      const text::Decoded d = text::decode_one(s, i);
      if (!options_.ensure_ascii) {
        out_.put("\xEF\xBF\xBD");  // invalid UTF-8 is replaced, never thrown
      } else if (d.cp >= 0x10000) {  // escaping everything outside ASCII (U+FFFD for invalid bytes)
        const char32_t v = d.cp - 0x10000;
        escape_u(0xD800 + static_cast<unsigned>(v >> 10));
        escape_u(0xDC00 + static_cast<unsigned>(v & 0x3FF));
      } else {
        escape_u(static_cast<unsigned>(d.cp));
      }
      i += d.length;
    }
    out_.put('"');
  }

  Sink out_;
  const DumpOptions& options_;
  std::string_view item_sep_;
  std::string_view key_sep_;
};

// ---------------------------------------------------------------------------------------------
// Reading

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::size_t cp_offset(std::string_view text, std::size_t byte_pos) {
  if (byte_pos > text.size()) byte_pos = text.size();
  std::size_t n = 0;
  for (std::size_t i = 0; i < byte_pos; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Refuses nesting deeper than the cap before the real parser (or anything later that walks the
// document recursively) sees it. Strings are skipped so brackets inside them do not count.
void check_depth(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  const char* data = text.data();
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    char c = data[i];
    if (c == '"') {
      // Find the closing quote: one not preceded by an odd number of backslashes.
      std::size_t j = i + 1;
      while (true) {
        const void* hit = j < n ? std::memchr(data + j, '"', n - j) : nullptr;
        if (hit == nullptr) return;  // unterminated: the parser reports it
        std::size_t q = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
        std::size_t slashes = 0;
        while (q - slashes > i + 1 && data[q - slashes - 1] == '\\') ++slashes;
        if (slashes % 2 == 0) {
          i = q;
          break;
        }
        j = q + 1;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) {
        throw ParseError(cp_offset(text, i), "Maximum nesting depth exceeded");
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

// Finds the first error the way the reference decoder reports it (its message and character
// position), so replies about invalid JSON read the same. Only run once parsing has failed.
class ErrorLocator {
 public:
  explicit ErrorLocator(std::string_view s) : s_(s) {}

  struct Found {
    std::size_t pos;  // byte offset
    std::string message;
  };

  // A literal NaN / Infinity / -Infinity met by the scan: its place among the document's values
  // (counted in document order, containers at their start) and where it stands in the text.
  struct NonFinite {
    std::size_t ordinal;
    std::size_t pos;
    std::size_t length;
    double value;
  };
  const std::vector<NonFinite>& non_finite() const { return non_finite_; }

  std::optional<Found> run() {
    std::size_t i = skip_ws(0);
    if (!scan_value(i)) return found_;
    i = skip_ws(i);
    if (i != s_.size()) return Found{i, "Extra data"};
    return std::nullopt;
  }

 private:
  static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  static bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  // Value of the four hex digits at s_[i] (already checked).
  unsigned hex4(std::size_t i) const {
    unsigned v = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
      char c = s_[k];
      v = v * 16 + static_cast<unsigned>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  }

  std::size_t skip_ws(std::size_t i) const {
    while (i < s_.size() && is_ws(s_[i])) ++i;
    return i;
  }

  bool fail(std::size_t pos, const char* message) {
    found_ = Found{pos, message};
    return false;
  }

  bool literal(std::size_t& i, std::string_view word) {
    if (s_.substr(i, word.size()) == word) {
      i += word.size();
      return true;
    }
    return false;
  }

  // On success `i` moves past the value.
  bool scan_value(std::size_t& i) {
    if (i >= s_.size()) return fail(i, "Expecting value");
    const std::size_t ordinal = values_++, start = i;
    switch (s_[i]) {
      case '"': return scan_string(i);
      case '{': return scan_object(i);
      case '[': return scan_array(i);
      case 'n': if (literal(i, "null")) return true; break;
      case 't': if (literal(i, "true")) return true; break;
      case 'f': if (literal(i, "false")) return true; break;
      case 'N': if (literal(i, "NaN")) return non_finite_at(ordinal, start, i, NAN); break;
      case 'I': if (literal(i, "Infinity")) return non_finite_at(ordinal, start, i, INFINITY); break;
      case '-': if (literal(i, "-Infinity")) return non_finite_at(ordinal, start, i, -INFINITY); break;
      default: break;
    }
    return scan_number(i);
  }

  bool non_finite_at(std::size_t ordinal, std::size_t start, std::size_t end, double value) {
    non_finite_.push_back(NonFinite{ordinal, start, end - start, value});
    return true;
  }

  bool scan_number(std::size_t& i) {
    const std::size_t start = i, n = s_.size();
    std::size_t j = i;
    if (s_[j] == '-' && ++j >= n) return fail(start, "Expecting value");
    if (s_[j] >= '1' && s_[j] <= '9') {
      while (j < n && is_digit(s_[j])) ++j;
    } else if (s_[j] == '0') {
      ++j;
    } else {
      return fail(start, "Expecting value");
    }
    if (j + 1 < n && s_[j] == '.' && is_digit(s_[j + 1])) {
      j += 2;
      while (j < n && is_digit(s_[j])) ++j;
    }
    if (j + 1 < n && (s_[j] == 'e' || s_[j] == 'E')) {
      std::size_t e_start = j++;
      if (j + 1 < n && (s_[j] == '-' || s_[j] == '+')) ++j;
      while (j < n && is_digit(s_[j])) ++j;
      if (!is_digit(s_[j - 1])) j = e_start;
    }
    i = j;
    return true;
  }

  bool scan_string(std::size_t& i) {
    const std::size_t begin = i, n = s_.size();
    std::size_t j = i + 1;
    while (true) {
      while (j < n && s_[j] != '"' && s_[j] != '\\') {
        if (static_cast<unsigned char>(s_[j]) <= 0x1F) return fail(j, "Invalid control character at");
        ++j;
      }
      if (j >= n) return fail(begin, "Unterminated string starting at");
      if (s_[j] == '"') {
        i = j + 1;
        return true;
      }
      ++j;  // past the backslash
      if (j >= n) return fail(begin, "Unterminated string starting at");
      char e = s_[j];
      if (e != 'u') {
        if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') return fail(j - 1, "Invalid \\escape");
        ++j;
        continue;
      }
      ++j;
      std::size_t end = j + 4;
      if (end >= n) return fail(j - 1, "Invalid \\uXXXX escape");
      for (; j < end; ++j) {
        if (!is_hex(s_[j])) return fail(end - 5, "Invalid \\uXXXX escape");
      }
      unsigned code = hex4(j - 4);
      if (code >= 0xD800 && code <= 0xDBFF && end + 6 < n && s_[j] == '\\' && s_[j + 1] == 'u') {
        std::size_t end2 = end + 6;
        for (std::size_t k = j + 2; k < end2; ++k) {
          if (!is_hex(s_[k])) return fail(end2 - 5, "Invalid \\uXXXX escape");
        }
        // A following escape that is not a low surrogate is read again on its own.
        unsigned low = hex4(j + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) j = end2;
      }
    }
  }

  bool scan_object(std::size_t& i) {
    std::size_t j = skip_ws(i + 1);
    const std::size_t n = s_.size();
    if (j >= n || s_[j] != '}') {
      while (true) {
        if (j >= n || s_[j] != '"') return fail(j, "Expecting property name enclosed in double quotes");
        if (!scan_string(j)) return false;
        j = skip_ws(j);
        if (j >= n || s_[j] != ':') return fail(j, "Expecting ':' delimiter");
        j = skip_ws(j + 1);
        if (!scan_value(j)) return false;
        j = skip_ws(j);
        if (j < n && s_[j] == '}') break;
        if (j >= n || s_[j] != ',') return fail(j, "Expecting ',' delimiter");
        j = skip_ws(j + 1);
      }
    }
    i = j + 1;
    return true;
  }

  bool scan_array(std::size_t& i) {
    std::size_t j = skip_ws(i + 1);
    const std::size_t n = s_.size();
    if (j >= n || s_[j] != ']') {
      while (true) {
        if (!scan_value(j)) return false;
        j = skip_ws(j);
        if (j < n && s_[j] == ']') break;
        if (j >= n || s_[j] != ',') return fail(j, "Expecting ',' delimiter");
        j = skip_ws(j + 1);
      }
    }
    i = j + 1;
    return true;
  }

  std::string_view s_;
  std::optional<Found> found_;
  std::size_t values_ = 0;
  std::vector<NonFinite> non_finite_;
};

// The members of an object being built. The ordered map's own insertion looks for an existing key
// by walking every member, so a body of many keys would take quadratic time; here an object larger
// than a few members gets a hash index of its keys. A repeated key keeps its first position and
// takes the last value, as the reference decoder does.
class MemberSlots {
 public:
  MemberSlots() = default;
  // The ordered map is a list of pairs underneath; it is used as one here.
  explicit MemberSlots(Json& object)
      : members_(&static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>())) {}

  void reserve(std::size_t n) { members_->reserve(n); }

  // Where the value of `name` goes: a new member at the end, or the one already there.
  template <class Name>
  Json& slot(Name&& name) {
    auto& members = *members_;
    if (index_.empty() && members.size() >= kIndexFrom) {
      for (std::size_t i = 0; i < members.size(); ++i) index_.emplace(members[i].first, i);
    }
    if (!index_.empty()) {
      auto [it, inserted] = index_.try_emplace(std::string(name), members.size());
      if (!inserted) return members[it->second].second;
    } else {
      for (auto& member : members) {
        if (member.first == name) return member.second;
      }
    }
    // Appended straight to the underlying list: the duplicate check is done above.
    members.emplace_back(std::forward<Name>(name), nullptr);
    return members.back().second;
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  Json::object_t::Container* members_ = nullptr;
  std::unordered_map<std::string, std::size_t> index_;  // key -> position, once large
};

// Builds the ordered document from the exact parser's events.
class OrderedBuilder {
 public:
  explicit OrderedBuilder(Json& root) : root_(root) {}

  // Values to put in place of the placeholders that stand for non-finite literals, by their
  // place among the document's values (ascending).
  void substitute(std::vector<std::pair<std::size_t, double>> values) { substitutes_ = std::move(values); }

  bool null() { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(Json(v)) != nullptr; }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)) != nullptr; }
  // The parser reads an integer beyond 64 bits as a float; its text keeps every digit.
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    if (text.find_first_of(".eE") == std::string::npos) {
      if (auto n = integer_from_text(text)) return put(std::move(*n)) != nullptr;
    }
    return put(Json(v)) != nullptr;
  }
  bool string(Json::string_t& v) { return put(Json(std::move(v))) != nullptr; }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))) != nullptr; }

  bool start_object(std::size_t) {
    Json* object = put(Json::object());
    frames_.push_back(Frame{object, MemberSlots(*object), nullptr});
    return true;
  }

  bool key(Json::string_t& name) {
    Frame& frame = frames_.back();
    frame.pending = &frame.members.slot(std::move(name));
    return true;
  }

  bool end_object() {
    frames_.pop_back();
    return true;
  }

  bool start_array(std::size_t) {
    frames_.push_back(Frame{put(Json::array()), MemberSlots(), nullptr});
    return true;
  }

  bool end_array() {
    frames_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    if (const auto* pe = dynamic_cast<const Json::parse_error*>(&ex)) throw *pe;
    // A number too large for a double: refused where it starts.
    overflow_at_ = position >= last_token.size() ? position - last_token.size() : 0;
    return false;
  }

  std::size_t overflow_at() const { return overflow_at_; }

 private:
  struct Frame {
    Json* value;
    MemberSlots members;  // objects only
    Json* pending;        // objects: the slot of the last key
  };

  // Places a finished value where the current container expects it; returns where it lives.
  Json* put(Json&& v) {
    if (next_substitute_ < substitutes_.size() && substitutes_[next_substitute_].first == ordinal_) {
      v = Json(substitutes_[next_substitute_++].second);
    }
    ++ordinal_;
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& frame = frames_.back();
    if (frame.value->is_array()) {
      auto& items = frame.value->get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *frame.pending = std::move(v);
    return frame.pending;
  }

  Json& root_;
  std::vector<Frame> frames_;
  std::size_t overflow_at_ = 0;
  std::vector<std::pair<std::size_t, double>> substitutes_;
  std::size_t next_substitute_ = 0;
  std::size_t ordinal_ = 0;
};

bool is_unread(std::span<const std::string_view> unread, std::string_view key) {
  return std::find(unread.begin(), unread.end(), key) != unread.end();
}

// The fast path: simdjson validates the text (structure, UTF-8, escapes, numbers) and finds its
// values in one SIMD pass; one walk over its result builds the ordered document. Whatever it
// refuses or cannot keep as the exact parser would (every error, integers beyond 64 bits, depth
// past the cap, "-0" as a signed integer) is left to the exact parser, so both read the same.
static_assert(kParsePadding >= simdjson::SIMDJSON_PADDING);

class DomBuilder {
 public:
  DomBuilder(std::size_t max_depth, std::span<const std::string_view> unread)
      : max_depth_(max_depth), unread_(unread) {}

  // False when the exact parser has to decide.
  bool build(simdjson::dom::element e, Json& out, std::size_t depth) {
    using Kind = simdjson::dom::element_type;
    switch (e.type()) {
      case Kind::ARRAY: {
        if (++depth > max_depth_) return false;
        const simdjson::dom::array items = e.get_array().value_unsafe();
        out = Json::array();
        auto& list = out.get_ref<Json::array_t&>();
        list.reserve(items.size());
        for (simdjson::dom::element item : items) {
          if (!build(item, list.emplace_back(), depth)) return false;
        }
        return true;
      }
      case Kind::OBJECT: {
        if (++depth > max_depth_) return false;
        const simdjson::dom::object members = e.get_object().value_unsafe();
        out = Json::object();
        MemberSlots slots(out);
        slots.reserve(members.size());
        for (simdjson::dom::key_value_pair member : members) {
          Json& slot = slots.slot(member.key);
          if (depth == 1 && is_unread(unread_, member.key)) {
            slot = nullptr;
          } else if (!build(member.value, slot, depth)) {
            return false;
          }
        }
        return true;
      }
      case Kind::INT64: {
        // The exact parser reads an integer without a sign as unsigned, one with a sign as signed.
        const std::int64_t n = e.get_int64().value_unsafe();
        if (n < 0) {
          out = n;
        } else {
          zero_seen_ = zero_seen_ || n == 0;
          out = static_cast<std::uint64_t>(n);
        }
        return true;
      }
      case Kind::UINT64:
        out = e.get_uint64().value_unsafe();
        return true;
      case Kind::DOUBLE:
        out = e.get_double().value_unsafe();
        return true;
      case Kind::STRING: {
        const std::string_view text = e.get_string().value_unsafe();
        Json::string_t copy;
        if (text.size() >= memory::kHugePagesFrom) {
          copy.reserve(text.size());
          memory::advise_huge_pages(copy.data(), text.size());
        }
        copy.append(text);
        out = std::move(copy);
        return true;
      }
      case Kind::BOOL:
        out = e.get_bool().value_unsafe();
        return true;
      case Kind::NULL_VALUE:
        out = nullptr;
        return true;
    }
    return false;
  }

  bool zero_seen() const { return zero_seen_; }

 private:
  std::size_t max_depth_;
  std::span<const std::string_view> unread_;
  bool zero_seen_ = false;
};

// Whether the text may hold the integer "-0" (signed zero for the exact parser, which the fast
// path cannot tell from "0"). A number cannot be followed by a quote or a digit in valid JSON, so
// the usual "-0.5" and "2024-01" do not count.
bool may_hold_negative_zero(std::string_view text) {
  for (std::size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 2)) {
    const char next = at + 2 < text.size() ? text[at + 2] : ' ';
    if (next != '.' && next != 'e' && next != 'E' && next != '"' && (next < '0' || next > '9')) return true;
  }
  return false;
}

// Above this size a parser of its own is used and freed, so no thread keeps buffers sized for the
// largest body it ever read.
constexpr std::size_t kKeptParserCapacity = std::size_t{1} << 20;

// simdjson picks its implementation for this processor on its first parse, in a call that may not
// throw but allocates: short of memory there, the process would end. It is picked as the program
// loads instead.
[[maybe_unused]] const bool implementation_chosen = [] {
  (void)simdjson::get_active_implementation()->name();
  return true;
}();

std::optional<Json> parse_with(simdjson::dom::parser& parser, std::string_view text, bool padded,
                               const ParseOptions& options) {
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size(), !padded).get(root) != simdjson::SUCCESS) return std::nullopt;
  DomBuilder builder(options.max_depth, options.unread_members);
  Json doc;
  if (!builder.build(root, doc, 0)) return std::nullopt;
  if (builder.zero_seen() && may_hold_negative_zero(text)) return std::nullopt;
  return doc;
}

// Runs `use(parser, text, padded)` with a parser fit for the text: one of its own for a large text
// (freed after; its buffers and a padded copy of the text on advised pages), else `kept`. Returns
// an empty result when the parser cannot be made.
template <class Use>
auto with_parser(simdjson::dom::parser& kept, std::string_view text, bool padded, Use&& use)
    -> decltype(use(kept, text, padded)) {
  if (text.size() > kKeptParserCapacity) {
    simdjson::dom::parser parser;
    // The document's buffers are otherwise allocated by the parse itself, too late for advice.
    if (parser.allocate(text.size()) != simdjson::SUCCESS || parser.doc.allocate(text.size()) != simdjson::SUCCESS) {
      return {};
    }
    // Its strings and value tape take at most about the text's size of each buffer.
    memory::advise_huge_pages(parser.doc.string_buf.get(), text.size());
    memory::advise_huge_pages(parser.doc.tape.get(), text.size());
    if (padded) return use(parser, text, true);
    // The padded copy the parser would make for itself, on advised pages.
    const std::unique_ptr<char[]> copy(new char[text.size() + kParsePadding]);
    memory::advise_huge_pages(copy.get(), text.size() + kParsePadding);
    std::memcpy(copy.get(), text.data(), text.size());
    std::memset(copy.get() + text.size(), 0, kParsePadding);
    return use(parser, std::string_view(copy.get(), text.size()), true);
  }
  return use(kept, text, padded);
}

std::optional<Json> parse_fast_after_bom(std::string_view text, bool padded, const ParseOptions& options) {
  thread_local simdjson::dom::parser parser;
  return with_parser(parser, text, padded, [&](simdjson::dom::parser& p, std::string_view t, bool pad) {
    return parse_with(p, t, pad, options);
  });
}

// Whether no list or object of the value lies deeper than the cap, counted as DomBuilder counts.
bool within_depth(simdjson::dom::element e, std::size_t depth, std::size_t max_depth) {
  using Kind = simdjson::dom::element_type;
  if (e.type() == Kind::ARRAY) {
    if (++depth > max_depth) return false;
    const simdjson::dom::array items = e.get_array().value_unsafe();
    for (simdjson::dom::element item : items) {
      if (!within_depth(item, depth, max_depth)) return false;
    }
  } else if (e.type() == Kind::OBJECT) {
    if (++depth > max_depth) return false;
    const simdjson::dom::object members = e.get_object().value_unsafe();
    for (simdjson::dom::key_value_pair member : members) {
      if (!within_depth(member.value, depth, max_depth)) return false;
    }
  }
  return true;
}

// nlohmann's text reads "[json.exception.parse_error.101] parse error at line 1, column 2: what".
std::string short_message(const char* what) {
  std::string_view m(what);
  std::size_t col = m.find("column ");
  if (col != std::string_view::npos) {
    std::size_t colon = m.find(": ", col);
    if (colon != std::string_view::npos) return std::string(m.substr(colon + 2));
  }
  std::size_t bracket = m.find("] ");
  return std::string(bracket == std::string_view::npos ? m : m.substr(bracket + 2));
}

// A big integer against a double: equal only when the double is that whole number exactly (its
// exact decimal expansion, never a rounded conversion of the digits).
bool big_equals_float(std::string_view digits, double d) {
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  char buf[400];  // the largest double has 309 digits
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
  return res.ec == std::errc() && std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)) == digits;
}

// Exact comparison of an integer with a double: equal only when the double is a whole number
// inside the integer's range and has the same value.
template <class Int>
bool int_equals_float(Int n, double d) {
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  // 2^63 and 2^64 are exact doubles; the bounds are checked before the conversion.
  if constexpr (std::is_signed_v<Int>) {
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
    return static_cast<std::int64_t>(d) == n;
  } else {
    if (d < 0 || d >= 18446744073709551616.0) return false;
    return static_cast<std::uint64_t>(d) == n;
  }
}

bool same_number(const Json& a, const Json& b) {
  using T = Json::value_t;
  if (a.type() == T::number_float && b.type() == T::number_float) {
    return a.get_ref<const Json::number_float_t&>() == b.get_ref<const Json::number_float_t&>();
  }
  if (b.type() == T::number_float) return same_number(b, a);
  if (a.type() == T::number_float) {
    const double d = a.get_ref<const Json::number_float_t&>();
    return b.type() == T::number_integer ? int_equals_float(b.get_ref<const Json::number_integer_t&>(), d)
                                         : int_equals_float(b.get_ref<const Json::number_unsigned_t&>(), d);
  }
  if (a.type() == b.type()) return a == b;
  // One signed and one unsigned: equal only when the signed one is not negative.
  const auto s = a.type() == T::number_integer ? a.get_ref<const Json::number_integer_t&>()
                                               : b.get_ref<const Json::number_integer_t&>();
  const auto u = a.type() == T::number_unsigned ? a.get_ref<const Json::number_unsigned_t&>()
                                                : b.get_ref<const Json::number_unsigned_t&>();
  return s >= 0 && static_cast<std::uint64_t>(s) == u;
}

}  // namespace

std::optional<Json> integer_from_text(std::string_view text) {
  std::string_view digits = text;
  const bool negative = digits.starts_with('-');
  if (negative) digits.remove_prefix(1);
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0') ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const char* end = text.data() + text.size();
  if (negative) {
    std::int64_t n = 0;
    if (auto res = std::from_chars(text.data(), end, n); res.ec == std::errc() && res.ptr == end) return Json(n);
  } else {
    std::uint64_t n = 0;
    if (auto res = std::from_chars(text.data(), end, n); res.ec == std::errc() && res.ptr == end) return Json(n);
  }
  return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), kBigIntegerSubtype);
}

std::optional<std::string_view> big_integer_text(const Json& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& bytes = v.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kBigIntegerSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool same_value(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return same_number(a, b);
  const auto big_a = big_integer_text(a), big_b = big_integer_text(b);
  if (big_a || big_b) {
    if (big_a && big_b) return *big_a == *big_b;
    // A big integer never equals a 64-bit integer; it may equal a whole double.
    const Json& other = big_a ? b : a;
    return other.is_number_float() && big_equals_float(big_a ? *big_a : *big_b, other.get<double>());
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Members in the same order (the usual case) are compared without a lookup.
    auto bi = b.begin();
    for (auto ai = a.begin(); ai != a.end(); ++ai, ++bi) {
      if (ai.key() == bi.key()) {
        if (!same_value(ai.value(), bi.value())) return false;
        continue;
      }
      const auto found = b.find(ai.key());
      if (found == b.end() || !same_value(ai.value(), *found)) return false;
    }
    return true;
  }
  return a == b;
}

void reserve_members(Json& object, std::size_t more) {
  if (!object.is_object()) return;
  auto& members = object.get_ref<Json::object_t&>();
  if (members.capacity() - members.size() >= more) return;
  std::vector<Json> values;
  values.reserve(members.size());
  for (auto& member : members) values.push_back(std::move(member.second));
  members.reserve(members.size() + more);
  auto value = values.begin();
  for (auto& member : members) member.second = std::move(*value++);
}

std::string dump(const Json& value, const DumpOptions& options) {
  std::string out;
  out.reserve(256);
  Writer(out, options).value(value, 0);
  return out;
}

void dump_into(std::string& out, const Json& value, const DumpOptions& options, int level) {
  Writer(out, options).value(value, level);
}

void dump_text_into(std::string& out, std::string_view text) {
  Writer(out, DumpOptions{.indent = -1, .separators = Separators::Compact, .ensure_ascii = false}).text(text);
}

std::string dump_compact(const Json& value) {
  return dump(value, DumpOptions{.indent = -1, .separators = Separators::Compact, .ensure_ascii = false});
}

std::string dump_pretty(const Json& value, int indent) {
  return dump(value, DumpOptions{.indent = indent, .separators = Separators::Spaced, .ensure_ascii = false});
}

namespace {

// Positions count from after a skipped mark, as the reference decoder counts them.
std::string_view skip_bom(std::string_view text, const ParseOptions& options) {
  if (text.starts_with(kBom)) {
    if (options.reject_bom) throw ParseError(0, "Unexpected UTF-8 BOM (decode using utf-8-sig)");
    text.remove_prefix(kBom.size());
    // A second mark is text, and text cannot start with it.
    if (text.starts_with(kBom)) throw ParseError(0, "Unexpected UTF-8 BOM (decode using utf-8-sig)");
  }
  return text;
}

Json parse_exact_after_bom(std::string_view text, const ParseOptions& options) {
  check_depth(text, options.max_depth);
  // Non-finite literals: the scan finds them (and any error first); each is replaced by a "0"
  // padded to its length, so positions stay, and the builder puts the real value back.
  std::string with_placeholders;
  std::vector<std::pair<std::size_t, double>> substitutes;
  if (options.allow_non_finite && (text.find("NaN") != std::string_view::npos ||
                                   text.find("Infinity") != std::string_view::npos)) {
    ErrorLocator scan(text);
    if (auto found = scan.run()) throw ParseError(cp_offset(text, found->pos), found->message);
    if (!scan.non_finite().empty()) {
      with_placeholders.assign(text);
      for (const auto& lit : scan.non_finite()) {
        with_placeholders.replace(lit.pos, lit.length, std::string(lit.length, ' '));
        with_placeholders[lit.pos] = '0';
        substitutes.emplace_back(lit.ordinal, lit.value);
      }
    }
  }
  const std::string_view parsed = substitutes.empty() ? text : std::string_view(with_placeholders);
  try {
    Json doc;
    OrderedBuilder builder(doc);
    builder.substitute(std::move(substitutes));
    if (!Json::sax_parse(parsed.begin(), parsed.end(), &builder)) {
      throw ParseError(cp_offset(text, builder.overflow_at()), "Number out of range");
    }
    if (!options.unread_members.empty() && doc.is_object()) {
      for (auto& [key, value] : doc.get_ref<Json::object_t&>()) {
        if (is_unread(options.unread_members, key)) value = nullptr;
      }
    }
    return doc;
  } catch (const Json::parse_error& e) {
    if (auto found = ErrorLocator(text).run()) {
      throw ParseError(cp_offset(text, found->pos), found->message);
    }
    std::size_t byte = e.byte > 0 ? e.byte - 1 : 0;
    throw ParseError(cp_offset(text, byte), short_message(e.what()));
  }
}

Json parse_after_bom(std::string_view text, bool padded, const ParseOptions& options) {
  if (auto doc = parse_fast_after_bom(text, padded, options)) return std::move(*doc);
  return parse_exact_after_bom(text, options);
}

// ---- A text handed over whole, whose largest string takes over its buffer ---------------------

// The content of a string, between its quotes.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - begin; }
};

// The longest string of the text written without any escape, when it is a value (not a key).
// A lexer's walk: outside strings only '"' counts, inside one a backslash escapes the next byte.
// nullopt for a text with no such string or an unterminated one (the usual parse reports it).
std::optional<Span> longest_plain_string(std::string_view text) {
  const char* data = text.data();
  const std::size_t n = text.size();
  auto find = [&](char c, std::size_t from, std::size_t to) {
    const void* at = from < to ? std::memchr(data + from, c, to - from) : nullptr;
    return at == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(at) - data);
  };
  std::optional<Span> best;
  for (std::size_t open = find('"', 0, n); open != std::string_view::npos;) {
    std::size_t at = open + 1;
    std::size_t quote = find('"', at, n);  // the next quote, escaped or not
    bool plain = true;
    for (;;) {
      if (quote == std::string_view::npos) return std::nullopt;
      const std::size_t slash = find('\\', at, quote);
      if (slash == std::string_view::npos) break;
      plain = false;
      at = slash + 2;
      if (at > quote) quote = find('"', at, n);
    }
    if (plain && (!best || quote - open - 1 > best->size())) best = Span{open + 1, quote};
    open = find('"', quote + 1, n);
  }
  if (!best) return std::nullopt;
  std::size_t after = best->end + 1;
  while (after < n && (data[after] == ' ' || data[after] == '\t' || data[after] == '\n' || data[after] == '\r')) ++after;
  if (after < n && data[after] == ':') return std::nullopt;
  return best;
}

// Whether unescaped string content is valid as it stands: no control character, valid UTF-8.
bool valid_plain_content(std::string_view content) {
  unsigned char control = 0;
  for (const char c : content) control |= static_cast<unsigned char>(static_cast<unsigned char>(c) < 0x20);
  return control == 0 && simdjson::validate_utf8(content.data(), content.size());
}

void find_string_values(Json& value, const std::string& wanted, Json*& found, std::size_t& count) {
  if (value.is_string()) {
    if (value.get_ref<const std::string&>() == wanted) {
      found = &value;
      ++count;
    }
  } else if (value.is_array()) {
    for (Json& item : value.get_ref<Json::array_t&>()) find_string_values(item, wanted, found, count);
  } else if (value.is_object()) {
    for (auto& member : value.get_ref<Json::object_t&>()) find_string_values(member.second, wanted, found, count);
  }
}

// The document read with the string at `span` replaced by a random marker, after which the
// marker's place gets the text's own buffer, cut to that string. The replaced content is valid
// string content, so the rest parses exactly as the whole text would; nullopt (read the text the
// usual way) when it does not or the marker is not alone.
std::optional<Json> parse_with_taken_string(std::string& text, Span span, const ParseOptions& options) {
  const std::string marker = "morvat-taken-" + ids::random_hex(16);
  std::string rest;
  rest.reserve(span.begin + marker.size() + (text.size() - span.end) + kParsePadding);
  rest.append(text, 0, span.begin);
  rest.append(marker);
  rest.append(text, span.end);
  Json doc;
  try {
    doc = parse_padded(rest, options);
  } catch (const ParseError&) {
    return std::nullopt;  // the text's own error and position come from the usual parse
  }
  Json* found = nullptr;
  std::size_t count = 0;
  find_string_values(doc, marker, found, count);
  if (count > 1) return std::nullopt;
  // None: the string's member was left unread, or a repeated key replaced it.
  if (count == 1) {
    std::memmove(text.data(), text.data() + span.begin, span.size());
    text.resize(span.size());
    *found = std::move(text);
  }
  return doc;
}

}  // namespace

Json parse(std::string_view text, const ParseOptions& options) {
  return parse_after_bom(skip_bom(text, options), false, options);
}

std::size_t count_values(std::string_view text, std::size_t stop_after) {
  // A value is the document itself, plus one for each item a list or object holds: one after
  // every opening that is not closed at once, and one after every comma. Strings are skipped.
  const std::size_t n = text.size();
  auto skip_blanks = [&](std::size_t at) {
    while (at < n && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    return at;
  };
  std::size_t count = skip_blanks(0) < n ? 1 : 0;
  for (std::size_t i = 0; i < n && count < stop_after;) {
    const char c = text[i++];
    if (c == '"') {
      // To the next quote that no backslash escapes (an odd run of them before it does): found a
      // block at a time, so a picture's base64 of hundreds of megabytes is passed over quickly.
      const std::size_t from = i;
      for (;;) {
        const void* quote = std::memchr(text.data() + i, '"', n - i);
        if (quote == nullptr) {
          i = n;
          break;
        }
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(quote) - text.data());
        std::size_t slashes = 0;
        while (at - slashes > from && text[at - slashes - 1] == '\\') ++slashes;
        i = at + 1;
        if (slashes % 2 == 0) break;
      }
    } else if (c == ',') {
      ++count;
    } else if (c == '[' || c == '{') {
      const std::size_t next = skip_blanks(i);
      if (next < n && text[next] != ']' && text[next] != '}') ++count;
    }
  }
  return std::min(count, stop_after);
}

// ---- Views -------------------------------------------------------------------------------------

struct ViewParts {
  static_assert(sizeof(simdjson::dom::element) <= sizeof(View::element_) && alignof(simdjson::dom::element) <= 8 &&
                std::is_trivially_copyable_v<simdjson::dom::element>);

  static View of(const Json* doc) {
    View v;
    v.doc_ = doc;
    return v;
  }
  static View of(simdjson::dom::element e, std::size_t max_depth) {
    View v;
    std::memcpy(v.element_, &e, sizeof e);
    v.max_depth_ = max_depth;
    return v;
  }
  static simdjson::dom::element element(const View& v) {
    simdjson::dom::element e;
    std::memcpy(&e, v.element_, sizeof e);
    return e;
  }
  static void members(const View& v, const std::function<void(std::string_view, const View&)>& each) {
    if (v.doc_) {
      if (!v.doc_->is_object()) return;
      for (const auto& [key, value] : v.doc_->items()) each(key, of(&value));
      return;
    }
    if (!v.is_object()) return;
    const simdjson::dom::object members = element(v).get_object().value_unsafe();
    // A small object whose keys are all different (the usual one) is walked as it lies.
    if (members.size() <= kIndexFrom) {
      std::array<std::string_view, kIndexFrom> keys;
      std::size_t n = 0;
      bool twice = false;
      for (simdjson::dom::key_value_pair m : members) {
        twice = twice || std::find(keys.begin(), keys.begin() + n, m.key) != keys.begin() + n;
        keys[n++] = m.key;
      }
      if (!twice) {
        for (simdjson::dom::key_value_pair m : members) each(m.key, of(m.value, v.max_depth_));
        return;
      }
    }
    // A key given twice keeps its first place and takes its later value, as in the built object.
    std::vector<std::pair<std::string_view, simdjson::dom::element>> kept;
    kept.reserve(members.size());
    std::unordered_map<std::string_view, std::size_t> index;  // once large
    for (simdjson::dom::key_value_pair m : members) {
      if (index.empty() && kept.size() >= kIndexFrom) {
        for (std::size_t i = 0; i < kept.size(); ++i) index.emplace(kept[i].first, i);
      }
      if (!index.empty()) {
        const auto [it, added] = index.try_emplace(m.key, kept.size());
        if (!added) {
          kept[it->second].second = m.value;
          continue;
        }
      } else {
        const auto same = std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return k.first == m.key; });
        if (same != kept.end()) {
          same->second = m.value;
          continue;
        }
      }
      kept.emplace_back(m.key, m.value);
    }
    for (const auto& [key, value] : kept) each(key, of(value, v.max_depth_));
  }
  static constexpr std::size_t kIndexFrom = 16;
};

void each_member(const View& object, const std::function<void(std::string_view, const View&)>& each) {
  ViewParts::members(object, each);
}

bool View::is_object() const {
  return doc_ ? doc_->is_object() : ViewParts::element(*this).type() == simdjson::dom::element_type::OBJECT;
}

bool View::is_array() const {
  return doc_ ? doc_->is_array() : ViewParts::element(*this).type() == simdjson::dom::element_type::ARRAY;
}

bool View::is_string() const {
  return doc_ ? doc_->is_string() : ViewParts::element(*this).type() == simdjson::dom::element_type::STRING;
}

std::optional<View> View::member(std::string_view key) const {
  if (doc_) {
    if (!doc_->is_object()) return std::nullopt;
    const auto found = doc_->find(key);
    return found == doc_->end() ? std::nullopt : std::optional(ViewParts::of(&*found));
  }
  if (!is_object()) return std::nullopt;
  std::optional<View> last;
  const simdjson::dom::object members = ViewParts::element(*this).get_object().value_unsafe();
  for (simdjson::dom::key_value_pair m : members) {
    if (m.key == key) last = ViewParts::of(m.value, max_depth_);
  }
  return last;
}

std::string_view View::text() const {
  if (doc_) return doc_->is_string() ? std::string_view(doc_->get_ref<const std::string&>()) : std::string_view();
  return is_string() ? ViewParts::element(*this).get_string().value_unsafe() : std::string_view();
}

void View::each_element(const std::function<void(const View&)>& each) const {
  if (doc_) {
    if (!doc_->is_array()) return;
    for (const Json& item : *doc_) each(ViewParts::of(&item));
    return;
  }
  if (!is_array()) return;
  const simdjson::dom::array items = ViewParts::element(*this).get_array().value_unsafe();
  for (simdjson::dom::element item : items) each(ViewParts::of(item, max_depth_));
}

Json View::build() const {
  if (doc_) return *doc_;
  // The text was left to the exact parser wherever the fast path could not keep it, so this
  // walk gives what parse gives.
  DomBuilder builder(max_depth_, {});
  Json out;
  if (!builder.build(ViewParts::element(*this), out, 0)) throw std::logic_error("a view's value could not be built");
  return out;
}

void read_view(std::string_view text, const ParseOptions& options, const std::function<void(const View&)>& read) {
  const std::string_view body = skip_bom(text, options);
  // Texts the fast path cannot keep (a possible integer "-0" among them) are read exactly.
  if (!may_hold_negative_zero(body)) {
    // A parser of its own for views, and a fresh one for a view read inside another: json::parse
    // and an outer view keep theirs.
    thread_local simdjson::dom::parser kept;
    thread_local bool busy = false;
    simdjson::dom::parser fresh;
    struct Busy {
      bool& flag;
      bool was;
      ~Busy() { flag = was; }
    } mark{busy, busy};
    simdjson::dom::parser& parser = mark.was ? fresh : kept;
    busy = true;
    const bool read_fast = with_parser(parser, body, false, [&](simdjson::dom::parser& p, std::string_view t, bool padded) {
      simdjson::dom::element root;
      if (p.parse(t.data(), t.size(), !padded).get(root) != simdjson::SUCCESS) return false;
      if (!within_depth(root, 0, options.max_depth)) return false;
      read(ViewParts::of(root, options.max_depth));
      return true;
    });
    if (read_fast) return;
  }
  const Json doc = parse_exact_after_bom(body, options);
  read(ViewParts::of(&doc));
}

Json parse_padded(std::string_view text, const ParseOptions& options) {
  return parse_after_bom(skip_bom(text, options), true, options);
}

Json parse_in_place(const std::string& text, const ParseOptions& options) {
  return text.capacity() >= text.size() + kParsePadding ? parse_padded(text, options) : parse(text, options);
}

Json parse_exact(std::string_view text, const ParseOptions& options) {
  return parse_exact_after_bom(skip_bom(text, options), options);
}

std::optional<Json> parse_fast(std::string_view text, const ParseOptions& options) {
  return parse_fast_after_bom(skip_bom(text, options), false, options);
}

Json parse_owned(std::string text, const ParseOptions& options) {
  // One string of at least half a large text (a picture as base64 or a data URL): the document
  // costs the text's size once, instead of the text, the parser's copy and the string's own.
  if (text.size() > kKeptParserCapacity) {
    const std::optional<Span> span = longest_plain_string(text);
    if (span && span->size() >= text.size() / 2 &&
        valid_plain_content(std::string_view(text).substr(span->begin, span->size()))) {
      if (auto doc = parse_with_taken_string(text, *span, options)) return std::move(*doc);
    }
  }
  return parse(text, options);
}

}  // namespace morvat::json
