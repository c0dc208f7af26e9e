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
  for (const std::string_view value : {sent, key}) {
    add_form(value, mask);
    // An answer in JSON carries the key escaped; a body quoted raw must not show it either.
    std::string escaped = json::dump(Json(std::string(value)));
    escaped = escaped.substr(1, escaped.size() - 2);
    add_form(escaped, mask);
    add_form(text::replace_all(escaped, "/", "\\/"), mask);
  }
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
  std::string out(text);
  for (const Form& form : forms_) {
    if (out.find(form.text) != std::string::npos) out = text::replace_all(out, form.text, form.mask);
  }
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
  // window whole, so it is masked, never cut in two.
  const std::size_t longest = forms_.empty() ? 0 : forms_.front().text.size();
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
