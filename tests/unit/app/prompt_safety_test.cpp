// The prompt-safety hooks and the call-site rules built on them.
#include <gtest/gtest.h>

#include "generation/prompt_safety.hpp"

namespace morvat {
namespace {

using namespace generation;

TEST(PromptSafety, HooksGiveTheirFixedAnswers) {
  const Json params = {{"task_type", "DESIGN_ITERATION"}, {"locked_product_category", "SOFA"}};
  // Passthrough stays refused both for params that name a design task and for none at all.
  EXPECT_FALSE(should_server_prompt_passthrough(params));
  EXPECT_FALSE(should_server_prompt_passthrough(nullptr));

  auto empty = server_prompt_passthrough("");
  EXPECT_EQ(empty.prompt, "");
  EXPECT_EQ(empty.design_context, Json::object());
  // The trailing space must survive, so the prompt comes back untrimmed, while the style context
  // passed beside it is dropped and the answer holds an empty object.
  auto kept = server_prompt_passthrough("一张沙发 ", {{"style", "modern"}}, "ctx", "DESIGN");
  EXPECT_EQ(kept.prompt, "一张沙发 ");
  EXPECT_EQ(kept.design_context, Json::object());

  EXPECT_EQ(safe_prompt_fragment("SOFA", "DESIGN_ITERATION"), "");
  EXPECT_EQ(safe_reported_category({{"category", "CHAIR"}}), "OTHER");
  // params locks SOFA, yet this hook answers OTHER; prepare_design_iteration, tested below, leaves
  // a SOFA lock in place.
  EXPECT_EQ(safe_locked_category(params, "/assets/input/a.png"), "OTHER");
}

// prepare_design_iteration edits the params in place. " design_iteration " still matches after
// trimming and case folding, so with a reference its absent category becomes OTHER. An empty
// category and lower-case "other" also end as OTHER, while SOFA is kept.
TEST(PromptSafety, DesignIterationWithoutLockedCategoryIsLockedToOther) {
  struct Case {
    Json params;
    Json reference;
    Json locked_after;  // null: the key stays absent
  } cases[] = {
      {{{"task_type", " design_iteration "}}, "/assets/input/a.png", "OTHER"},
      {{{"task_type", "DESIGN_EVOLUTION"}, {"locked_product_category", ""}}, "ref", "OTHER"},
      {{{"task_type", "DESIGN_ITERATION"}, {"locked_product_category", "other"}}, "ref", "OTHER"},
      {{{"task_type", "DESIGN_ITERATION"}, {"locked_product_category", "SOFA"}}, "ref", "SOFA"},
      // No main reference, or another task type: nothing changes.
      {{{"task_type", "DESIGN_ITERATION"}}, nullptr, nullptr},
      {{{"task_type", "DESIGN_ITERATION"}}, "", nullptr},
      {{{"task_type", "TEXT_TO_IMAGE"}}, "ref", nullptr},
  };
  // The loop works on a copy, and the trace is taken before the call changes the params.
  for (auto c : cases) {
    SCOPED_TRACE(c.params.dump());
    prepare_design_iteration(c.params, c.reference);
    // contains comes first because operator[] on a non-const object would insert the missing key.
    // The pointer also keeps an absent key apart from one that holds null.
    const Json* locked = c.params.contains("locked_product_category")
                             ? &c.params["locked_product_category"]
                             : nullptr;
    if (c.locked_after.is_null()) {
      EXPECT_EQ(locked, nullptr);
    } else {
      ASSERT_NE(locked, nullptr);
      EXPECT_EQ(*locked, c.locked_after);
    }
  }
  // An array has no place for a key, so it must come back unchanged.
  Json not_an_object = Json::array();
  prepare_design_iteration(not_an_object, "ref");
  EXPECT_EQ(not_an_object, Json::array());
}

TEST(PromptSafety, LockedCategoryNeverDrifts) {
  // A set lock, no lock and OTHER are each held against a reported TABLE; SOFA against TABLE is a
  // real mismatch and is still not called drift.
  for (const Json& params : {Json{{"locked_product_category", "SOFA"}}, Json::object(),
                             Json{{"locked_product_category", "OTHER"}}}) {
    EXPECT_FALSE(category_drift({{"category", "TABLE"}}, params)) << params.dump();
  }
}

}  // namespace
}  // namespace morvat
