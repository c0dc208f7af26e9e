/*
 * Decides what a design-iteration request shows and what its result must show, and merges those
 * facts into the values for a prompt compiler. The preparation step picks the main reference,
 * settles the input type from an explicit value or from keywords, lets prepare_design_iteration
 * work on the parameters, and only then derives the target from type and locked category.
 * _design_prompt_values later reads the three fields back from the same parameters, so it has to
 * run after the preparation to see them.
 */
#include "generation/design_iteration.hpp"

#include <initializer_list>

#include "core/tables.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "generation/prompt_safety.hpp"
#include "helpers/common.hpp"

namespace morvat::generation {

namespace {

// Matched as substrings of lower-cased text, so Latin terms in both lists must be written in lower
// case.
constexpr tables::Texts<9> PARTIAL_TERMS = {"局部", "扶手", "靠背", "armrest", "arm rest",
                                             "backrest", "back rest", "detail crop", "partial"};
constexpr tables::Texts<7> COMPLETE_TERMS = {"完整", "全景", "整体", "complete", "full product", "overall", "全产品"};
constexpr tables::Texts<3> MAIN_REFERENCE_ROLES = {"source_image", "image_1_main_furniture_reference", "first_frame"};

template <std::size_t N>
bool contains_any(std::string_view text, const tables::Texts<N>& terms) {
  for (std::string_view term : terms) {
    if (text.find(term) != std::string_view::npos) return true;
  }
  return false;
}

std::string upper_trimmed(const Json* v) { return text::upper(text::trim(helpers::value_text(v))); }

std::string trimmed_text(std::string_view prompt) { return std::string(text::trim(prompt)); }

}  // namespace

Json main_reference_of(const Json& reference_images) {
  // Points into the caller's list as the fallback; a later record with a main role still wins. For
  // a record without a role followed by one with " First_Frame ", the second is returned.
  const Json* first = nullptr;
  if (reference_images.is_array()) {
    for (const Json& ref : reference_images) {
      if (!ref.is_object() || helpers::member_text(ref, "url").empty()) continue;
      if (first == nullptr) first = &ref;
      const std::string role = text::lower(text::trim(helpers::member_text(ref, "role")));
      if (tables::contains(MAIN_REFERENCE_ROLES, role)) return ref;
    }
  }
  return first != nullptr ? *first : Json::object();
}

void _prepare_design_iteration_completion(Json& params, const Json& reference_images, std::string_view prompt) {
  if (!params.is_object() || !is_design_iteration(params)) return;
  const Json main_reference = main_reference_of(reference_images);

  std::string input_image_type = upper_trimmed(value::get(params, "input_image_type"));
  if (input_image_type != "PARTIAL_FEATURE" && input_image_type != "COMPLETE_PRODUCT") {
    const std::string evidence = text::lower(std::string(prompt) + " " +
                                             helpers::member_text(params, "designer_intent") + " " +
                                             helpers::member_text(main_reference, "name"));
    // Partial words win over complete ones: "complete sofa, armrest" gives PARTIAL_FEATURE.
    if (contains_any(evidence, PARTIAL_TERMS)) {
      input_image_type = "PARTIAL_FEATURE";
    } else if (contains_any(evidence, COMPLETE_TERMS)) {
      input_image_type = "COMPLETE_PRODUCT";
    } else {
      input_image_type = "AUTO_DETECT";
    }
  }

  // Must come before the category is read, so that a category settled by this call is the one that
  // picks the target.
  prepare_design_iteration(params, main_reference);
  std::string locked_text = helpers::member_text(params, "locked_product_category");
  if (locked_text.empty()) locked_text = kOtherCategory;
  const std::string locked = text::upper(text::trim(locked_text));

  std::string target = "AUTO_DETECT_FULL_PRODUCT_OR_ITERATION";
  if (input_image_type == "PARTIAL_FEATURE") {
    // A partial picture with " sofa " locked is compared as "SOFA" and asks for the three-seat
    // sofa; any other category, "OTHER" included, asks for a full product.
    target = locked == "SOFA" ? "COMPLETE_THREE_SEAT_SOFA" : "COMPLETE_FULL_PRODUCT";
  } else if (input_image_type == "COMPLETE_PRODUCT") {
    target = "FULL_PRODUCT_ITERATION";
  }
  params["input_image_type"] = input_image_type;
  params["completion_target"] = target;
  params["locked_product_category"] = locked;
}

Json _design_prompt_values(const Json& params) {
  const Json* context = value::get(params, "design_context");
  // Works on a copy, so the overlay never reaches the parameters' own design_context. A null field
  // is skipped and leaves the context's value under that key standing.
  Json values = context != nullptr && context->is_object() ? *context : Json::object();
  for (std::string_view key : {"input_image_type", "completion_target", "locked_product_category"}) {
    const Json* v = value::get(params, key);
    if (v != nullptr && !v->is_null()) values[std::string(key)] = *v;
  }
  return values;
}

std::string normalize_user_prompt(std::string_view prompt) { return trimmed_text(prompt); }
std::string normalize_reference_request(std::string_view prompt) { return trimmed_text(prompt); }
std::string normalize_reference_bundle(std::string_view prompt) { return trimmed_text(prompt); }

}  // namespace morvat::generation
