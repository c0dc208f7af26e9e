// Prompt rules and the design-direction compiler. The rule texts are sent to image models as
// they stand: change them only on purpose.
#include "skills/design_direction.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "core/numbers.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/common.hpp"
#include "skills/readings.hpp"
#include "skills/variant_mode.hpp"

namespace morvat::skills {

// Builds the text that steers an image model towards one furniture product per image, in two
// independent paths. One path puts fixed rules and a per-variant directive in front of a prompt
// that is already written, depending on the task type and the batch parameters. The other turns
// control scores, a designer intent and optional knowledge into a context record, then assembles a
// prompt with headed sections from that record. Both read loosely typed JSON through small helpers
// that turn a missing or mistyped member into a null, an empty map or a default. Nothing is kept
// between calls except constant tables, so the order of calls matters only inside the compiler,
// which must build the context before it reads rule texts from it.
const std::string MULTI_VARIANT_SINGLE_PRODUCT_HARD_RULE =
    "Generate exactly ONE furniture design proposal in this image. Show exactly ONE furniture product. Do not "
    "create A/B/C alternatives. Do not create comparison layouts. Do not create contact sheets, grids, triptychs "
    "or multi-product compositions.";

// The receipt wording must stay in step with the receipt reader declared in the header, which
// accepts a verdict only at the start of a line. Here both verdict samples sit in the middle of a
// line, so a model that quotes this rule back does not produce a false receipt. A line break
// placed just before either sample would undo that.
const std::string DESIGN_ITERATION_SINGLE_SUBJECT_RULE =
    "Single-Subject Output Rule (highest priority):\n"
    "Generate exactly ONE furniture design concept in this image.\n"
    "Do NOT create: multiple concepts / A/B/C alternatives / comparison layouts / contact sheets / grids / "
    "collages / multiple product variations in one canvas.\n"
    "The entire image must represent ONE independent design proposal.\n"
    "One generation = one image = one complete furniture product = one main view.\n"
    "When a multi-variant batch is requested, every variant is delivered as its own separate image file; never "
    "merge variants, their thumbnails, or their labels into one canvas. Never render letters or captions such as "
    "A / B / C inside the image.\n"
    "Machine receipt (metadata only, never render it into the image): end your response text with exactly one "
    "line - 'SINGLE_SUBJECT: PASS' when this image contains exactly one furniture design concept, otherwise "
    "'SINGLE_SUBJECT: FAIL:<short reason>'.";

// This text closes the design-iteration contract, so the compiler puts it after the guardrails.
// Unlike the single-subject rule above, it asks for no receipt line.
const std::string DESIGN_ITERATION_ONE_PRODUCT_CONTRACT =
    "One Generation = One Product (hard rule):\n"
    "Generate exactly ONE furniture design concept per image. Every image must show exactly one complete "
    "furniture product from one main view.\n"
    "Do NOT create: multiple concepts / A/B/C alternatives / comparison layouts / contact sheets / grids / "
    "collages / triptychs / multiple product variations in one canvas.\n"
    "The entire image must represent ONE independent design proposal. When multiple generations are requested, "
    "they are delivered as separate independent media results, each showing one complete product that inherits "
    "the SOURCE PRODUCT DNA.";

// Each entry has to read as a noun phrase, because the compiler joins them with commas after "Do
// not add ". The same entries are copied into the context record, so an edit here changes both the
// prompt and the record. The size is also part of the declaration in the header.
const std::array<std::string_view, 12> FURNITURE_NEGATIVE_GUARDRAILS = {
    "random metal strips",       "unnecessary gold decoration", "excessive carving",
    "unrelated luxury symbols",  "impossible structure",        "floating unsupported components",
    "unreasonable joints",       "non-manufacturable forms",    "exhibition sculpture style",
    "unrealistic proportions",   "excessive concept design",    "non-functional furniture"};

namespace {

// A function-local static gives as_map something with a lasting address to return. A temporary
// empty object would leave the caller with a dangling reference.
const Json& empty_map() {
  static const Json kEmpty = Json::object();
  return kEmpty;
}

// The result refers either to the argument or to the shared empty map, so it copies nothing and is
// valid only as long as the argument lives.
const Json& as_map(const Json& v) { return v.is_object() ? v : empty_map(); }

// Missing members come back as a shared null, so callers can ask is_array or is_object directly
// without testing a pointer. A missing member and an explicit null therefore look the same to
// them.
const Json& member(const Json& map, std::string_view key) {
  static const Json kNull;
  const Json* v = value::get(map, key);
  return v ? *v : kNull;
}

// The trimmed text form of a member, "" when it is not set.
std::string trimmed_member(const Json& map, std::string_view key) {
  return std::string(text::trim(helpers::member_text(map, key)));
}

// Integer reading of the directive: 0 when not set or unreadable.
std::int64_t integer_member(const Json& map, std::string_view key) {
  // A value that cannot be read as a whole number ends as 0, just like a missing one. The
  // directive then raises 0 to 1 where it needs a position or a total.
  const Json* v = value::get(map, key);
  if (value::is_empty(v)) return 0;
  return whole_number(*v).value_or(0);
}

// "structural_delta" -> "Structural Delta".
std::string title_label(std::string_view key) {
  std::string out;
  bool word_start = true;
  for (char c : key) {
    if (c == '_') {
      out.push_back(' ');
      word_start = true;
      continue;
    }
    // The cast to unsigned char is required: toupper has undefined behaviour for negative values,
    // which a plain char can hold for bytes outside ASCII.
    out.push_back(word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    word_start = false;
  }
  return out;
}

// The heading is passed without a line break because every item brings its own in front.
// "PRESERVE:" with its five rules gives six lines and no trailing break, which lets the caller
// join sections with blank lines.
template <std::size_t N>
std::string bullet_section(std::string_view heading, const std::array<std::string_view, N>& items) {
  std::string out(heading);
  for (std::string_view item : items) {
    out += "\n- ";
    out += item;
  }
  return out;
}

}  // namespace

// ---- Single-subject prompt rules ------------------------------------------------------------

bool is_design_iteration_task(const Json& task_type) {
  // Trimming and upper-casing come first, so " design_iteration " matches as well. Both the rule
  // path and the compiler use this test, so another accepted name would change the output of both.
  const std::string kind = text::upper(text::trim(helpers::value_text(task_type)));
  return kind == "DESIGN_EVOLUTION" || kind == "DESIGN_ITERATION";
}

// The mode is checked first through normalize_variant_mode, which also receives the compare flag;
// a batch in another mode is refused whatever its size. Only then is the size read, and an
// unreadable size counts as 0 and gives false.
bool is_count_variant_task(const Json& workflow_params) {
  const Json& params = as_map(workflow_params);
  if (normalize_variant_mode(member(params, "variant_mode"), member(params, "abc_compare_active")) !=
      VARIANT_MODE_COUNT) {
    return false;
  }
  const Json* total = value::get(params, "variant_total");
  // requested_count is a fallback, not a second vote. With variant_total unset and requested_count
  // 3 the result is true; with variant_total 1 and requested_count 4 the total of 1 decides and
  // the result is false.
  if (value::is_empty(total)) total = value::get(params, "requested_count");
  const std::int64_t count = value::is_empty(total) ? 0 : whole_number(*total).value_or(0);
  return count >= 2;
}

// Collects one line per setting that is present and joins them in a fixed order: batch position,
// mode wording, seed, strength, axes, branch details, then presentation notes. Settings that are
// absent leave no line, so the text grows only with what the batch supplies.
std::string build_variation_directive(const Json& workflow_params) {
  const Json& params = as_map(workflow_params);
  const std::int64_t index = integer_member(params, "variant_index");
  const std::int64_t raw_total = integer_member(params, "variant_total");
  const std::string seed = trimmed_member(params, "variation_seed");
  // A seed alone is enough to get a directive. A total of 1 without a seed returns "", while a
  // total of 1 with a seed goes on and reads "position 1 of 1".
  if (raw_total < 2 && seed.empty()) return "";

  // Positions are counted from 1 in the text. An unset index or total was read as 0, and the lower
  // bound keeps "position 0 of 0" out of the prompt.
  const std::int64_t position = std::max<std::int64_t>(1, index);
  const std::int64_t total = std::max<std::int64_t>(1, raw_total);
  // An unset mode is worded as "count". The lower-cased text is printed in the batch line and also
  // picks the branch below, where everything other than the compare mode gets the exploration
  // wording.
  const Json* mode_value = value::get(params, "variant_mode");
  const std::string mode =
      value::is_empty(mode_value) ? std::string("count") : text::lower(text::trim(value::text_form(*mode_value)));
  const bool compare = mode == VARIANT_MODE_ABC_COMPARE;

  std::vector<std::string> lines;
  lines.push_back("Variation Directive (batch context):");
  lines.push_back("This image is independent variant position " + std::to_string(position) + " of " +
                  std::to_string(total) + " in a " + mode + " batch.");
  lines.push_back(
      "Every variant is delivered as its own separate image. This image must contain ONLY this single variant as "
      "one complete furniture product.");
  lines.push_back("Never render the other variants, their thumbnails, or their labels inside this image.");
  if (compare) {
    // The role is optional, and without it a compare batch gets no role line. With abc_role "b"
    // and no abc_delta the line names role B and "the declared evolution level", so the sentence
    // stays whole when the level is missing.
    const std::string role = text::upper(trimmed_member(params, "abc_role"));
    if (!role.empty()) {
      std::string delta = text::lower(trimmed_member(params, "abc_delta"));
      if (delta.empty()) delta = "declared";
      lines.push_back("This is explicit recommendation role " + role + "; apply the " + delta + " evolution level.");
    }
  } else {
    // The model is told not to read meaning into the position, since a number such as 2 of 3 could
    // otherwise be taken for a fixed rank between a mild and a bold design.
    lines.push_back(
        "This is count exploration, not A/B/C comparison. Create meaningful structural and CMF differences; do "
        "not interpret the numeric position as a light/balanced/innovative label.");
  }
  if (!seed.empty()) {
    lines.push_back("Variation seed for this variant: " + seed +
                    ". Use it to steer unique styling decisions so this variant differs from every other variant "
                    "in the batch.");
  }
  // A strength that cannot be read as a finite number adds no line. A readable one is limited to
  // the scale that the text explains: 1.7 prints as 1.00 and -0.2 as 0.00. The limit also keeps
  // the formatted text far below the 32 bytes of the buffer.
  if (auto strength = finite_number(member(params, "evolution_strength"))) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", num::clamp(*strength, 0.0, 1.0));
    lines.push_back(std::string("Evolution strength for this variant: ") + buffer +
                    " (0 = conservative, 1 = bold).");
  }
  std::string axes;
  // Axes may come as a list or as one text. In a list, blank items are dropped so that no empty
  // place appears between commas: ["silhouette", " ", "lines"] becomes "silhouette, lines".
  if (const Json& axis = member(params, "diversity_axis"); axis.is_array()) {
    std::vector<std::string> names;
    for (const Json& item : axis) {
      std::string name(text::trim(value::text_form(item)));
      if (!name.empty()) names.push_back(std::move(name));
    }
    axes = text::join(names, ", ");
  } else {
    axes = trimmed_member(params, "diversity_axis");
  }
  if (!axes.empty()) lines.push_back("Primary diversity axes for this variant: " + axes + ".");
  if (std::string directive = trimmed_member(params, "design_directive"); !directive.empty()) {
    lines.push_back("Design directive: " + directive);
  }
  if (const Json& profile = member(params, "variant_profile"); profile.is_object()) {
    std::vector<std::string> parts;
    // The parts follow this key order, not the order in the map, so equal profiles give equal
    // text. A profile with mood "calm" and structure "frame" prints "structure=frame, mood=calm";
    // other keys are ignored.
    for (std::string_view key : {"structure", "craft", "material", "mood"}) {
      const Json* v = value::get(profile, key);
      if (!value::is_empty(v)) parts.push_back(std::string(key) + "=" + value::text_form(*v));
    }
    if (!parts.empty()) lines.push_back("Controlled-diversity branch profile: " + text::join(parts, ", ") + ".");
  }
  if (std::string branch = trimmed_member(params, "branch_directive_en"); !branch.empty()) {
    // The branch directive goes in without a label or an added full stop, so it has to be a
    // complete sentence by itself.
    lines.push_back(std::move(branch));
  }
  {
    std::vector<std::string> levels;
    for (std::string_view key : {"innovation_level", "proportion_shift_level", "craft_shift_level",
                                 "cmf_shift_level", "silhouette_shift_level"}) {
      const Json* v = value::get(params, key);
      // Only a missing value, a null and an empty string are skipped. A level of 0 is a real
      // setting and is printed, for example as "innovation_level=0".
      if (!v || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty())) continue;
      levels.push_back(std::string(key) + "=" + value::text_form(*v));
    }
    if (!levels.empty()) lines.push_back("Branch shift levels: " + text::join(levels, ", ") + ".");
  }
  if (value::truthy(member(params, "preserve_core_structure"))) {
    lines.push_back(
        "Preserve the reference product's core structure and category identity; diverge only along the assigned "
        "branch axes.");
  }
  // The label is derived from the key, so "material_delta" prints as "Material Delta: ...". The
  // skip test is the same as for the levels above, and a numeric delta of 0 is kept.
  for (std::string_view key : {"structural_delta", "material_delta", "proportion_delta"}) {
    const Json* v = value::get(params, key);
    if (!v || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty())) continue;
    lines.push_back(title_label(key) + ": " + value::text_form(*v) + ".");
  }
  // Entries are sorted so that the text does not depend on how the JSON object stores its keys.
  // Keys within one object are distinct, so the values never decide the order.
  if (const Json& snapshot = member(params, "slider_snapshot"); snapshot.is_object()) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [key, val] : snapshot.items()) entries.emplace_back(key, value::text_form(val));
    // UTF-8 byte order is code point order.
    std::sort(entries.begin(), entries.end());
    std::vector<std::string> parts;
    for (auto& [key, val] : entries) parts.push_back(key + "=" + val);
    lines.push_back("Slider snapshot (batch center, not an absolute lock): " + text::join(parts, ", ") + ".");
  }
  // Only the presence of a composition seed matters here. Its value is not printed; the line
  // merely limits what such a seed may influence.
  if (value::truthy(member(params, "composition_seed"))) {
    lines.push_back(
        "Composition seed may change only a minor presentation detail; it must never substitute for design "
        "differences.");
  }
  // The strategy label is read only in compare mode, so one left in the parameters of a count
  // batch cannot steer its variants.
  if (compare) {
    if (const Json& strategy = member(params, "abc_strategy"); strategy.is_object()) {
      if (std::string label = trimmed_member(strategy, "label"); !label.empty()) {
        lines.push_back("Design direction for this variant: " + label + ".");
      }
    }
  }
  // Single line breaks keep the directive together as one block, because
  // append_single_subject_sections separates its sections with blank lines.
  return text::join(lines, "\n");
}

