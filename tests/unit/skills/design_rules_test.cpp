// The single-subject prompt rules and the variation directive.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/text.hpp"
#include "skills/design_direction.hpp"
#include "skills/variant_mode.hpp"

namespace morvat::skills {
namespace {

// For literal fixtures: bad JSON throws and ends the test.
Json parse(const char* text) { return Json::parse(text); }

// Compares whole lines, so a directive line with extra words before or after it does not count as
// found. A plain find would accept such a line.
bool has_line(const std::string& text, const std::string& line) {
  auto lines = text::split(text, "\n");
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(SingleSubjectRules, CountSlotTwoOfFourGolden) {
  // The slot's fields are merged over the request parameters. The "ignored" prompt among them must
  // not appear in the result, since the text comes from the first argument of
  // append_single_subject_sections. The golden text holds a fixed seed, so the seed for slot 2 of
  // 4 in batch "b1" must come out the same on every run.
  Json params = merge_variant_params(parse(R"({"prompt":"ignored"})"), build_count_variant_spec(2, 4, "b1"));
  // The order is part of the check: the hard rule for batches, then the single-subject rule, then
  // the directive, and the user's prompt last, with a blank line between the parts. No sliders
  // were passed in, so the snapshot shows 50 for all four.
  const std::string expected =
      MULTI_VARIANT_SINGLE_PRODUCT_HARD_RULE + "\n\n" + DESIGN_ITERATION_SINGLE_SUBJECT_RULE + "\n\n" +
      "Variation Directive (batch context):\n"
      "This image is independent variant position 2 of 4 in a count batch.\n"
      "Every variant is delivered as its own separate image. This image must contain ONLY this single variant as "
      "one complete furniture product.\n"
      "Never render the other variants, their thumbnails, or their labels inside this image.\n"
      "This is count exploration, not A/B/C comparison. Create meaningful structural and CMF differences; do not "
      "interpret the numeric position as a light/balanced/innovative label.\n"
      "Variation seed for this variant: mvvar-7500247ff4cffd4d. Use it to steer unique styling decisions so this "
      "variant differs from every other variant in the batch.\n"
      "Primary diversity axes for this variant: backrest_structure, upholstery_volume, material_cmf.\n"
      "Design directive: Create one independent furniture design proposal. Make meaningful, visible design "
      "differences in backrest structure, upholstery volume and body relationship, material and CMF direction. "
      "Keep the same furniture category and reference DNA. Do not use camera angle, background, lighting, or "
      "rotation as the primary difference.\n"
      "Structural Delta: 12.\n"
      "Material Delta: 7.\n"
      "Proportion Delta: 9.\n"
      "Slider snapshot (batch center, not an absolute lock): commercial_feasibility=50, design_evolution=50, "
      "material_craft=50, original_retention=50.\n"
      "Composition seed may change only a minor presentation detail; it must never substitute for design "
      "differences.\n\n"
      "a walnut sofa";
  EXPECT_EQ(append_single_subject_sections("a walnut sofa", params), expected);
  // With the last argument true, the prompt comes back unchanged even for a batch slot.
  EXPECT_EQ(append_single_subject_sections("a walnut sofa", params, true), "a walnut sofa");
}

TEST(SingleSubjectRules, WhoReceivesTheRule) {
  const std::string rule = DESIGN_ITERATION_SINGLE_SUBJECT_RULE;
  // The task type is trimmed, and the next check shows that its case is ignored. Both iteration
  // and evolution get the rule without being part of a batch, and neither gets a directive,
  // because there is no second image and no seed.
  EXPECT_EQ(append_single_subject_sections("p", parse(R"({"task_type":" design_evolution "})")), rule + "\n\np");
  EXPECT_EQ(append_single_subject_sections("", parse(R"({"task_type":"DESIGN_ITERATION"})")), rule + "\n\n");
  EXPECT_EQ(append_single_subject_sections("p", nullptr), "p");
  EXPECT_EQ(append_single_subject_sections("p", parse(R"({"task_type":"TEXT_TO_IMAGE"})")), "p");
  // The flag also wins when the task type and the batch size would each ask for a rule.
  EXPECT_EQ(append_single_subject_sections("p", parse(R"({"task_type":"design_iteration","variant_total":3})"), true),
            "p");

  // A variant_total of 1 is a real answer and hides requested_count.
  EXPECT_FALSE(is_count_variant_task(parse(R"({"variant_total":1,"requested_count":5})")));
  // A variant_total of 0 counts as not given, so requested_count decides, and 3 is more than one
  // image.
  EXPECT_TRUE(is_count_variant_task(parse(R"({"variant_total":0,"requested_count":3})")));
  // A string has to hold a whole number: "2.5" is not cut to 2, while " 2 " is accepted after
  // trimming.
  EXPECT_FALSE(is_count_variant_task(parse(R"({"variant_total":"2.5"})")));
  EXPECT_TRUE(is_count_variant_task(parse(R"({"variant_total":" 2 "})")));
  // An active comparison is not a count batch, however many images it has.
  EXPECT_FALSE(is_count_variant_task(parse(R"({"variant_total":3,"abc_compare_active":true})")));

  // A comparison slot gets the rule and its directive, never the count work order.
  Json abc = merge_variant_params(parse(R"({"task_type":"design_evolution"})"), build_abc_variant_spec("B", "b"));
  std::string out = append_single_subject_sections("p", abc);
  EXPECT_EQ(out.find(MULTI_VARIANT_SINGLE_PRODUCT_HARD_RULE), std::string::npos);
  // rfind from position 0 makes this a starts-with check: the rule opens the text and the
  // directive follows it directly.
  EXPECT_EQ(out.rfind(rule + "\n\nVariation Directive (batch context):\n", 0), 0u);
  // The word "medium" comes from the spec built for role B; without a delta the line would say
  // "declared", as a row in the table below shows.
  EXPECT_TRUE(has_line(out, "This is explicit recommendation role B; apply the medium evolution level."));
  EXPECT_TRUE(text::ends_with(out, "\n\np"));
}

TEST(SingleSubjectRules, DirectiveLines) {
  // Each case: extra parameters over a two-image batch, the line looked for, whether it is there.
  struct Case {
    // Merged over a base of variant_total 2, so a row needs to name only what it changes.
    const char* params;
    const char* line;
    bool present;
  };
  // Several rows fix rules that are easy to break. An index of 7 in a batch of 4 is printed as
  // given, with no clamping, while strength is clamped to 0..1, so 1.7 prints 1.00. A profile
  // lists its parts in a set order, not input order, and skips 0, whereas shift levels and deltas
  // keep 0 and skip only empty text. Booleans and null print as True, False and None. Slider keys
  // are sorted, and an empty snapshot still writes its line. A strategy label appears only in
  // comparison mode.
  const Case cases[] = {
      {"{}", "Variation Directive (batch context):", true},
      {"{}", "This image is independent variant position 1 of 2 in a count batch.", true},
      {R"({"variant_index":7,"variant_total":4})", "This image is independent variant position 7 of 4 in a count batch.", true},
      {R"({"variant_mode":" ABC_Compare "})", "This image is independent variant position 1 of 2 in a abc_compare batch.", true},
      {"{}", "Every variant is delivered as its own separate image. This image must contain ONLY this single variant as one complete furniture product.", true},
      {"{}", "Never render the other variants, their thumbnails, or their labels inside this image.", true},
      {R"({"variant_mode":"abc_compare","abc_role":" b "})", "This is explicit recommendation role B; apply the declared evolution level.", true},
      {R"({"variant_mode":"abc_compare","abc_role":"c","abc_delta":" HIGH "})", "This is explicit recommendation role C; apply the high evolution level.", true},
      {"{}", "This is count exploration, not A/B/C comparison. Create meaningful structural and CMF differences; do not interpret the numeric position as a light/balanced/innovative label.", true},
      {R"({"variant_mode":"abc_compare"})", "This is count exploration, not A/B/C comparison. Create meaningful structural and CMF differences; do not interpret the numeric position as a light/balanced/innovative label.", false},
      {R"({"variation_seed":" s1 "})", "Variation seed for this variant: s1. Use it to steer unique styling decisions so this variant differs from every other variant in the batch.", true},
      {R"({"evolution_strength":1.7})", "Evolution strength for this variant: 1.00 (0 = conservative, 1 = bold).", true},
      {R"({"evolution_strength":"-0.2"})", "Evolution strength for this variant: 0.00 (0 = conservative, 1 = bold).", true},
      {R"({"evolution_strength":0.5})", "Evolution strength for this variant: 0.50 (0 = conservative, 1 = bold).", true},
      {R"({"diversity_axis":["form"," ","material"]})", "Primary diversity axes for this variant: form, material.", true},
      {R"({"diversity_axis":" silhouette "})", "Primary diversity axes for this variant: silhouette.", true},
      {R"({"design_directive":" go bold "})", "Design directive: go bold", true},
      {R"({"variant_profile":{"mood":"calm","structure":"frame","craft":"","material":true}})", "Controlled-diversity branch profile: structure=frame, material=True, mood=calm.", true},
      {R"({"variant_profile":{"craft":0}})", "Controlled-diversity branch profile: .", false},
      {R"({"branch_directive_en":"  Lean forward.  "})", "Lean forward.", true},
      {R"({"innovation_level":0,"craft_shift_level":"","cmf_shift_level":"high","silhouette_shift_level":false})", "Branch shift levels: innovation_level=0, cmf_shift_level=high, silhouette_shift_level=False.", true},
      {R"({"preserve_core_structure":"yes"})", "Preserve the reference product's core structure and category identity; diverge only along the assigned branch axes.", true},
      {R"({"preserve_core_structure":0})", "Preserve the reference product's core structure and category identity; diverge only along the assigned branch axes.", false},
      {R"({"structural_delta":0,"material_delta":"","proportion_delta":-3.5})", "Structural Delta: 0.", true},
      {R"({"structural_delta":0,"material_delta":"","proportion_delta":-3.5})", "Proportion Delta: -3.5.", true},
      {R"({"slider_snapshot":{"b":1,"a":"x","c":null}})", "Slider snapshot (batch center, not an absolute lock): a=x, b=1, c=None.", true},
      {R"({"slider_snapshot":{}})", "Slider snapshot (batch center, not an absolute lock): .", true},
      {R"({"composition_seed":"c"})", "Composition seed may change only a minor presentation detail; it must never substitute for design differences.", true},
      {R"({"variant_mode":"abc_compare","abc_strategy":{"label":" Bold "}})", "Design direction for this variant: Bold.", true},
      {R"({"abc_strategy":{"label":"Bold"}})", "Design direction for this variant: Bold.", false},
  };
  for (const Case& c : cases) {
    Json params = parse(R"({"variant_total":2})");
    // update replaces keys that already exist, so a row with its own variant_total overrides the
    // base of 2.
    params.update(parse(c.params));
    // The message prints both the parameters and the line, because many rows share the same
    // parameters.
    EXPECT_EQ(has_line(build_variation_directive(params), c.line), c.present) << c.params << "\n" << c.line;
  }
  // Without a material_delta line: "" is skipped.
  EXPECT_EQ(build_variation_directive(parse(R"({"variant_total":2,"material_delta":""})")).find("Material Delta"),
            std::string::npos);
  // A single image only gets a directive when it carries a seed.
  EXPECT_EQ(build_variation_directive(parse(R"({"variant_total":1})")), "");
  // With no variant_total, index or mode, the line falls back to position 1 of 1 in a count batch.
  EXPECT_TRUE(has_line(build_variation_directive(parse(R"({"variation_seed":"s"})")),
                       "This image is independent variant position 1 of 1 in a count batch."));
  // A comparison without a role writes neither role line.
  std::string bare = build_variation_directive(parse(R"({"variant_total":3,"variant_mode":"abc_compare"})"));
  // The four lines left are the heading, the position, the separate-image line and the ban on
  // showing other variants.
  EXPECT_EQ(text::split(bare, "\n").size(), 4u);
  // Strength that is not a number drops its line instead of printing a clamped or default value.
  // The search relies on the capital E, since the lower-case word could occur elsewhere.
  EXPECT_EQ(build_variation_directive(parse(R"({"variant_total":2,"evolution_strength":"bold"})")).find("Evolution"),
            std::string::npos);
}

TEST(SingleSubjectRules, ScoreLevelAndContractSections) {
  struct Case {
    // Kept as Json so that one table can mix numbers, numeric strings and null.
    Json value;
    std::int64_t fallback;
    std::int64_t expected;
  };
  // Halves go to the even neighbour: 62.5 gives 62 and 63.5 gives 64. Results are held within
  // 0..100. Text that is not a number, "nan" included, and null return the fallback; the null row
  // uses 70 to show that the argument is returned and not a built-in 50. " 1e2 " is read as 100,
  // so exponents and outer spaces are allowed.
  const Case cases[] = {{"62.5", 50, 62}, {63.5, 50, 64}, {150, 50, 100}, {-3, 50, 0},
                        {"high", 50, 50}, {nullptr, 70, 70}, {" 1e2 ", 50, 100}, {"nan", 50, 50}};
  for (const Case& c : cases) EXPECT_EQ(_score(c.value, c.fallback), c.expected) << c.value.dump();

  // Pairs on either side of each limit: a new word starts at 20, 40, 60 and 80, and the limit
  // itself belongs to the upper band.
  const std::pair<std::int64_t, const char*> levels[] = {{19, "low"},         {20, "low-medium"}, {39, "low-medium"},
                                                         {40, "medium"},      {59, "medium"},     {60, "medium-high"},
                                                         {79, "medium-high"}, {80, "high"}};
  for (const auto& [score, word] : levels) EXPECT_EQ(_level(score), word) << score;

  auto sections = _design_iteration_contract_sections();
  // ASSERT stops the test here if the count is wrong; the checks below would otherwise index past
  // the end of the vector.
  ASSERT_EQ(sections.size(), 5u);
  EXPECT_EQ(sections[0],
            "Source Product DNA:\nFirst analyze the SOURCE PRODUCT in the reference image and record its DNA: "
            "product_category; silhouette; structural_logic; proportion; material_language; construction_logic; "
            "signature_features. Every evolution decision below must build on this recorded DNA.");
  EXPECT_EQ(sections[2],
            "EVOLVE:\n- local styling\n- proportion relationships\n- lines\n- material combinations\n- structural "
            "details\n- craft expression");
  // The last section must be the shared constant itself, so wording changed in one place cannot
  // drift from the other.
  EXPECT_EQ(sections[4], DESIGN_ITERATION_ONE_PRODUCT_CONTRACT);
}

}  // namespace
}  // namespace morvat::skills
