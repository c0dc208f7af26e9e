/*
 * Tests the lookups for prompt templates: cleaning category ids, the default categories, choosing
 * a library, guessing a category from keywords, and cutting a section out of a Markdown block. The
 * tests share only the JSON parsing helper. Several rows fix fallbacks and precedence, which
 * callers would notice if the order of checks changed.
 */
#include "helpers/prompt_lookups.hpp"

#include <gtest/gtest.h>

namespace morvat::helpers {
namespace {

Json J(const char* text) { return json::parse(text); }

TEST(PromptCategoryId, CleansAndMapsPersonalNames) {
  struct Case {
    Json in;
    const char* want;
  };
  // Each run of other characters becomes one underscore, so "a b!!c" gives "a_b_c" and " product "
  // is not trimmed. The personal names "my" and "mine" map to "custom" only as whole, lower-case
  // ids: "My" and "mine2" stay.
  const Case cases[] = {
      {Json(nullptr), "custom"}, {Json(""), "custom"},   {Json("lighting"), "lighting"},
      {Json(" product "), "_product_"}, {Json("My"), "My"}, {Json("my"), "custom"},
      {Json("光影氛围"), "_"},     {Json("mine"), "custom"}, {Json("mine2"), "mine2"},
      {Json("a b!!c"), "a_b_c"},  {Json(42), "42"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_prompt_category_id(c.in), c.want) << c.in.dump();
  EXPECT_EQ(normalize_prompt_category_id(), "custom");
  // Ids are cut to 40 characters.
  EXPECT_EQ(normalize_prompt_category_id(Json(std::string(50, 'a'))), std::string(40, 'a'));
}

TEST(DefaultCategories, FreshListEachCall) {
  Json a = defaultPromptTemplateCategories();
  Json b = defaultPromptTemplateCategories();
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(a.front(), J(R"({"id": "view", "name": "视角"})"));
  EXPECT_EQ(a.back(), J(R"({"id": "custom", "name": "我的"})"));
  // Changing one list must not reach the others, so a shared static object cannot be handed out by
  // reference.
  a[0]["name"] = "changed";
  EXPECT_EQ(b[0]["name"], "视角");
  EXPECT_EQ(defaultPromptTemplateCategories()[0]["name"], "视角");
}

TEST(FindPromptLibrary, ChoosesByIdThenActiveThenFirst) {
  // The third id has a leading blank on purpose, to show that only the wanted id is trimmed.
  Json doc = J(R"({"active_library_id": "b", "libraries": [{"id": "a"}, {"id": "b"}, {"id": " c"}]})");
  EXPECT_EQ((*find_prompt_library(doc))["id"], "b");
  EXPECT_EQ((*find_prompt_library(doc, "a"))["id"], "a");
  EXPECT_EQ((*find_prompt_library(doc, " a "))["id"], "a");   // the wanted id is trimmed
  EXPECT_EQ((*find_prompt_library(doc, "c"))["id"], "a");     // the stored id is not
  EXPECT_EQ((*find_prompt_library(doc, "nope"))["id"], "a");  // unknown id: the first library
  EXPECT_EQ((*find_prompt_library(doc, "   "))["id"], "a");   // blanks do not fall back to active

  Json with_empty = J(R"({"active_library_id": "a", "libraries": [{"id": "a"}, {"id": ""}]})");
  // The blanks trim to "", which matches the library with the empty id. The active library "a" is
  // not used, because the argument was not empty before trimming.
  EXPECT_EQ((*find_prompt_library(with_empty, "  ")), J(R"({"id": ""})"));

  // "libraries" must be a list. A lone object gives a null pointer, so callers have to check
  // before dereferencing.
  EXPECT_EQ(find_prompt_library(J(R"({"libraries": {"id": "a"}})")), nullptr);
  EXPECT_EQ(find_prompt_library(J(R"({})")), nullptr);
  EXPECT_EQ(find_prompt_library(J("[1]")), nullptr);
}

TEST(PromptTemplateCategory, KeywordRowsInOrder) {
  // Both the lighting and the product row match here, and lighting is tested first.
  EXPECT_EQ(prompt_template_category("产品展示", "电影级画面"), "lighting");
  EXPECT_EQ(prompt_template_category("展示", "产品"), "storyboard");  // product looks at the name only
  EXPECT_EQ(prompt_template_category("产品", ""), "product");
  EXPECT_EQ(prompt_template_category("VR 全屋", ""), "view");
  EXPECT_EQ(prompt_template_category("vr", ""), "storyboard");
  EXPECT_EQ(prompt_template_category("x", "Actor pose"), "character");
  // "storyboard" is the answer when no row matches.
  EXPECT_EQ(prompt_template_category("", ""), "storyboard");
}

TEST(ExtractSection, HeadingsBodiesAndFences) {
  const std::string block =
      "## 预设 1：客厅\n"
      "### 适用场景\n客厅全景\n\n"
      "### 正向提示词\n```text\nline one\nline two\n```\n说明\n"
      "###负向提示词\nblur\n"
      "### 平台参数建议 (v2)\n  steps 30  \n";
  struct Case {
    const char* title;
    const char* want;
  };
  // If the section has a closed fence, only its content is returned, so the line "说明" after it is
  // dropped. Otherwise the trimmed body is the result.
  const Case cases[] = {
      {"适用场景", "客厅全景"},
      {"正向提示词", "line one\nline two"},
      // "###负向提示词" (no blank after the marks) does not end the previous section but is found.
      {"负向提示词", "blur"},
      {"平台参数建议 (v2)", "steps 30"},
      {"不存在", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_prompt_template_section(block, c.title), c.want) << c.title;

  // A heading needs a blank after its marks to end a section, so "###B" stays in the body.
  EXPECT_EQ(extract_prompt_template_section("### A\nfirst\n###B\nsecond\n### C\nthird", "A"),
            "first\n###B\nsecond");
  EXPECT_EQ(extract_prompt_template_section("#### A\nx", "A"), "x");
  // The title must fill the heading line. It is also taken literally, so the brackets and plus of
  // "(a+)" below are not a pattern.
  EXPECT_EQ(extract_prompt_template_section("### A tail\nx", "A"), "");
  EXPECT_EQ(extract_prompt_template_section("###\n A \n\n  body", "A"), "body");
  EXPECT_EQ(extract_prompt_template_section("### (a+)\nx", "(a+)"), "x");
  // A fence with no line between its marks is not unwrapped and comes back as text, while one
  // blank line inside makes it an empty section.
  EXPECT_EQ(extract_prompt_template_section("### A\n```\n```", "A"), "```\n```");
  EXPECT_EQ(extract_prompt_template_section("### A\n```\n\n```", "A"), "");
  EXPECT_EQ(extract_prompt_template_section("### A\n```py\nunclosed", "A"), "```py\nunclosed");
}

TEST(ExtractSection, LongInputsStayCheap) {
  // Many openings of fences without a close, and many headings without the title.
  std::string body = "### A\n";
  for (int i = 0; i < 4000; ++i) body += "x```\n";
  // 4000 lines of 5 bytes, less the last newline, which is trimmed: 19999 bytes. The whole body is
  // kept because no fence closes.
  EXPECT_EQ(extract_prompt_template_section(body, "A").size(), 4000u * 5 - 1);
  std::string headings;
  for (int i = 0; i < 5000; ++i) headings += "### B\n";
  EXPECT_EQ(extract_prompt_template_section(headings, "A"), "");
}

}  // namespace
}  // namespace morvat::helpers