// The rules go in front and the caller's prompt comes last, unchanged. A count batch of three
// gives work order, single-subject rule, directive, prompt. A design task without a batch or a
// seed gives just the rule and the prompt, because its directive is empty.
std::string append_single_subject_sections(std::string_view prompt, const Json& workflow_params,
                                           bool utility_route) {
  const Json& params = as_map(workflow_params);
  // The utility flag is tested before anything else, so such a route gets its prompt back even
  // when the parameters describe a design task or a count batch.
  if (utility_route) return std::string(prompt);
  const bool count_mode = is_count_variant_task(params);
  // Either condition is enough. A count batch therefore gets the rules even when its task type is
  // not a design iteration, and a design task gets them without a batch.
  if (!is_design_iteration_task(member(params, "task_type")) && !count_mode) return std::string(prompt);
  std::vector<std::string> sections;
  if (count_mode) sections.push_back(MULTI_VARIANT_SINGLE_PRODUCT_HARD_RULE);
  sections.push_back(DESIGN_ITERATION_SINGLE_SUBJECT_RULE);
  if (std::string directive = build_variation_directive(params); !directive.empty()) {
    sections.push_back(std::move(directive));
  }
  sections.emplace_back(prompt);
  return text::join(sections, "\n\n");
}

// The order is a contract with compile_gemini_design_prompt, which cuts this list by position: the
// first three sections go near the top and the rest after the guardrails. Inserting or moving a
// section here means adjusting that cut as well.
std::vector<std::string> _design_iteration_contract_sections() {
  std::vector<std::string> fields(DESIGN_ITERATION_SOURCE_DNA_FIELDS.begin(), DESIGN_ITERATION_SOURCE_DNA_FIELDS.end());
  return {
      "Source Product DNA:\nFirst analyze the SOURCE PRODUCT in the reference image and record its DNA: " +
          text::join(fields, "; ") + ". Every evolution decision below must build on this recorded DNA.",
      bullet_section("PRESERVE:", DESIGN_ITERATION_PRESERVE_RULES),
      bullet_section("EVOLVE:", DESIGN_ITERATION_EVOLVE_RULES),
      bullet_section("Forbidden (unless the user explicitly requests it):", DESIGN_ITERATION_FORBIDDEN_RULES),
      DESIGN_ITERATION_ONE_PRODUCT_CONTRACT,
  };
}

