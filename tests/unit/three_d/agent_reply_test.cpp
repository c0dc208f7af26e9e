// Recovering the requested JSON object from chat replies.
#include <gtest/gtest.h>

#include <cmath>

#include "core/json.hpp"
#include "three_d/agent_reply.hpp"

namespace morvat::three_d {
namespace {

// Feeds made-up chat replies to the plan parser and checks either the object it recovers or the
// failure text. One table walks through the forms a reply can take, from a plain object to fences,
// prose and broken JSON, and a single loop runs its rows. The later tests call the fence, block
// and clean-up steps directly, so a failing row can be traced to a step, and push very deep
// nesting through the whole parser.
struct ReplyCase {
  const char* name;
  std::string reply;
  const char* expected;  // the object found, compact; nullptr: none
  const char* error;     // the failure text, or its start when it ends with "..."
};

TEST(AgentReply, RecoveryLadder) {
  const std::string fence = "```";
  const ReplyCase cases[] = {
      {"plain object with blanks", "  \n{\"a\": 1}\n ", R"({"a":1})", ""},
      {"json fence", fence + "json\n{\"a\": 1}\n" + fence, R"({"a":1})", ""},
      {"upper-case tag after blanks", fence + "  JSON \r\n{\"a\": 2}" + fence, R"({"a":2})", ""},
      {"untagged fence", "Here:\n" + fence + "\n{\"a\": 3}\n" + fence + "\nbye", R"({"a":3})", ""},
      {"prose around", "The plan is {\"a\": 4} as asked.", R"({"a":4})", ""},
      {"braces in prose first", "Use {curly braces}: {\"a\": \"}{\"}", R"({"a":"}{"})", ""},
      {"trailing commas", "{\"a\": [1, 2,\n ],\n \"b\": 1,\n}", R"({"a":[1,2],"b":1})", ""},
      {"comma before brace inside a string stays", "{\"a\": \",}\", \"b\": [1,],}", R"({"a":",}","b":[1]})", ""},
      {"raw controls in strings", "{\"s\": \"l1\nl2\t\\\"q\\\"\x1b\"}", "{\"s\":\"l1\\nl2\\t\\\"q\\\"\\u001b\"}", ""},
      {"repeated key: last value, first place", R"({"a": 1, "b": 2, "a": 3})", R"({"a":3,"b":2})", ""},
      {"two fences: the first counts", fence + "json\n{\"a\": 5}\n" + fence + "\n" + fence + "json\n{\"a\": 6}\n" + fence,
       R"({"a":5})", ""},
      {"other language fence first", fence + "python\nx = {1: 2}\n" + fence + "\n" + fence + "json\n{\"a\": 7}\n" + fence,
       R"({"a":7})", ""},
      {"text after the object", "{\"a\": 8}\nHope this helps.", R"({"a":8})", ""},
      {"empty", " \n\t", nullptr, "agent reply is empty"},
      {"array", "[1, 2]", nullptr, "agent reply did not contain a JSON object"},
      {"number", "42", nullptr, "agent reply did not contain a JSON object"},
      {"array with trailing comma keeps pass 1's error", "[1, 2,]", nullptr,
       "raw: Expecting value: line 1 column 7 (char 6)"},
      {"truncated object", "{\"a\": [1, 2", nullptr, "raw+sanitize: Expecting ',' delimiter: line 1 column 12 (char 11)"},
      {"positions count characters and lines", "{\"名\":\n 1 2}", nullptr,
       "raw+sanitize: Expecting ',' delimiter: line 2 column 4 (char 9)"},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const AgentPlanParse result = three_d_parse_agent_plan(c.reply);
    if (c.expected != nullptr) {
      // ASSERT leaves the test on failure, so the dereference below cannot meet an empty plan; the
      // remaining rows are then not run.
      ASSERT_TRUE(result.plan.has_value()) << result.error;
      // Comparing compact text also pins how control characters are escaped, which comparing
      // values would miss.
      EXPECT_EQ(json::dump_compact(*result.plan), c.expected);
      EXPECT_EQ(result.error, "");
    } else {
      EXPECT_FALSE(result.plan.has_value());
      EXPECT_EQ(result.error, c.error);
    }
  }
}

TEST(AgentReply, ValidScriptStringReachesTheCallerUnchanged) {
  // The doubled backslashes put JSON escapes, not real line breaks, into the reply, so the string
  // is valid as it stands. The brace and comma pairs inside it would expose a step that edits
  // string contents.
  const std::string script = "import bpy\\n# {not json},\\n\\tx = \\\"a,}\\\"\\n";
  const std::string reply = "```json\n{\"blender_script\": \"" + script + "\", \"n\": NaN, \"i\": -Infinity}\n```";
  const AgentPlanParse result = three_d_parse_agent_plan(reply);
  ASSERT_TRUE(result.plan) << result.error;
  EXPECT_EQ((*result.plan)["blender_script"], "import bpy\n# {not json},\n\tx = \"a,}\"\n");
  // NaN is unequal to itself, so an equality check would fail even on the right value.
  EXPECT_TRUE(std::isnan((*result.plan)["n"].get<double>()));
  EXPECT_EQ((*result.plan)["i"].get<double>(), -INFINITY);
}

TEST(AgentReply, StepsOnTheirOwn) {
  EXPECT_EQ(three_d_strip_code_fences("  no fence  "), "no fence");
  EXPECT_EQ(three_d_strip_code_fences("```json {\"a\":1}```"), "```json {\"a\":1}```");  // body on the marker line
  EXPECT_EQ(three_d_strip_code_fences("```\n  body  \n```"), "body");
  // A quote in prose opens a string there too; blocks still open at the end are dropped.
  EXPECT_EQ(three_d_extract_json_objects("a {b {c} d} \"{x}\" {e} {open"),
            (std::vector<std::string>{"{b {c} d}", "{e}"}));
  // The leading brace closes nothing and is skipped. The escaped quote does not end the string, so
  // the brace after it is still text and the last one closes the block.
  EXPECT_EQ(three_d_extract_json_objects("} {\"k\": \"\\\"}\"}"), (std::vector<std::string>{"{\"k\": \"\\\"}\"}"}));
  EXPECT_EQ(three_d_sanitize_json_text("[1 ,\r\n\t]"), "[1 \r\n\t]");
  // Single quotes open no string, so the comma after 'x' counts as trailing and goes. The raw
  // newline follows a backslash and is left alone.
  EXPECT_EQ(three_d_sanitize_json_text("{\"a\\\n\": 1, 'x',}"), "{\"a\\\n\": 1, 'x'}");
  EXPECT_EQ(three_d_sanitize_json_text("\"\b\f\x01\""), "\"\\b\\f\\u0001\"");
}

TEST(AgentReply, DeepNestingIsAFailedParseNotACrash) {
  const std::string reply = std::string(100000, '[') + "{}" + std::string(100000, ']');
  const AgentPlanParse result = three_d_parse_agent_plan(reply);
  // The inner object is found as a block; the deep array is refused without recursion.
  ASSERT_TRUE(result.plan);
  EXPECT_EQ(*result.plan, Json::object());
  // Here the nesting sits inside the object, so there is no smaller object to fall back on and the
  // depth error reaches the caller.
  const AgentPlanParse deep = three_d_parse_agent_plan("{\"a\": " + std::string(100000, '[') + "}");
  EXPECT_FALSE(deep.plan);
  EXPECT_NE(deep.error.find("Maximum nesting depth exceeded"), std::string::npos) << deep.error;
}

}  // namespace
}  // namespace morvat::three_d
