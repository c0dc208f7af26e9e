/*
 * Answers the category and prompt questions of image generation with fixed values, and decides
 * from them whether a request needs a lock and whether a picture has drifted. Task type and locked
 * category are read through upper_param, so " shoes " and "SHOES" are the same lock.
 * prepare_design_iteration and category_drift take their categories from the safe_ functions, so a
 * different answer there would change both.
 */
#include "generation/prompt_safety.hpp"

#include "core/text.hpp"
#include "core/value.hpp"

namespace morvat::generation {

namespace {

// A workflow parameter as trimmed, upper-cased text ("" when absent or not text).
std::string upper_param(const Json& params, std::string_view key) {
  return text::upper(text::trim(value::get_string(params, key)));
}

// A missing lock and a written "OTHER" become the same value here, so category_drift treats both
// as no lock.
std::string category_or_other(std::string category) {
  return category.empty() ? std::string(kOtherCategory) : category;
}

}  // namespace

bool should_server_prompt_passthrough(const Json& /*workflow_params*/) { return false; }

PromptPassthrough server_prompt_passthrough(std::string_view prompt, const Json& /*design_values*/,
                                            const Json& /*knowledge_context*/,
                                            const Json& /*task_type*/) {
  return PromptPassthrough{std::string(prompt), Json::object()};
}

std::string safe_prompt_fragment(std::string_view /*locked_category*/,
                                 std::string_view /*task_type*/) {
  return {};
}

std::string safe_reported_category(const Json& /*raw_item*/) {
  return std::string(kOtherCategory);
}

std::string safe_locked_category(const Json& /*workflow_params*/, const Json& /*main_reference*/) {
  return std::string(kOtherCategory);
}

bool is_design_iteration(const Json& workflow_params) {
  const std::string task_type = upper_param(workflow_params, "task_type");
  return task_type == "DESIGN_EVOLUTION" || task_type == "DESIGN_ITERATION";
}

void prepare_design_iteration(Json& workflow_params, const Json& main_reference) {
  // The object check has to come before the write below, which sets a key.
  if (!workflow_params.is_object() || !is_design_iteration(workflow_params)) return;
  const std::string locked = upper_param(workflow_params, "locked_product_category");
  // An existing lock keeps its original spelling, since the trimmed, upper-cased copy serves only
  // this test. A blank lock counts as none.
  if (!locked.empty() && locked != kOtherCategory) return;
  if (value::is_empty(main_reference)) return;
  workflow_params["locked_product_category"] =
      safe_locked_category(workflow_params, main_reference);
}

bool category_drift(const Json& raw_item, const Json& workflow_params) {
  const std::string locked =
      category_or_other(upper_param(workflow_params, "locked_product_category"));
  const std::string reported =
      category_or_other(text::upper(text::trim(safe_reported_category(raw_item))));
  return locked != kOtherCategory && reported != kOtherCategory && locked != reported;
}

}  // namespace morvat::generation