std::int64_t _score(const Json& value, std::int64_t fallback) { return control_score(value, fallback); }

// Each bound belongs to the higher band: 39 is "low-medium" and 40 is "medium". There is no range
// check, so values below 0 read as "low" and values above 100 as "high".
std::string _level(std::int64_t value) {
  if (value < 20) return "low";
  if (value < 40) return "low-medium";
  if (value < 60) return "medium";
  if (value < 80) return "medium-high";
  return "high";
}

// ---- Design-direction compiler ----------------------------------------------------------------

namespace {

// One row of the intent table: trigger tokens and the phrases they select. A row with fewer than
// four tokens leaves the remaining places as empty views, which the search has to skip. The
// phrases carry no final full stop because the compiler adds the punctuation.
struct IntentLanguage {
  std::array<std::string_view, 4> tokens;
  std::string_view design_language;
  std::string_view form_character;
  std::string_view material_expression;
  std::string_view avoid_style;
};

// The first row whose token occurs in the lower-cased intent wins; the last row is the default.
constexpr std::array<IntentLanguage, 4> kIntentLanguages = {{
    {{"宋式", "宋代", "宋韵", "song dynasty"},
     "Chinese Song dynasty inspired contemporary furniture",
     "lightweight horizontal proportion, restrained silhouette, elegant structure",
     "natural wood craftsmanship, soft textile, authentic material transition",
     "heavy decoration, excessive luxury elements"},
    {{"新中式", "东方", "中式", "chinese"},
     "contemporary Chinese furniture with restrained Eastern design language",
     "balanced proportion, calm silhouette, refined structural rhythm",
     "authentic wood, tactile textile or leather, precise material transitions",
     "costume-like ornament, random traditional symbols, excessive luxury decoration"},
    {{"极简", "简约", "minimal", "minimalist"},
     "contemporary minimalist furniture",
     "clear silhouette, quiet proportion, reduced visual noise",
     "honest materials, precise edges, restrained surface treatment",
     "ornamental clutter, unnecessary hardware, decorative excess"},
    {{},
     "contemporary furniture design interpreted from the designer's intent",
     "coherent silhouette, controlled proportion, clear component relationships",
     "authentic materials, refined edges, continuous and believable transitions",
     "unrelated ornament, random luxury cues, decorative noise"},
}};

// Pairs the name under which a score is stored with a second name accepted on input. The output
// record uses only the first.
struct Control {
  std::string_view key;
  std::string_view alias;
};
// The position in this table is the index into the scores array of build_design_direction_context,
// which hands scores 0 to 3 to the identity, form, craft and commercial rules. Reordering the rows
// would silently pair scores with the wrong rules.
constexpr std::array<Control, 4> kControls = {{
    {"identity_retention", "original_retention"},
    {"form_innovation", "design_evolution"},
    {"craft_cmf_evolution", "material_craft"},
    {"commercial_readiness", "commercial_feasibility"},
}};

// Presence of the main key decides, not its quality. If that key holds something unreadable the
// result is 50, and the alias is not consulted.
std::int64_t control_value(const Json& values, const Control& control) {
  const Json* v = value::get(values, control.key);
  if (!v) v = value::get(values, control.alias);
  return v ? _score(*v, 50) : 50;
}

// The rule functions check thresholds from the highest down, so the first match is the strictest
// one reached. With every control at the default 50, this rule gives its middle text, form keeps
// the original language, craft gives its middle text and commercial allows measured exploration.
std::string_view identity_rule(std::int64_t score) {
  if (score >= 70) return "preserve product category, core silhouette, primary proportions and signature structure";
  if (score >= 40) return "preserve product identity while allowing controlled reinterpretation of secondary form";
  return "allow broader reinterpretation while retaining recognizable furniture function";
}

// There are just two levels here, and the bound of 60 lies above the default of 50, so an unset
// control stays conservative. Even the freer text holds the furniture category fixed.
std::string_view form_rule(std::int64_t score) {
  if (score >= 60) {
    return "allow form exploration in silhouette, proportion and component expression, but do not change the "
           "furniture category";
  }
  return "keep the original design language and limit changes to controlled refinement and local evolution";
}

std::string_view craft_rule(std::int64_t score) {
  if (score >= 70) {
    return "prioritize proportion refinement, wood joinery, edge treatment, material authenticity and "
           "craftsmanship details";
  }
  if (score >= 40) return "refine material transitions, surface treatment, edge quality and visible construction details";
  return "retain the reference CMF and avoid unnecessary material or ornament changes";
}

// The strict text needs at least 80, the highest bound among the four rules; 79 still permits
// concept exploration.
std::string_view commercial_rule(std::int64_t score) {
  if (score >= 80) {
    return "enforce production feasibility, realistic furniture scale, credible joints, complete product logic and "
           "commercial photography realism";
  }
  return "keep structure credible and functional while allowing measured concept exploration";
}

// Codes are compared exactly, so the caller upper-cases them first. An unlisted code such as
// "OTHER" gets a neutral phrase that still fits the sentence "Locked product category: ...".
std::string_view category_label(std::string_view code) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kLabels = {{
      {"SOFA", "sofa"},
      {"BED", "bed"},
      {"DINING_TABLE", "dining table"},
      {"DINING_CHAIR", "dining chair"},
      {"LOUNGE_CHAIR", "lounge chair"},
      {"CABINET", "cabinet"},
      {"SIDEBOARD", "sideboard"},
      {"COFFEE_TABLE", "coffee table"},
      {"DESK", "desk"},
  }};
  for (const auto& [known, label] : kLabels) {
    if (known == code) return label;
  }
  return "the locked furniture category";
}

