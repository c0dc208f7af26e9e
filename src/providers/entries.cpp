/*
 * Rebuilds loosely typed provider JSON as records with known members and types, reading from the
 * input and never editing it. normalize_provider drives the work: it settles id, name, address,
 * protocol and image mode in an order where later steps override earlier ones, then hands each
 * list member to its own cleaner. RunningHub lists pass through normalize_runninghub_entries,
 * which cleans one element at a time and drops repeats. Many odd values fall back to a default or
 * are skipped; those that cannot be accepted throw, so a caller gets a whole record or none.
 */
#include "providers/entries.hpp"

#include <cmath>
#include <set>
#include <stdexcept>
#include <utility>

#include "core/keys.hpp"
#include "core/numbers.hpp"
#include "core/regex.hpp"
#include "core/tables.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/common.hpp"
#include "helpers/protocols.hpp"
#include "http/error.hpp"
#include "models/settings.hpp"
#include "providers/gemini.hpp"
#include "providers/runninghub_fields.hpp"
#include "providers/values.hpp"

namespace morvat::providers {

namespace {

using detail::text_of;

// Counted in code points, not bytes. A longer thumbnail is dropped whole, since text cut short
// could no longer stand for the picture.
constexpr std::size_t kThumbnailMax = 1'500'000;

// Trimmed, inner runs of white space made one blank, cut to `limit` code points.
std::string collapsed(std::string_view s, std::size_t limit) {
  // Collapsing comes before the cut, so runs of blanks do not use up the limit.
  return text::cp_cut(text::collapse_ws(s), limit);
}

std::string member_text(const Json& item, std::string_view key) { return detail::member_of(item, key); }

// The "X or Y" text: the member's text unless the member is empty.
std::string member_text_or(const Json& item, std::string_view key, std::string_view fallback) {
  const Json* v = value::get(item, key);
  return value::is_empty(v) ? std::string(fallback) : text_of(v);
}

// Only a missing member takes `when_absent`. A present one is judged by its own truth value, so an
// explicit false is kept even where the default is true.
bool flag_member(const Json& item, std::string_view key, bool when_absent) {
  const Json* v = value::get(item, key);
  return v == nullptr ? when_absent : value::truthy(*v);
}

// The raw member, or [] when it is empty (the lists are handed on "or []").
Json raw_or_empty_list(const Json& item, std::string_view key) {
  const Json* v = value::get(item, key);
  return value::is_empty(v) ? Json::array() : *v;
}

// An empty value counts as version 0. Text is accepted when it reads as a whole number; what
// cannot be read as one throws std::invalid_argument, which is not the 400 of a bad form.
std::int64_t defaults_version(const Json& item) {
  const Json* v = value::get(item, "ms_defaults_version");
  if (value::is_empty(v)) return 0;
  if (v->is_number() || v->is_boolean() || v->is_string()) {
    if (auto n = detail::whole_number(*v)) return *n;
  }
  throw std::invalid_argument("ms_defaults_version: " + value::repr(*v) + " is not an integer");
}

// Gives nothing for null, lists and objects and leaves the substitute to the caller. True counts
// as 1.0 and false as 0.0.
std::optional<double> as_number(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return num::parse_float(v.get_ref<const std::string&>());
  return std::nullopt;
}

double lora_strength(const Json& item) {
  const Json* v = value::get(item, "strength");
  // The test is for absence, not emptiness, so a strength of 0 is kept and does not fall through
  // to default_strength.
  if (v == nullptr) v = value::get(item, "default_strength");
  std::optional<double> s = v == nullptr ? std::optional<double>(0.8) : as_number(*v);
  // NaN cannot be written into the provider file; it reads as a strength that is no number.
  if (!s || std::isnan(*s)) s = 0.8;
  // Clamps to the allowed range: 3.5 becomes 2.0 and -1 becomes 0.0.
  return std::max(0.0, std::min(2.0, *s));
}

}  // namespace

// ---- Provider entries -----------------------------------------------------------------------------

Json model_list_from_values(const Json& values) {
  Json out = Json::array();
  std::set<std::string> seen;
  for (const Json& element : detail::walk_items(&values, "model list")) {
    std::string name(text::trim(helpers::value_text(element)));
    // Names are compared after trimming and with their case kept, so " a" repeats "a" while "A" is
    // a separate model.
    if (name.empty() || seen.count(name) != 0) continue;
    // Called only for the exception it may throw; its result is not used. One refused name
    // therefore fails the whole list and is not merely skipped.
    helpers::selected_model(Json(name), name);  // refuses over-long names and control characters
    // The set takes its copy before the next line moves the name away. In the other order it would
    // record a moved-from string and miss later repeats.
    seen.insert(name);
    out.push_back(std::move(name));
  }
  return out;
}

std::string normalize_image_request_mode(const Json& value) {
  std::string mode = text::lower(text::trim(text_of(&value)));
  return tables::contains(tables::SUPPORTED_IMAGE_REQUEST_MODES, mode) ? mode : "openai";
}

Json normalize_model_protocols(const Json& value) {
  Json out = Json::object();
  if (!value.is_object()) return out;
  for (const auto& item : value.items()) {
    std::string model(text::trim(item.key()));
    std::string protocol = text::lower(text::trim(helpers::value_text(item.value())));
    if (model.empty() || !tables::contains(tables::PER_MODEL_PROTOCOL_OPTIONS, protocol)) continue;
    // Two keys that become equal once trimmed share one member, and the one walked later wins.
    out[model] = protocol;
  }
  return out;
}

Json normalize_ms_loras(const Json& value) {
  Json out = Json::array();
  std::set<std::pair<std::string, std::string>> seen;
  for (const Json& item : detail::walk_items(&value, "ms_loras")) {
    if (!item.is_object()) continue;
    std::string id(text::trim(helpers::member_text(item, "id")));
    if (id.empty()) continue;
    // "model" is a second spelling, read only when target_model is empty.
    const Json* target_value = detail::first_non_empty(item, {"target_model", "model"});
    std::string target(text::trim(helpers::value_text(target_value)));
    if (target.empty()) continue;
    // The pair is compared in full, before the cuts to 180 below. The target is part of it, so one
    // LoRA may be listed once for each target model.
    if (!seen.emplace(target, id).second) continue;

    std::string name = collapsed(helpers::member_text(item, "name"), 80);
    Json lora = Json::object();
    lora["id"] = text::cp_cut(id, 180);
    lora["name"] = name.empty() ? id : name;
    lora["target_model"] = text::cp_cut(target, 180);
    lora["strength"] = lora_strength(item);
    lora["enabled"] = flag_member(item, "enabled", true);
    lora["note"] = text::cp_cut(text::trim(helpers::member_text(item, "note")), 300);
    out.push_back(std::move(lora));
  }
  return out;
}

Json normalize_provider(const Json& item, const ProviderOptions& options) {
  // 1. Id.
  const std::string id = text::lower(text::trim(member_text(item, "id")));
  // The id is checked first because later steps build on it: it is the fallback name and selects
  // the fixed settings of step 12. It is already lower case, so "Jimeng" is handled as "jimeng".
  if (!tables::provider_id_re().fullmatch(id)) {
    throw http::Error(400, "API 平台 ID 不合法：" + (id.empty() ? std::string("(empty)") : id));
  }
  // 2. Name.
  std::string name = collapsed(member_text_or(item, "name", id), 60);
  // Covers a name that is present but collapses to nothing.
  if (name.empty()) name = id;
  // 3. Base URL.
  std::string base_url = detail::bare_url(member_text(item, "base_url"));
  // An empty address passes, since step 12 can fill in a default for some ids. The test runs
  // before "jimeng" has its address cleared, so a malformed one fails there too.
  if (!base_url.empty() && !text::starts_with(base_url, "http://") &&
      !text::starts_with(base_url, "https://")) {
    throw http::Error(400, name + " 的 Base URL 需要以 http:// 或 https:// 开头");
  }
  // 4. Protocol.
  std::string protocol = text::lower(text::trim(member_text_or(item, "protocol", "openai")));
  // An unknown protocol is replaced without an error, unlike a bad id or address.
  if (!tables::contains(tables::SUPPORTED_PROVIDER_PROTOCOLS, protocol)) protocol = "openai";
  // 5-6. Image request mode.
  const Json* raw_image_models = value::get(item, "image_models");
  // A mode detected from the address and image models outranks the stored one. Detection sees the
  // model list before it is cleaned and the address before step 12 fills in a default.
  std::string mode = helpers::detect_image_request_mode(
      base_url, value::is_empty(raw_image_models) ? Json::array() : *raw_image_models, options.gateways);
  if (mode.empty()) {
    const Json* stored = value::get(item, "image_request_mode");
    mode = normalize_image_request_mode(stored == nullptr ? Json() : *stored);
  }
  // A Gemini-native protocol leaves no choice, so this overrides both the detected and the stored
  // mode.
  if (is_gemini_native_protocol(protocol)) mode = GEMINI_NATIVE_IMAGE_MODE;
  // 7. Endpoint overrides.
  auto endpoint = [&](std::string_view key, std::string_view label) {
    const Json* v = value::get(item, key);
    return keys::normalize_endpoint_override(v == nullptr ? Json() : *v, label);
  };
  std::string generation_endpoint = endpoint("image_generation_endpoint", "文生图端口");
  std::string edit_endpoint = endpoint("image_edit_endpoint", "图生图/编辑端口");
  // 8-11. Volcano Engine and Vertex AI fields.
  std::string project_name = collapsed(member_text(item, "volcengine_project_name"), 80);
  std::string region = collapsed(member_text(item, "volcengine_region"), 40);
  std::string vertex_project = text::cp_cut(detail::squeeze(member_text(item, "vertex_project_id")), 80);
  std::string vertex_location =
      text::cp_cut(detail::squeeze(text::lower(member_text_or(item, "vertex_location", "us-central1"))), 40);
  // The fallback passed above covers an empty member; this one covers text that the clean-up
  // reduced to nothing.
  if (vertex_location.empty()) vertex_location = "us-central1";
  std::string vertex_publisher =
      text::cp_cut(detail::squeeze(text::lower(member_text_or(item, "vertex_publisher", "google"))), 40);
  if (vertex_publisher.empty()) vertex_publisher = "google";
  // 12. Ids with fixed settings.
  if (id == "volcengine") {
    // The protocol is forced whatever the entry says, while address, project and region are filled
    // in only when empty, so a custom address survives.
    protocol = "volcengine";
    if (base_url.empty()) base_url = options.volcengine_default_base_url;
    if (project_name.empty()) project_name = models::VOLCENGINE_DEFAULT_PROJECT_NAME;
    if (region.empty()) region = models::VOLCENGINE_DEFAULT_REGION;
  } else if (id == "jimeng") {
    protocol = "jimeng";
    // An address entered for this id is discarded, not kept as an override.
    base_url.clear();
  } else if (id == "runninghub") {
    protocol = "runninghub";
    if (base_url.empty()) base_url = options.runninghub_default_base_url;
  } else if (id == "gemini-native") {
    protocol = GEMINI_NATIVE_PROTOCOL;
    if (base_url.empty()) base_url = options.gemini_native_default_base_url;
    // Set again because step 6 looked at the protocol as entered. An entry with this id but
    // protocol "openai" could otherwise keep another mode.
    mode = GEMINI_NATIVE_IMAGE_MODE;
  }
  // 13. The entry in its member order.
  Json entry = Json::object();
  entry["id"] = id;
  entry["name"] = name;
  entry["base_url"] = base_url;
  entry["protocol"] = protocol;
  entry["image_request_mode"] = mode;
  entry["image_generation_endpoint"] = generation_endpoint;
  entry["image_edit_endpoint"] = edit_endpoint;
  entry["enabled"] = flag_member(item, "enabled", true);
  entry["primary"] = flag_member(item, "primary", false);
  // The list cleaners may still throw at this point, but `entry` is local, so nothing half built
  // reaches the caller.
  entry["image_models"] = model_list_from_values(raw_or_empty_list(item, "image_models"));
  entry["chat_models"] = model_list_from_values(raw_or_empty_list(item, "chat_models"));
  entry["video_models"] = model_list_from_values(raw_or_empty_list(item, "video_models"));
  const Json* protocols = value::get(item, "model_protocols");
  entry["model_protocols"] = normalize_model_protocols(protocols == nullptr ? Json() : *protocols);
  entry["ms_loras"] = normalize_ms_loras(raw_or_empty_list(item, "ms_loras"));
  entry["ms_defaults_version"] = defaults_version(item);
  entry["rh_apps"] = normalize_runninghub_entries(raw_or_empty_list(item, "rh_apps"), "app");
  entry["rh_workflows"] = normalize_runninghub_entries(raw_or_empty_list(item, "rh_workflows"), "workflow");
  entry["volcengine_project_name"] = project_name;
  entry["volcengine_region"] = region;
  entry["vertex_project_id"] = vertex_project;
  entry["vertex_location"] = vertex_location;
  entry["vertex_publisher"] = vertex_publisher;
  return entry;
}

// ---- RunningHub apps and workflows ----------------------------------------------------------------

std::string runninghub_entry_id(const Json& entry, std::string_view kind) {
  if (!entry.is_object()) return "";
  // Reads the id as written: a pasted run address is not reduced to its id here, as it is in
  // normalize_runninghub_entry.
  const Json* v = detail::first_non_empty(entry, {kind == "workflow" ? "workflowId" : "appId", "id"});
  return std::string(text::trim(helpers::value_text(v)));
}

Json normalize_runninghub_entry(const Json& raw, std::string_view kind) {
  if (!raw.is_object()) return nullptr;
  const bool is_app = kind == "app";
  const bool is_workflow = !is_app;
  const std::string_view id_key = is_app ? "appId" : "workflowId";

  std::string identifier(text::trim(helpers::value_text(detail::first_non_empty(raw, {id_key, "id"}))));
  static const Regex pasted_address("/run/(ai-app|workflow)/([0-9A-Za-z_-]+)");
  // A search and not a full match, so what stands before the path or after the id does not matter:
  // ".../run/workflow/ab-12?x=1" gives "ab-12". Text without such a path stays as it is.
  if (auto m = pasted_address.search(identifier)) identifier = std::string(m->group(2));
  if (identifier.empty()) return nullptr;

  std::string title = collapsed(helpers::value_text(detail::first_non_empty(raw, {"title", "name"})), 80);
  if (title.empty()) {
    const std::size_t length = text::cp_length(identifier);
    // Capping the tail at the length keeps the unsigned subtraction below from wrapping around.
    // The id "1234567890" gives a title ending in "567890", while "abc" is used whole.
    const std::size_t tail = std::min<std::size_t>(6, length);
    title = std::string(is_app ? "AI 应用 " : "工作流 ") + text::cp_slice(identifier, length - tail, tail);
  }
  std::string note = text::cp_cut(text::trim(helpers::value_text(detail::first_non_empty(raw, {"note", "description"}))), 500);
  std::string thumbnail(text::trim(helpers::value_text(value::get(raw, "thumbnail"))));
  if (text::cp_length(thumbnail) > kThumbnailMax) thumbnail.clear();

  Json out = Json::object();
  // The cut id is the one that counts from here on: it fills both id members, and
  // normalize_runninghub_entries compares it to find repeats.
  const std::string id = text::cp_cut(identifier, 80);
  out["id"] = id;
  out["title"] = title;
  out["note"] = note;
  out["thumbnail"] = thumbnail;
  out["enabled"] = flag_member(raw, "enabled", true);
  // Written only for a boolean true. A 1 or the text "true" does not hide a record, and records
  // that are not hidden carry no such member.
  if (const Json* hidden = value::get(raw, "hidden"); hidden != nullptr && hidden->is_boolean() && hidden->get<bool>()) {
    out["hidden"] = true;
  }
  // Without a list the member is left out, while an empty list is stored as [], so the two cases
  // stay distinguishable. Elements that are not objects are skipped.
  if (const Json* fields = value::get(raw, "fields"); fields != nullptr && fields->is_array()) {
    Json normalized = Json::array();
    for (const Json& field : *fields) {
      if (field.is_object()) normalized.push_back(runninghub_normalize_field(field));
    }
    out["fields"] = std::move(normalized);
  }
  if (is_workflow) {
    // Non-empty mode text is kept without a check against known modes; only when nothing is left
    // after trimming does "prune-workflow" apply.
    std::string mode(text::trim(helpers::value_text(detail::first_non_empty(raw, {"optionalImageMode", "optional_image_mode"}))));
    out["optionalImageMode"] = mode.empty() ? std::string("prune-workflow") : mode;
    // The first non-empty spelling decides. If workflowJson holds text and not an object,
    // workflow_json is not tried and the graph is left out.
    if (const Json* graph = detail::first_non_empty(raw, {"workflowJson", "workflow_json"}); graph != nullptr && graph->is_object()) {
      out["workflowJson"] = *graph;
    }
  }
  if (const Json* extra = value::get(raw, "raw"); extra != nullptr && extra->is_object()) out["raw"] = *extra;
  if (const Json* stamp = detail::first_non_empty(raw, {"updatedAt", "updated_at"})) {
    // A zero, negative or unreadable stamp is left out; no current time is put in its place.
    if (auto n = detail::whole_number(*stamp); n && *n > 0) out["updatedAt"] = *n;
  }
  // With the id under both names, runninghub_entry_id finds it and cleaning the record a second
  // time keeps it.
  out[std::string(id_key)] = id;
  return out;
}

Json normalize_runninghub_entries(const Json& entries, std::string_view kind) {
  Json out = Json::array();
  // Emptiness is tested first so that 0 and false end as [] and do not reach the throw below.
  if (value::is_empty(entries) || entries.is_string() || entries.is_object()) return out;
  if (!entries.is_array()) {
    throw std::invalid_argument("RunningHub list: " + value::text_form(entries) + " is not a list");
  }
  std::set<std::string> seen;
  for (const Json& element : entries) {
    Json record = normalize_runninghub_entry(element, kind);
    if (record.is_null()) continue;
    // Repeats are judged by the cleaned id, so a pasted address with "/run/ai-app/123" and a plain
    // "123" are the same app, and the first one stays.
    if (!seen.insert(record["id"].get<std::string>()).second) continue;
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace morvat::providers
