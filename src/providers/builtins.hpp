#pragma once
// The four platforms the program ships ("modelscope", "runninghub", "gemini-native",
// "volcengine") and the merge that folds them into every loaded list: missing built-ins are
// appended, saved copies are brought up to date, a Volcano Engine platform saved under an id of
// the user's own gets the built-in entry, and every Jimeng entry carries the current model names.
#include <optional>

#include "core/json.hpp"
#include "providers/options.hpp"
#include "providers/static_runninghub.hpp"

namespace morvat {
struct Settings;
}

namespace morvat::providers {

// Fresh records of the four built-ins, in that order, from the current settings.
Json default_api_providers(const ProviderOptions& options, const Settings& settings);

// A new list: the records of `providers` (copies; never changed), completed and upgraded.
// `builtins` is a fresh default_api_providers(); `static_runninghub` the RunningHub entry of the
// program folder's definition (nullopt: the built-in one is the RunningHub default). Never fails
// on normalised records.
Json merge_default_api_providers(const Json& providers, const Json& builtins,
                                 const std::optional<Json>& static_runninghub,
                                 const StaticRunningHubFiles& files);

}  // namespace morvat::providers
