#pragma once
// One editable input of a RunningHub AI app or workflow (node, input name, value, type and how the
// front end shows it), as stored in the RunningHub entries of the provider list and in the
// RunningHub workflow store.
#include <stdexcept>

#include "core/json.hpp"

namespace morvat::providers {

// An "imageOrder" that cannot be read as a whole number.
struct InvalidFieldValue : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// A new field record with the 17 keys id, nodeId, fieldName, fieldValue, fieldType, label,
// enabled, sourceFromUpstream, group, note, options, random_enabled, min, max, step, imageOrder,
// required, in this order. `raw` that is not an object counts as {}; `fallback` (an earlier record
// of the same field, or nothing) fills what `raw` leaves open. Neither argument changes. Throws
// InvalidFieldValue for an image order that is no whole number ("2.5", a list).
Json runninghub_normalize_field(const Json& raw, const Json& fallback = Json());

}  // namespace morvat::providers
