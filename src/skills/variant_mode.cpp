/*
 * Builds the JSON specs that tell each image of a batch how to differ from the others, and the
 * prompt text that goes with a spec. Two modes exist: count mode takes axes and deltas from fixed
 * tables by position, while ABC mode takes them from one of three role rows. Loose input passes
 * through the normalize functions before it steers a choice, and merge_variant_params runs them
 * again once a spec has been laid over other parameters. Nothing here is random: the seeds are
 * hashes of the batch, the position and a salt, so equal input gives equal specs.
 */
#include "skills/variant_mode.hpp"

#include <stdexcept>
#include <vector>

#include "core/crypto.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/common.hpp"
#include "skills/readings.hpp"

namespace morvat::skills {

namespace {

// `key` is the name written to the output; `alias` is a second name accepted on input when `key`
// is absent from the same map.
struct SliderKey {
  std::string_view key;
  std::string_view alias;
};
// The order matters: the slider_delta arrays in kAbcSpecs are matched to these entries by index.
constexpr std::array<SliderKey, 4> kSliderKeys = {{
    {"original_retention", "identity_retention"},
    {"design_evolution", "form_innovation"},
    {"material_craft", "craft_cmf_evolution"},
    {"commercial_feasibility", "commercial_readiness"},
}};
constexpr std::int64_t kSliderDefault = 50;

using Axes = std::array<std::string_view, 3>;

// One row per count-mode position. No two rows hold the same set, and neighbouring rows share no
// axis, so the first three variants already touch nine different axes. The ten rows match the
// upper limit of 10 in normalize_variant_count and the % 10 in _count_axes.
constexpr std::array<Axes, 10> kCountAxes = {{
    {"silhouette", "armrest_architecture", "base_leg_system"},
    {"backrest_structure", "upholstery_volume", "material_cmf"},
    {"overall_proportion", "timber_framework_language", "construction_detail"},
    {"armrest_architecture", "backrest_structure", "commercial_refinement"},
    {"base_leg_system", "material_cmf", "upholstery_volume"},
    {"silhouette", "construction_detail", "timber_framework_language"},
    {"overall_proportion", "commercial_refinement", "armrest_architecture"},
    {"backrest_structure", "base_leg_system", "material_cmf"},
    {"upholstery_volume", "silhouette", "construction_detail"},
    {"timber_framework_language", "overall_proportion", "commercial_refinement"},
}};

// Wording for an axis name in the prompt; a name used in kCountAxes but absent here would appear
// there raw.
struct AxisLabel {
  std::string_view axis;
  std::string_view label;
};
constexpr std::array<AxisLabel, 10> kAxisLabels = {{
    {"overall_proportion", "overall proportion and visual balance"},
    {"silhouette", "silhouette and outer contour"},
    {"armrest_architecture", "armrest architecture"},
    {"backrest_structure", "backrest structure"},
    {"base_leg_system", "base and leg system"},
    {"timber_framework_language", "timber framework language"},
    {"upholstery_volume", "upholstery volume and body relationship"},
    {"material_cmf", "material and CMF direction"},
    {"construction_detail", "construction and joinery detail"},
    {"commercial_refinement", "commercial refinement and manufacturability"},
}};

// Signs alternate, negative at even slots and positive at odd ones, and no entry is zero.
// _signed_delta relies on the length of 10.
constexpr std::array<std::int64_t, 10> kDeltaPattern = {-14, 9, -5, 13, -9, 5, -12, 12, -7, 7};

// One comparison role: `position` becomes the variant index, `delta` the name of the evolution
// level, and `directive` goes into the spec word for word.
struct AbcSpec {
  std::string_view role;
  std::int64_t position;
  std::string_view delta;
  Axes axes;
  std::string_view directive;
  // Slider delta in the order of kSliderKeys.
  std::array<std::int64_t, 4> slider_delta;
};
constexpr std::array<AbcSpec, 3> kAbcSpecs = {{
    {"A", 1, "low", {"overall_proportion", "construction_detail", "commercial_refinement"},
     "Preserve the original identity strongly; make low-delta ergonomic, proportion and manufacturing "
     "refinements.",
     {8, -8, -4, 6}},
    {"B", 2, "medium", {"silhouette", "upholstery_volume", "material_cmf"},
     "Introduce balanced structural evolution while retaining the product category, brand DNA and "
     "commercial manufacturability.",
     {0, 4, 4, 0}},
    {"C", 3, "high", {"armrest_architecture", "backrest_structure", "base_leg_system"},
     "Introduce the strongest structural evolution and sculptural distinction while retaining clear "
     "category recognition.",
     {-8, 14, 12, 2}},
}};

// These open every prompt contract, in this order and in both modes.
constexpr std::array<std::string_view, 4> kContractLines = {
    "Generate one independent furniture design proposal.",
    "Output exactly one complete furniture product in exactly one image.",
    "Do not create a contact sheet, collage, comparison board, multiple products, or multiple concepts in "
    "one image.",
    "Do not rely on camera angle, rotation, background, or lighting changes as the primary difference.",
};

// Static, so that member_or_null can hand out a reference that stays valid.
const Json& null_json() {
  static const Json kNull;
  return kNull;
}

// The result may refer into `map`, so use it before the map changes or goes away. A missing member
// and one holding null look the same to the caller.
const Json& member_or_null(const Json& map, std::string_view key) {
  const Json* v = value::get(map, key);
  return v ? *v : null_json();
}

// The whole-number reading, or an invalid-value failure naming the value.
std::int64_t whole_or_throw(const Json& v) {
  if (auto n = whole_number(v)) return *n;
  throw std::invalid_argument("invalid whole number: " + value::repr(v));
}

Json axes_json(const Axes& axes) {
  Json out = Json::array();
  for (std::string_view axis : axes) out.push_back(std::string(axis));
  return out;
}

// Matches the exact upper-case letter, so callers normalise first. The pointer refers to the
// constant table and needs no release.
const AbcSpec* find_role(std::string_view role) {
  for (const AbcSpec& spec : kAbcSpecs) {
    if (spec.role == role) return &spec;
  }
  return nullptr;
}

}  // namespace

std::int64_t _clamp(const Json& value, std::int64_t fallback) { return control_score(value, fallback); }

// Returns all four sliders, each within 0 to 100, whatever the input is. Each slider is looked up
// on its own: first at the top level, then in "slider_snapshot", then in "slider_values", so one
// result can mix values from several maps.
Json normalize_slider_snapshot(const Json& values) {
  static const Json kEmpty = Json::object();
  const Json& source = values.is_object() ? values : kEmpty;
  const Json* nested = value::get(source, "slider_snapshot");
  const Json* listed = value::get(source, "slider_values");
  const std::array<const Json*, 3> maps = {&source, nested && nested->is_object() ? nested : &kEmpty,
                                           listed && listed->is_object() ? listed : &kEmpty};
  Json out = Json::object();
  for (const SliderKey& slider : kSliderKeys) {
    const Json* candidate = nullptr;
    for (const Json* map : maps) {
      const Json* found = value::get(*map, slider.key);
      if (!found) found = value::get(*map, slider.alias);
      // Null counts as not given and the search moves on to the next map. Any other value ends it,
      // even an unreadable one: "abc" at the top level gives 50 although a nested map may hold 80.
      if (found && !found->is_null()) {
        candidate = found;
        break;
      }
    }
    out[std::string(slider.key)] = candidate ? _clamp(*candidate, kSliderDefault) : kSliderDefault;
  }
  return out;
}

// A recognised mode name wins over the flag, which is consulted just when the mode is unknown:
// mode "other" with flag " Yes " gives the ABC mode.
std::string normalize_variant_mode(const Json& value, const Json& abc_compare_active) {
  std::string mode = text::lower(text::trim(helpers::value_text(value)));
  if (mode == VARIANT_MODE_COUNT || mode == VARIANT_MODE_ABC_COMPARE) return mode;
  bool active;
  // Text flags are matched against a list so that "false" and "0" read as inactive.
  if (abc_compare_active.is_string()) {
    std::string flag = text::lower(text::trim(abc_compare_active.get_ref<const std::string&>()));
    active = flag == "1" || flag == "yes" || flag == "true" || flag == "on";
  } else {
    active = value::truthy(abc_compare_active);
  }
  return std::string(active ? VARIANT_MODE_ABC_COMPARE : VARIANT_MODE_COUNT);
}

// ABC mode has a fixed size of 3, whatever was asked. The mode is compared exactly, so pass one
// that is already normalised. Otherwise 0 gives 1, 25 gives 10, 3.9 gives 3, and an unreadable
// value gives 1.
std::int64_t normalize_variant_count(const Json& value, const Json& mode) {
  if (mode.is_string() && mode.get_ref<const std::string&>() == VARIANT_MODE_ABC_COMPARE) return 3;
  auto n = whole_number(value);
  return n ? num::clamp<std::int64_t>(*n, 1, 10) : 1;
}

// Hashes a text of the form <batch>:variant:<index>:<salt> and keeps 16 hex digits. Any change to
// the separators or the order changes every seed. The salt keeps seeds of different purpose apart
// for the same position; batches without an id share the word "batch", and so share seeds for
// equal index and salt.
std::string stable_variant_seed(const Json& batch_id, std::int64_t index, const Json& salt) {
  std::string source = value::is_empty(batch_id) ? std::string("batch") : value::text_form(batch_id);
  source += ":variant:";
  source += std::to_string(index);
  source += ':';
  source += helpers::value_text(salt);
  return "mvvar-" + crypto::sha256_hex(source).substr(0, 16);
}

// `index` counts from 0. Because 3 and 10 have no common factor, ten successive indexes reach ten
// different slots. The channel moves the slot by 2, which keeps its parity, so the three deltas of
// one variant share a sign, and the next variant has the opposite one.
std::int64_t _signed_delta(std::int64_t index, std::int64_t total, int channel) {
  std::int64_t at = (3 * index + 2 * channel + total) % 10;
  // The remainder of a negative number is negative or zero in C++, so it is shifted into 0 to 9
  // before indexing.
  if (at < 0) at += 10;
  return kDeltaPattern[static_cast<std::size_t>(at)];
}

Json _count_axes(std::int64_t index) {
  std::int64_t row = index % 10;
  if (row < 0) row += 10;
  return axes_json(kCountAxes[static_cast<std::size_t>(row)]);
}

// An unknown axis stands under its own name instead of being dropped.
std::string _directive_for_axes(const Json& axes) {
  std::vector<std::string> labels;
  if (axes.is_array()) {
    for (const Json& axis : axes) {
      std::string name = value::text_form(axis);
      std::string label = name;
      for (const AxisLabel& known : kAxisLabels) {
        if (known.axis == name) label = std::string(known.label);
      }
      labels.push_back(std::move(label));
    }
  }
  return "Create one independent furniture design proposal. Make meaningful, visible design differences in " +
         text::join(labels, ", ") +
         ". Keep the same furniture category and reference DNA. Do not use camera angle, background, lighting, "
         "or rotation as the primary difference.";
}

// `index` counts from 1 and is limited to the normalised total, so 7 of 4 becomes 4. `retry`
// enters the seed salts and nothing else: a retried variant keeps its axes, directive and deltas.
Json build_count_variant_spec(std::int64_t index, const Json& total, const Json& batch_id,
                              const Json& slider_snapshot, const Json& variation_seed, const Json& retry) {
  const std::int64_t size = normalize_variant_count(total, VARIANT_MODE_COUNT);
  const std::int64_t position = num::clamp<std::int64_t>(index, 1, size);
  const std::string retry_text = value::text_form(retry);
  Json axes = _count_axes(position - 1);
  // Built here because `axes` is moved into the spec further down.
  std::string directive = _directive_for_axes(axes);

  Json spec = Json::object();
  spec["variant_mode"] = VARIANT_MODE_COUNT;
  spec["abc_compare_active"] = false;
  spec["requested_count"] = size;
  spec["variant_index"] = position;
  spec["variant_total"] = size;
  // A seed given by the caller replaces the derived one; composition_seed is still derived from
  // the batch, the position and the retry.
  spec["variation_seed"] = value::is_empty(variation_seed)
                               ? stable_variant_seed(batch_id, position, "count:" + retry_text)
                               : value::text_form(variation_seed);
  spec["batch_id"] = helpers::value_text(batch_id);
  spec["diversity_axis"] = std::move(axes);
  spec["design_directive"] = std::move(directive);
  // Position 1 of 4 uses slots 4, 6 and 8, giving -9, -12 and -7; position 2 uses slots 7, 9 and
  // 1, giving 12, 7 and 9.
  spec["structural_delta"] = _signed_delta(position - 1, size, 0);
  spec["material_delta"] = _signed_delta(position - 1, size, 1);
  spec["proportion_delta"] = _signed_delta(position - 1, size, 2);
  spec["composition_seed"] = stable_variant_seed(batch_id, position, "composition:" + retry_text);
  spec["slider_snapshot"] = normalize_slider_snapshot(slider_snapshot);
  spec["abc_role"] = "";
  spec["abc_delta"] = "";
  return spec;
}

// The role is trimmed and upper-cased, so " b " works; anything that then matches no row throws
// std::invalid_argument.
Json build_abc_variant_spec(const Json& role, const Json& batch_id, const Json& slider_snapshot,
                            const Json& variation_seed) {
  const std::string name = text::upper(text::trim(helpers::value_text(role)));
  const AbcSpec* row = find_role(name);
  if (!row) throw std::invalid_argument("Unsupported ABC role: " + (name.empty() ? std::string("EMPTY") : name));

  Json snapshot = normalize_slider_snapshot(slider_snapshot);
  Json adjusted = Json::object();
  for (std::size_t i = 0; i < kSliderKeys.size(); ++i) {
    const std::string key(kSliderKeys[i].key);
    // Role A adds 8 to original_retention, so 95 becomes 100 and not 103. The member is sure to
    // exist as an integer because normalize_slider_snapshot fills every key.
    adjusted[key] = num::clamp<std::int64_t>(snapshot[key].get<std::int64_t>() + row->slider_delta[i], 0, 100);
  }
  const std::string role_text(row->role);

  Json spec = Json::object();
  spec["variant_mode"] = VARIANT_MODE_ABC_COMPARE;
  spec["abc_compare_active"] = true;
  spec["requested_count"] = 3;
  spec["variant_index"] = row->position;
  spec["variant_total"] = 3;
  spec["variation_seed"] = value::is_empty(variation_seed)
                               ? stable_variant_seed(batch_id, row->position, "abc:" + role_text)
                               : value::text_form(variation_seed);
  spec["batch_id"] = helpers::value_text(batch_id);
  spec["diversity_axis"] = axes_json(row->axes);
  spec["design_directive"] = std::string(row->directive);
  // These are the role's raw table values, not the change left after limiting to 0 to 100. The
  // fourth delta shows up in the adjusted snapshot alone.
  spec["structural_delta"] = row->slider_delta[1];  // design_evolution
  spec["material_delta"] = row->slider_delta[2];    // material_craft
  spec["proportion_delta"] = row->slider_delta[0];  // original_retention
  spec["composition_seed"] = stable_variant_seed(batch_id, row->position, "abc-composition:" + role_text);
  // Keeps the values as requested, next to the adjusted ones; moved out here, after the loop above
  // has read them.
  spec["slider_snapshot"] = std::move(snapshot);
  spec["adjusted_slider_snapshot"] = std::move(adjusted);
  spec["abc_role"] = role_text;
  spec["abc_delta"] = std::string(row->delta);
  return spec;
}

// In ABC mode `count` is ignored and the specs follow the order of ABC_ROLES.
Json build_variant_batch_specs(const Json& mode, const Json& count, const Json& batch_id,
                               const Json& slider_snapshot) {
  Json specs = Json::array();
  if (normalize_variant_mode(mode) == VARIANT_MODE_ABC_COMPARE) {
    for (std::string_view role : ABC_ROLES) {
      specs.push_back(build_abc_variant_spec(std::string(role), batch_id, slider_snapshot));
    }
    return specs;
  }
  const std::int64_t size = normalize_variant_count(count, VARIANT_MODE_COUNT);
  for (std::int64_t position = 1; position <= size; ++position) {
    specs.push_back(build_count_variant_spec(position, size, batch_id, slider_snapshot));
  }
  return specs;
}

// Members of `spec` replace those of `base` whole; nested objects are not merged. The mode is
// settled next, because both counts depend on it: a requested_count of 7 turns into 3 in ABC mode.
Json merge_variant_params(const Json& base, const Json& spec) {
  Json merged = base.is_object() ? base : Json::object();
  if (spec.is_object()) {
    for (const auto& [key, val] : spec.items()) merged[key] = val;
  }
  const std::string mode =
      normalize_variant_mode(member_or_null(merged, "variant_mode"), member_or_null(merged, "abc_compare_active"));
  merged["variant_mode"] = mode;
  merged["abc_compare_active"] = mode == VARIANT_MODE_ABC_COMPARE;
  merged["requested_count"] = normalize_variant_count(member_or_null(merged, "requested_count"), mode);
  merged["variant_total"] = normalize_variant_count(member_or_null(merged, "variant_total"), mode);
  const Json* snapshot = value::get(merged, "slider_snapshot");
  // Without a snapshot the sliders are looked for in the merged map itself, so values given at the
  // top level still count.
  merged["slider_snapshot"] = normalize_slider_snapshot(value::is_empty(snapshot) ? merged : *snapshot);
  // Clears role data that `base` may carry over from a comparison.
  if (mode == VARIANT_MODE_COUNT) {
    merged["abc_role"] = "";
    merged["abc_delta"] = "";
    merged.erase("abc_strategy");
  }
  return merged;
}

// False does not by itself mean ABC mode: a value that is no object gives false too.
bool is_count_mode_request(const Json& params) {
  if (!params.is_object()) return false;
  return normalize_variant_mode(member_or_null(params, "variant_mode"),
                                member_or_null(params, "abc_compare_active")) == VARIANT_MODE_COUNT;
}

// Joins the fixed lines, one line for the mode and then the spec's own directive, if it has any
// text. The spec is read as it stands, so the position and total are not limited to a range here.
std::string variant_prompt_contract(const Json& spec) {
  const std::string mode =
      normalize_variant_mode(member_or_null(spec, "variant_mode"), member_or_null(spec, "abc_compare_active"));
  auto slot_number = [&](std::string_view key) {
    const Json* v = value::get(spec, key);
    // An empty slot reads as 1, but a filled one that is no whole number, such as "two", throws.
    return value::is_empty(v) ? std::int64_t{1} : whole_or_throw(*v);
  };
  const std::int64_t position = slot_number("variant_index");
  const std::int64_t total = slot_number("variant_total");

  std::vector<std::string> lines(kContractLines.begin(), kContractLines.end());
  if (mode == VARIANT_MODE_COUNT) {
    lines.push_back("This is count-exploration variant " + std::to_string(position) + " of " +
                    std::to_string(total) +
                    "; create meaningful structural and CMF variation while respecting the reference and slider "
                    "snapshot.");
  } else {
    lines.push_back("This is explicit recommendation comparison role " +
                    text::upper(helpers::member_text(spec, "abc_role")) + "; apply the " +
                    text::lower(helpers::member_text(spec, "abc_delta")) +
                    " evolution level while retaining furniture category recognition.");
  }
  std::string directive(text::trim(helpers::member_text(spec, "design_directive")));
  if (!directive.empty()) lines.push_back(std::move(directive));
  return text::join(lines, "\n");
}

}  // namespace morvat::skills
