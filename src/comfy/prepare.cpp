/*
 * Turns a local request into a ComfyUI document ready to submit, and separately fills in the
 * variant parameters of a request. The main path resolves the task to a file name, loads that file
 * from the workflows folder and asks the server for missing node classes before it changes
 * anything in the document. The writes then follow a fixed order: upscaler size, prompt, picture
 * size and seed, and last the caller's overrides, which therefore win. One seed is computed per
 * run, from the variant metadata when that names one, and goes both into the document and back to
 * the caller.
 */
#include "comfy/prepare.hpp"

#include <algorithm>
#include <cmath>
#include <array>
#include <random>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "comfy/backends.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "media/image.hpp"
#include "skills/variant_mode.hpp"

namespace morvat::comfy {

namespace {

// Presence alone counts: a marker holding null or false still makes the request a variant.
// `batch_id`, `requested_count` and `variant_count` are read further down but are no markers, so a
// request with only those passes through unchanged.
constexpr std::array<std::string_view, 11> kVariantMarkers = {
    "abc_strategy", "variant_index", "variation_seed", "diversity_axis", "composition_seed", "design_directive",
    "variant_total", "abc_compare_active", "variant_mode", "abc_role", "abc_delta"};

// The member as text: "" when absent, null or empty; other values by their text form.
std::string text_of(const Json& obj, std::string_view key) {
  const Json* v = value::get(obj, key);
  if (v == nullptr || value::is_empty(*v)) return "";
  return v->is_string() ? v->get<std::string>() : value::text_form(*v);
}

// The whole-number reading of an index: 1 when absent, empty or 0; nullopt when no integer.
std::optional<std::int64_t> index_of(const Json& params) {
  const Json* v = value::get(params, "variant_index");
  if (v == nullptr || value::is_empty(*v)) return 1;
  std::optional<std::int64_t> n;
  if (v->is_number_integer()) n = v->get<std::int64_t>();
  else if (v->is_boolean()) n = v->get<bool>() ? 1 : 0;
  else if (v->is_number_float()) {
    // The fraction is cut, so 2.9 reads as 2. Infinity and NaN leave `n` unset and are reported as
    // no integer.
    const double d = v->get<double>();
    if (std::isfinite(d)) n = static_cast<std::int64_t>(d);
  } else if (v->is_string()) {
    n = num::parse_int(v->get<std::string>());
  }
  if (!n) return std::nullopt;
  // Indexes count from 1, so 0 is taken as the first. Negative numbers pass through here; both
  // callers clamp them.
  return *n == 0 ? 1 : *n;
}

}  // namespace

// Decides between the A/B/C comparison and the plain count, lets the matching builder make a spec,
// and merges that spec into the parameters. The merged object is returned twice, as the parameters
// and as the metadata.
VariantContract prepare_local_variant_contract(const Json& workflow_params) {
  Json params = workflow_params.is_object() ? workflow_params : Json::object();
  const bool marked = std::any_of(kVariantMarkers.begin(), kVariantMarkers.end(),
                                  [&params](std::string_view k) { return params.contains(k); });
  if (!marked) return {std::move(params), std::nullopt, ""};

  // A mode spelled out by the caller beats the hints below. Case and outer blanks do not matter,
  // so " Count " is still the count mode, even beside an `abc_strategy` object.
  const std::string requested = text::lower(text::trim(text_of(params, "variant_mode")));
  bool compare;
  if (requested == "count" || requested == "abc_compare") {
    compare = requested == "abc_compare";
  } else {
    // Any other mode text, or none, leaves the choice to the hints: the active flag as the
    // normalizer reads it, or an `abc_strategy` that is an object.
    const Json active = params.contains("abc_compare_active") ? params["abc_compare_active"] : Json(false);
    compare = skills::normalize_variant_mode(nullptr, active) == "abc_compare" ||
              (params.contains("abc_strategy") && params["abc_strategy"].is_object());
  }
  const Json raw_mode = params.contains("variant_mode") ? params["variant_mode"] : Json(nullptr);
  // Once comparison is decided, its name replaces the raw value, so a misspelled mode cannot undo
  // the decision. Otherwise the raw value goes to the normalizer as it came.
  const std::string mode = skills::normalize_variant_mode(compare ? Json("abc_compare") : raw_mode, compare);
  std::string batch_id = text_of(params, "batch_id");
  // Each call without an id gets a fresh one, so requests that belong to one batch must send the
  // same `batch_id` themselves.
  if (batch_id.empty()) batch_id = "local-" + ids::uuid4_hex();
  const Json* snapshot_value = value::get(params, "slider_snapshot");
  // Without a snapshot of its own the request's whole parameter object serves as the snapshot.
  const Json snapshot = snapshot_value != nullptr && !value::is_empty(*snapshot_value) ? *snapshot_value : params;
  const Json seed = params.contains("variation_seed") ? params["variation_seed"] : Json(nullptr);

  Json variant;
  if (mode == "abc_compare") {
    const Json strategy = params.contains("abc_strategy") && params["abc_strategy"].is_object() ? params["abc_strategy"]
                                                                                                : Json::object();
    // The role is looked for in three places: `abc_role`, then the strategy's `code`, then the
    // variant index. The first that gives text wins, even if that text is then no valid role.
    std::string role = text_of(params, "abc_role");
    if (role.empty()) role = text_of(strategy, "code");
    role = text::upper(text::trim(role));
    if (role.empty()) {
      const auto index = index_of(params);
      // The index counts from 1 and the table from 0. Index 2 picks entry 1, index 9 is held at
      // entry 2, and index -3 at entry 0.
      role = index ? std::string(skills::ABC_ROLES[static_cast<std::size_t>(std::clamp<std::int64_t>(*index - 1, 0, 2))])
                   : "A";
    }
    // The builder is handed A, B or C and nothing else; an unknown role such as "D" runs as A.
    if (role != "A" && role != "B" && role != "C") role = "A";
    variant = skills::build_abc_variant_spec(role, batch_id, snapshot, seed);
  } else {
    Json count_value = 1;
    // The first non-empty key decides and the later ones are not read, so `variant_total` outranks
    // the other two. With none of them the count is 1.
    for (const char* key : {"variant_total", "requested_count", "variant_count"}) {
      const Json* v = value::get(params, key);
      if (v != nullptr && !value::is_empty(*v)) {
        count_value = *v;
        break;
      }
    }
    const std::int64_t total = skills::normalize_variant_count(count_value, "count");
    const auto index = index_of(params);
    // The index is held within 1..total: index 7 of 4 becomes 4, and an unreadable one becomes 1.
    // `std::clamp` needs its lower bound not above the upper one, so this relies on the normalizer
    // giving a total of at least 1.
    variant = skills::build_count_variant_spec(index ? std::clamp<std::int64_t>(*index, 1, total) : 1, total, batch_id,
                                            snapshot, seed);
  }
  Json merged = skills::merge_variant_params(params, variant);
  std::string contract = skills::variant_prompt_contract(merged);
  // The contract text is built from the merged parameters before it is added to them, so it does
  // not see itself. It is stored here by copy because the return statement moves the string out.
  merged["variant_prompt_contract"] = contract;
  return {merged, merged, std::move(contract)};
}

Json resolve_morvat_workflow(const Json& task) {
  // Rows that map a name to itself are not idle: they make the alias lookup succeed, so capability
  // UPSCALE beats task type STYLE instead of falling behind it.
  static const std::array<std::pair<std::string_view, std::string_view>, 16> kAliases = {{
      {"WHITEBG", "WHITE_BACKGROUND"}, {"WHITE_BACKGROUND", "WHITE_BACKGROUND"}, {"ITERATION", "DESIGN_ITERATION"},
      {"DESIGN_EVOLUTION", "DESIGN_ITERATION"}, {"STYLE", "STYLE_TRANSFER"}, {"GRAFT", "LOCAL_GRAFT"},
      {"DETAIL", "DETAIL_EDIT"}, {"MATERIAL", "MATERIAL_EDIT"}, {"THREEVIEW", "THREE_VIEW"},
      {"REALSHOT", "COMMERCIAL_RENDER"}, {"VIDEO", "VIDEO_GENERATION"}, {"CUTOUT", "BACKGROUND_CLEANUP"},
      {"OUTPAINT", "OUTPAINT"}, {"LOCAL_FUSION", "LOCAL_FUSION"}, {"LOCAL_GRAFT", "LOCAL_GRAFT"}, {"UPSCALE", "UPSCALE"},
  }};
  // Keyed by the names on the right side of the alias table. VIDEO_GENERATION has no row, so a
  // video task without an explicit file ends in the error below. Graft and fusion share one file.
  static const std::array<std::pair<std::string_view, std::string_view>, 12> kDefaults = {{
      {"WHITE_BACKGROUND", "morvat_local_whitebg_gemini.json"}, {"DESIGN_ITERATION", "morvat_local_iteration_gemini.json"},
      {"STYLE_TRANSFER", "morvat_local_style_gemini.json"}, {"LOCAL_GRAFT", "morvat_local_graft_gemini.json"},
      {"LOCAL_FUSION", "morvat_local_graft_gemini.json"}, {"OUTPAINT", "morvat_local_outpaint_gemini.json"},
      {"DETAIL_EDIT", "morvat_local_detail_gemini.json"}, {"MATERIAL_EDIT", "morvat_local_material_gemini.json"},
      {"THREE_VIEW", "morvat_local_threeview_gemini.json"}, {"COMMERCIAL_RENDER", "morvat_local_realshot_gemini.json"},
      {"UPSCALE", "morvat_local_upscale.json"}, {"BACKGROUND_CLEANUP", "morvat_local_cutout.json"},
  }};
  const Json* wp = value::get(task, "workflow_params");
  // When there is no parameter object the task stands in for it, so the second lookup in `read`
  // just repeats the first.
  const Json& params = wp != nullptr && wp->is_object() ? *wp : task;
  const std::string name(text::trim(text_of(task, "workflow_json")));
  // The name is only trimmed here. Keeping it inside the workflows folder is the job of
  // prepare_local_workflow, so any other user of this result has to do the same.
  if (!name.empty()) return Json{{"workflow_json", name}, {"source", "legacy_override"}, {"provider", "local_comfy"}};
  auto read = [&](std::string_view key) {
    std::string v = text_of(task, key);
    if (v.empty()) v = text_of(params, key);
    return std::string(text::trim(v));
  };
  const std::string task_type = text::upper(read("task_type"));
  const std::string mode = text::lower(read("mode"));
  const std::string capability = text::upper(read("capability"));
  auto alias = [](const std::string& v) -> std::optional<std::string> {
    for (const auto& [a, c] : kAliases) {
      if (a == v) return std::string(c);
    }
    return std::nullopt;
  };
  std::string key;
  // An aliased capability wins over an aliased task type: "style" with "video" gives
  // STYLE_TRANSFER. An unknown capability with "detail" gives DETAIL_EDIT. With no alias on either
  // side the raw task type is tried as a key, and the capability only when the task type is empty.
  if (auto c = alias(capability)) key = *c;
  else if (auto t = alias(task_type)) key = *t;
  else key = !task_type.empty() ? task_type : capability;
  for (const auto& [cap, file] : kDefaults) {
    if (cap == key) {
      return Json{{"workflow_json", file}, {"source", "capability_resolver"}, {"provider", "local_comfy"}, {"capability", key}};
    }
  }
  // The mode plays no part in choosing a file; it only helps to name the task in the message.
  const std::string named = !task_type.empty() ? task_type : !mode.empty() ? mode : !capability.empty() ? capability : "UNKNOWN";
  throw Error(400, "无法根据通用任务解析本地工作流：" + named);
}

std::uint32_t local_run_seed(const std::optional<Json>& variant_metadata) {
  std::string source;
  if (variant_metadata && variant_metadata->is_object() && !variant_metadata->empty()) {
    // The variation seed is preferred; the composition seed is read only when that one is empty.
    // Being hashed, the seed may be any text, and the same text gives the same run seed each time.
    source = text_of(*variant_metadata, "variation_seed");
    if (source.empty()) source = text_of(*variant_metadata, "composition_seed");
    source = std::string(text::trim(source));
  }
  if (!source.empty()) {
    const std::string d = crypto::sha256(source);
    // The first byte is the highest: bytes 01 02 03 04 give 16909060. The cast to unsigned char is
    // needed where char is signed, as a byte from 0x80 up would otherwise spread ones over the
    // higher bits.
    const std::uint32_t seed = (std::uint32_t(static_cast<unsigned char>(d[0])) << 24) |
                               (std::uint32_t(static_cast<unsigned char>(d[1])) << 16) |
                               (std::uint32_t(static_cast<unsigned char>(d[2])) << 8) |
                               std::uint32_t(static_cast<unsigned char>(d[3]));
    return seed == 0 ? 1 : seed;
  }
  // One generator per thread, seeded at its first use, so concurrent runs need no lock around it.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<std::uint32_t>(1, 4294967295u)(rng);
}

namespace {

// A positive size from a request value (numbers and numeric text); 0 otherwise.
std::int64_t size_of(const Json* v) {
  // A result of 0 means unknown and sends the caller to the picture file. Fractions are cut, so
  // 1024.7 gives 1024; booleans, arrays and unreadable text give 0.
  if (v == nullptr || value::is_empty(*v)) return 0;
  if (v->is_number()) return static_cast<std::int64_t>(v->get<double>());
  if (v->is_string()) return num::parse_int(v->get<std::string>()).value_or(0);
  return 0;
}

// Raises the upscaler's target when the source is already as large as it. This is best effort: a
// failure is told on the console and the run goes on, except for the shortage rethrown below.
void adapt_upscaler(Json& workflow, const models::GenerateRequest& request, const Locations& loc,
                    const diagnostics::LineSink& console) {
  if (!workflow.contains("172") || value::get_string(workflow["172"], "class_type") != "SeedVR2VideoUpscaler") return;
  try {
    std::int64_t width = size_of(value::get(request.params, "original_image_width"));
    std::int64_t height = size_of(value::get(request.params, "original_image_height"));
    // If either side is unknown both are taken from the file, so a width from the request is never
    // paired with a height from the picture.
    if (width == 0 || height == 0) {
      const Json* node = value::get(workflow, "15");
      const std::string image = node != nullptr ? text_of(value::get(*node, "inputs") ? (*node)["inputs"] : Json(), "image") : "";
      if (!image.empty()) {
        std::optional<fs::path> found = files::resolve_confined(loc.static_dir / "output", image);
        if (!found || !fs::exists(*found)) found = files::resolve_confined(loc.output_dir, image);
        if (found && fs::exists(*found)) {
          const auto header = media::probe_file(*found);
          width = header.width;
          height = header.height;
        }
      }
    }
    if (width == 0 || height == 0) return;
    Json& inputs = workflow["172"]["inputs"];
    const std::int64_t long_edge = std::max(width, height);
    const Json* res = value::get(inputs, "resolution");
    // A node without a `resolution` is measured against 4096. A value of the wrong JSON type
    // throws and ends in the general handler, leaving the inputs as they were.
    const std::int64_t target = res != nullptr ? res->get<std::int64_t>() : 4096;
    const std::string size = "智能预处理：原图 " + std::to_string(width) + "x" + std::to_string(height) + "，长边 " +
                             std::to_string(long_edge);
    if (long_edge >= target) {
      // A 3000x2000 source against a target of 2048 sets `resolution` to 3000 and `max_resolution`
      // to 4096; a 6000x4000 one sets both to 6000. A smaller source leaves both inputs alone.
      inputs["resolution"] = long_edge;
      inputs["max_resolution"] = std::max<std::int64_t>(long_edge, 4096);
      console(size + " >= 目标 " + std::to_string(target) + "，调整为直接 upscale");
    } else {
      console(size + " < 目标 " + std::to_string(target) + "，保持默认 upscale");
    }
  } catch (const media::ImageShortage&) {
    throw;  // no thread, descriptor or memory to read the size: refused, not run with defaults
  } catch (const std::exception& e) {
    console(std::string("智能预处理检测失败，使用默认参数: ") + e.what());
  }
}

}  // namespace

PreparedWorkflow prepare_local_workflow(const models::GenerateRequest& request, const std::string& server,
                                        const std::optional<Json>& variant_metadata, const Locations& loc,
                                        http::Client& client, const diagnostics::LineSink& console) {
  const Json& wp = request.workflow_params;
  const bool obj = wp.is_object();
  std::string capability = obj ? text_of(wp, "capability") : "";
  if (capability.empty() && obj) capability = text_of(wp, "feature");
  // The fields are lifted out of the parameters to the top level, where the resolver looks first.
  // That is also how `feature` gets to act as the capability.
  const Json task = {{"workflow_json", request.workflow_json},
                     {"task_type", obj ? text_of(wp, "task_type") : ""},
                     {"mode", obj ? text_of(wp, "mode") : ""},
                     {"capability", capability},
                     {"workflow_params", wp}};
  Json resolved;
  try {
    resolved = resolve_morvat_workflow(task);
  } catch (const Error& e) {
    // The status becomes part of the text, as in "400: ...", since this stage reports failures by
    // text alone.
    throw std::runtime_error(std::to_string(e.status()) + ": " + e.what());
  }
  const std::string name = resolved["workflow_json"].get<std::string>();
  const auto path = files::resolve_confined(loc.workflow_dir, name);
  std::error_code ec;
  // With an error code the check does not throw: a path that cannot be examined is reported as not
  // found too.
  if (!path || !fs::exists(*path, ec)) throw std::runtime_error("Workflow file not found: " + name);
  Json workflow = json::parse(files::read_or_throw(*path));

  const auto missing = comfy_missing_node_classes(client, server, workflow);
  if (!missing.empty()) {
    std::string listed;
    // At most 12 names are listed; with 15 missing, the first 12 appear, followed by the "and
    // others" mark.
    for (std::size_t i = 0; i < missing.size() && i < 12; ++i) listed += (i ? "、" : "") + missing[i];
    if (missing.size() > 12) listed += " 等";
    throw std::runtime_error("ComfyUI 缺少当前工作流需要的节点：" + listed +
                             "。请在 ComfyUI Manager 中安装对应自定义节点，或切换到已安装节点完整的工作流。");
  }
  adapt_upscaler(workflow, request, loc, console);
  const std::uint32_t seed = local_run_seed(variant_metadata);

  // A fixed node that must carry inputs; `at` throws for a missing one, failing the run.
  auto inputs_of = [&workflow](const char* id) -> Json& {
    Json& inputs = workflow.at(id).at("inputs");
    if (!inputs.is_object()) throw std::runtime_error("node " + std::string(id) + " has no inputs object");
    return inputs;
  };
  // An empty prompt keeps the text stored in the workflow file.
  if (workflow.contains("23") && !request.prompt.empty()) inputs_of("23")["text"] = request.prompt;
  if (workflow.contains("144")) {
    Json& in = inputs_of("144");
    in["width"] = request.width;
    in["height"] = request.height;
  }
  if (workflow.contains("22")) inputs_of("22")["seed"] = seed;
  if (workflow.contains("158")) inputs_of("158")["noise_seed"] = seed;
  // Unlike the two nodes above, these are patched only where a `seed` input already exists. A node
  // lacking one is neither given it nor treated as an error.
  for (const char* id : {"146", "181", "184", "172", "14"}) {
    const Json* node = value::get(workflow, id);
    const Json* in = node != nullptr ? value::get(*node, "inputs") : nullptr;
    if (in != nullptr && in->is_object() && in->contains("seed")) workflow[id]["inputs"]["seed"] = seed;
  }
  if (request.params.is_object()) {
    for (const auto& [id, overrides] : request.params.items()) {
      // The same object also holds plain settings such as `original_image_width`; a key that names
      // no node of this workflow is passed over.
      if (!workflow.contains(id)) continue;
      if (!overrides.is_object()) throw std::runtime_error("the overrides of node " + id + " are not an object");
      Json& node = workflow[id];
      if (!node.is_object()) throw std::runtime_error("node " + id + " is not an object");
      // An override may give a node its first inputs, where the fixed patches above would have
      // failed the run.
      if (!node.contains("inputs") || !node["inputs"].is_object()) node["inputs"] = Json::object();
      // Overrides work per input: those not named keep their value, and a named one is replaced
      // whole, not merged.
      for (const auto& [k, v] : overrides.items()) node["inputs"][k] = v;
    }
  }
  // The number returned is the computed seed; an override of a seed input changes the document but
  // not this value.
  return {std::move(workflow), seed};
}

}  // namespace morvat::comfy