// `first`, else `second` when `first` is absent or empty.
const Json& first_set(const Json& map, std::initializer_list<std::string_view> keys) {
  static const Json kNull;
  // Keys are tried in the order given and the first one with a value wins; values of later keys
  // are not merged in. If none is set, the shared null is returned, which _string_items turns into
  // an empty list.
  for (std::string_view key : keys) {
    const Json* v = value::get(map, key);
    if (!value::is_empty(v)) return *v;
  }
  return kNull;
}

// Adds to the end without clearing or removing duplicates, so several sources can be gathered in
// one list by repeated calls.
void append_items(std::vector<std::string>& out, const Json& value) {
  for (std::string& item : _string_items(value)) out.push_back(std::move(item));
}

std::string text_or(const Json& map, std::string_view key, std::string_view fallback) {
  const Json* v = value::get(map, key);
  return value::is_empty(v) ? std::string(fallback) : value::text_form(*v);
}

}  // namespace

// Picks one row of phrases for an intent. Row order settles overlaps: an intent naming both "新中式"
// and "minimal" gets the Chinese row, because it stands earlier. An empty intent matches no token
// and ends with the default row.
Json _intent_language(std::string_view intent) {
  // The intent is lower-cased once and the tokens are not, so Latin tokens in the table must be
  // written in lower case or they can never match.
  const std::string lowered = text::lower(intent);
  const IntentLanguage* chosen = &kIntentLanguages.back();
  for (const IntentLanguage& row : kIntentLanguages) {
    bool hit = false;
    for (std::string_view token : row.tokens) {
      // The empty check is essential. Searching for an empty string succeeds at position 0, so a
      // row with unused token places would match every intent.
      if (!token.empty() && lowered.find(token) != std::string::npos) hit = true;
    }
    if (hit) {
      chosen = &row;
      break;
    }
  }
  // These key names are copied as they are into the context record and read back by the compiler,
  // so a rename has to be made in both places.
  Json out = Json::object();
  out["design_language"] = std::string(chosen->design_language);
  out["form_character"] = std::string(chosen->form_character);
  out["material_expression"] = std::string(chosen->material_expression);
  out["avoid_style"] = std::string(chosen->avoid_style);
  return out;
}

