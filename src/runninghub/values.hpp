#pragma once
// Readings of loosely typed JSON that the RunningHub code shares (internal to runninghub/).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvat::runninghub::detail {

// The text form these records write: a text as it is, null (or a missing value) as "", a list or
// an object as JSON text with ", " and ": " and UTF-8 kept, anything else its ordinary text form
// (42, 1.0, 1e-05, True).
std::string text_of(const Json& v);
std::string text_of(const Json* v);
// "" for an empty value (missing, null, false, 0, "", [], {}), else text_of.
std::string text_if_set(const Json* v);
inline std::string text_if_set(const Json& v) { return text_if_set(&v); }
// text_if_set of a member ("" when `obj` is no object or lacks it).
std::string member_text(const Json& obj, std::string_view key);

// The first member among `keys` whose value is not empty, or nullptr.
const Json* first_set(const Json& obj, std::initializer_list<std::string_view> keys);

// The member when it is an object, else nullptr.
const Json* object_member(const Json& obj, std::string_view key);

// A whole number: integers as they are, floats cut toward zero, true/false as 1/0, a text holding
// an integer literal (ASCII digits, white space around it allowed); nullopt for anything else and
// for numbers past 64 bits.
std::optional<std::int64_t> whole_number(const Json& v);

}  // namespace morvat::runninghub::detail
