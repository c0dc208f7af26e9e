#pragma once
// The editable inputs of RunningHub AI apps and workflows: the field record and its normalisation
// (providers/runninghub_fields.hpp, which the provider list uses too), the classifiers the runs
// apply to fields, and the field and nodeInfoList lists read from a workflow in ComfyUI API form.
// Free functions without state; none changes its argument.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "providers/runninghub_fields.hpp"

namespace morvat::runninghub {

using providers::InvalidFieldValue;
using providers::runninghub_normalize_field;

// "IMAGE", "VIDEO" or "AUDIO" when the name or the value names such media (whole words image,
// img, mask, photo, picture / video, movie, mp4 / audio, sound, music, voice, or a file extension
// at the end or before a "?"); else "BOOLEAN" for true/false, "NUMBER" for a number, "TEXT".
std::string runninghub_infer_workflow_field_type(const Json& field_name, const Json& field_value);

// "image", "video", "audio", "slider", "number", "boolean" by the field's type (trimmed, any
// case); any other type by the media words of its name and value, else "text".
std::string rh_field_kind(const Json& field);

// The field's value as text: a list gives its first element, null and objects "".
std::string rh_default_value(const Json& field);

// The parts joined with blanks and lower-cased contain "seed", "noise", "随机", "种子" or "噪".
bool rh_is_seed_like_name(const std::vector<Json>& parts);

// Node ids compared: two all-digit texts (ASCII) by their integer value, of any length; else by
// code point. -1, 0 or 1.
int rh_natural_cmp(std::string_view x, std::string_view y);

// A node link: a list of exactly [text, integer] (true/false count as integers).
bool runninghub_is_workflow_link_value(const Json& value);

// Every literal input of every node (node order, then input order) as a field record of 12 keys
// (id "<node>::<input>", nodeId, fieldName, fieldValue, fieldType, label, enabled false,
// sourceFromUpstream true, group, note "", imageOrder 0, required for images). A node whose
// _meta is not an object reads as one without _meta. [] for a workflow that is no object.
Json runninghub_collect_workflow_fields(const Json& workflow);

// The same inputs as nodeInfoList items {nodeId, fieldName, fieldValue, fieldType, source
// "workflow"}.
Json runninghub_workflow_node_info_list(const Json& workflow);

// The field's fieldValue is a text holding the JSON of a node link ("[\"4\", 0]").
bool runninghub_is_saved_link_field(const Json& field);

}  // namespace morvat::runninghub