// Gives a list of trimmed, non-blank texts from a list or a single string, keeping order and
// duplicates. A string is not split: "oak, walnut" stays one item. A bare number, a map or a null
// gives an empty list.
std::vector<std::string> _string_items(const Json& value) {
  std::vector<std::string> items;
  if (value.is_array()) {
    for (const Json& item : value) {
      if (item.is_null()) continue;
      std::string text(text::trim(value::text_form(item)));
      if (!text.empty()) items.push_back(std::move(text));
    }
  } else if (value.is_string()) {
    std::string text(text::trim(value.get_ref<const std::string&>()));
    if (!text.empty()) items.push_back(std::move(text));
  }
  return items;
}

Json _knowledge_dict(const Json& value) { return value.is_object() ? value : Json::object(); }

// Turns up to three knowledge maps into headed sections, each added only when it has something to
// say. An empty result has a meaning for the compiler: the knowledge is then left out of the
// context record too.
std::vector<std::string> _knowledge_sections(const Json& knowledge_context) {
  const Json& context = as_map(knowledge_context);
  std::vector<std::string> sections;
  if (context.empty()) return sections;

  if (const Json& style = as_map(member(context, "style_dna")); !style.empty()) {
    const std::string name(text::trim(helpers::value_text(first_set(style, {"style_name", "name"}))));
    std::vector<std::string> keywords;
    // Only one of the two keyword members is used, but the visual and form language are added
    // after it. The name "Nordic" with the keywords "calm" and "low" gives "Follow the Nordic
    // style direction; Key design language: calm, low."
    append_items(keywords, first_set(style, {"keywords", "prompt_keywords"}));
    append_items(keywords, member(style, "visual_language"));
    append_items(keywords, member(style, "form_language"));
    std::vector<std::string> parts;
    if (!name.empty()) parts.push_back("Follow the " + name + " style direction");
    if (!keywords.empty()) parts.push_back("Key design language: " + text::join(keywords, ", "));
    if (!parts.empty()) sections.push_back("Style Direction:\n" + text::join(parts, "; ") + ".");
  }
  if (const Json& material = as_map(member(context, "material_dna")); !material.empty()) {
    std::vector<std::string> lines;
    // The label is written only together with items, so an empty list leaves no dangling "Avoid: "
    // in the prompt.
    auto add = [&](std::string_view label, const std::vector<std::string>& items) {
      if (!items.empty()) lines.push_back(std::string(label) + text::join(items, ", "));
    };
    // The names in each list are alternatives for the same information, in order of preference.
    // When preferred_materials is set, material_family and matching_materials are not read.
    add("Preferred materials: ",
        _string_items(first_set(material, {"preferred_materials", "material_family", "matching_materials"})));
    add("Craft expression: ", _string_items(first_set(material, {"craft_language", "surface_language"})));
    add("Avoid: ", _string_items(first_set(material, {"avoid", "avoid_elements"})));
    if (!lines.empty()) sections.push_back("Material Direction:\n" + text::join(lines, ". ") + ".");
  }
  if (const Json& furniture = as_map(member(context, "furniture_dna")); !furniture.empty()) {
    std::vector<std::string> lines;
    if (std::string category = trimmed_member(furniture, "category"); !category.empty()) {
      lines.push_back("Furniture category: " + category);
    }
    // As with the materials, the first member that is set supplies all the constraints. Structural
    // constraints and functional invariants are therefore not combined when both are present.
    auto constraints =
        _string_items(first_set(furniture, {"constraints", "structural_constraints", "functional_invariants"}));
    if (!constraints.empty()) lines.push_back("Constraints: " + text::join(constraints, ", "));
    auto rules = _string_items(first_set(furniture, {"proportion_rules", "manufacturing_rules"}));
    if (!rules.empty()) lines.push_back("Rules: " + text::join(rules, ", "));
    if (!lines.empty()) sections.push_back("Furniture Constraints:\n" + text::join(lines, ". ") + ".");
  }
  return sections;
}

