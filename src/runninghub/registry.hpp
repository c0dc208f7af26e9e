#pragma once
// The RunningHub model registry: one record per hosted model (a JSON object passed on exactly as
// its source gives it; name_en, id, name, endpoint, output_type / outputType and params are read),
// the records found in a source's answer, records built from a bare model id, and the built-in
// fallback list. Pure functions that never fail on their input.
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvat::runninghub {

// The first non-empty of name_en, id, name, endpoint, as trimmed text ("" for a non-object).
// The choice is made before trimming: a blank name_en gives "".
std::string runninghub_model_id(const Json& item);

// The object records of the first list found in an answer: the answer itself, then its data,
// models, list, items, records and result; inside an object its first non-empty models, list,
// items or records, else its data. [] when nothing fits.
Json runninghub_registry_items_from_raw(const Json& raw);

// {name_en, endpoint, output_type} for a bare id (trimmed); the output type trimmed and lower-
// cased, or classified from the id when empty. null for an empty id.
Json runninghub_registry_model_from_id(const Json& model_id, std::string_view output_type = "");

// The eight built-in records (four image models, then four video models), new on every call.
Json runninghub_registry_fallback();

}  // namespace morvat::runninghub
