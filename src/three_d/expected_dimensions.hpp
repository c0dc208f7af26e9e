#pragma once
// The targets a built model is measured against, read out of the geometry plan it was built
// from. A plan is written by a chat model, so lengths may be numbers or texts with a unit, keys
// come in several spellings and may sit one group down; whatever cannot be read is skipped, never
// reported. All three functions are pure and never throw for any plan content.
#include <optional>

#include "core/json.hpp"

namespace morvat::three_d {

// One length in metres: a number (an integer stays an integer) or a text "<digits>[.<digits>]"
// with an optional unit mm, cm or m (blanks and letter case ignored). Any value above 20 is then
// read as millimetres once more. Only results above 0 and at most 20 count; booleans, signs,
// exponents, separators and anything else give nullopt.
std::optional<Json> length_to_meters(const Json& value);

// {overall_width, overall_depth, overall_height}: those that the plan's `dimensions` object (or,
// when that is no object, its `overall_bbox`) gives, in metres rounded to 4 places. Keys are
// matched lower-cased, "-" read as "_", one unit suffix dropped; a direct entry beats one found
// in a nested group. {} when nothing could be read.
Json expected_dimensions(const Json& plan);

// The whole target record: the dimensions, then for a plan that is an object `ratio_targets`
// (three quotients, 6 places, integer 0 when a side is missing), `component_names`,
// `required_components`, `silhouette` and `silhouette_targets` (from the dimensions, replaced by
// the plan's front / side / top view ratios, read as the plan readers read numbers). Parts of the
// plan of the wrong kind count as absent; an unreadable view ratio is skipped.
Json expected_targets(const Json& plan);

}  // namespace morvat::three_d
