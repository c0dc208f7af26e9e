#include "core/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>

namespace morvat {

namespace {

// Bounds on the work of one match attempt, so that a pattern with catastrophic backtracking fails
// instead of hanging a request (the caller then sees "no match", see Matcher::run). The bounds grow
// with the text, so patterns whose work is linear in it (a lazy ".*?" over a long document, a
// repeated group over many items) still succeed on large inputs.
struct Limits {
  uint32_t match, depth, heap_kib;
};
Limits limits_for(std::size_t subject_size) {
  auto clamp = [](std::size_t v) { return static_cast<uint32_t>(std::min<std::size_t>(v, UINT32_MAX)); };
  return {clamp(10'000'000 + 16 * subject_size), clamp(250'000 + subject_size),
          clamp(20'000 + subject_size / 16)};
}

struct Compiled {
  pcre2_code* code = nullptr;

  Compiled() = default;
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  ~Compiled() { pcre2_code_free(code); }
};

const Compiled& compiled(const std::shared_ptr<const void>& p) {
  return *static_cast<const Compiled*>(p.get());
}

std::string error_text(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// White space is the set `text::is_space` uses (Unicode Zs, or bidi class WS, B or S): tab to
// carriage return, U+001C to U+001F, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000. PCRE2's Unicode `\s` differs (it lacks U+001C to U+001F and
// has U+180E), so `\s` and `\S` are spelled out as these class members, and their complement.
constexpr std::string_view kSpaceMembers =
    "\\x{9}-\\x{d}\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}";
constexpr std::string_view kNonSpaceMembers =
    "\\x{0}-\\x{8}\\x{e}-\\x{1b}\\x{21}-\\x{84}\\x{86}-\\x{9f}\\x{a1}-\\x{167f}\\x{1681}-\\x{1fff}"
    "\\x{200b}-\\x{2027}\\x{202a}-\\x{202e}\\x{2030}-\\x{205e}\\x{2060}-\\x{2fff}\\x{3001}-\\x{10ffff}";

// Bridges the syntax differences: `\Z` means end of text only (PCRE2 spells that `\z`; PCRE2's
// `\Z` would also match before a final newline), and `\s`/`\S` take the white-space set above,
// inside classes too. Escapes are skipped as pairs so that `\\Z` (a backslash, then Z) stays as
// it is; quoted text (`\Q...\E`), POSIX names inside classes (`[:alpha:]`) and, in verbose
// patterns, comments are copied unchanged so that the class tracking stays right.
std::string translate(std::string_view pattern, bool verbose) {
  std::string out;
  out.reserve(pattern.size());
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      char next = pattern[++i];
      if (next == 'Q') {
        std::size_t end = pattern.find("\\E", i + 1);
        end = end == std::string_view::npos ? pattern.size() : end + 2;
        out.append(pattern.substr(i - 1, end - (i - 1)));
        i = end - 1;
      } else if (next == 's' || next == 'S') {
        if (!in_class) out.append(next == 's' ? "[" : "[^");
        out.append(in_class && next == 'S' ? kNonSpaceMembers : kSpaceMembers);
        if (!in_class) out.push_back(']');
      } else {
        out.push_back('\\');
        out.push_back(!in_class && next == 'Z' ? 'z' : next);
      }
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out.push_back(c);
      // A ']' right after '[' or '[^' is a literal member, not the end of the class.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out.push_back(pattern[++i]);
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out.push_back(pattern[++i]);
      continue;
    }
    if (in_class && c == '[' && i + 1 < pattern.size() &&
        (pattern[i + 1] == ':' || pattern[i + 1] == '.' || pattern[i + 1] == '=')) {
      const char close[] = {pattern[i + 1], ']', '\0'};
      std::size_t end = pattern.find(close, i + 2);
      if (end != std::string_view::npos) {
        out.append(pattern.substr(i, end + 2 - i));
        i = end + 1;
        continue;
      }
    }
    if (!in_class && verbose && c == '#') {
      std::size_t end = pattern.find('\n', i);
      end = end == std::string_view::npos ? pattern.size() : end;
      out.append(pattern.substr(i, end - i));
      i = end - 1;
      continue;
    }
    if (in_class && c == ']') in_class = false;
    out.push_back(c);
  }
  return out;
}

bool is_limit_error(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT;
}

// What one call (search, or a whole find_all) needs: match data and limits sized for the text.
class Matcher {
 public:
  Matcher(const Compiled& c, std::string_view subject) : code_(c.code), subject_(subject) {
    data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
    context_ = pcre2_match_context_create(nullptr);
    if (data_ == nullptr || context_ == nullptr) {
      release();
      throw RegexError("regex: out of memory");
    }
    Limits l = limits_for(subject.size());
    pcre2_set_match_limit(context_, l.match);
    pcre2_set_depth_limit(context_, l.depth);
    pcre2_set_heap_limit(context_, l.heap_kib);
  }
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;
  ~Matcher() { release(); }

  pcre2_match_data* data() const { return data_; }

  // One attempt from `pos`. False for no match. A resource-limit error also reads as no match:
  // such a pattern/text pair cannot be decided in bounded time, and refusing it is safer than
  // hanging the caller. Any other matcher error throws.
  bool run(std::size_t pos, uint32_t options) {
    auto subject = reinterpret_cast<PCRE2_SPTR>(subject_.data());
    int rc = pcre2_match(code_, subject, subject_.size(), pos, options, data_, context_);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      // The JIT's small default stack ran out; the interpreter keeps its frames on the heap.
      rc = pcre2_match(code_, subject, subject_.size(), pos, options | PCRE2_NO_JIT, data_, context_);
    }
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH || is_limit_error(rc)) return false;
    throw RegexError("regex match failed: " + error_text(rc));
  }

 private:
  void release() {
    pcre2_match_data_free(data_);
    pcre2_match_context_free(context_);
    data_ = nullptr;
    context_ = nullptr;
  }

  const pcre2_code* code_;
  std::string_view subject_;
  pcre2_match_data* data_ = nullptr;
  pcre2_match_context* context_ = nullptr;
};

Regex::Match make_match(const std::shared_ptr<const void>& code, std::string_view s, pcre2_match_data* md) {
  Regex::Match m;
  m.subject_ = s;
  uint32_t pairs = pcre2_get_ovector_count(md);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  uint32_t groups = 0;
  pcre2_pattern_info(compiled(code).code, PCRE2_INFO_CAPTURECOUNT, &groups);
  std::size_t n = std::min<std::size_t>(pairs, groups + 1);
  m.spans_.assign((groups + 1) * 2, Regex::Match::npos);
  for (std::size_t i = 0; i < n * 2; ++i) m.spans_[i] = ov[i];
  m.code_ = code;
  return m;
}

// Visits the successive non-overlapping matches the way the reference finditer does: after an
// empty match the next one may not be empty at the same place (so the scan moves on by one code
// point), while an empty match right after a non-empty one is allowed.
template <typename Visit>
void for_each_match(const std::shared_ptr<const void>& code, std::string_view s, std::size_t limit,
                    Visit&& visit) {
  Matcher matcher(compiled(code), s);
  std::size_t pos = 0;
  bool last_empty = false;
  std::size_t count = 0;
  while (pos <= s.size() && (limit == 0 || count < limit)) {
    uint32_t options = last_empty ? PCRE2_NOTEMPTY_ATSTART : 0;
    if (!matcher.run(pos, options)) break;
    Regex::Match m = make_match(code, s, matcher.data());
    std::size_t start = m.start(0), end = m.end(0);
    ++count;
    visit(m);
    // \K can put the start after the end; never move backwards.
    if (end < pos) end = pos;
    last_empty = (end == start) || end == pos;
    pos = end;
  }
}

struct TemplatePiece {
  std::string literal;
  std::size_t group = 0;
  bool is_group = false;
};

std::size_t group_number(const Compiled& c, std::string_view name) {
  std::string z(name);
  int n = pcre2_substring_number_from_name(c.code, reinterpret_cast<PCRE2_SPTR>(z.c_str()));
  if (n < 0) throw RegexError("unknown group name '" + z + "'");
  return static_cast<std::size_t>(n);
}

std::size_t capture_count(const Compiled& c) {
  uint32_t groups = 0;
  pcre2_pattern_info(c.code, PCRE2_INFO_CAPTURECOUNT, &groups);
  return groups;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Parses a replacement template with the reference `sub` rules: \1..\99 and \g<n> / \g<name> name
// groups, \0 and three-digit octal escapes give a byte, \n \t \r \a \b \f \v \\ their characters,
// an unknown letter escape is an error and any other escaped character stays as written.
std::vector<TemplatePiece> parse_template(const Compiled& c, std::string_view t) {
  std::vector<TemplatePiece> pieces;
  std::size_t groups = capture_count(c);
  auto literal = [&](std::string_view text) {
    if (pieces.empty() || pieces.back().is_group) pieces.push_back({});
    pieces.back().literal.append(text);
  };
  auto group = [&](std::size_t n) {
    if (n > groups) throw RegexError("invalid group reference " + std::to_string(n));
    pieces.push_back({{}, n, true});
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    char ch = t[i];
    if (ch != '\\') {
      literal(std::string_view(&t[i], 1));
      continue;
    }
    if (i + 1 >= t.size()) throw RegexError("bad escape (end of replacement)");
    char e = t[++i];
    if (e == 'g') {
      if (i + 1 >= t.size() || t[i + 1] != '<') throw RegexError("missing < in \\g");
      std::size_t close = t.find('>', i + 2);
      if (close == std::string_view::npos) throw RegexError("missing > in \\g<");
      std::string_view name = t.substr(i + 2, close - (i + 2));
      if (name.empty()) throw RegexError("missing group name in \\g<>");
      bool numeric = true;
      for (char d : name) numeric = numeric && is_digit(d);
      if (numeric) {
        if (name.size() > 9) throw RegexError("invalid group reference");
        group(static_cast<std::size_t>(std::stoul(std::string(name))));
      } else {
        group(group_number(c, name));
      }
      i = close;
    } else if (e == '0') {
      unsigned v = 0;
      for (int k = 0; k < 2 && i + 1 < t.size() && is_octal(t[i + 1]); ++k) v = v * 8 + unsigned(t[++i] - '0');
      char byte = static_cast<char>(v);
      literal(std::string_view(&byte, 1));
    } else if (is_digit(e)) {
      std::size_t n = static_cast<std::size_t>(e - '0');
      if (i + 1 < t.size() && is_digit(t[i + 1])) {
        char d2 = t[i + 1];
        if (is_octal(e) && is_octal(d2) && i + 2 < t.size() && is_octal(t[i + 2])) {
          unsigned v = unsigned(e - '0') * 64 + unsigned(d2 - '0') * 8 + unsigned(t[i + 2] - '0');
          if (v > 0377) throw RegexError("octal escape value outside of range 0-0o377");
          char byte = static_cast<char>(v);
          literal(std::string_view(&byte, 1));
          i += 2;
          continue;
        }
        n = n * 10 + static_cast<std::size_t>(d2 - '0');
        ++i;
      }
      group(n);
    } else {
      const char* simple = nullptr;
      switch (e) {
        case 'n': simple = "\n"; break;
        case 't': simple = "\t"; break;
        case 'r': simple = "\r"; break;
        case 'a': simple = "\a"; break;
        case 'b': simple = "\b"; break;
        case 'f': simple = "\f"; break;
        case 'v': simple = "\v"; break;
        case '\\': simple = "\\"; break;
        default: break;
      }
      if (simple != nullptr) {
        literal(simple);
      } else if (is_ascii_letter(e)) {
        throw RegexError(std::string("bad escape \\") + e + " in replacement");
      } else {
        literal(t.substr(i - 1, 2));
      }
    }
  }
  return pieces;
}

template <typename Produce>
std::string replace_with(const std::shared_ptr<const void>& code, std::string_view s, std::size_t count,
                         Produce&& produce) {
  std::string out;
  out.reserve(s.size());
  std::size_t copied = 0;
  for_each_match(code, s, count, [&](const Regex::Match& m) {
    std::size_t start = m.start(0);
    if (start < copied) start = copied;
    out.append(s.substr(copied, start - copied));
    produce(m, out);
    copied = std::max(copied, m.end(0));
  });
  out.append(s.substr(copied));
  return out;
}

}  // namespace

// ---- Match ----

bool Regex::Match::matched(std::size_t n) const {
  return 2 * n + 1 < spans_.size() && spans_[2 * n] != npos;
}

std::string_view Regex::Match::group(std::size_t n) const {
  if (n > group_count()) throw std::out_of_range("no such group " + std::to_string(n));
  if (!matched(n)) return {};
  std::size_t a = spans_[2 * n], b = spans_[2 * n + 1];
  if (b < a) return {};
  return subject_.substr(a, b - a);
}

std::string_view Regex::Match::group(std::string_view name) const {
  return group(group_number(compiled(code_), name));
}

std::optional<std::string_view> Regex::Match::group_opt(std::string_view name) const {
  std::size_t n = group_number(compiled(code_), name);
  if (!matched(n)) return std::nullopt;
  return group(n);
}

std::size_t Regex::Match::start(std::size_t n) const {
  if (n > group_count()) throw std::out_of_range("no such group " + std::to_string(n));
  return spans_[2 * n];
}

std::size_t Regex::Match::end(std::size_t n) const {
  if (n > group_count()) throw std::out_of_range("no such group " + std::to_string(n));
  return spans_[2 * n + 1];
}

std::size_t Regex::Match::group_count() const { return spans_.empty() ? 0 : spans_.size() / 2 - 1; }

// ---- Regex ----

Regex::Regex(std::string_view pattern, unsigned flags) : pattern_(pattern), flags_(flags) {
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & IgnoreCase) options |= PCRE2_CASELESS;
  if (flags & DotAll) options |= PCRE2_DOTALL;
  if (flags & Multiline) options |= PCRE2_MULTILINE;
  if (flags & Verbose) options |= PCRE2_EXTENDED;

