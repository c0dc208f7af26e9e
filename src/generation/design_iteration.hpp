#pragma once
// The design-iteration facts of an image request (does the source picture show the whole product
// or only a part, what must the result show, which category is locked), written into the request's
// workflow parameters before its prompt is prepared; the design values handed to a server-side
// prompt compiler; and the prompt normalisers of the image call. Pure apart from the in-place
// change of the parameters the caller passes.
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvat::generation {

// The main reference of a list: the first record with a non-empty "url" whose role (trimmed,
// lower-cased) is "source_image", "image_1_main_furniture_reference" or "first_frame", else the
// first record with a "url"; an empty object when there is none.
Json main_reference_of(const Json& reference_images);

// For a design-iteration task ("DESIGN_EVOLUTION"/"DESIGN_ITERATION", trimmed, any case) writes
// input_image_type (an explicit PARTIAL_FEATURE/COMPLETE_PRODUCT kept, else read from the prompt,
// designer_intent and the main reference's name: partial words first, then complete words, else
// AUTO_DETECT), completion_target and locked_product_category (upper-cased; the prompt-safety
// answer when empty or OTHER and a main reference exists; "OTHER" when still empty), in that order.
// Anything else, and parameters that are not an object, are left as they are.
void _prepare_design_iteration_completion(Json& workflow_params, const Json& reference_images = nullptr,
                                          std::string_view prompt = {});

// A new object: a shallow copy of design_context (when it is an object) with the three completion
// fields of the parameters laid over it where they are present and not null.
Json _design_prompt_values(const Json& workflow_params);

// The prompt normalisers of the image call. Each gives the prompt trimmed (the further values the
// first two also answer are always none, so they are not returned).
std::string normalize_user_prompt(std::string_view prompt);
std::string normalize_reference_request(std::string_view prompt);
std::string normalize_reference_bundle(std::string_view prompt);

}  // namespace morvat::generation
