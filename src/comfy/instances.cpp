/*
 * Reads, checks and saves the list of ComfyUI servers. A save runs in a fixed order:
 * clean_comfyui_instances refuses bad input, the env file is written, and only then do the running
 * settings and the load table change, so a failure in the first two steps leaves both as they
 * were.
 */
#include "comfy/instances.hpp"

#include <algorithm>
#include <exception>

#include "core/error.hpp"
#include "core/storage_errors.hpp"
#include "core/text.hpp"

namespace morvat::comfy {

Json comfyui_instances_reply(const Config& config) {
  const auto key = config.env().get("COMFYUI_API_KEY");
  return Json{{"instances", config.settings()->comfyui_instances},
              {"api_key_configured", key.has_value() && !text::trim(*key).empty()}};
}

std::vector<std::string> clean_comfyui_instances(const std::vector<std::string>& entries) {
  static constexpr std::string_view kForm = "（应为 host:port，例如 127.0.0.1:8188）";
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    std::string_view s = text::trim(entry);
    if (s.empty()) continue;
    if (s.starts_with("http://")) {
      s.remove_prefix(7);
    } else if (s.starts_with("https://")) {
      s.remove_prefix(8);
    }
    while (s.ends_with('/')) s.remove_suffix(1);
    // The last colon splits host from port, so colons inside a host stay with it; "gpu:8188/x"
    // gives the port "8188/x" and is refused.
    const auto colon = s.rfind(':');
    if (colon == std::string_view::npos) {
      throw Error(400, "地址缺少端口号：" + entry + std::string(kForm));
    }
    const auto host = s.substr(0, colon);
    const auto port = s.substr(colon + 1);
    if (host.empty() || port.empty() ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      throw Error(400, "地址不合法：" + entry + std::string(kForm));
    }
    // Repeats are compared after cleaning, so "gpu:8188" and "gpu:8188/" become one entry, kept at
    // its first place.
    if (std::find(out.begin(), out.end(), s) == out.end()) out.emplace_back(s);
  }
  if (out.empty()) throw Error(400, "至少保留一个 ComfyUI 后端地址");
  return out;
}

Json save_comfyui_instances(const models::ComfyInstancesPayload& payload, Config& config, BackendLoad& load) {
  auto servers = clean_comfyui_instances(payload.instances);
  std::string joined;
  for (const auto& s : servers) {
    if (!joined.empty()) joined += ',';
    joined += s;
  }
  EnvUpdates updates{{"COMFYUI_INSTANCES", joined}};
  // A payload without a key leaves the stored one alone; a blank key is written as empty text,
  // which the reply counts as not configured.
  if (payload.api_key) updates.emplace_back("COMFYUI_API_KEY", std::string(text::trim(*payload.api_key)));
  try {
    config.update_env_values(updates);
  } catch (const Error&) {
    throw;  // a value the one-line format cannot hold: refused before anything changed
  } catch (const std::exception& e) {
    throw Error(500, std::string("写入 env 失败：") + files::failure_text(e));
  }
  config.set_comfyui_instances(servers);
  load.replace_servers(servers);
  return comfyui_instances_reply(config);
}

}  // namespace morvat::comfy
