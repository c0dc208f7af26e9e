/*
 * Checks how an iteration task is given its image type, completion target and product category
 * before its prompt is built. The type comes from an explicit value, or else from words in the
 * prompt, the designer's intent or the main reference picture; the target follows from the type
 * and the category. Parameters of other tasks must come back unchanged. The last test covers the
 * next step, where these fields are laid over the design context.
 */
#include "generation/design_iteration.hpp"

#include <gtest/gtest.h>

namespace morvat::generation {
namespace {

// The function under test edits its argument in place, so this works on a copy and returns it,
// which lets a test compare the result with its own untouched parameters.
Json completed(Json params, const std::string& prompt, const Json& refs = nullptr) {
  _prepare_design_iteration_completion(params, refs, prompt);
  return params;
}

TEST(DesignIterationCompletion, OnlyForIterationTasks) {
  for (const Json& params : {Json{{"task_type", "DESIGN"}}, Json::object(), Json{{"task_type", nullptr}}}) {
    EXPECT_EQ(completed(params, "扶手细节"), params);
  }
  Json text = "not a map";
  _prepare_design_iteration_completion(text, nullptr, "扶手");
  EXPECT_EQ(text, "not a map");

  // Letter case and the trailing blank do not keep the task type from matching, yet it is stored
  // as it came. The category is stored in upper case, and as a sofa it gets a three-seat target
  // where other products get the general one.
  const Json done = completed({{"task_type", "design_iteration "}, {"locked_product_category", "sofa"}}, "扶手细节");
  EXPECT_EQ(done.dump(),
            R"({"task_type":"design_iteration ","locked_product_category":"SOFA","input_image_type":"PARTIAL_FEATURE","completion_target":"COMPLETE_THREE_SEAT_SOFA"})");
}

TEST(DesignIterationCompletion, EvidenceAndExplicitTypes) {
  // Words for a part win over words for the whole, so the first row is partial although it holds
  // both. The match is on substrings: "incomplete" contains "complete" and counts as a whole
  // product. An explicit type beats the prompt, except AUTO_DETECT, which leaves the choice to the
  // words.
  const struct {
    Json params;
    std::string prompt;
    std::string type, target;
  } cases[] = {
      {{{"task_type", "DESIGN_EVOLUTION"}}, "完整 and 靠背", "PARTIAL_FEATURE", "COMPLETE_FULL_PRODUCT"},
      {{{"task_type", "DESIGN_EVOLUTION"}}, "an incomplete chair", "COMPLETE_PRODUCT", "FULL_PRODUCT_ITERATION"},
      {{{"task_type", "DESIGN_EVOLUTION"}}, "a chair", "AUTO_DETECT", "AUTO_DETECT_FULL_PRODUCT_OR_ITERATION"},
      {{{"task_type", "DESIGN_EVOLUTION"}, {"input_image_type", "complete_product"}}, "扶手", "COMPLETE_PRODUCT",
       "FULL_PRODUCT_ITERATION"},
      {{{"task_type", "DESIGN_EVOLUTION"}, {"input_image_type", "AUTO_DETECT"}}, "Partial view", "PARTIAL_FEATURE",
       "COMPLETE_FULL_PRODUCT"},
      {{{"task_type", "DESIGN_EVOLUTION"}, {"designer_intent", "Back Rest study"}}, "", "PARTIAL_FEATURE",
       "COMPLETE_FULL_PRODUCT"},
  };
  // No row names a category, so each one ends with OTHER.
  for (const auto& c : cases) {
    const Json done = completed(c.params, c.prompt);
    EXPECT_EQ(done["input_image_type"], c.type) << c.prompt;
    EXPECT_EQ(done["completion_target"], c.target) << c.prompt;
    EXPECT_EQ(done["locked_product_category"], "OTHER") << c.prompt;
  }
}

TEST(DesignIterationCompletion, MainReference) {
  // Entries without a url are passed over, and a first_frame role, trimmed and in any letter case,
  // beats an earlier usable picture. If armrest.png were counted, the type would turn partial;
  // overall.png makes it complete.
  const Json refs = json::parse(R"([{"name": "armrest.png"}, "text", {"url": "/a.png", "name": "x.png"},
                                   {"url": "/b.png", "role": " First_Frame ", "name": "overall.png"}])");
  EXPECT_EQ(main_reference_of(refs)["url"], "/b.png");
  EXPECT_EQ(completed({{"task_type", "DESIGN_ITERATION"}}, "", refs)["input_image_type"], "COMPLETE_PRODUCT");
  EXPECT_EQ(main_reference_of(json::parse(R"([{"name": "armrest.png"}])")), Json::object());
  // Only references without url: no main reference, the name adds nothing, the category stays.
  const Json done = completed({{"task_type", "DESIGN_ITERATION"}, {"locked_product_category", "TABLE"}}, "",
                              json::parse(R"([{"name": "armrest.png"}])"));
  EXPECT_EQ(done["input_image_type"], "AUTO_DETECT");
  EXPECT_EQ(done["locked_product_category"], "TABLE");
}

TEST(DesignPromptValues, CompletionFieldsOverTheContext) {
  const Json params = json::parse(R"({"design_context": {"completion_target": "A", "input_image_type": "B", "x": 1},
                                      "completion_target": "C", "input_image_type": null})");
  // A filled top-level field replaces the context's value, so C wins over A, while a null one
  // leaves B in place. Unrelated keys such as x pass through.
  EXPECT_EQ(_design_prompt_values(params).dump(), R"({"completion_target":"C","input_image_type":"B","x":1})");
  EXPECT_EQ(_design_prompt_values(json::parse(R"({"design_context": "x", "locked_product_category": "SOFA"})")).dump(),
            R"({"locked_product_category":"SOFA"})");
  EXPECT_EQ(normalize_user_prompt(""), "");
  EXPECT_EQ(normalize_reference_bundle("  a b \n"), "a b");
}

}  // namespace
}  // namespace morvat::generation
