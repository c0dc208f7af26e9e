#pragma once
// Emptiness and text forms of JSON values, as the formats' reference behaviour has them.
#include <string>

#include "core/json.hpp"

namespace morvat::value {

// Empty: missing (nullptr), null, false, 0, 0.0, "", [], {}.
bool is_empty(const Json* v);
bool is_empty(const Json& v);
inline bool truthy(const Json& v) { return !is_empty(v); }

// The ordinary text form: a string stays as it is; true/false/null become "True"/"False"/"None";
// integers in decimal; floats as their shortest repr with ".0" where integral ("1.0", "1e-05",
// "inf", "nan"); lists and objects as their repr ("['a', 1]", "{'k': None}").
std::string text_form(const Json& v);
// repr: like text_form, but strings are quoted ('a' or "it's" as the reference chooses).
std::string repr(const Json& v);

// Member lookup that tolerates non-objects: nullptr when v is not an object or lacks the key.
const Json* get(const Json& v, std::string_view key);
// Text of a member when it is a string, else "".
std::string get_string(const Json& v, std::string_view key);

}  // namespace morvat::value
