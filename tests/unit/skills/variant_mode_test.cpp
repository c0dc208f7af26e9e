/*
 * Checks how loosely typed request values become variant specs, and how those specs become request
 * parameters and prompt text. Mode, count and sliders are normalised first; the count and ABC
 * builders then combine them with an index or role, a batch id and seeds derived from that id.
 * Batch planning calls these builders once per variant, merging lays a spec over the caller's
 * parameters, and the prompt contract turns a spec into sentences. The tests share no state, and
 * many compare exact text because key order, seeds and wording are part of the result.
 */
#include "skills/variant_mode.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/text.hpp"

namespace morvat::skills {
namespace {

// Keeps nested JSON readable in the cases; malformed text throws here, before the function under
// test is called.
Json parse(const char* text) { return Json::parse(text); }

TEST(VariantMode, ModeNormalisation) {
  struct Case {
    // Value is the requested mode and flag the separate switch for comparison, consulted when the
    // mode is null.
    Json value;
    Json flag;
    const char* expected;
  };
  const Case cases[] = {
      {" ABC_Compare ", false, "abc_compare"},
      {"abc", false, "count"},
      {nullptr, "Yes", "abc_compare"},
      {nullptr, "y", "count"},
      {nullptr, "0", "count"},
      {nullptr, 1, "abc_compare"},
      {nullptr, Json::array({1}), "abc_compare"},
      {"count", true, "count"},
      {3, false, "count"},
      {nullptr, nullptr, "count"},
  };
  // Mode text is trimmed and lowercased, and the unknown "abc" falls back to count. An explicit
  // "count" beats a true flag. Among flag strings "Yes" switches comparison on but "y" and "0" do
  // not, whereas a non-zero number or a non-empty list does.
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_variant_mode(c.value, c.flag), c.expected) << c.value.dump() << " " << c.flag.dump();
  }
}

TEST(VariantMode, CountNormalisation) {
  struct Case {
    Json value;
    Json mode;
    std::int64_t expected;
  };
  const Case cases[] = {
      {7, "abc_compare", 3}, {0, "count", 1},    {-3, "count", 1},   {nullptr, "count", 1},
      {true, "count", 1},    {11, "count", 10},  {"4", "count", 4},  {" +4 ", "count", 4},
      {"4.0", "count", 1},   {4.9, "count", 4},  {-0.5, "count", 1}, {5, "ABC_COMPARE", 5},
      {1e300, "count", 10},  {Json::array(), "count", 1},
  };
  // Results stay within 1 to 10, so -0.5 gives 1 and 1e300 gives 10 without overflowing the
  // integer. Numbers lose their fraction (4.9 gives 4), but the string "4.0" is not an integer
  // text and falls back to 1. The mode is compared as given: "abc_compare" forces 3, while
  // "ABC_COMPARE" leaves 5 alone.
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_variant_count(c.value, c.mode), c.expected) << c.value.dump() << " " << c.mode.dump();
  }
}

TEST(VariantMode, SliderSnapshot) {
  // The neutral snapshot: four sliders at 50, in the order that the specs and their dumps keep.
  const Json all50 = parse(R"({"original_retention":50,"design_evolution":50,"material_craft":50,"commercial_feasibility":50})");
  EXPECT_EQ(normalize_slider_snapshot(), all50);
  EXPECT_EQ(normalize_slider_snapshot(Json::object()), all50);
  EXPECT_EQ(normalize_slider_snapshot("junk"), all50);
  EXPECT_EQ(normalize_slider_snapshot(all50).dump(), all50.dump());  // key order kept

  // A value at the top level wins over the same slider in the nested map, and the unknown key
  // "extra" is dropped, leaving the four known sliders.
  Json got = normalize_slider_snapshot(parse(R"({"material_craft":10,"slider_snapshot":{"material_craft":90},"extra":1})"));
  EXPECT_EQ(got["material_craft"], 10);
  EXPECT_EQ(got.size(), 4u);
  // The alias identity_retention is read when original_retention is absent from the map.
  EXPECT_EQ(normalize_slider_snapshot(parse(R"({"identity_retention":80})"))["original_retention"], 80);
  // A present null own key hides the alias in its map; the next map decides.
  EXPECT_EQ(normalize_slider_snapshot(parse(
                R"({"original_retention":null,"identity_retention":80,"slider_values":{"original_retention":30}})"))
                ["original_retention"],
            30);

  struct Case {
    Json value;
    std::int64_t expected;
  };
  const Case values[] = {{"72.5", 72}, {50.5, 50}, {51.5, 52}, {130, 100}, {-4, 0},    {"abc", 50},
                         {" 1e1 ", 10}, {true, 1}, {"nan", 50}, {"inf", 50}, {Json::object(), 50}};
  // Halves round to the even neighbour: 72.5 gives 72, 50.5 gives 50 and 51.5 gives 52. Finite
  // numbers are then clamped to 0 to 100. Text such as "nan" or "inf" counts as unreadable and
  // yields the default 50, so infinity does not become 100.
  for (const Case& c : values) {
    Json input = {{"design_evolution", c.value}};
    EXPECT_EQ(normalize_slider_snapshot(input)["design_evolution"], c.expected) << c.value.dump();
  }
}

