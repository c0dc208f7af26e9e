#pragma once
// How the input fields of a saved AI app or workflow are given values in a run: what a field is
// for (its role), the order the fields are filled in (image inputs first by their image order,
// then by node id and field name), each media field's position among the fields of its kind (the
// n-th image field takes the n-th uploaded picture), and the user's override of a field among the
// request's workflow_params. Pure functions; none changes its argument.
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/json.hpp"

namespace morvat::runninghub {

// "image", "video", "audio", "number", "slider", "boolean" (the field's kind), else "prompt" when
// its name, label and group (lower-cased, joined with blanks) contain prompt, positive, negative,
// text, caption, description, 关键词, 提示词, 正向 or 负向 anywhere; else "text".
std::string rh_field_role(const Json& field);

// Negative when `a` comes first: image fields before all others, by imageOrder (unset, 0 or not a
// whole number: 9999); then node ids (all-digit ids as numbers), then field names by code point.
// Not a strict weak order (node ids "9", "10", "1a" form a cycle): sort only with rh_sort_fields.
int rh_field_cmp(const Json& a, const Json& b);

// A copy in that order; fields that compare equal keep their order. A cyclic set is still sorted
// into some order with every field kept. Non-arrays give [].
Json rh_sort_fields(const Json& fields);

// (node id, field name), both trimmed, of each image, video and audio field -> its zero-based
// position among the fields of its kind in sorted order (a repeated key keeps the later one).
using MediaIndexes = std::map<std::pair<std::string, std::string>, std::size_t>;
MediaIndexes rh_field_indexes(const Json& fields);

// The override of the field in `workflow_params`, looked up under its id, "<node>::<name>", its
// name, and for "resolution" then "workflow_resolution", for denoise, input_noise_scale and
// latent_noise_scale then "workflow_denoise", "upscale_denoise", "denoise": the first that is set
// (null and "" are unset; 0, false, [] and {} count). nullopt when none.
std::optional<Json> runninghub_workflow_param_value(const Json& field, const Json& workflow_params);

}  // namespace morvat::runninghub