  std::string translated = translate(pattern, (flags & Verbose) != 0);
  pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
  if (cctx == nullptr) throw RegexError("regex: out of memory");
  pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);  // only "\n" ends a line
  int err = 0;
  PCRE2_SIZE err_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                                   options, &err, &err_offset, cctx);
  pcre2_compile_context_free(cctx);
  if (code == nullptr) {
    throw RegexError("invalid regular expression '" + pattern_ + "' at offset " +
                     std::to_string(err_offset) + ": " + error_text(err));
  }
  auto c = std::make_shared<Compiled>();
  c->code = code;
  // JIT is an optimisation only: when it is not available the interpreter runs.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  code_ = std::move(c);
}

Regex::~Regex() = default;
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<Regex::Match> Regex::search(std::string_view s, std::size_t pos) const {
  if (pos > s.size()) return std::nullopt;
  Matcher matcher(compiled(code_), s);
  if (!matcher.run(pos, 0)) return std::nullopt;
  return make_match(code_, s, matcher.data());
}

std::optional<Regex::Match> Regex::match(std::string_view s) const {
  Matcher matcher(compiled(code_), s);
  if (!matcher.run(0, PCRE2_ANCHORED)) return std::nullopt;
  return make_match(code_, s, matcher.data());
}

std::optional<Regex::Match> Regex::fullmatch(std::string_view s) const {
  Matcher matcher(compiled(code_), s);
  if (!matcher.run(0, PCRE2_ANCHORED | PCRE2_ENDANCHORED)) return std::nullopt;
  return make_match(code_, s, matcher.data());
}