TEST(VariantMode, SeedsAreFixedDigestsOfTheirText) {
  // The literals pin the digest itself. Comparing two calls would miss a change in the hashed text
  // or in the algorithm, and either change would give existing batches different seeds.
  EXPECT_EQ(stable_variant_seed("b1", 1, "count:0"), "mvvar-d561a7d78566ece0");
  EXPECT_EQ(stable_variant_seed("b1", 1, "composition:0"), "mvvar-ea68946bdd3e5b58");
  EXPECT_EQ(stable_variant_seed("b1", 2, "abc:B"), "mvvar-e040455de8190156");

  // Variant 1 of batch b1 uses the scopes "count:0" and "composition:0", hence the two literals
  // above.
  Json spec = build_count_variant_spec(1, 1, "b1");
  EXPECT_EQ(spec["variation_seed"], "mvvar-d561a7d78566ece0");
  EXPECT_EQ(spec["composition_seed"], "mvvar-ea68946bdd3e5b58");
  // The sixth argument goes from its default to 1, and both seeds must change, so that a retry
  // does not repeat the earlier variation or composition.
  Json retried = build_count_variant_spec(1, 1, "b1", nullptr, nullptr, 1);
  EXPECT_NE(retried["variation_seed"], spec["variation_seed"]);
  EXPECT_NE(retried["composition_seed"], spec["composition_seed"]);
  // An ABC seed combines the index of the role, 2 for B, with a scope that names the role.
  EXPECT_EQ(build_abc_variant_spec("B", "b1")["variation_seed"], "mvvar-e040455de8190156");
  EXPECT_EQ(build_abc_variant_spec("B", "b1")["composition_seed"], stable_variant_seed("b1", 2, "abc-composition:B"));

  // An empty batch id hashes the word "batch"; the spec keeps an empty id.
  Json unnamed = build_abc_variant_spec("A", "");
  EXPECT_EQ(unnamed["variation_seed"], stable_variant_seed("batch", 1, "abc:A"));
  EXPECT_EQ(unnamed["batch_id"], "");
  EXPECT_EQ(build_count_variant_spec(1, 1, "")["variation_seed"], "mvvar-39642e8933885694");
  // A null batch id is stored as an empty string, so readers of the spec find text in that field.
  EXPECT_EQ(build_count_variant_spec(1, 1, nullptr)["batch_id"], "");
  EXPECT_EQ(stable_variant_seed("", 1, ""), stable_variant_seed("batch", 1, ""));  // ends in ":"
  // A numeric id is hashed as its decimal text, and an omitted scope equals an empty one.
  EXPECT_EQ(stable_variant_seed(7, 1), stable_variant_seed("7", 1, ""));
  // The prefix "mvvar-" takes 6 characters and the hexadecimal digest 16, which makes 22.
  EXPECT_EQ(stable_variant_seed("b1", 1).size(), 22u);
}