// Produces the record that the compiler reads its phrases from. The scores are stored first, then
// the intent with its language phrases, then the rule texts derived from those scores, so a reader
// can see both the numbers and the wording they led to.
Json build_design_direction_context(const Json& values, std::string_view designer_intent) {
  const Json& source = as_map(values);
  Json context = Json::object();
  std::array<std::int64_t, 4> scores{};
  for (std::size_t i = 0; i < kControls.size(); ++i) {
    // The score is kept in the array as well as in the record, so the rule choice below works on
    // plain integers and need not read them back from JSON.
    scores[i] = control_value(source, kControls[i]);
    context[std::string(kControls[i].key)] = scores[i];
  }
  std::string intent(designer_intent);
  // The argument takes precedence, and the member of the map is read only when the argument is
  // empty. The result is trimmed before the language lookup and before it is stored.
  if (intent.empty()) intent = helpers::member_text(source, "designer_intent");
  intent = std::string(text::trim(intent));
  Json language = _intent_language(intent);
  context["designer_intent"] = intent;
  for (const auto& [key, val] : language.items()) context[key] = val;
  context["identity_rule"] = std::string(identity_rule(scores[0]));
  context["form_rule"] = std::string(form_rule(scores[1]));
  context["craft_rule"] = std::string(craft_rule(scores[2]));
  context["commercial_rule"] = std::string(commercial_rule(scores[3]));
  Json guardrails = Json::array();
  for (std::string_view item : FURNITURE_NEGATIVE_GUARDRAILS) guardrails.push_back(std::string(item));
  context["negative_design_guardrails"] = std::move(guardrails);
  return context;
}

