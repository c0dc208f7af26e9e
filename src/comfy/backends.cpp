/*
 * Picks a ComfyUI server for a run and checks which node classes a server lacks.
 * reserve_best_backend probes the servers over the network first, without the load lock, then
 * passes the answers to BackendLoad::choose, which picks and counts in one locked step; that count
 * has to be given back through release. The values from collect_required_comfy_media are what the
 * probes ask each server about. A failed probe only drops its server with a console line, whereas
 * a node list that cannot be read makes comfy_missing_node_classes throw.
 */
#include "comfy/backends.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "core/regex.hpp"
#include "core/tables.hpp"
#include "core/text.hpp"
#include "helpers/comfy_outputs.hpp"
#include "http/answer_document.hpp"
#include "http/client.hpp"

namespace morvat::comfy {

using namespace std::chrono_literals;

bool is_comfy_input_media_value(std::string_view input_name, const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text::trim(text).empty()) return false;
  const std::string name = text::lower(input_name);
  // A word anywhere in the name is enough: "Ref_Image" is lower-cased and contains "image", so its
  // text counts as media even without a file extension. Other names are judged by the value's
  // extension.
  for (auto word : tables::MEDIA_INPUT_KEYS) {
    if (name.find(word) != std::string::npos) return true;
  }
  return tables::media_input_ext_re().contains(text);
}

std::vector<std::string> collect_required_comfy_media(const Json& params) {
  std::vector<std::string> out;
  if (!params.is_object()) return out;
  for (const auto& [node_id, inputs] : params.items()) {
    if (!inputs.is_object()) continue;
    for (const auto& [name, value] : inputs.items()) {
      if (!is_comfy_input_media_value(name, value)) continue;
      const auto& text = value.get_ref<const std::string&>();
      // Searching the list itself keeps first-seen order, which a sorted set would lose.
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
    }
  }
  return out;
}

BackendLoad::BackendLoad(std::mutex& load_lock, const std::vector<std::string>& servers) : lock_(load_lock) {
  // emplace ignores a repeated address, so a server listed twice has one count.
  for (const auto& s : servers) counts_.emplace(s, 0);
}

std::string BackendLoad::choose(const std::vector<Probe>& probes, const std::string& first, bool reserve) {
  std::lock_guard guard(lock_);
  std::string choice = first;
  std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
  bool choice_has_images = false;
  for (const auto& p : probes) {
    const auto it = counts_.find(p.address);
    // The larger of the two, not the sum, because this process's runs may already stand in the
    // server's queue. Remote 3 with own count 1 gives 3; remote 0 with own count 2, whose prompts
    // have not arrived yet, gives 2.
    const std::int64_t effective = std::max(p.remote_load, it == counts_.end() ? 0 : it->second);
    // On equal load, a server holding the files displaces one that does not; otherwise the earlier
    // one in the list stays. With loads 1 (no files), 1 (files), 1 (files), the second wins.
    if (effective < lowest || (effective == lowest && p.has_images && !choice_has_images)) {
      choice = p.address;
      lowest = effective;
      choice_has_images = p.has_images;
    }
  }
  // Done under the same lock as the choice, so that two runs choosing at once see each other's
  // count. The index adds an entry when replace_servers has dropped the address since the probe,
  // and release will then find it.
  if (reserve) ++counts_[choice];
  return choice;
}

void BackendLoad::release(const std::string& address) {
  std::lock_guard guard(lock_);
  const auto it = counts_.find(address);
  if (it != counts_.end() && it->second > 0) --it->second;
}

void BackendLoad::replace_servers(const std::vector<std::string>& servers) {
  std::lock_guard guard(lock_);
  std::map<std::string, std::int64_t> next;
  for (const auto& s : servers) {
    const auto it = counts_.find(s);
    // Counts carry over because runs in progress still release by address: a kept server at 2
    // comes back to 0 after its two releases. A new server starts at 0.
    next.emplace(s, it == counts_.end() ? 0 : it->second);
  }
  counts_ = std::move(next);
}

std::int64_t BackendLoad::count(const std::string& address) const {
  std::lock_guard guard(lock_);
  const auto it = counts_.find(address);
  return it == counts_.end() ? 0 : it->second;
}

std::map<std::string, std::int64_t> BackendLoad::snapshot() const {
  std::lock_guard guard(lock_);
  return counts_;
}