TEST(VariantMode, CountSpec) {
  Json spec = build_count_variant_spec(2, 4, "b1", parse(R"({"form_innovation":70})"));
  std::vector<std::string> keys;
  // Collects the keys in iteration order, which is the insertion order here; a sorted map type
  // would fail the comparison below.
  for (const auto& [key, val] : spec.items()) keys.push_back(key);
  EXPECT_EQ(text::join(keys, ","),
            "variant_mode,abc_compare_active,requested_count,variant_index,variant_total,variation_seed,batch_id,"
            "diversity_axis,design_directive,structural_delta,material_delta,proportion_delta,composition_seed,"
            "slider_snapshot,abc_role,abc_delta");
  EXPECT_EQ(spec["diversity_axis"], parse(R"(["backrest_structure","upholstery_volume","material_cmf"])"));
  // Each axis name is expanded to its phrase inside a fixed frame: upholstery_volume becomes
  // "upholstery volume and body relationship". The phrases follow the order of diversity_axis.
  EXPECT_EQ(spec["design_directive"],
            "Create one independent furniture design proposal. Make meaningful, visible design differences in "
            "backrest structure, upholstery volume and body relationship, material and CMF direction. Keep the same "
            "furniture category and reference DNA. Do not use camera angle, background, lighting, or rotation as "
            "the primary difference.");
  EXPECT_EQ(spec["slider_snapshot"]["design_evolution"], 70);
  // The role is present but empty. That matters when merging, where it overwrites a role left in
  // the base parameters.
  EXPECT_EQ(spec["abc_role"], "");

  // The index is clamped to 1 up to the total: 5 of 3 becomes 3 and 0 becomes 1. A total of 0 is
  // raised to 1 as well.
  EXPECT_EQ(build_count_variant_spec(5, 3, "b")["variant_index"], 3);
  EXPECT_EQ(build_count_variant_spec(0, 3, "b")["variant_index"], 1);
  EXPECT_EQ(build_count_variant_spec(1, 0, "b")["variant_total"], 1);
  // A seed from the caller replaces the variation seed and is stored as text. The composition seed
  // is still derived from the batch, so it matches the one a spec without that seed would get.
  Json seeded = build_count_variant_spec(1, 2, "b1", nullptr, 12345);
  EXPECT_EQ(seeded["variation_seed"], "12345");
  EXPECT_EQ(seeded["composition_seed"], stable_variant_seed("b1", 1, "composition:0"));
  // An axis without a phrase appears under its raw name, so the sentence stays complete.
  EXPECT_NE(_directive_for_axes(Json::array({"unknown_axis"})).find("differences in unknown_axis. Keep"),
            std::string::npos);
}

TEST(VariantMode, CountDeltas) {
  struct Case {
    std::int64_t index, total, structural, material, proportion;
  };
  // The total matters as well as the index: variant 1 gets 9, 13, 5 when alone but 13, 5, 12 as
  // the first of three.
  const Case cases[] = {{1, 1, 9, 13, 5}, {1, 3, 13, 5, 12}, {2, 3, -12, -7, -14}, {3, 3, 7, 9, 13}};
  for (const Case& c : cases) {
    Json spec = build_count_variant_spec(c.index, c.total, "b");
    EXPECT_EQ(spec["structural_delta"], c.structural) << c.index << "/" << c.total;
    EXPECT_EQ(spec["material_delta"], c.material) << c.index << "/" << c.total;
    EXPECT_EQ(spec["proportion_delta"], c.proportion) << c.index << "/" << c.total;
  }
}