// Compiles in a fixed order: objective, reference, iteration contract when it applies, evolution,
// craft, structure, guardrails, closing contract parts, knowledge. Non-iteration tasks skip both
// contract parts and the completion text, which leaves six sections plus any knowledge.
std::pair<std::string, Json> compile_gemini_design_prompt(std::string_view prompt, const Json& values,
                                                          const Json& knowledge_context, const Json& task_type) {
  const std::string clean_prompt(text::trim(prompt));
  const Json& source = as_map(values);
  Json context = build_design_direction_context(source, helpers::member_text(source, "designer_intent"));
  const std::string& intent = context["designer_intent"].get_ref<const std::string&>();
  // A named copy with a fallback sentence. Being a copy, it does not depend on the context record,
  // which is still extended and finally moved out below.
  const std::string intent_text = intent.empty() ? std::string("No additional designer intent provided.") : intent;
  const bool iteration = is_design_iteration_task(task_type);
  // Only keys that build_design_direction_context has stored as strings may be asked for here. The
  // non-const lookup would add a null for an unknown key, and get_ref then fails on the wrong
  // type.
  auto text_of = [&](std::string_view key) -> const std::string& {
    return context[std::string(key)].get_ref<const std::string&>();
  };

  std::vector<std::string> sections;
  sections.push_back("Design Objective:\n" +
                     (clean_prompt.empty()
                          ? std::string("Create a refined furniture design evolution from the reference image.")
                          : clean_prompt));
  sections.push_back("Reference Understanding:\nTreat the input image as the primary furniture identity reference. " +
                     text_of("identity_rule") + ". Designer intent: " + intent_text);
  std::vector<std::string> contract;
  if (iteration) {
    contract = _design_iteration_contract_sections();
    // Source DNA, PRESERVE and EVOLVE come before the design sections that rely on them. The
    // forbidden list and the one-product contract are held back until after the guardrails, so the
    // limits stand near the end.
    sections.insert(sections.end(), contract.begin(), contract.begin() + 3);
    const std::string image_type = text::upper(text::trim(text_or(source, "input_image_type", "AUTO_DETECT")));
    const std::string target(text::trim(text_or(source, "completion_target", "AUTO_DETECT_FULL_PRODUCT")));
    // The default "OTHER" is not a listed code, so an unset category prints "the locked furniture
    // category". A value of "sofa" is upper-cased to "SOFA" and prints "sofa".
    const std::string category = text::upper(text::trim(text_or(source, "locked_product_category", "OTHER")));
    sections.push_back(
        "Image Completion Contract:\nFirst classify the reference image as " + image_type +
        ": determine whether it is a partial local feature or a complete product before designing. Completion "
        "target: " +
        target + ". Locked product category: " + std::string(category_label(category)) +
        ". If the reference is a partial feature image, reconstruct and output the entire corresponding furniture "
        "product, centered and fully visible on a clean pure-white background. Never output only the "
        "cropped/local feature, never treat the partial crop as the final product, and never let a complete "
        "product image degrade into a cropped detail. For a partial sofa reference, default to a complete "
        "three-seat sofa unless the explicit product specification says otherwise.");
  }
  sections.push_back("Design Evolution:\n" + text_of("design_language") + "; " + text_of("form_character") + ". " +
                     text_of("form_rule") + ".");
  // The warning about gold lines and hardware is added for every score, because the craft rule may
  // ask for more craftsmanship and that must not turn into ornament.
  sections.push_back("Craft Direction:\n" + text_of("material_expression") + ". " + text_of("craft_rule") +
                     ". High craft quality must not be interpreted as gold lines, metal trims, decorative hardware or "
                     "luxury ornaments.");
  sections.push_back("Structural Constraints:\n" + text_of("commercial_rule") +
                     ". Maintain believable load paths, support, joints, ergonomics and proportions.");
  std::vector<std::string> guardrails(FURNITURE_NEGATIVE_GUARDRAILS.begin(), FURNITURE_NEGATIVE_GUARDRAILS.end());
  sections.push_back("Negative Design Guardrails:\nDo not add " + text::join(guardrails, ", ") +
                     ". Prefer restraint, material authenticity and product-level completeness.");
  // The offset 3 must equal the one used for the first insert. A different number would drop a
  // contract section or print it twice.
  if (iteration) sections.insert(sections.end(), contract.begin() + 3, contract.end());

  std::vector<std::string> knowledge = _knowledge_sections(knowledge_context);
  if (!knowledge.empty()) {
    // The knowledge is recorded only when it contributed text, so its presence in the record shows
    // that the prompt was influenced by it.
    context["knowledge_context"] = knowledge_context;
    sections.insert(sections.end(), knowledge.begin(), knowledge.end());
  }
  return {text::join(sections, "\n\n"), std::move(context)};
}

bool should_compile_gemini_design_prompt(const Json& workflow_params) {
  if (!workflow_params.is_object()) return false;
  // Only the boolean true switches compilation off; a text "true" or the number 1 does not.
  // Without a design_context the lookup gives null, which is not a map, so the answer is false.
  const Json& utility = member(workflow_params, "utility_route");
  if (utility.is_boolean() && utility.get<bool>()) return false;
  return member(workflow_params, "design_context").is_object();
}

}  // namespace morvat::skills
