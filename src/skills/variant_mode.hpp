#pragma once
// Variant batch contracts: a batch is either N independent count variants (1 to 10) or the
// explicit A/B/C recommendation comparison. Every slot gets a `VariantSpec` (a JSON map in a fixed
// key order): deterministic seeds, three design axes with a directive, signed deltas and the four
// slider controls. Pure functions of their arguments and constant tables; any thread may call
// them. Arguments typed `Json` accept any JSON value; absent and null read the same.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvat::skills {

inline constexpr std::string_view VARIANT_MODE_COUNT = "count";
inline constexpr std::string_view VARIANT_MODE_ABC_COMPARE = "abc_compare";
inline constexpr std::array<std::string_view, 2> VALID_VARIANT_MODES = {VARIANT_MODE_COUNT,
                                                                        VARIANT_MODE_ABC_COMPARE};
// A role's position in this list (1, 2, 3) is its slot position.
inline constexpr std::array<std::string_view, 3> ABC_ROLES = {"A", "B", "C"};

// The four controls in wire order, each 0 to 100 (default 50); a control is also accepted under
// its alias (identity_retention, form_innovation, craft_cmf_evolution, commercial_readiness).
// The top-level map is searched first, then its `slider_snapshot` map, then `slider_values`;
// within one map the own key wins over the alias even when null, and the first non-null
// candidate found decides.
Json normalize_slider_snapshot(const Json& values = nullptr);

// "count" or "abc_compare": an explicit mode text (trimmed, any case) wins; otherwise the flag
// decides (a text flag is on for "1", "yes", "true", "on"; any other value when not empty).
std::string normalize_variant_mode(const Json& value = nullptr, const Json& abc_compare_active = false);

// 3 when `mode` is exactly the text "abc_compare"; otherwise the whole-number reading of
// `value` limited to 1..10 (1 when it does not convert).
std::int64_t normalize_variant_count(const Json& value = 1, const Json& mode = "count");

// "mvvar-" + the first 16 hex digits of SHA-256("<batch id or 'batch'>:variant:<index>:<salt>").
std::string stable_variant_seed(const Json& batch_id, std::int64_t index, const Json& salt = "");

// One count slot. `retry` changes both derived seeds; a caller's `variation_seed` replaces only
// the variation seed.
Json build_count_variant_spec(std::int64_t index, const Json& total, const Json& batch_id,
                              const Json& slider_snapshot = nullptr, const Json& variation_seed = nullptr,
                              const Json& retry = 0);

// One comparison slot. Throws std::invalid_argument "Unsupported ABC role: <role or EMPTY>" for a
// role other than A, B, C (trimmed, any case).
Json build_abc_variant_spec(const Json& role, const Json& batch_id, const Json& slider_snapshot = nullptr,
                            const Json& variation_seed = nullptr);

// The specs of one batch, in slot order (a JSON array). Only the explicit mode text
// "abc_compare" selects the comparison; its count is then ignored.
Json build_variant_batch_specs(const Json& mode, const Json& count, const Json& batch_id,
                               const Json& slider_snapshot = nullptr);

// A new map: a shallow copy of `base` (when a map) with every key of `spec` written over it, then
// the mode, counts and snapshot normalised; count mode clears the role fields and drops
// `abc_strategy`. `base` is never changed.
Json merge_variant_params(const Json& base, const Json& spec);

// True for a map whose mode fields normalise to "count" (a map with neither is a count request).
bool is_count_mode_request(const Json& params);

// The hard contract text for one slot: four fixed lines, the mode line, and the spec's directive
// when it has one; lines joined by "\n", no final line feed. Throws std::invalid_argument when a
// non-empty `variant_index` or `variant_total` is no whole number.
std::string variant_prompt_contract(const Json& spec);

// Internal steps, offered for the prompt rules and for tests.
std::int64_t _clamp(const Json& value, std::int64_t fallback = 0);
std::int64_t _signed_delta(std::int64_t index, std::int64_t total, int channel);
Json _count_axes(std::int64_t index);
std::string _directive_for_axes(const Json& axes);

}  // namespace morvat::skills
