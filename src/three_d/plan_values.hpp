#pragma once
// Lenient readers of plan values. A geometry plan is written by a chat model, so any value may be
// missing, null, of the wrong kind or numeric text; the geometry code never rejects a plan for
// that and reads every value through these readers, which fall back to a default instead.
// All lengths are metres in the plan's axes: x left to right, y front to back, z up, floor z = 0.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace morvat::three_d {

// The value's text form, trimmed; `def` when the value is empty (missing, null, false, 0, "",
// [], {}) or blank. Floats print as 7.0 / 1e-05, true as "True", lists and objects as listings.
std::string _text(const Json& value, std::string_view def = "");
std::string _text(const Json* value, std::string_view def = "");

// The value as a double: numbers, booleans, decimal text with blanks around it. Anything else
// (null, lists, objects, "800mm", "1_000", hex, "nan", "inf", or text whose value is not finite)
// gives `def`, so no plan, build list or JSON file ever holds a NaN or an infinity.
double _number(const Json& value, double def = 0.0);
double _number(const Json* value, double def = 0.0);

// A list of `size` numbers. The fill list is `def` when it is not empty, else `size` zeros. A
// value that is not a list gives the fill list's first `size` entries; a list gives its first
// `size` items read with _number (0.0 when unreadable), completed from the FRONT of the fill
// list: [0.05] with fill [0.3, 0.2] gives [0.05, 0.3].
std::vector<double> _vector(const Json& value, std::size_t size = 3,
                            const std::vector<double>& def = {});
std::vector<double> _vector(const Json* value, std::size_t size = 3,
                            const std::vector<double>& def = {});

// A JSON list of doubles.
Json to_json(const std::vector<double>& values);

// The overall box {width, depth, height} in metres, each rounded to 6 places (ties to even), read
// from the plan's `overall_bbox` and, when that gives nothing above 0, from `overall_dimensions`.
// In `overall_bbox` each extent comes from the first present key of x, x_m, x_mm (presence
// decides, not the value); a value read from an `_mm` key is divided by 1000, and the values read
// from unit-less or `_m` keys are divided by 1000 only when their largest is above 20. In
// `overall_dimensions` an `_m` value that is not 0 wins, else the `_mm` value / 1000.
Json _bbox_from_plan(const Json& plan);

// Small JSON helpers shared by the geometry code.
// The member, or nullptr when `v` is not an object or lacks it.
const Json* member(const Json& v, std::string_view key);
// `a` when it is not empty, else `b` (either may be nullptr: a missing value).
const Json* first_given(const Json* a, const Json* b);
// Name with every blank (" ") replaced by "_".
std::string blanks_to_underscores(std::string_view s);

}  // namespace morvat::three_d