std::vector<Regex::Match> Regex::find_all(std::string_view s) const {
  std::vector<Match> out;
  for_each_match(code_, s, 0, [&](const Match& m) { out.push_back(m); });
  return out;
}

std::string Regex::replace(std::string_view s, std::string_view replacement, std::size_t count) const {
  std::vector<TemplatePiece> pieces = parse_template(compiled(code_), replacement);
  return replace_with(code_, s, count, [&](const Match& m, std::string& out) {
    for (const TemplatePiece& p : pieces) {
      if (p.is_group) {
        out.append(m.group(p.group));
      } else {
        out.append(p.literal);
      }
    }
  });
}

std::string Regex::replace(std::string_view s, const std::function<std::string(const Match&)>& fn,
                           std::size_t count) const {
  return replace_with(code_, s, count, [&](const Match& m, std::string& out) { out.append(fn(m)); });
}

std::vector<std::string> Regex::split(std::string_view s, std::size_t maxsplit) const {
  std::vector<std::string> out;
  std::size_t last = 0;
  for_each_match(code_, s, maxsplit, [&](const Match& m) {
    std::size_t start = std::max(m.start(0), last);
    out.emplace_back(s.substr(last, start - last));
    for (std::size_t g = 1; g <= m.group_count(); ++g) out.emplace_back(m.group(g));
    last = std::max(last, m.end(0));
  });
  out.emplace_back(s.substr(last));
  return out;
}

}  // namespace morvat
