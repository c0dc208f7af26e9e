/*
 * Describes the final prompt of an image request for the trace and for debugging. The recorder
 * stores the prompt in the workflow parameters, then builds the trace fields from the bound
 * context and those parameters, and in debug mode adds a larger record built from the same two
 * sources. The context supplies what was resolved for the request, the parameters what the
 * workflow decided. Small readers at the top give missing or odd values a default, so that both
 * builders keep a fixed set of members.
 */
#include "generation/compiled_prompt.hpp"

#include <memory>
#include <utility>

#include "core/text.hpp"
#include "core/value.hpp"
#include "diagnostics/generation_trace.hpp"
#include "generation/aspect_ratio.hpp"
#include "helpers/common.hpp"
#include "skills/readings.hpp"

namespace morvat::generation {

namespace {

// The member, or null when absent.
Json member_or_null(const Json& obj, std::string_view key) {
  // Absent and null members come out alike, so the key still appears in the output with a null
  // value.
  const Json* v = value::get(obj, key);
  return v != nullptr ? *v : Json(nullptr);
}

// The member when it is not empty, else `fallback`.
Json member_else(const Json& obj, std::string_view key, const Json& fallback) {
  // Relies on is_empty answering true for a null pointer; otherwise an absent member would be
  // dereferenced.
  const Json* v = value::get(obj, key);
  return value::is_empty(v) ? fallback : *v;
}

bool member_truthy(const Json& obj, std::string_view key) { return !value::is_empty(value::get(obj, key)); }

// Counts the list's entries whatever their type, so the result can exceed the length of
// reference_image_order, which leaves out entries that are not objects.
std::int64_t reference_count(const Json* refs) {
  return refs != nullptr && refs->is_array() ? static_cast<std::int64_t>(refs->size()) : 0;
}

// The provider's name, else its id, else the requested id.
Json provider_label(const CompiledPromptContext& c) {
  return member_else(c.provider, "name", member_else(c.provider, "id", Json(c.provider_id)));
}

std::string contract_tag(const CompiledPromptContext& c) {
  return c.aspect_ratio.empty() ? std::string() : std::string(USER_ASPECT_RATIO_HARD_OVERRIDE_V1);
}

// A count of the options as a whole number, `fallback` when it cannot be read as one.
std::int64_t whole_or(const Json& value, std::int64_t fallback) {
  return skills::whole_number(value).value_or(fallback);
}

}  // namespace

Json compiled_prompt_trace_fields(const CompiledPromptContext& c, const Json& params, std::string_view final_prompt) {
  Json fields = Json::object();
  fields["prompt_length"] = text::cp_length(final_prompt);
  // The source count comes from the caller, the reference count from the list itself. With one
  // source and three listed images the trace has source_image_count 1 and reference_image_count 3,
  // while the debug record has reference_image_count 1 and image_reference_count 3.
  fields["source_image_count"] = c.source_reference_count;
  fields["reference_image_count"] = reference_count(c.reference_images);
  fields["provider"] = helpers::value_text(provider_label(c));
  fields["model"] = c.model;
  fields["input_image_type"] = member_or_null(params, "input_image_type");
  fields["completion_target"] = member_or_null(params, "completion_target");
  fields["locked_product_category"] = member_or_null(params, "locked_product_category");
  fields["final_compiled_prompt"] = std::string(final_prompt);
  fields["aspect_ratio"] = c.aspect_ratio;
  fields["aspect_ratio_contract"] = contract_tag(c);
  return fields;
}

Json compiled_prompt_debug_record(const CompiledPromptContext& c, const Json& params) {
  const Json empty = Json::object();
  const Json* direction = value::get(params, "design_direction_context");
  // Presence decides, not type: a design_direction_context that is present but not an object still
  // hides design_context, and the four controls below are then all null.
  const Json* design = direction != nullptr ? direction : value::get(params, "design_context");
  // Both choices are existing objects, so this binds without a copy; `empty` has to stay a named
  // local for that.
  const Json& context = design != nullptr && design->is_object() ? *design : empty;
  Json final_context = Json::object();
  for (std::string_view control : {"identity_retention", "form_innovation", "craft_cmf_evolution", "commercial_readiness"}) {
    final_context[std::string(control)] = member_or_null(context, control);
  }

  const std::int64_t sources = c.source_reference_count;
  const Json* knowledge = value::get(params, "knowledge_context");
  Json record = Json::object();
  record["final_design_context"] = std::move(final_context);
  // A fixed marker stands in for the text; the prompt itself is found under final_compiled_prompt
  // in the same parameters.
  record["prompt_preview"] = "[server-compiled]";
  record["knowledge_context"] = knowledge != nullptr && knowledge->is_object() ? *knowledge : Json(nullptr);
  record["provider"] = provider_label(c);
  record["provider_id"] = member_else(c.provider, "id", Json(c.provider_id));
  record["requested_provider_id"] = member_else(params, "requested_provider_id", Json(c.provider_id));
  record["requested_model"] = member_else(params, "requested_model", Json(c.model));
  record["provider_fallback"] = member_or_null(params, "provider_fallback");
  record["model"] = c.model;
  record["endpoint"] = c.endpoint;
  record["image_reference_count"] = reference_count(c.reference_images);
  record["reference_image_count"] = sources;
  // True from two sources up: one source gives false with a count of 1.
  record["reference_bundle"] = sources > 1;
  record["reference_bundle_count"] = sources;
  // requested_count is consulted only when generation_count is empty. A generation_count that is
  // present but unreadable gives 1 without trying requested_count.
  record["generation_count"] =
      whole_or(member_else(params, "generation_count", member_else(params, "requested_count", Json(1))), 1);
  record["task_type"] = helpers::member_text(params, "task_type");
  record["selected_action"] = helpers::member_text(params, "selected_action");
  record["input_image_type"] = member_or_null(params, "input_image_type");
  record["completion_target"] = member_or_null(params, "completion_target");
  record["utility_route"] = c.utility_route;
  record["aspect_ratio"] = c.aspect_ratio;
  record["aspect_ratio_contract"] = contract_tag(c);
  record["allow_redesign"] = member_truthy(params, "allow_redesign");
  record["preserve_geometry"] = member_truthy(params, "preserve_geometry");
  record["locked_product_category"] = member_or_null(params, "locked_product_category");
  record["main_reference_present"] = member_truthy(params, "main_reference_present");
  record["main_reference_image_count"] = whole_or(member_else(params, "main_reference_image_count", Json(0)), 0);
  record["reference_image_role"] = member_or_null(params, "reference_image_role");
  record["allow_category_change"] = member_or_null(params, "allow_category_change");
  Json order = Json::array();
  if (c.reference_images != nullptr && c.reference_images->is_array()) {
    std::int64_t index = 0;
    for (const Json& ref : *c.reference_images) {
      // Raised before the type test, so index is the place in the request's list, counted from 1.
      // A list of object, string, object gives entries 1 and 3, and an unnamed third one becomes
      // "reference-3".
      ++index;
      if (!ref.is_object()) continue;
      std::string name = helpers::member_text(ref, "name");
      std::string role = helpers::member_text(ref, "role");
      order.push_back({{"index", index},
                       {"name", name.empty() ? "reference-" + std::to_string(index) : std::move(name)},
                       {"role", role.empty() ? std::string("reference_image") : std::move(role)}});
    }
  }
  record["reference_image_order"] = std::move(order);
  return record;
}

PromptRecorder make_prompt_recorder(CompiledPromptContext context, Json& workflow_params,
                                    diagnostics::GenerationTraceLog& log, http::Context& trace_context) {
  // Shared ownership lets copies of the returned function use one context. The context still
  // points at the request's reference list, so that list must also outlive the recorder.
  auto bound = std::make_shared<const CompiledPromptContext>(std::move(context));
  return [bound, &workflow_params, &log, &trace_context](std::string_view final_prompt) {
    // This replaces any earlier stored prompt before the trace is written, so final_prompt must
    // not be a view of that stored string. A second call overwrites the first one's prompt and
    // debug record.
    workflow_params["final_compiled_prompt"] = std::string(final_prompt);
    diagnostics::generation_trace(log, trace_context, COMPILED_PROMPT_READY,
                                  compiled_prompt_trace_fields(*bound, workflow_params, final_prompt));
    if (!bound->debug_enabled) return;
    workflow_params["debug_prompt"] = compiled_prompt_debug_record(*bound, workflow_params);
  };
}

}  // namespace morvat::generation