namespace {

// The prompts a queue answer lists, counted in a view of it: they are whole workflows.
std::int64_t queue_length(const json::View& doc) {
  if (!doc.is_object()) throw std::runtime_error("the queue answer is not an object");
  std::int64_t n = 0;
  for (const char* key : {"queue_running", "queue_pending"}) {
    const std::optional<json::View> list = doc.member(key);
    // An absent list counts as zero, but one of the wrong type throws, which leaves the server out
    // of the probes. One running and two pending prompts give 3.
    if (!list) continue;
    if (!list->is_array()) throw std::runtime_error(std::string(key) + " is not a list");
    list->each_element([&n](const json::View&) { ++n; });
  }
  return n;
}

// A ComfyUI document past its bounds: "ComfyUI 的<what>过大：超过 64 MiB" (or "…个值").
std::string too_large(std::string_view what, const http::ClientError& e) {
  return "ComfyUI 的" + std::string(what) + "过大：超过 " + http::passed_bound(e, http::kResultDocumentBytes);
}

}  // namespace

std::vector<BackendLoad::Probe> probe_backends(http::Client& client, const std::vector<std::string>& servers,
                                               const std::vector<std::string>& required,
                                               const diagnostics::LineSink& console) {
  std::vector<BackendLoad::Probe> probes;
  for (const auto& addr : servers) {
    try {
      auto options = http::RequestOptions::get("http://" + addr + "/queue");
      // Servers are asked one after another, so silent ones add up: three of them can hold up the
      // choice for about three seconds.
      options.timeouts = {.connect = 1s, .read = 1s, .write = 1s, .total = 1s};
      options.max_response_bytes = http::kResultDocumentBytes;  // the queue lists whole prompts
      const auto reply = client.request(options);
      http::raise_for_status(reply);
      std::int64_t remote = 0;
      http::view_answer(reply, http::kNodeCatalogueValues, [&remote](const json::View& doc) { remote = queue_length(doc); });
      probes.push_back({addr, remote, helpers::check_images_exist(client, addr, required)});
    } catch (const http::ClientError& e) {
      const bool refused = e.kind() == http::ClientError::Kind::TooLarge;
      console("Backend " + addr + " unreachable: " + (refused ? too_large("队列", e) : std::string(e.what())));
    } catch (const std::exception& e) {
      console("Backend " + addr + " unreachable: " + e.what());
    }
  }
  return probes;
}

std::string reserve_best_backend(http::Client& client, BackendLoad& load, const std::vector<std::string>& servers,
                                 const std::vector<std::string>& required, const diagnostics::LineSink& console) {
  const auto probes = probe_backends(client, servers, required, console);
  return load.choose(probes, servers.empty() ? std::string() : servers.front(), true);
}

std::vector<std::string> comfy_missing_node_classes(http::Client& client, std::string_view comfy_address,
                                                    const Json& workflow) {
  if (!workflow.is_object() || workflow.empty()) return {};
  // The set makes many nodes of one class a single lookup, and its order becomes the order of the
  // result.
  std::set<std::string> names;
  for (const auto& [id, node] : workflow.items()) {
    if (!node.is_object()) continue;
    const auto it = node.find("class_type");
    if (it == node.end() || !it->is_string()) continue;
    std::string name(text::trim(it->get_ref<const std::string&>()));
    if (!name.empty()) names.insert(std::move(name));
  }
  if (names.empty()) return {};
  std::vector<std::string> missing;
  try {
    auto options = http::RequestOptions::get("http://" + std::string(comfy_address) + "/object_info");
    options.timeouts = {.connect = 10s, .read = 10s, .write = 10s, .total = 10s};
    options.max_response_bytes = http::kResultDocumentBytes;  // every node's inputs described
    const auto reply = client.request(options);
    http::raise_for_status(reply);
    // Only its names are asked for: a view of it, never built.
    http::view_answer(reply, http::kNodeCatalogueValues, [&](const json::View& offered) {
      // Caught by the std::exception handler below, so it leaves with the same prefix as other
      // read failures.
      if (!offered.is_object()) throw std::runtime_error("the node list is not an object");
      for (const auto& n : names) {
        if (!offered.member(n)) missing.push_back(n);
      }
    });
  } catch (const http::ClientError& e) {
    // Thrown from inside a handler, this skips the sibling std::exception clause and keeps its own
    // text, without the read-failure prefix.
    if (e.kind() == http::ClientError::Kind::TooLarge) throw std::runtime_error(too_large("节点列表", e));
    throw std::runtime_error(std::string("ComfyUI 节点列表读取失败：") + e.what());
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("ComfyUI 节点列表读取失败：") + e.what());
  }
  return missing;
}

}  // namespace morvat::comfy
