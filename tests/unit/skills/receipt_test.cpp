// Reading the single-subject receipt from provider answers.
#include <gtest/gtest.h>

#include "skills/design_direction.hpp"

namespace morvat::skills {
namespace {

// Builds the expected value with status before reason; the verdict tests below compare dumped
// text, so the order of keys counts there.
Json receipt(const char* status, const std::string& reason) { return {{"status", status}, {"reason", reason}}; }

TEST(SingleSubjectReceipt, FromText) {
  // An empty optional means that no verdict line was found, which differs from a receipt whose
  // reason is empty.
  struct Case {
    std::string text;
    std::optional<Json> expected;
  };
  // Reasons are cut at 200 characters, not bytes: 199 x's plus one Chinese character survive whole
  // although they take 202 bytes, and the z after them is dropped. With 250 x's the cut falls
  // before "tail".
  const std::string long_reason(250, 'x');
  const Case cases[] = {
      {"Here is the design.\nSINGLE_SUBJECT: PASS", receipt("passed", "")},
      {"  single_subject：fail：two sofas side by side\n", receipt("failed", "two sofas side by side")},
      {"SINGLE_SUBJECT: FAIL", receipt("failed", "")},
      {"SINGLE_SUBJECT : FAIL : a; b", receipt("failed", "a")},
      {"SINGLE_SUBJECT: FAIL: two\r\nsofas", receipt("failed", "two")},
      {"SINGLE_SUBJECT: FAIL:" + long_reason + "tail", receipt("failed", std::string(200, 'x'))},
      {"SINGLE_SUBJECT: FAIL: " + std::string(199, 'x') + " ", receipt("failed", std::string(199, 'x'))},
      {"SINGLE_SUBJECT: FAIL:" + std::string(199, 'x') + "好z", receipt("failed", std::string(199, 'x') + "好")},
      {"SINGLE_SUBJECT: FAILED", receipt("failed", "ED")},
      {"SINGLE_SUBJECT:PASS  \t\nmore text", receipt("passed", "")},
      {"SINGLE_SUBJECT PASS", std::nullopt},
      {"SINGLE_SUBJECT: MAYBE", std::nullopt},
      {"", std::nullopt},
      // An echoed rule or a mention inside a sentence is no verdict line.
      {"the receipt 'SINGLE_SUBJECT: PASS' goes last", std::nullopt},
      {"SINGLE_SUBJECT: PASS when this image contains one product", std::nullopt},
      {"SINGLE_SUBJECT: PASSED", std::nullopt},
      {"x SINGLE_SUBJECT: PASS\nSINGLE_SUBJECT: FAIL: late", receipt("failed", "late")},
  };
  // A colon after FAIL is optional, so FAILED yields the reason "ED", while PASS accepts nothing
  // but white space after it on its line. A reason ends at a semicolon or a line break.
  for (const Case& c : cases) {
    EXPECT_EQ(_single_subject_receipt_from_text(c.text), c.expected) << c.text;
  }

  // The rule text sent back as the answer is no receipt; a verdict line after it is.
  EXPECT_EQ(_single_subject_receipt_from_text(DESIGN_ITERATION_SINGLE_SUBJECT_RULE), std::nullopt);
  EXPECT_EQ(extract_single_subject_report(DESIGN_ITERATION_SINGLE_SUBJECT_RULE), std::nullopt);
  EXPECT_EQ(_single_subject_receipt_from_text(DESIGN_ITERATION_SINGLE_SUBJECT_RULE + "\nSINGLE_SUBJECT: FAIL: two sofas"),
            receipt("failed", "two sofas"));
}

TEST(SingleSubjectReceipt, AnswerScan) {
  // The text sits under candidates, content and parts, next to an image part that holds no
  // verdict, so the scan has to walk nested maps and lists.
  Json gemini = Json::parse(R"({"candidates":[{"content":{"parts":[
      {"inlineData":{"mimeType":"image/png","data":"aGVsbG8="}},
      {"text":"A sofa.\nSINGLE_SUBJECT: PASS"}]}}]})");
  EXPECT_EQ(extract_single_subject_report(gemini), receipt("passed", ""));

  // A failure outranks a pass found earlier in the same answer.
  Json mixed = Json::array({Json{{"text", "SINGLE_SUBJECT: PASS"}}, Json{{"text", "SINGLE_SUBJECT: FAIL: grid"}}});
  EXPECT_EQ(extract_single_subject_report(mixed), receipt("failed", "grid"));
  // Both elements are replaced before the call, so the scan sees two maps that pass. Their keys a
  // and b show that text is found under arbitrary names.
  Json passes = Json::array({"SINGLE_SUBJECT: PASS", Json{{"t", "SINGLE_SUBJECT: FAIL"}}});
  passes[0] = Json{{"a", "SINGLE_SUBJECT: PASS"}};
  passes[1] = Json{{"b", "SINGLE_SUBJECT:PASS"}};
  EXPECT_EQ(extract_single_subject_report(passes), receipt("passed", ""));

  EXPECT_EQ(extract_single_subject_report("SINGLE_SUBJECT: FAIL: plain"), receipt("failed", "plain"));
  for (const Json& nothing : {Json(), Json(3), Json(""), Json(true), Json::object()}) {
    EXPECT_EQ(extract_single_subject_report(nothing), std::nullopt) << nothing.dump();
  }

  // A list contributes its first 20 items only.
  Json parts = Json::array();
  // Index 21 is the 22nd item, beyond the 20 that are taken, so its failure goes unseen.
  for (int i = 0; i < 25; ++i) parts.push_back(i == 21 ? "SINGLE_SUBJECT: FAIL: late" : "part");
  EXPECT_EQ(extract_single_subject_report(parts), std::nullopt);
  // Index 19 is the 20th and last item taken. The failure at index 21 is still in the list and
  // would win if it were read.
  parts[19] = "SINGLE_SUBJECT: PASS";
  EXPECT_EQ(extract_single_subject_report(parts), receipt("passed", ""));

  // At most 100 items are taken from the queue: a chain of maps puts the receipt at item n.
  auto chain = [](int depth) {
    Json inner = Json::array({"SINGLE_SUBJECT: FAIL: deep"});  // the list is one item, its text the next
    // Each turn wraps one more map round the list. With depth 98 the maps are items 1 to 98, the
    // list is 99 and the text 100.
    for (int i = 0; i < depth; ++i) inner = Json{{"next", inner}};
    return inner;
  };
  EXPECT_EQ(extract_single_subject_report(chain(98)), receipt("failed", "deep"));  // text is item 100
  EXPECT_EQ(extract_single_subject_report(chain(99)), std::nullopt);              // text is item 101
}

TEST(SingleSubjectReceipt, Verdicts) {
  // The flag is filled for a failed receipt alone; a missing receipt becomes "unverified", not a
  // pass.
  EXPECT_EQ(single_subject_verdict(std::nullopt).dump(), R"({"status":"unverified","flag":"","reason":""})");
  EXPECT_EQ(single_subject_verdict(receipt("passed", "")).dump(), R"({"status":"passed","flag":"","reason":""})");
  EXPECT_EQ(single_subject_verdict(receipt("failed", "two")).dump(),
            R"({"status":"failed","flag":"MULTI_CONCEPT_IN_SINGLE_IMAGE","reason":"two"})");
}

}  // namespace
}  // namespace morvat::skills
