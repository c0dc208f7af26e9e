// The last stage of a local run: submit, poll, collect the outputs, record and announce.
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "comfy/generate.hpp"
#include "comfy/outputs.hpp"
#include "core/scrubber.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/value.hpp"
#include "generation/history.hpp"
#include "generation/image_saver.hpp"
#include "generation/mask_compose.hpp"
#include "helpers/comfy_outputs.hpp"
#include "http/client.hpp"
#include "http/outside_calls.hpp"
#include "http/upstream_failure.hpp"
#include "media/conversion.hpp"
#include "media/store.hpp"
#include "skills/visual_fidelity.hpp"

namespace morvat::comfy {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The member as text: "" when absent, null or empty.
std::string text_of(const Json& obj, std::string_view key) {
  const Json* v = value::get(obj, key);
  if (v == nullptr || value::is_empty(*v)) return "";
  return v->is_string() ? v->get<std::string>() : value::text_form(*v);
}

// "a/b/c.png" gives "c.png", and a name without a slash comes back whole. Only the forward slash
// separates.
std::string base_name(std::string_view path) {
  const auto cut = path.rfind('/');
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// Queues the workflow and returns the id under which its result will later be found. It does not
// wait for the render; that is left to `poll`.
std::string submit(const Json& workflow, const std::string& server, const RunServices& s) {
  Json body = {{"prompt", workflow}, {"client_id", s.shared.client_id}};
  // The key is optional: if nothing is left after trimming, the body carries no `extra_data` at
  // all.
  const std::string key(text::trim(s.api_key));
  if (!key.empty()) {
    body["extra_data"] = {{"api_key_comfy_org", key}, {"comfy_usage_source", "morvat-ai-furniture"}};
  }
  http::RequestOptions options;
  options.method = "POST";
  options.url = "http://" + server + "/prompt";
  options.body = json::dump(body);
  options.headers.emplace_back("Content-Type", "application/json");
  // The cloud-node key travels in the body: a refusal that echoes it is masked by the client.
  options.secrets.push_back(key);
  // These limits cover only the handing over of the job, so a long render is not cut by them.
  options.timeouts = {.connect = 10s, .read = 10s, .write = 10s, .total = 10s};
  const auto reply = s.client.request(options);
  // The client masked the key in a refusal; its head is quoted.
  if (reply.status >= 400) {
    throw std::runtime_error("HTTP Error " + std::to_string(reply.status) + ": " +
                             http::quote_outside(reply.body, keys::Scrubber()));
  }
  const Json answer = reply.json();
  const Json* id = answer.is_object() ? value::get(answer, "prompt_id") : nullptr;
  // Without an id there is nothing to look up in the history, so the run fails at once instead of
  // polling to the end.
  if (id == nullptr || value::is_empty(*id)) throw std::runtime_error("ComfyUI 的回答中没有 prompt_id");
  // An id of another JSON type is turned into text, because `poll` uses it as an object key.
  return id->is_string() ? id->get<std::string>() : value::text_form(*id);
}

// Asks for the history until it holds an entry under the prompt id. The pause is one second, so
// 300 polls mean about 300 seconds plus the time of the requests. When the polls run out it
// returns null, which the caller reports as a render time-out.
Json poll(const std::string& server, const std::string& prompt_id, const RunServices& s) {
  for (std::int64_t attempt = 0; attempt < s.history_polls; ++attempt) {
    Json history = helpers::get_comfy_history(s.client, server, prompt_id);
    // Moved out: an entry may hold an error text of any length.
    if (history.is_object() && history.contains(prompt_id)) return std::move(history[prompt_id]);
    // Cut by the program's stop, which the reply says: it is no render time-out.
    if (!s.pacer.pause(1.0)) throw std::runtime_error(http::kStopping);
  }
  return nullptr;
}

// The history names outputs by node id only, so the class is looked up in the submitted workflow.
// An unknown node gives an empty class instead of an error.
std::string class_type_of(const Json& workflow, const std::string& node_id) {
  const Json* node = workflow.is_object() ? value::get(workflow, node_id) : nullptr;
  if (node == nullptr || !node->is_object()) return "";
  return text_of(*node, "class_type");
}

// Metadata built by prepare_local_variant_contract is the whole merged parameter object. Only the
// keys listed here go into the record, and a key must be added to the list to be kept. Absent keys
// are left out; null values are copied.
Json variant_record(const Json& metadata) {
  static constexpr std::string_view kKeys[] = {
      "variant_mode", "abc_compare_active", "requested_count", "variant_index", "variant_total", "variation_seed",
      "batch_id", "diversity_axis", "design_directive", "structural_delta", "material_delta", "proportion_delta",
      "composition_seed", "slider_snapshot", "adjusted_slider_snapshot", "abc_role", "abc_delta"};
  Json out = Json::object();
  for (auto k : kKeys) {
    const Json* v = value::get(metadata, k);
    if (v != nullptr) out[std::string(k)] = *v;
  }
  return out;
}

// Outputs are gathered in full before the first download, because whether a preview is kept
// depends on all the others.
struct FileCandidate {
  std::string node_id;
  std::string class_type;
  std::string key;
  Json item;
  std::string kind;
};

struct TextCandidate {
  std::string node_id;
  std::string class_type;
  std::string text;
  std::string name;
};

}  // namespace

// Runs one prepared workflow to its history record. Any failure leaves by exception, and the files
// stored up to then are dropped by the guard set up below. The seed is not applied here, only
// recorded: it must already be in the workflow.
Json run_local_workflow(const models::GenerateRequest& request, const std::string& server, const Json& workflow,
                        std::uint32_t seed, std::int64_t task_id, const std::optional<Json>& variant_metadata,
                        const Json& base_ref, const Json& mask_ref, const RunServices& s) {
  const std::string prompt_id = submit(workflow, server, s);
  const Json entry = poll(server, prompt_id, s);
  if (value::is_empty(entry)) throw std::runtime_error("ComfyUI 渲染超时");
  // A cloud node's failure may quote the key it was given.
  if (auto error = comfy_history_error_message(entry, keys::Scrubber().add(s.api_key)); !error.empty()) {
    // A reported error ends the run even if the entry also lists outputs; none of them are
    // downloaded.
    throw std::runtime_error(error);
  }

  // Both clocks are read after polling has ended, so the latency below covers collecting and
  // checking, not rendering. The wall clock serves names and timestamps; the steady one measures
  // time without being moved by clock changes.
  const double started = timeutil::now_seconds();
  const auto clock_start = std::chrono::steady_clock::now();
  // Whole seconds only: type "upscale" at 1700000000.8 gives "upscale_1700000000_". All files of a
  // run share this prefix.
  const std::string prefix = request.type + "_" + std::to_string(static_cast<std::int64_t>(std::floor(started))) + "_";
  std::vector<FileCandidate> file_candidates;
  std::vector<TextCandidate> text_candidates;
  if (const Json* outputs = value::get(entry, "outputs"); outputs != nullptr && outputs->is_object()) {
    for (const auto& [node_id, output] : outputs->items()) {
      const std::string class_type = class_type_of(workflow, node_id);
      for (auto& f : helpers::collect_comfy_file_items(output)) {
        const std::string kind = comfy_output_kind(f.item);
        file_candidates.push_back({node_id, class_type, std::move(f.key), std::move(f.item), kind});
      }
      for (auto& t : helpers::comfy_text_values_from_output(output)) {
        text_candidates.push_back({node_id, class_type, std::move(t.text), std::move(t.filename)});
      }
    }
  }
  bool primary_image = false;
  // True once a single image comes from a node that is no preview. It must be known before the
  // loop below starts to skip.
  for (const auto& c : file_candidates) primary_image = primary_image || (c.kind == "image" && !comfy_class_is_preview(c.class_type));

  const Json* fidelity_value = value::get(request.workflow_params, "visual_fidelity");
  const Json* fidelity = fidelity_value != nullptr && fidelity_value->is_object() ? fidelity_value : nullptr;
  // The mask is put back only when both the base picture and the mask were given.
  const bool masked = !value::is_empty(base_ref) && !value::is_empty(mask_ref);

  Json images = Json::array(), videos = Json::array(), audios = Json::array(), texts = Json::array(),
       files = Json::array(), items = Json::array(), urls = Json::array();
  std::vector<Json> reports;
  // Every output stored here goes again unless the run's record is written.
  auto stored = generation::saved_pictures_in(s.loc);
  generation::UnlessRecorded unless_recorded{stored};
  // Adds an output to the list of its kind, to the detailed items and to the flat url list, so the
  // three stay in step. An unknown kind lands in `files`. Call it only for outputs that have
  // passed the checks, since all of these end up in the record.
  auto keep = [&](const std::string& url, const std::string& kind, std::string name, const std::string& node_id,
                  const std::string& key, const std::string& class_type) {
    Json& list = kind == "image" ? images : kind == "video" ? videos : kind == "audio" ? audios : kind == "text" ? texts : files;
    list.push_back(url);
    items.push_back({{"url", url}, {"kind", kind}, {"name", std::move(name)}, {"node_id", node_id},
                     {"output_key", key}, {"class_type", class_type}});
    urls.push_back(url);
  };
  for (const auto& c : file_candidates) {
    // Previews are dropped when a proper image exists; if previews are all the workflow gave, they
    // are kept.
    if (c.kind == "image" && primary_image && comfy_class_is_preview(c.class_type)) continue;
    std::string url = download_comfy_output(s.client, s.loc, server, c.item, prefix, s.console);
    // Registered straight after the download, before a later step can throw, so that the guard
    // knows of the file.
    stored->stored(url);
    if (c.kind == "image" && masked) url = generation::restore_local_workflow_mask(s.loc, url, base_ref, mask_ref, s.console);
    // Conversion comes after the mask step, so the restored picture is what gets encoded. The new
    // url is registered as well, as it may name another file.
    if (c.kind == "image" && request.convert_to_jpg) {
      url = media::convert_output_to_jpg(s.loc, url, 88, s.console);
      stored->stored(url);
    }
    if (c.kind == "image" && fidelity != nullptr) {
      const std::string source = text_of(*fidelity, "source_path");
      std::error_code ec;
      // A missing original stops the whole run: with nothing to compare against, no picture could
      // be passed as checked.
      if (source.empty() || !fs::is_regular_file(source, ec)) {
        throw std::runtime_error("FIDELITY_SOURCE_MISSING: 保真检查缺少原始图片。");
      }
      const auto local = media::output_file_from_url(s.loc, url);
      const std::string target = text_of(*fidelity, "target_resolution");
      Json report = skills::fidelity_guard(source, local.value_or(fs::path()), text_of(*fidelity, "skill"),
                                           target.empty() ? Json(nullptr) : Json(target));
      // A report without `approved` counts as a refusal. The refused picture is deleted and skips
      // `keep`, so it appears in no list, while the remaining candidates are still tried.
      if (!value::truthy(report.value("approved", Json(false)))) {
        if (local) fs::remove(*local, ec);
        continue;
      }
      reports.push_back(std::move(report));
    }
    const std::string filename = text_of(c.item, "filename");
    // The name given by the server is preferred, even after a conversion to JPG. Otherwise it
    // comes from the url without its query: "/output/a.png?t=1" gives "a.png".
    keep(url, c.kind, base_name(filename.empty() ? url.substr(0, url.find('?')) : filename), c.node_id, c.key, c.class_type);
  }
  // With the check on, at least one image must survive. Videos or other files do not make up for
  // it, and a workflow that gave no image at all fails here as well.
  if (fidelity != nullptr && images.empty()) {
    throw std::runtime_error("FIDELITY_GUARD_REJECTED: 当前增强结果未通过保真检查，请重新生成。");
  }
  for (const auto& t : text_candidates) {
    if (comfy_class_is_debug_text(t.class_type)) continue;
    // Texts are stored as files too, and registered with the guard like the pictures.
    const std::string url = save_comfy_text_output(s.loc, Json(t.text), prefix, t.name);
    stored->stored(url);
    keep(url, "text", base_name(url.substr(0, url.find('?'))), t.node_id, "text", t.class_type);
  }

  // The lists are moved into the record and must not be used after this; the test for empty
  // `images` has to stay above.
  Json record = {{"prompt", request.prompt.empty() ? std::string("Detail Enhance") : request.prompt},
                 {"images", std::move(images)}, {"videos", std::move(videos)}, {"audios", std::move(audios)},
                 {"texts", std::move(texts)}, {"files", std::move(files)}, {"items", std::move(items)},
                 {"outputs", std::move(urls)}, {"seed", seed}, {"timestamp", started}, {"type", request.type},
                 {"workflow_json", request.workflow_json}, {"task_id", task_id}, {"prompt_id", prompt_id},
                 {"backend", server}, {"params", request.params}};
  if (variant_metadata && variant_metadata->is_object() && !variant_metadata->empty()) {
    record["variant_metadata"] = variant_record(*variant_metadata);
  }
  // Each image kept under the check left a report, and the first one stands for the whole run in
  // the metadata. Missing settings fall back to the true upscale skill, 4K and the local provider
  // mode.
  if (fidelity != nullptr && !reports.empty()) {
    std::string skill = text_of(*fidelity, "skill");
    if (skill.empty()) skill = skills::TRUE_UPSCALE;
    std::string target = text_of(*fidelity, "target_resolution");
    if (target.empty()) target = "4K";
    std::string mode = text_of(*fidelity, "provider_mode");
    if (mode.empty()) mode = skills::PROVIDER_MODE_LOCAL;
    const auto& provider = skills::provider_for(skill, target, Json(mode), true);
    const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clock_start);
    const Json meta = skills::result_metadata({.skill = skill,
                                               .source_image_id = text_of(*fidelity, "source_image_id"),
                                               .target_resolution = target,
                                               .provider = provider,
                                               .guard = reports.front(),
                                               .latency_ms = latency.count(),
                                               .restore_level = text_of(*fidelity, "restore_level")});
    record["visual_fidelity"] = meta;
    // A flat summary copied from the metadata just built, so the two cannot disagree; the cost
    // stays null.
    record["visual_fidelity_metrics"] = {{"schema_version", "VISUAL_FIDELITY_USAGE_V1"},
                                         {"skill", meta["skill"]},
                                         {"target_resolution", meta["target_resolution"]},
                                         {"provider", meta["provider"]},
                                         {"model", meta["model"]},
                                         {"status", meta["fidelity_status"]},
                                         {"latency_ms", meta["latency_ms"]},
                                         {"fidelity_score", meta["fidelity_score"]},
                                         {"credits_cost", nullptr}};
  }
  // The order matters. If writing the history throws, the flag is still unset and the stored files
  // are removed. Once it is set they stay, even if the announcement fails, because the history now
  // refers to them.
  generation::save_to_history(s.loc.history_file, s.shared.history_lock, record, started);
  unless_recorded.recorded = true;
  if (s.announce) s.announce(record);
  return record;
}

}  // namespace morvat::comfy
