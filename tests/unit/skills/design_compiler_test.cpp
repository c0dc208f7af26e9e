// The design-direction context and prompt compiler.
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "skills/design_direction.hpp"

namespace morvat::skills {
namespace {

// Throws on malformed JSON, so a typo in a fixture fails the test at once.
Json parse(const char* text) { return Json::parse(text); }

// The last four sections as they read with neutral scores of 50 and no recognised style word in
// the intent. The text starts without a blank line, because the part put in front of it already
// ends with one. Changing a middle-band rule or a guardrail in the compiler means changing this
// text too.
const std::string kFixedTail =
    "Design Evolution:\n"
    "contemporary furniture design interpreted from the designer's intent; coherent silhouette, controlled "
    "proportion, clear component relationships. keep the original design language and limit changes to "
    "controlled refinement and local evolution.\n\n"
    "Craft Direction:\n"
    "authentic materials, refined edges, continuous and believable transitions. refine material transitions, "
    "surface treatment, edge quality and visible construction details. High craft quality must not be "
    "interpreted as gold lines, metal trims, decorative hardware or luxury ornaments.\n\n"
    "Structural Constraints:\n"
    "keep structure credible and functional while allowing measured concept exploration. Maintain believable load "
    "paths, support, joints, ergonomics and proportions.\n\n"
    "Negative Design Guardrails:\n"
    "Do not add random metal strips, unnecessary gold decoration, excessive carving, unrelated luxury symbols, "
    "impossible structure, floating unsupported components, unreasonable joints, non-manufacturable forms, "
    "exhibition sculpture style, unrealistic proportions, excessive concept design, non-functional furniture. "
    "Prefer restraint, material authenticity and product-level completeness.";

TEST(DesignCompiler, NoValuesGolden) {
  // A prompt of blanks counts as no prompt, so the objective falls back to a stock sentence. The
  // missing intent gets a stock sentence as well.
  auto [prompt, context] = compile_gemini_design_prompt("   ");
  EXPECT_EQ(prompt,
            "Design Objective:\nCreate a refined furniture design evolution from the reference image.\n\n"
            "Reference Understanding:\nTreat the input image as the primary furniture identity reference. preserve "
            "product identity while allowing controlled reinterpretation of secondary form. Designer intent: No "
            "additional designer intent provided.\n\n" +
                kFixedTail);
  // The keys are collected in iteration order and compared as one string, so this pins the order
  // of the record and not just its content. A Json type that sorted its keys would start with
  // avoid_style and fail here.
  std::vector<std::string> keys;
  for (const auto& [key, val] : context.items()) keys.push_back(key);
  EXPECT_EQ(text::join(keys, ","),
            "identity_retention,form_innovation,craft_cmf_evolution,commercial_readiness,designer_intent,"
            "design_language,form_character,material_expression,avoid_style,identity_rule,form_rule,craft_rule,"
            "commercial_rule,negative_design_guardrails");
  EXPECT_EQ(context["identity_retention"], 50);
  // The record holds the guardrails as separate items, twelve of them, while the prompt joins them
  // into one sentence.
  EXPECT_EQ(context["negative_design_guardrails"].size(), 12u);
  EXPECT_EQ(prompt.find("unrelated ornament"), std::string::npos);  // avoid_style stays in the record
}

TEST(DesignCompiler, IterationWithKnowledgeGolden) {
  // The inputs are untidy on purpose. The image type is trimmed and put in upper case, while the
  // completion target is only trimmed and keeps its spelling, Full_Product. The score "60" is a
  // string and still reaches the form-exploration band, and 30 for craft falls in the band that
  // retains the reference CMF.
  Json values = parse(R"({"designer_intent":" 新中式 lounge ","identity_retention":85,"form_innovation":"60",
      "craft_cmf_evolution":30,"commercial_readiness":80,"input_image_type":" partial_feature ",
      "completion_target":" Full_Product ","locked_product_category":" sofa "})");
  // Covers how knowledge is gathered. Blank keywords are dropped, and the rest is joined with
  // visual_language and form_language into "calm, thin lines, arc". The empty preferred_materials
  // list gives way to material_family, and avoid may be a plain string instead of a list.
  Json knowledge = parse(R"({
      "style_dna":{"style_name":" Ming ","keywords":["calm"," ",""],"visual_language":"thin lines","form_language":["arc"]},
      "material_dna":{"preferred_materials":[],"material_family":["walnut","rattan"],"avoid":"chrome"},
      "furniture_dna":{"category":"lounge chair","structural_constraints":["stable base"],"manufacturing_rules":["CNC"]}})");
  // The task type has spaces around it and still selects the iteration layout; the objective is
  // trimmed in the same way.
  auto [prompt, context] = compile_gemini_design_prompt(" A lounge chair ", values, knowledge, " design_iteration ");
  // The five contract sections are taken from the function, so this test fixes where they go and
  // not what they say: the first three stand before the completion contract and the last two after
  // the guardrails, ahead of the knowledge sections.
  auto contract = _design_iteration_contract_sections();
  const std::string expected =
      "Design Objective:\nA lounge chair\n\n"
      "Reference Understanding:\nTreat the input image as the primary furniture identity reference. preserve product "
      "category, core silhouette, primary proportions and signature structure. Designer intent: 新中式 lounge\n\n" +
      contract[0] + "\n\n" + contract[1] + "\n\n" + contract[2] + "\n\n" +
      "Image Completion Contract:\nFirst classify the reference image as PARTIAL_FEATURE: determine whether it is a "
      "partial local feature or a complete product before designing. Completion target: Full_Product. Locked "
      "product category: sofa. If the reference is a partial feature image, reconstruct and output the entire "
      "corresponding furniture product, centered and fully visible on a clean pure-white background. Never output "
      "only the cropped/local feature, never treat the partial crop as the final product, and never let a complete "
      "product image degrade into a cropped detail. For a partial sofa reference, default to a complete three-seat "
      "sofa unless the explicit product specification says otherwise.\n\n"
      "Design Evolution:\ncontemporary Chinese furniture with restrained Eastern design language; balanced "
      "proportion, calm silhouette, refined structural rhythm. allow form exploration in silhouette, proportion and "
      "component expression, but do not change the furniture category.\n\n"
      "Craft Direction:\nauthentic wood, tactile textile or leather, precise material transitions. retain the "
      "reference CMF and avoid unnecessary material or ornament changes. High craft quality must not be "
      "interpreted as gold lines, metal trims, decorative hardware or luxury ornaments.\n\n"
      "Structural Constraints:\nenforce production feasibility, realistic furniture scale, credible joints, complete "
      "product logic and commercial photography realism. Maintain believable load paths, support, joints, "
      "ergonomics and proportions.\n\n"
      "Negative Design Guardrails:\nDo not add random metal strips, unnecessary gold decoration, excessive carving, "
      "unrelated luxury symbols, impossible structure, floating unsupported components, unreasonable joints, "
      "non-manufacturable forms, exhibition sculpture style, unrealistic proportions, excessive concept design, "
      "non-functional furniture. Prefer restraint, material authenticity and product-level completeness.\n\n" +
      contract[3] + "\n\n" + contract[4] + "\n\n" +
      "Style Direction:\nFollow the Ming style direction; Key design language: calm, thin lines, arc.\n\n"
      "Material Direction:\nPreferred materials: walnut, rattan. Avoid: chrome.\n\n"
      "Furniture Constraints:\nFurniture category: lounge chair. Constraints: stable base. Rules: CNC.";
  EXPECT_EQ(prompt, expected);
  // The record keeps the knowledge exactly as passed in, blank keywords included; the clean-up
  // affects the prompt text only.
  EXPECT_EQ(context["knowledge_context"], knowledge);
  EXPECT_EQ(context["designer_intent"], "新中式 lounge");
  EXPECT_EQ(context["avoid_style"], "costume-like ornament, random traditional symbols, excessive luxury decoration");

