#pragma once
// Regular expressions with the common Perl-style syntax (named groups (?P<n>...), look-around,
// lazy quantifiers, \Z = end of text only), Unicode classes for \s \w \d, over PCRE2 (UTF + UCP).
// Compile once (a Regex is immutable and safe to share between threads). Offsets are bytes.
// Backtracking is bounded (the bound grows with the text): a pattern/text pair that would backtrack
// without end reads as "no match" rather than hanging. Invalid UTF-8 bytes in a text match nothing
// and do not throw.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace morvat {

struct RegexError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Regex {
 public:
  enum Flags : unsigned {
    None = 0,
    IgnoreCase = 1u << 0,
    DotAll = 1u << 1,
    Multiline = 1u << 2,
    Verbose = 1u << 3,
  };

  // A match: group spans are byte offsets into the searched text (which must outlive it).
  class Match {
   public:
    static constexpr std::size_t npos = std::string_view::npos;

    bool matched(std::size_t group = 0) const;
    std::string_view group(std::size_t n = 0) const;   // "" when the group did not take part
    std::string_view group(std::string_view name) const;               // unknown name: RegexError
    std::optional<std::string_view> group_opt(std::string_view name) const;  // nullopt: not taken part
    std::size_t start(std::size_t n = 0) const;         // byte offset; npos when not matched
    std::size_t end(std::size_t n = 0) const;
    std::size_t group_count() const;                    // groups without group 0

    // internal
    std::string_view subject_;
    std::vector<std::size_t> spans_;                    // 2 per group, npos when unset
    std::shared_ptr<const void> code_;                  // keeps the name table alive
  };

  explicit Regex(std::string_view pattern, unsigned flags = None);  // throws RegexError
  ~Regex();
  Regex(const Regex&);
  Regex& operator=(const Regex&);
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  std::optional<Match> search(std::string_view s, std::size_t pos = 0) const;
  std::optional<Match> match(std::string_view s) const;       // anchored at the start
  std::optional<Match> fullmatch(std::string_view s) const;   // whole text
  // Non-overlapping, left to right, like the reference finditer: after an empty match the scan
  // moves on by one code point; an empty match right after a non-empty one counts.
  std::vector<Match> find_all(std::string_view s) const;
  bool contains(std::string_view s) const { return search(s).has_value(); }

  // Replacement text uses \1, \g<1>, \g<name> like the reference `sub` (unset group: ""; \n, \t,
  // \\ and octal escapes as there); count 0 = all. A bad template throws RegexError.
  std::string replace(std::string_view s, std::string_view replacement, std::size_t count = 0) const;
  std::string replace(std::string_view s, const std::function<std::string(const Match&)>& fn,
                      std::size_t count = 0) const;
  // Like the reference `split`: captured groups are included (unset group: ""); maxsplit 0 = no limit.
  std::vector<std::string> split(std::string_view s, std::size_t maxsplit = 0) const;

  const std::string& pattern() const { return pattern_; }

 private:
  std::string pattern_;
  unsigned flags_ = None;
  std::shared_ptr<const void> code_;
};

}  // namespace morvat
