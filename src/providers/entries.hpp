#pragma once
// Provider entries: one configured AI platform as a JSON object of 22 members in a fixed order,
// and the cleaners every entry passes through before it is used or stored. Also the saved
// RunningHub apps and workflows carried by the "runninghub" entry.
//
// Pure functions: they read their arguments and fixed values only. Bad user input fails with
// http::Error 400 and a Chinese detail the settings page shows; a list member that cannot be
// walked (a number, true) fails with std::invalid_argument (an internal error, not a 400).
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "providers/options.hpp"

namespace morvat::providers {

// The entry with exactly the 22 members id, name, base_url, protocol, image_request_mode,
// image_generation_endpoint, image_edit_endpoint, enabled, primary, image_models, chat_models,
// video_models, model_protocols, ms_loras, ms_defaults_version, rh_apps, rh_workflows,
// volcengine_project_name, volcengine_region, vertex_project_id, vertex_location,
// vertex_publisher. Members beyond these (an "api_key" for one) are dropped. `item` must be an
// object; it is not changed.
Json normalize_provider(const Json& item, const ProviderOptions& options);

// Model names: each trimmed, empty ones and repeats dropped (first kept), each checked like a
// requested model name (400 "模型名称不合法：<name>").
Json model_list_from_values(const Json& values);
inline Json normalize_model_list(const Json& values) { return model_list_from_values(values); }

// One of "openai", "openai-json", "gemini-native"; anything else gives "openai".
std::string normalize_image_request_mode(const Json& value);

// Model name (trimmed, case kept) to protocol (lower case, one of the per-model protocols);
// other pairs are dropped. A value that is not an object gives {}.
Json normalize_model_protocols(const Json& value);

// LoRA entries {id, name, target_model, strength (0.0 to 2.0), enabled, note}; items without id
// or target are dropped, repeated (target, id) pairs keep the first.
Json normalize_ms_loras(const Json& value);

// ---- RunningHub apps and workflows --------------------------------------------------------------

// One app ("app") or workflow (any other kind: "workflow") record, or null when `raw` is not an
// object or names no id. A pasted run address ".../run/ai-app/<id>?..." gives the id alone.
// Throws what runninghub_normalize_field throws for one of its fields.
Json normalize_runninghub_entry(const Json& raw, std::string_view kind);

// The records of a list, first occurrence of each id kept, input order. An empty value, a text
// and an object give []; a non-zero number or true throws std::invalid_argument.
Json normalize_runninghub_entries(const Json& entries, std::string_view kind);

// The id of an item: workflowId (kind "workflow") or appId (other kinds), else id; trimmed.
std::string runninghub_entry_id(const Json& entry, std::string_view kind);

}  // namespace morvat::providers