  // No completion fields: the defaults; an unknown category reads as the locked one.
  auto [plain, unused] = compile_gemini_design_prompt("p", parse(R"({"locked_product_category":"stool"})"), nullptr,
                                                      "DESIGN_EVOLUTION");
  // DESIGN_EVOLUTION in upper case gets the completion contract just as design_iteration does, and
  // a missing image type reads as AUTO_DETECT.
  EXPECT_NE(plain.find("as AUTO_DETECT: determine"), std::string::npos);
  EXPECT_NE(plain.find("Completion target: AUTO_DETECT_FULL_PRODUCT. Locked product category: the locked "
                       "furniture category."),
            std::string::npos);
  // Any other task type: objective, reference and the four fixed sections.
  EXPECT_EQ(text::split(compile_gemini_design_prompt("p", nullptr, nullptr, "other").first, "\n\n").size(), 6u);
}

TEST(DesignCompiler, ThresholdsAndAliases) {
  struct Case {
    const char* values;
    const char* key;
    const char* expected;
  };
  // The three identity rules are named here because several rows share them; the other rules are
  // spelled out in their rows.
  const char* id_high = "preserve product category, core silhouette, primary proportions and signature structure";
  const char* id_mid = "preserve product identity while allowing controlled reinterpretation of secondary form";
  const char* id_low = "allow broader reinterpretation while retaining recognizable furniture function";
  // The rows sit on both sides of the limits: identity changes at 70 and 40, form at 60,
  // commercial at 80. Rounding comes before the comparison, so 69.5 becomes 70 and lands in the
  // high band. original_retention and material_craft are accepted as other names for
  // identity_retention and craft_cmf_evolution. The other name is used only when the main key is
  // absent: a null main key gives the default of 50, not the 90 beside it.
  const Case cases[] = {
      {R"({"identity_retention":70})", "identity_rule", id_high},
      {R"({"identity_retention":69})", "identity_rule", id_mid},
      {R"({"identity_retention":40})", "identity_rule", id_mid},
      {R"({"identity_retention":39})", "identity_rule", id_low},
      {R"({"identity_retention":69.5})", "identity_rule", id_high},
      {R"({"identity_retention":"85"})", "identity_rule", id_high},
      {R"({"identity_retention":null,"original_retention":90})", "identity_rule", id_mid},
      {R"({"original_retention":90})", "identity_rule", id_high},
      {R"({"form_innovation":60})", "form_rule",
       "allow form exploration in silhouette, proportion and component expression, but do not change the furniture "
       "category"},
      {R"({"form_innovation":59})", "form_rule",
       "keep the original design language and limit changes to controlled refinement and local evolution"},
      {R"({"material_craft":70})", "craft_rule",
       "prioritize proportion refinement, wood joinery, edge treatment, material authenticity and craftsmanship "
       "details"},
      {R"({"craft_cmf_evolution":-5})", "craft_rule",
       "retain the reference CMF and avoid unnecessary material or ornament changes"},
      {R"({"commercial_readiness":80})", "commercial_rule",
       "enforce production feasibility, realistic furniture scale, credible joints, complete product logic and "
       "commercial photography realism"},
      {R"({"commercial_readiness":79})", "commercial_rule",
       "keep structure credible and functional while allowing measured concept exploration"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_design_direction_context(parse(c.values))[c.key], c.expected) << c.values;
  }
  // Halves go to the even neighbour, so 68.5 gives 68 while 69.5 above gives 70. Too large a score
  // is cut to 100, and text that is not a number gives 50. The number stored in the record is the
  // cleaned one, not the raw input.
  const std::pair<const char*, int> scores[] = {
      {R"({"identity_retention":68.5})", 68}, {R"({"identity_retention":150})", 100},
      {R"({"identity_retention":"abc"})", 50}, {R"({"identity_retention":null,"original_retention":90})", 50}};
  for (const auto& [values, score] : scores) {
    EXPECT_EQ(build_design_direction_context(parse(values))["identity_retention"], score) << values;
  }
}

