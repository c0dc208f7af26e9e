#pragma once
// Prompt-safety hooks of image generation. Each has a fixed answer that switches its decision
// off (no server-side prompt passthrough, no prompt fragment, the category "OTHER"), so callers
// keep their ordinary path. They hold no state, never fail or block and touch no file, so any
// thread may call them at any time.
//
// Call-site contracts:
//
// 1. Image generation orchestration (every generation).
//    a. At the start, `prepare_design_iteration` on the request's workflow parameters and its
//       main reference image. For a design-iteration request without a locked category this
//       writes the answer of `safe_locked_category` ("OTHER") into `locked_product_category`,
//       which then holds for the rest of the generation. Nothing else changes.
//    b. Before a call on the Gemini native protocol, `should_server_prompt_passthrough` with the
//       workflow parameters. Only on true would the prompt and design context come from
//       `server_prompt_passthrough` (base prompt, design prompt values, `knowledge_context`,
//       `task_type`; only when prompt normalisation gave no default design context), and a
//       category-locked request would get `safe_prompt_fragment(locked category, task type)`
//       and "\n\n" in front of its prompt. The answer is always false: the Gemini call gets its
//       prompt as it is.
//
// 2. Online image generation (after every generated image).
//    `category_drift` with the image's answer item and the request's workflow parameters. A
//    drift would regenerate the image; the reported category is always "OTHER", so there is
//    never a drift and no image is regenerated or refused for its category.
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvat::generation {

inline constexpr std::string_view kOtherCategory = "OTHER";

// Whether a Gemini generation takes its prompt from the server-side passthrough: false.
bool should_server_prompt_passthrough(const Json& workflow_params);

struct PromptPassthrough {
  std::string prompt;                     // the prompt as given ("" when absent or empty)
  Json design_context = Json::object();   // always empty
};
// The prompt unchanged and an empty design context; the further arguments are ignored.
PromptPassthrough server_prompt_passthrough(std::string_view prompt,
                                            const Json& design_values = nullptr,
                                            const Json& knowledge_context = nullptr,
                                            const Json& task_type = nullptr);

// The fragment put before a category-locked Gemini prompt: "".
std::string safe_prompt_fragment(std::string_view locked_category = {},
                                 std::string_view task_type = {});

// The product category one provider answer item reports: "OTHER".
std::string safe_reported_category(const Json& raw_item);

// The category a design iteration is locked to: "OTHER".
std::string safe_locked_category(const Json& workflow_params, const Json& main_reference);

// True for the task types "DESIGN_EVOLUTION" and "DESIGN_ITERATION" (trimmed, upper-cased).
bool is_design_iteration(const Json& workflow_params);

// Call site 1a: for a design-iteration request whose `locked_product_category` (trimmed,
// upper-cased) is empty or "OTHER" and that has a main reference image (`main_reference` not
// empty), stores `safe_locked_category` as `locked_product_category`. Other requests, and
// parameters that are not a JSON object, are left as they are.
void prepare_design_iteration(Json& workflow_params, const Json& main_reference);

// Call site 2: whether the category an answer item reports drifts from the request's locked
// category (`locked_product_category`, "OTHER" when absent or empty): only when both are other
// than "OTHER" and differ.
bool category_drift(const Json& raw_item, const Json& workflow_params);

}  // namespace morvat::generation
