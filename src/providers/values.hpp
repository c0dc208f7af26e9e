#pragma once
// Readings of loosely typed JSON members that the provider code shares (internal to providers/).
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/value.hpp"

namespace morvat::providers::detail {

// Absent or null gives ""; a string itself; anything else its ordinary text form.
std::string text_of(const Json* v);
// The member's text_of ("" when `obj` is not an object or lacks the key).
std::string member_of(const Json& obj, std::string_view key);

// The first member among `keys` whose value is not empty, or nullptr.
const Json* first_non_empty(const Json& obj, std::initializer_list<std::string_view> keys);

// Every white-space character removed.
std::string squeeze(std::string_view s);
// Every trailing "/" removed.
std::string rstrip_slashes(std::string_view s);
// Trimmed, then every trailing "/" removed.
std::string bare_url(std::string_view s);

// The items a list field yields when walked: an array its elements, a text its characters, an
// object its keys, an empty value nothing. Any other value (a non-zero number, true) cannot be
// walked: std::invalid_argument naming `field`.
std::vector<Json> walk_items(const Json* v, std::string_view field);

// A whole number: integers as they are, finite floats cut toward zero, true/false as 1/0, text
// holding an integer literal (white space around it allowed); nullopt for anything else.
std::optional<std::int64_t> whole_number(const Json& v);

// The member `key`, or `fallback` when it is empty (the "X or Y" reading).
inline const Json& member_or(const Json& obj, std::string_view key, const Json& fallback) {
  const Json* v = value::get(obj, key);
  return value::is_empty(v) ? fallback : *v;
}

}  // namespace morvat::providers::detail