TEST(DesignCompiler, IntentLanguageAndKnowledge) {
  // Reads just the design_language entry, which is enough to tell which style branch was taken.
  auto language = [](const char* intent) { return _intent_language(intent)["design_language"].get<std::string>(); };
  // The order of the checks decides when several words match: Song comes before Chinese, and
  // Chinese before minimalist. Case is ignored, and words are matched as substrings, so
  // "Indochinese" counts as Chinese. Moving the minimalist check up would change the result for
  // the second intent.
  EXPECT_EQ(language("宋式 and CHINESE"), "Chinese Song dynasty inspired contemporary furniture");
  EXPECT_EQ(language("极简 新中式"), "contemporary Chinese furniture with restrained Eastern design language");
  EXPECT_EQ(language("Indochinese"), "contemporary Chinese furniture with restrained Eastern design language");
  EXPECT_EQ(language("MINIMAL"), "contemporary minimalist furniture");
  EXPECT_EQ(language("rustic"), "contemporary furniture design interpreted from the designer's intent");

  EXPECT_EQ(build_design_direction_context(parse(R"({"designer_intent":" minimal "})"), "")["designer_intent"],
            "minimal");
  // The prompt is searched for style words as well as the intent. "song dynasty" in the prompt
  // beats "minimal" in the intent, because the Song check comes first.
  EXPECT_EQ(build_design_direction_context(parse(R"({"designer_intent":"minimal"})"), "song dynasty")["design_language"],
            "Chinese Song dynasty inspired contemporary furniture");

  // An empty object, a value of the wrong type and a blank category each produce no section, so no
  // bare heading reaches the prompt.
  EXPECT_TRUE(_knowledge_sections(parse(R"({"style_dna":{},"material_dna":"x","furniture_dna":{"category":" "}})")).empty());
  auto [prompt, context] =
      compile_gemini_design_prompt("p", nullptr, parse(R"({"style_dna":{},"furniture_dna":[1]})"));
  // Knowledge that yields no section is also left out of the record, so the presence of this key
  // tells that knowledge shaped the prompt.
  EXPECT_FALSE(context.contains("knowledge_context"));
  // name stands in for style_name. With no keywords, the sentence ends after the style and has no
  // dangling "Key design language" part.
  EXPECT_EQ(_knowledge_sections(parse(R"({"style_dna":{"name":"Ming"}})")),
            std::vector<std::string>{"Style Direction:\nFollow the Ming style direction."});
  // The reverse case: without a style name the sentence starts at the keywords, here given as one
  // string under prompt_keywords.
  EXPECT_EQ(_knowledge_sections(parse(R"({"style_dna":{"prompt_keywords":" calm "}})")),
            std::vector<std::string>{"Style Direction:\nKey design language: calm."});
  // Items are trimmed, numbers turn into text, and blank or null items are dropped.
  EXPECT_EQ(_string_items(parse(R"([" a ", "", 3, null])")), (std::vector<std::string>{"a", "3"}));
  // A bare number is not treated as a list of one, unlike a bare string.
  EXPECT_TRUE(_string_items(5).empty());
  // A value that is not an object becomes an empty one, so callers can look up keys without
  // checking the type first.
  EXPECT_EQ(_knowledge_dict(3), Json::object());

  EXPECT_FALSE(should_compile_gemini_design_prompt(nullptr));
  // A true utility_route wins even though a design_context is present.
  EXPECT_FALSE(should_compile_gemini_design_prompt(parse(R"({"utility_route":true,"design_context":{}})")));
  // design_context has to be an object. A string does not count, while the empty object in the
  // next check is enough.
  EXPECT_FALSE(should_compile_gemini_design_prompt(parse(R"({"design_context":"x"})")));
  EXPECT_TRUE(should_compile_gemini_design_prompt(parse(R"({"design_context":{}})")));
  // The string "true" does not switch compiling off, unlike the boolean true tested above.
  EXPECT_TRUE(should_compile_gemini_design_prompt(parse(R"({"utility_route":"true","design_context":{}})")));
}

}  // namespace
}  // namespace morvat::skills