TEST(VariantMode, AbcSpec) {
  // The role is trimmed and uppercased before it selects the index, so " b " gives role B and
  // index 2.
  Json b = build_abc_variant_spec(" b ", "b1");
  EXPECT_EQ(b["abc_role"], "B");
  EXPECT_EQ(b["variant_index"], 2);
  EXPECT_EQ(b["abc_delta"], "medium");
  std::vector<std::string> keys;
  for (const auto& [key, val] : b.items()) keys.push_back(key);
  // The first 14 keys stand where a count spec has them. The adjusted snapshot is inserted at
  // position 14, which raises the total from 16 to 17.
  EXPECT_EQ(keys[13], "slider_snapshot");
  EXPECT_EQ(keys[14], "adjusted_slider_snapshot");
  EXPECT_EQ(keys.size(), 17u);

  // Values follow the slider order: retention, evolution, craft, feasibility. From the neutral 50,
  // A shifts them by +8, -8, -4, +6, B by 0, +4, +4, 0 and C by -8, +14, +12, +2.
  const std::pair<const char*, const char*> adjusted[] = {
      {"A", "[58,42,46,56]"}, {"B", "[50,54,54,50]"}, {"C", "[42,64,62,52]"}};
  for (const auto& [role, expected] : adjusted) {
    Json snap = build_abc_variant_spec(role, "x")["adjusted_slider_snapshot"];
    Json values = Json::array();
    for (const auto& [key, val] : snap.items()) values.push_back(val);
    EXPECT_EQ(values.dump(), expected) << role;
  }
  Json c = build_abc_variant_spec("C", "x");
  // For C the three deltas equal its shifts of evolution, craft and retention: +14, +12 and -8.
  EXPECT_EQ(c["structural_delta"], 14);
  EXPECT_EQ(c["material_delta"], 12);
  EXPECT_EQ(c["proportion_delta"], -8);
  // Retention 96 plus A's shift of 8 is 104, which is clamped to 100.
  EXPECT_EQ(build_abc_variant_spec("A", "x", parse(R"({"original_retention":96})"))["adjusted_slider_snapshot"]
                                  ["original_retention"],
            100);

  const std::pair<Json, const char*> refused[] = {{"D", "Unsupported ABC role: D"},
                                                  {"", "Unsupported ABC role: EMPTY"},
                                                  {nullptr, "Unsupported ABC role: EMPTY"}};
  for (const auto& [role, message] : refused) {
    // The exception is caught by hand because its message is checked too; a call that returns
    // normally reaches ADD_FAILURE.
    try {
      build_abc_variant_spec(role, "x");
      ADD_FAILURE() << role.dump();
    } catch (const std::invalid_argument& e) {
      // what() returns a character pointer, so the texts are compared and not the addresses.
      EXPECT_STREQ(e.what(), message);
    }
  }
}

TEST(VariantMode, BatchPlans) {
  // Comparison mode overrides the 7 requested and plans one variant for each of A, B and C, in
  // that order.
  Json abc = build_variant_batch_specs("abc_compare", 7, "b");
  // ASSERT stops the test here when the size is wrong, before the loop indexes elements that may
  // not exist.
  ASSERT_EQ(abc.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(abc[i]["abc_role"], std::string(1, static_cast<char>('A' + i)));
    EXPECT_EQ(abc[i]["requested_count"], 3);
  }
  Json count = build_variant_batch_specs("count", 3, "b");
  ASSERT_EQ(count.size(), 3u);
  EXPECT_EQ(count[2]["abc_role"], "");
  // A batch entry equals the spec built alone from the same index, total and id, so one variant
  // can be rebuilt without its batch.
  EXPECT_EQ(count[2], build_count_variant_spec(3, 3, "b"));
  EXPECT_EQ(build_variant_batch_specs(nullptr, 2, "b").size(), 2u);
  EXPECT_EQ(build_variant_batch_specs(3, 3, "b")[0]["variant_mode"], "count");
  EXPECT_EQ(build_variant_batch_specs(" ABC_compare ", nullptr, "b").size(), 3u);
  // The batch applies the count limits itself: 12 is cut to 10 and null gives 1.
  EXPECT_EQ(build_variant_batch_specs("count", 12, "b").size(), 10u);
  EXPECT_EQ(build_variant_batch_specs("count", nullptr, "b").size(), 1u);
}

