#include "core/scrubber.hpp"

#include <algorithm>
#include <utility>

#include "core/keys.hpp"
#include "core/text.hpp"

namespace morvat::keys {

namespace {

// A longer form goes first: "Bearer <key>" is masked whole before the key inside it is looked for.
template <class Forms>
void longest_first(Forms& forms) {
  std::stable_sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.text.size() > b.text.size(); });
}

// Backslashes an escape may start with: one in a JSON string, more where that JSON is itself held
// in a string ("\\u002d"). Bounded, so that a run of them costs little at each place.
constexpr std::size_t kMaxEscapeRun = 8;
// The most bytes a spelling of one byte of a key takes: a run, "u" and four hex digits (a
// character of four bytes written as two such escapes takes fewer per byte).
constexpr std::size_t kMaxSpellingPerByte = kMaxEscapeRun + 5;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The letter of a JSON short escape for `cp` ('n' for a line feed), or 0 (a backslash's own
// escape is read before its literal, see spelled_at).
char short_escape(char32_t cp) {
  switch (cp) {
    case '"': return '"';
    case '/': return '/';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return 0;
  }
}

// The length of an escape at `at` (a run of backslashes, then "u" and the four hex digits of
// `unit`, or the short escape `letter`), or 0.
std::size_t escape_at(std::string_view text, std::size_t at, char32_t unit, char letter) {
  std::size_t i = at;
  while (i < text.size() && text[i] == '\\' && i - at < kMaxEscapeRun) ++i;
  if (i == at || i >= text.size()) return 0;
  if (letter != 0 && text[i] == letter) return i + 1 - at;
  if (text[i] != 'u' || text.size() - i < 5) return 0;
  char32_t value = 0;
  for (std::size_t k = 1; k <= 4; ++k) {
    const int h = hex_value(text[i + k]);
    if (h < 0) return 0;
    value = value * 16 + static_cast<char32_t>(h);
  }
  return value == unit ? i + 5 - at : 0;
}

// The length of `key` spelled at `at` in any way JSON writes it, each character as it is or
// escaped ("sk\u002d", "\u0073k-", "a\/b"), or 0 when it does not stand there.
std::size_t spelled_at(std::string_view text, std::size_t at, std::string_view key) {
  std::size_t i = at;
  for (std::size_t k = 0; k < key.size();) {
    const text::Decoded d = text::decode_one(key, k);
    if (d.cp == '\\' && text.substr(i, 2) == "\\\\") {  // a backslash escaped as itself
      i += 2;
    } else if (text.substr(i, d.length) == key.substr(k, d.length)) {
      i += d.length;
    } else if (!d.valid) {
      return 0;
    } else if (d.cp < 0x10000) {
      const std::size_t n = escape_at(text, i, d.cp, short_escape(d.cp));
      if (n == 0) return 0;
      i += n;
    } else {
      const char32_t v = d.cp - 0x10000;
      const std::size_t high = escape_at(text, i, 0xD800 + (v >> 10), 0);
      const std::size_t low = high == 0 ? 0 : escape_at(text, i + high, 0xDC00 + (v & 0x3FF), 0);
      if (low == 0) return 0;
      i += high + low;
    }
    k += d.length;
  }
  return i - at;
}

}  // namespace

void Scrubber::add_form(std::string_view text, const std::string& mask) {
  for (const Form& form : forms_) {
    if (form.text == text) return;
  }
  forms_.push_back(Form{std::string(text), mask});
}

void Scrubber::add_key(std::string_view sent, std::string_view key) {
  if (key.size() < kMinLength) return;
  const std::string mask = mask_secret(key);
  // Each is found in every spelling JSON allows (scrub), so a body quoted raw shows none either.
  for (const std::string_view value : {sent, key}) add_form(value, mask);
  longest_first(forms_);
}

Scrubber& Scrubber::add(std::string_view secret) {
  const std::string_view sent = text::trim(secret);
  add_key(sent, strip_auth_scheme(sent));
  return *this;
}

Scrubber& Scrubber::add_authorization(std::string_view value) {
  const std::string_view sent = text::trim(value);
  const std::size_t gap = sent.find_first_of(" \t");
  add_key(sent, gap == std::string_view::npos ? sent : text::trim(sent.substr(gap)));
  return *this;
}

Scrubber& Scrubber::add(const Scrubber& other) {
  for (const Form& form : other.forms_) add_form(form.text, form.mask);
  longest_first(forms_);
  return *this;
}

std::string Scrubber::scrub(std::string_view text) const {
  if (forms_.empty()) return std::string(text);
  // A form can only start with its first byte or with an escape's backslash.
  bool starts[256] = {};
  starts[static_cast<unsigned char>('\\')] = true;
  for (const Form& form : forms_) starts[static_cast<unsigned char>(form.text.front())] = true;
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    const Form* found = nullptr;
    if (starts[static_cast<unsigned char>(text[at])]) {
      for (const Form& form : forms_) {
        if ((length = spelled_at(text, at, form.text)) != 0) {
          found = &form;
          break;
        }
      }
    }
    if (found == nullptr) {
      ++at;
      continue;
    }
    if (out.empty()) out.reserve(text.size());
    out.append(text.substr(copied, at - copied)).append(found->mask);
    at += length;
    copied = at;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

Json Scrubber::scrub_json(const Json& value) const {
  if (forms_.empty()) return value;
  if (value.is_string()) return scrub(std::string_view(value.get_ref<const std::string&>()));
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(scrub_json(item));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [name, item] : value.items()) out[scrub(std::string_view(name))] = scrub_json(item);
    return out;
  }
  return value;
}

std::string Scrubber::quote(std::string_view text, std::size_t max_chars) const {
  // Only the head is scrubbed: a window that holds what the quote can show. The quote's code
  // points come from at most 4 * max_chars bytes of text and from masks (12 code points each)
  // of at most max_chars / 8 + 1 forms; one more form's room keeps a key that starts inside the
  // window whole, so it is masked, never cut in two. A form's room is its longest spelling.
  const std::size_t longest = forms_.empty() ? 0 : forms_.front().text.size() * kMaxSpellingPerByte;
  const std::size_t window = 4 * max_chars + (max_chars / 8 + 2) * longest;
  return text::cp_cut(scrub(text.substr(0, std::min(text.size(), window))), max_chars);
}

std::optional<Error> Scrubber::scrubbed(const Error& error) const {
  if (forms_.empty()) return std::nullopt;
  Json detail = scrub_json(error.detail());
  if (detail == error.detail()) return std::nullopt;
  return Error(error.status(), std::move(detail), error.headers());
}

}  // namespace morvat::keys
