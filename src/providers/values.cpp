/*
 * Turns loosely typed JSON members into text, item lists and whole numbers. Lookups go through
 * value::get, and the resulting pointer may be null, which text_of and the emptiness checks
 * accept, so callers can chain them without testing for a missing key. Nothing here keeps state;
 * each result but the pointer from first_non_empty is a fresh copy.
 */
#include "providers/values.hpp"

#include <cmath>
#include <stdexcept>

#include "core/numbers.hpp"
#include "core/text.hpp"
#include "core/value.hpp"

namespace morvat::providers::detail {

std::string text_of(const Json* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  return value::text_form(*v);
}

std::string member_of(const Json& obj, std::string_view key) { return text_of(value::get(obj, key)); }

// The result points into obj, so it must not outlive obj or a change to it.
const Json* first_non_empty(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json* v = value::get(obj, key);
    if (!value::is_empty(v)) return v;
  }
  return nullptr;
}

std::string squeeze(std::string_view s) {
  std::u32string out;
  for (char32_t cp : text::to_u32(s)) {
    if (!text::is_space(cp)) out.push_back(cp);
  }
  return text::to_utf8(out);
}

std::string rstrip_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string bare_url(std::string_view s) { return rstrip_slashes(text::trim(s)); }

std::vector<Json> walk_items(const Json* v, std::string_view field) {
  std::vector<Json> items;
  if (value::is_empty(v)) return items;
  if (v->is_array()) {
    items.assign(v->begin(), v->end());
  } else if (v->is_string()) {
    // Splitting by code point keeps a multi-byte character whole: "aé" gives "a" and "é", not
    // three bytes.
    for (char32_t cp : text::to_u32(v->get_ref<const std::string&>())) {
      std::string one;
      text::append_utf8(one, cp);
      items.emplace_back(std::move(one));
    }
  } else if (v->is_object()) {
    for (const auto& item : v->items()) items.emplace_back(item.key());
  } else {
    throw std::invalid_argument(std::string(field) + ": " + value::text_form(*v) +
                                " is not a list");
  }
  return items;
}

std::optional<std::int64_t> whole_number(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    // An unsigned value above INT64_MAX would turn negative in the signed read below.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::nullopt;
    }
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound lies just under 2^63 (about 9.223e18), so the cast cannot overflow; -2.7 gives -2.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_string()) return num::parse_int(v.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace morvat::providers::detail