TEST(VariantMode, MergeAndRequestMode) {
  const Json base = parse(R"({"prompt":"p","abc_strategy":{"label":"x"},"abc_role":"B","material_craft":20})");
  // A copy taken before the merge shows that the caller's parameters are left as they were.
  const Json before = base;
  Json merged = merge_variant_params(base, build_count_variant_spec(1, 2, "b"));
  EXPECT_EQ(base, before);
  // A count spec drops the old strategy and blanks role and delta; otherwise the stale role B
  // would travel on in a count request.
  EXPECT_FALSE(merged.contains("abc_strategy"));
  EXPECT_EQ(merged["abc_role"], "");
  EXPECT_EQ(merged["abc_delta"], "");
  // Base keys keep their places in front of the keys added by the spec.
  EXPECT_EQ(merged.begin().key(), "prompt");

  Json kept = merge_variant_params(base, build_abc_variant_spec("C", "b"));
  EXPECT_TRUE(kept.contains("abc_strategy"));
  EXPECT_EQ(kept["abc_role"], "C");
  EXPECT_EQ(kept["abc_compare_active"], true);

  // A base that is not a map counts as empty. The spec's own fields are normalised once more, so
  // comparison mode turns the requested 9 into 3 and sets the total to match.
  Json alone = merge_variant_params("not a map", parse(R"({"variant_mode":"ABC_COMPARE","requested_count":9})"));
  EXPECT_EQ(alone["variant_mode"], "abc_compare");
  EXPECT_EQ(alone["requested_count"], 3);
  EXPECT_EQ(alone["variant_total"], 3);

  // An empty snapshot is read from the top level and slider_values.
  Json loose = merge_variant_params(parse(R"({"material_craft":20,"slider_values":{"design_evolution":"70"}})"),
                                    parse(R"({"slider_snapshot":{},"adjusted_slider_snapshot":{"x":1}})"));
  EXPECT_EQ(loose["slider_snapshot"]["material_craft"], 20);
  EXPECT_EQ(loose["slider_snapshot"]["design_evolution"], 70);
  // The adjusted snapshot is passed through as given, unlike slider_snapshot, which is rebuilt
  // from known sliders.
  EXPECT_EQ(loose["adjusted_slider_snapshot"], parse(R"({"x":1})"));
  EXPECT_EQ(loose["abc_compare_active"], false);
  EXPECT_EQ(loose["requested_count"], 1);

  // An input that is not a map is no request at all, whereas an empty map defaults to count mode.
  EXPECT_FALSE(is_count_mode_request("x"));
  EXPECT_TRUE(is_count_mode_request(Json::object()));
  // A strategy map alone does not select comparison; the mode or the active flag has to.
  EXPECT_TRUE(is_count_mode_request(parse(R"({"abc_strategy":{"label":"A"}})")));
  EXPECT_FALSE(is_count_mode_request(parse(R"({"abc_compare_active":"on"})")));
  // An explicit mode outranks the flag, the same precedence as in mode normalisation.
  EXPECT_TRUE(is_count_mode_request(parse(R"({"variant_mode":"count","abc_compare_active":true})")));
}

TEST(VariantMode, PromptContract) {
  // These four lines open the contract in both modes, so each expectation below adds its own
  // ending.
  const std::string fixed =
      "Generate one independent furniture design proposal.\n"
      "Output exactly one complete furniture product in exactly one image.\n"
      "Do not create a contact sheet, collage, comparison board, multiple products, or multiple concepts in one "
      "image.\n"
      "Do not rely on camera angle, rotation, background, or lighting changes as the primary difference.\n";
  Json spec = build_count_variant_spec(2, 4, "b");
  EXPECT_EQ(variant_prompt_contract(spec),
            fixed +
                "This is count-exploration variant 2 of 4; create meaningful structural and CMF variation while "
                "respecting the reference and slider snapshot.\n" +
                spec["design_directive"].get<std::string>());
  spec.erase("design_directive");
  // Without a directive there are four fixed lines and the mode line. A trailing line break would
  // make a sixth, empty piece.
  EXPECT_EQ(text::split(variant_prompt_contract(spec), "\n").size(), 5u);
  EXPECT_EQ(variant_prompt_contract(Json::object()),
            fixed +
                "This is count-exploration variant 1 of 1; create meaningful structural and CMF variation while "
                "respecting the reference and slider snapshot.");

  // The role is uppercased, the delta lowercased and the directive trimmed, so loosely written
  // specs give the same prompt as built ones.
  Json abc = parse(R"({"variant_mode":"abc_compare","abc_role":"b","abc_delta":"HIGH","design_directive":"  go  "})");
  EXPECT_EQ(variant_prompt_contract(abc),
            fixed +
                "This is explicit recommendation comparison role B; apply the high evolution level while retaining "
                "furniture category recognition.\ngo");
  // An index that cannot be read as a number is refused here instead of falling back to 1, unlike
  // the count normaliser's treatment of unreadable text.
  EXPECT_THROW(variant_prompt_contract(parse(R"({"variant_index":"two"})")), std::invalid_argument);
}

}  // namespace
}  // namespace morvat::skills
