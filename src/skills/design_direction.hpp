#pragma once
// Design direction: the fixed prompt rules that keep one generated image to one furniture
// product (with each batch slot's variation directive), the reading of the provider's
// single-subject receipt, and a compiler of design-direction prompts. Pure functions without
// state; any thread may call them. Where a map is expected and the argument is none, an empty
// map is used.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace morvat::skills {

// ---- Single-subject prompt rules ------------------------------------------------------------

extern const std::string MULTI_VARIANT_SINGLE_PRODUCT_HARD_RULE;
extern const std::string DESIGN_ITERATION_SINGLE_SUBJECT_RULE;
extern const std::string DESIGN_ITERATION_ONE_PRODUCT_CONTRACT;

inline constexpr std::array<std::string_view, 7> DESIGN_ITERATION_SOURCE_DNA_FIELDS = {
    "product_category",   "silhouette",         "structural_logic",  "proportion",
    "material_language",  "construction_logic", "signature_features"};
inline constexpr std::array<std::string_view, 5> DESIGN_ITERATION_PRESERVE_RULES = {
    "the original product category", "the core structural logic", "the key signature features",
    "sound ergonomics", "commercial manufacturability"};
inline constexpr std::array<std::string_view, 6> DESIGN_ITERATION_EVOLVE_RULES = {
    "local styling",         "proportion relationships", "lines",
    "material combinations", "structural details",       "craft expression"};
inline constexpr std::array<std::string_view, 5> DESIGN_ITERATION_FORBIDDEN_RULES = {
    "changing the product category", "completely overturning the original design DNA",
    "introducing strong style elements unrelated to the source product", "generating a concept collage board",
    "generating a design sheet or a set of alternatives in one image"};

// The flag of a failed single-subject check (receipt and offline detector alike).
inline constexpr std::string_view SINGLE_SUBJECT_QA_FLAG = "MULTI_CONCEPT_IN_SINGLE_IMAGE";

// The prompt unchanged (utility routes; requests that are neither a design task nor a slot of a
// count batch of two or more), else the work-order block (count slots), the single-subject rule
// and the variation directive (when any) in front of it, joined by blank lines.
std::string append_single_subject_sections(std::string_view prompt, const Json& workflow_params,
                                           bool utility_route = false);
// The directive of one variant, or "" for a single image without a seed.
std::string build_variation_directive(const Json& workflow_params);
// One slot of a count-mode batch of at least two variants.
bool is_count_variant_task(const Json& workflow_params);
// "DESIGN_EVOLUTION" or "DESIGN_ITERATION" after trimming and upper-casing.
bool is_design_iteration_task(const Json& task_type);
// The five design-iteration contract sections, in their fixed order.
std::vector<std::string> _design_iteration_contract_sections();
// A control 0..100: the number read, rounded half to even, limited; `fallback` when unreadable.
std::int64_t _score(const Json& value, std::int64_t fallback = 50);
// "low" (< 20), "low-medium" (< 40), "medium" (< 60), "medium-high" (< 80), "high".
std::string _level(std::int64_t value);

// ---- Single-subject receipts ----------------------------------------------------------------

// A receipt found in a provider answer: {"status": "passed"|"failed", "reason": text}.
// Only a verdict line counts: "SINGLE_SUBJECT" (any case) must begin its line (white space
// before it allowed), then ":" or "：", PASS or FAIL; a PASS must end its line; a FAIL carries the
// reason after an optional second colon, cut at ";", a line break or 200 characters and trimmed.
// Other mentions (such as the rule text quoted back) are skipped and the search goes on.
std::optional<Json> _single_subject_receipt_from_text(std::string_view text);
// The receipt of a whole answer (text or any nesting of maps and lists), scanned breadth-first:
// at most 100 items taken from the queue, at most 20 items of a list. The first failed receipt
// wins, else the first receipt; nullopt when there is none within the limits.
std::optional<Json> extract_single_subject_report(const Json& raw);

// A `QaVerdict`: {"status", "flag", "reason"}, always all three, in that order.
Json qa_verdict(std::string_view status, std::string_view flag = "", std::string_view reason = "");
// The verdict of a receipt: absent -> unverified, passed -> passed, failed -> failed with the
// single-subject flag and the receipt's reason.
Json single_subject_verdict(const std::optional<Json>& receipt);

// ---- Design-direction compiler ----------------------------------------------------------------

extern const std::array<std::string_view, 12> FURNITURE_NEGATIVE_GUARDRAILS;

// The four control scores (an alias is read only when its own key is absent), the trimmed
// intent, its design language, the rule texts chosen by the scores and the guardrails.
Json build_design_direction_context(const Json& values = nullptr, std::string_view designer_intent = "");
// The compiled prompt (headed sections joined by blank lines) and the context record, which
// holds `knowledge_context` only when it produced a section.
std::pair<std::string, Json> compile_gemini_design_prompt(std::string_view prompt, const Json& values = nullptr,
                                                          const Json& knowledge_context = nullptr,
                                                          const Json& task_type = "");
// A map whose `utility_route` is not JSON true and whose `design_context` is a map.
bool should_compile_gemini_design_prompt(const Json& workflow_params);

// Internal steps of the compiler.
Json _intent_language(std::string_view intent);
std::vector<std::string> _string_items(const Json& value);
Json _knowledge_dict(const Json& value);
std::vector<std::string> _knowledge_sections(const Json& knowledge_context = nullptr);

}  // namespace morvat::skills
