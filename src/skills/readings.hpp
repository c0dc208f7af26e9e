#pragma once
// How the skills read loose JSON values as numbers: the two conversions the variant contracts,
// the prompt rules and the design compiler share.
#include <cstdint>
#include <optional>

#include "core/json.hpp"

namespace morvat::skills {

// A finite floating-point reading: a number as it is, true/false as 1/0, a text holding a decimal
// or exponent number (surrounding white space allowed). Anything else, and any non-finite result,
// is nullopt.
std::optional<double> finite_number(const Json& v);

// A whole-number reading: a number cut toward zero, true/false as 1/0, a text holding a whole
// decimal number with an optional sign and surrounding white space ("4.0" is not one). Anything
// else (null, lists, maps, non-finite numbers) is nullopt. Far out-of-range floats saturate.
std::optional<std::int64_t> whole_number(const Json& v);

// A design control 0 to 100: the finite reading rounded half to even and limited to 0..100, or
// `fallback` unchanged when there is no finite reading.
std::int64_t control_score(const Json& v, std::int64_t fallback);

}  // namespace morvat::skills
