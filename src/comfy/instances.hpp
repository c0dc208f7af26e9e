#pragma once
// The ComfyUI server list of the settings page and whether a ComfyUI key is set. The key itself
// is written to API/.env but never answered, logged or traced.
#include <string>
#include <vector>

#include "comfy/backends.hpp"
#include "core/config.hpp"
#include "core/json.hpp"
#include "models/comfy.hpp"

namespace morvat::comfy {

// {"instances": the servers in use, "api_key_configured": COMFYUI_API_KEY set and not blank}.
Json comfyui_instances_reply(const Config& config);

// The cleaned server list: blanks trimmed, one leading "http://" or "https://" and trailing "/"
// removed, empty entries skipped, repeats dropped. Throws Error 400 for an entry without a port,
// with an empty host or a port that is not all digits, and for an empty result.
std::vector<std::string> clean_comfyui_instances(const std::vector<std::string>& entries);

// Cleans the list, writes COMFYUI_INSTANCES (and COMFYUI_API_KEY, trimmed, when the payload
// carries one) to API/.env, then puts the list into effect and rebuilds the load table. A failed
// write answers 500 "写入 env 失败：<error>" and changes nothing.
Json save_comfyui_instances(const models::ComfyInstancesPayload& payload, Config& config, BackendLoad& load);

}  // namespace morvat::comfy
