#pragma once
// The parameter fields of a registry model (its `params`: objects with fieldKey, label, type,
// defaultValue, required, options) and what the hosted-model runs do with them: find a field by
// key, choose the value to send, fill what the request left out, and turn a requested size into
// an aspect ratio, a resolution class or a pixel size. Plain computations that never fail.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace morvat::runninghub {

// The field's allowed values as texts, in order: each option (or its `value` when the option is
// an object) in text form; null and "" are dropped, repeats stay.
std::vector<std::string> runninghub_schema_options(const Json& field);

// The first field (an object of `params`) whose fieldKey or label equals one of the non-empty
// keys without regard to case, or nullptr. The order of the fields decides.
const Json* runninghub_schema_field(const Json& params, std::initializer_list<std::string_view> keys);

// The value to send: the preferred value (text form, trimmed) when it is set and the options allow
// it exactly; else the field's defaultValue in its own type when its text is not empty; else the
// first option; else "". `field` may be nullptr.
Json runninghub_schema_value(const Json* field, const Json& preferred = Json());

// Adds, for every field whose fieldKey the body lacks (null counts as present), its default (or,
// for a required field without one, its first option), converted by its type (BOOLEAN, INT /
// INTEGER, FLOAT; a failed conversion keeps the value). Returns `body`.
Json& runninghub_apply_schema_defaults(Json& body, const Json& params);

// "16:9" from "1920x1080" (reduced); a ratio text ("auto", "32 : 18" -> "32:18") as it is written;
// else `fallback`.
std::string runninghub_aspect_from_size(const Json& size, std::string_view fallback = "1:1");
// "4k" (long edge 3200 and more), "2k" (1400 and more), "1k"; or a class named as it is (720p,
// 1080p, 480p, native1080p, 1k, 2k, 4k in any case); else `fallback`.
std::string runninghub_resolution_from_size(const Json& size, std::string_view fallback = "2k");
// The pixel size of 9:16, 16:9, 1:1, 4:3 or 3:4 (written exactly so); else `fallback`.
std::string runninghub_size_for_aspect(const Json& aspect_ratio, std::string_view fallback = "1280x720");

}  // namespace morvat::runninghub
