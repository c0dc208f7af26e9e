// The 3D agent's planning calls: phase 1 with its transport retries and JSON repairs, and the
// basic path's plan-and-script request, against a scripted chat server.
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "media/image.hpp"
#include "support/raw_listeners.hpp"
#include "three_d/agent_plan.hpp"
#include "three_d/agent_prompts.hpp"
#include "three_d/agent_reply.hpp"
#include "unit/three_d/agent_support.hpp"

namespace morvat::three_d {
namespace {

using morvat::test::ScriptedServer;
using test::AgentHarness;
using test::chat_reply;

// Holds the eight fields the geometry check requires, plus a phase of its own, "model-said", which
// the planner must replace. The raw string spans several lines, so its line breaks are part of the
// reply and must come back unchanged in the raw response file.
constexpr const char* kGeometryPlan = R"({"product_category": "chair", "overall_bbox": {"width": 0.5, "depth": 0.5,
  "height": 0.9}, "overall_width_ratio": 0.56, "overall_height_ratio": 1.0, "overall_depth_ratio": 0.56,
  "silhouette": {"front": "upright"}, "components": [{"name": "seat", "geometry_type": "rounded_box",
  "dimensions": {"width_m": 0.5, "depth_m": 0.5, "height_m": 0.05}, "position": [0, 0, 0.45]}],
  "structural_centerline_graph": {"nodes": []}, "phase": "model-said"})";

// A failed read becomes empty text through value_or, so a log that was never written reaches the
// size assertions instead of dereferencing an empty optional. Events keep the order in which they
// were written.
std::vector<Json> jsonl(const fs::path& path) {
  std::vector<Json> out;
  for (const std::string& line : text::splitlines(files::read(path).value_or(""))) out.push_back(json::parse(line));
  return out;
}

models::ThreeDModelingRequest chair_request() {
  models::ThreeDModelingRequest r;
  r.product_category = "椅子";
  r.quality = " FINE ";
  r.prompt = "做一把椅子";
  return r;
}

// Each test gets a fresh job folder and reference picture, but no chat address. The address is set
// by plan() or by the test, so a test can first call the planner while it is unconfigured.
class PhaseOne : public ::testing::Test {
 protected:
  void SetUp() override {
    h.with_job();
    reference = h.context.paths->input / "reference.png";
    // Wider than the 1536 px limit on purpose, so the picture has to be scaled: 1536 / 2000 =
    // 0.768, and 1000 * 0.768 = 768 for the height.
    files::write_atomic(reference, media::encode_png(media::make_image("RGB", 2000, 1000, 200)));
  }
  // Harness state outlives a call: pauses, sink updates and the retry log add up when a test plans
  // more than once. Only the chat address is set again here.
  Json plan(ScriptedServer& chat) {
    h.grsai_at(chat.url(""));
    return three_d_plan_with_agent(h.services, h.context, chair_request(), reference.string());
  }
  fs::path retries() { return h.context.paths->logs / "geometry_plan_transport_retries.jsonl"; }

  AgentHarness h;
  fs::path reference;
};

TEST_F(PhaseOne, DropThenJsonModeRefusalThenPlan) {
  // Replies are served in order. The dropped connection uses a transport retry, the 400 leads to a
  // resend without response_format, and the third reply is accepted.
  ScriptedServer chat({ScriptedServer::hang_up(), ScriptedServer::reply(400, R"({"error": "response_format unsupported"})"),
                       ScriptedServer::reply(200, chat_reply(kGeometryPlan))});
  const Json result = plan(chat);
  // The reply said "model-said", so this value must come from the planner and not from the model.
  EXPECT_EQ(result["phase"], "REFERENCE_GEOMETRY_ANALYSIS");
  EXPECT_EQ(result["schema_version"], "1.0");
  ASSERT_EQ(chat.requests().size(), 3u);

  // The body: compact, keys in order, Chinese as it is, the picture inline at 1536 px at most.
  const std::string body = chat.body(0);
  const Json sent = json::parse(body);
  const std::string url = sent["messages"][1]["content"][1]["image_url"]["url"];
  ASSERT_TRUE(text::starts_with(url, "data:image/jpeg;base64,"));
  // 23 is the length of "data:image/jpeg;base64,", so what remains is the bare base64 text. The
  // prefix is asserted first because the cut relies on it.
  const auto size = media::probe(*base64::decode_strict(url.substr(23)));
  EXPECT_EQ(size.width, 1536);
  EXPECT_EQ(size.height, 768);
  const std::string instruction =
      R"({"task_type": "THREE_D_MODELING_REFERENCE_GEOMETRY_ANALYSIS", "product_category": "椅子", "known_dimensions": {}, "quality": "fine", "prompt": "做一把椅子"})";
  // The url is copied from the request itself, so the encoded JPEG bytes are not fixed here; the
  // other values are. Comparing dumped text rather than parsed values makes key order and spacing
  // count as well.
  const Json expected = {
      {"model", "gpt-g"},
      {"messages", Json::array({Json{{"role", "system"}, {"content", prompts::PHASE1_SYSTEM}},
                                Json{{"role", "user"},
                                     {"content", Json::array({Json{{"type", "text"},
                                                                   {"text", std::string(prompts::PHASE1_USER_LEAD) + instruction}},
                                                              Json{{"type", "image_url"}, {"image_url", Json{{"url", url}}}}})}}})},
      {"response_format", Json{{"type", "json_object"}}},
      {"stream", false}};
  EXPECT_EQ(body, json::dump_compact(expected));
  EXPECT_NE(body.find("做一把椅子"), std::string::npos);
  // Body 2 is the resend after the 400. It must lack the field the server refused.
  EXPECT_FALSE(json::parse(chat.body(2)).contains("response_format"));

  // One retry, recorded; the refusal logged once; the model remembered.
  const auto events = jsonl(retries());
  // Three requests give only two events: the 400 and its resend are not transport retries and
  // leave nothing in this log.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "retry_scheduled");
  EXPECT_EQ(events[0]["next_attempt"], 2);
  EXPECT_EQ(events[0]["backoff_seconds"], 2.0);
  EXPECT_NE(events[0]["exception_type"], "");
  EXPECT_EQ(events[1]["event"], "retry_succeeded");
  // The refused request and its resend both belong to attempt 2, so the number stays at 2 although
  // the accepted request was the third one sent.
  EXPECT_EQ(events[1]["attempt"], 2);
  EXPECT_FALSE(events[1].contains("error"));
  // Only the dropped connection causes a back-off; the resend without response_format adds no
  // pause.
  EXPECT_EQ(h.pauses, std::vector<double>{2.0});
  // Counts retries, not attempts: 1 here, while the log calls the same try attempt 2.
  EXPECT_EQ(h.sink.merged()["planning_retry_attempt"], 1);
  EXPECT_EQ(h.sink.updates[0]["stage_label"], "参考图结构分析连接中断，正在重试（1/2）");
  EXPECT_NE(h.console().find("[3D JSON MODE] model=gpt-g rejected response_format -> retrying without it"), std::string::npos);
  EXPECT_EQ(h.diagnostics_of("THREE_D_CHAT_RESPONSE_ERROR").size(), 1u);
  EXPECT_TRUE(h.json_mode.contains("gpt-g"));
  // The file keeps the model's text untouched, "model-said" included, although the returned plan
  // carries another phase.
  EXPECT_EQ(files::read(h.context.paths->logs / "geometry_plan_raw_response.txt"), kGeometryPlan);
  EXPECT_EQ(json::parse(*files::read(h.context.paths->plan / "geometry_skill_validation.json"))["valid"], true);
}

TEST_F(PhaseOne, FailuresBeforeAndAfterTheRequest) {
  // Not configured, or an unreadable reference: nothing is sent.
  EXPECT_THROW(three_d_plan_with_agent(h.services, h.context, chair_request(), reference.string()), AgentNotConfigured);
  // The last scripted reply repeats once the list runs out, so this one hang-up serves all three
  // attempts below.
  ScriptedServer drops({ScriptedServer::hang_up()});
  h.grsai_at(drops.url(""));
  try {
    // A path of spaces only must be refused before any connection is made; the empty request list
    // further down confirms it.
    three_d_plan_with_agent(h.services, h.context, chair_request(), "  ");
    FAIL();
  } catch (const AgentFailure& e) {
    EXPECT_STREQ(e.what(), "REFERENCE_IMAGE_UNREADABLE");
  }
  EXPECT_TRUE(drops.requests().empty());

  // Three drops: two retries, then the third failure itself.
  EXPECT_THROW(plan(drops), http::ClientError);
  // One first attempt plus two retries.
  EXPECT_EQ(drops.requests().size(), 3u);
  auto events = jsonl(retries());
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2]["event"], "retry_exhausted");
  EXPECT_EQ(events[2]["final_retry_exhaustion"], true);
  // The wait doubles from 2 to 4 seconds. The third failure is thrown on without a further pause.
  EXPECT_EQ(h.pauses, (std::vector<double>{2.0, 4.0}));

  // No budget: no attempt, one budget record.
  fs::remove(retries());
  // A zero time-out leaves no time for even a first attempt, so the planner must throw its own
  // exception and not a transport error.
  h.services.timeouts.plan_timeout = 0;
  EXPECT_THROW(plan(drops), PlanTimeoutExhausted);
  // The server's count covers the whole test, so an unchanged 3 means that this call sent nothing.
  EXPECT_EQ(drops.requests().size(), 3u);
  events = jsonl(retries());
  ASSERT_EQ(events.size(), 1u);
  // The record carries attempt 3 although this call made none, so the number can't be read as a
  // count of requests sent.
  EXPECT_EQ(events[0]["attempt"], 3);
  EXPECT_EQ(events[0]["exception_type"], "PlanningBudgetExceeded");
  EXPECT_EQ(events[0]["error"], "THREE_D_PLAN_TIMEOUT_EXHAUSTED");
}

TEST_F(PhaseOne, UnusableRepliesGetTwoRepairsOfTheFirstReply) {
  // The first reply is not JSON at all; the second parses but lacks seven of the eight fields. It
  // repeats for the third request, so both repairs fail.
  ScriptedServer chat({ScriptedServer::reply(200, chat_reply("not json")),
                       ScriptedServer::reply(200, chat_reply(R"({"product_category": "chair"})"))});
  try {
    plan(chat);
    FAIL();
  } catch (const AgentFailure& e) {
    EXPECT_STREQ(e.what(), "THREE_D_AGENT_JSON_INVALID");
  }
  ASSERT_EQ(chat.requests().size(), 3u);
  // Body 2 is the second repair. Its system prompt names all the required fields, not just the
  // missing ones.
  const Json repair = json::parse(chat.body(2));
  EXPECT_EQ(repair["messages"][0]["content"],
            std::string(prompts::PHASE_REPAIR_SYSTEM_LEAD) +
                "product_category, overall_bbox, overall_width_ratio, overall_height_ratio, overall_depth_ratio, "
                "silhouette, components, structural_centerline_graph");
  const std::string user = repair["messages"][1]["content"];
  // The error comes from the latest candidate, which parsed but was incomplete, while the text to
  // repair is still the first reply, "not json". A bad repair is therefore never the base of the
  // next one.
  EXPECT_TRUE(text::starts_with(user, "Phase=geometry. Parse error: missing required fields: ")) << user;
  EXPECT_TRUE(text::ends_with(user, "control characters and escaping.\nAGENT RESPONSE:\nnot json")) << user;
  EXPECT_EQ(h.sink.merged()["json_repair_attempts"], 2);
  EXPECT_EQ(h.sink.merged()["stage_label"], "geometry JSON 修复中（第 2/2 次）");
  // The last repaired reply is saved even though it was rejected.
  EXPECT_EQ(files::read(h.context.paths->logs / "geometry_plan_repaired_response.txt"), R"({"product_category": "chair"})");
}

// The code sits in script while blender_script is empty, so accepting this plan depends on the one
// standing in for the other.
constexpr const char* kBasicPlan =
    R"({"product_category": "chair", "dimensions": {}, "parts": [], "steps": ["a"], "blender_script": "", "script": "import bpy"})";

class BasicPath : public ::testing::Test {
 protected:
  void SetUp() override {
    h.with_job();
    reference = h.context.paths->input / "reference.png";
    files::write_atomic(reference, media::encode_png(media::make_image("RGB", 64, 64, 10)));
  }
  // Same request and configuration as phase 1, but through the legacy entry point, which asks for
  // plan and script together.
  Json plan(ScriptedServer& chat) {
    h.grsai_at(chat.url(""));
    return three_d_plan_with_agent_legacy(h.services, h.context, chair_request(), reference.string());
  }
  AgentHarness h;
  fs::path reference;
};

TEST_F(BasicPath, RepairNamesTheMissingFieldAndDropsAreRetriedOnce) {
  Json without_steps = json::parse(kBasicPlan);
  without_steps.erase("steps");
  // The drop uses the single transport retry and the incomplete plan uses one repair; the two are
  // counted separately. That makes three requests.
  ScriptedServer chat({ScriptedServer::hang_up(), ScriptedServer::reply(200, chat_reply(json::dump(without_steps))),
                       ScriptedServer::reply(200, chat_reply(kBasicPlan))});
  const Json result = plan(chat);
  // The empty blender_script is filled from script, and script itself stays in the result.
  EXPECT_EQ(result["blender_script"], "import bpy");
  EXPECT_EQ(result["script"], "import bpy");
  ASSERT_EQ(chat.requests().size(), 3u);
  const Json first = json::parse(chat.body(0));
  EXPECT_EQ(first["messages"][0]["content"], std::string(prompts::V1_SYSTEM));
  EXPECT_TRUE(text::starts_with(first["messages"][1]["content"][0]["text"].get<std::string>(), prompts::V1_USER_LEAD));
  EXPECT_EQ(first["stream"], false);
  const std::string repair_user = json::parse(chat.body(2))["messages"][1]["content"];
  EXPECT_TRUE(text::starts_with(repair_user, "The following 3D agent reply is not valid JSON.\nJSON parse error:\n"
                                             "missing required fields: steps\n\nThe reply parsed as JSON but is missing "
                                             "required fields; rebuild the JSON so these fields exist again with their "
                                             "original meaning: steps.\nFix ONLY"))
      << repair_user;
  EXPECT_EQ(json::parse(chat.body(2))["messages"][0]["content"], std::string(prompts::JSON_REPAIR_SYSTEM));
  // The retry line must be the third one logged, so a new log line before it would break this
  // index. The error text after the prefix is left open.
  EXPECT_TRUE(text::starts_with(h.lines[2], "[3D PLAN RETRY] task=" + h.context.task_id + " attempt=1 backoff=2.0s error="))
      << h.lines[2];
  // "1/1" shows the smaller allowance of this path: one retry, against two in phase 1.
  EXPECT_EQ(h.sink.updates[0]["stage_label"], "Corvel 规划请求中断，正在重试（1/1）");
  EXPECT_TRUE(h.diagnostics_of("THREE_D_JSON_RECOVERY").empty());  // it parsed; only a field was missing
  EXPECT_NE(h.console().find("[3D JSON RECOVERY] repaired JSON accepted (five required fields present)"), std::string::npos);
}

TEST_F(BasicPath, StatusErrorsAreNotRetriedAndTwoFailedRepairsWriteTheLog) {
  // A status reply means the server answered, so neither 401 nor 500 is sent again, unlike a
  // dropped connection. Each status gets its own server, which keeps the count at 1.
  for (int status : {401, 500}) {
    ScriptedServer chat({ScriptedServer::reply(status, "no")});
    EXPECT_THROW(plan(chat), http::ClientError);
    EXPECT_EQ(chat.requests().size(), 1u);
  }
  ScriptedServer chat({ScriptedServer::reply(200, chat_reply("nope"))});
  EXPECT_THROW(plan(chat), AgentFailure);
  // One plan request and two repairs, all answered with the same "nope".
  EXPECT_EQ(chat.requests().size(), 3u);
  // The expected error is taken from the parser itself, so rewording its message doesn't break
  // this test; the layout around it is exact.
  EXPECT_EQ(files::read(h.context.paths->root / "error.log"),
            "THREE_D_AGENT_JSON_INVALID\njson_repair_attempts=2\nlast_error:\n" + three_d_parse_agent_plan("nope").error + "\n");
  EXPECT_EQ(h.diagnostics_of("THREE_D_JSON_RECOVERY_FAILED").at(0)["repaired_saved"], true);
}

}  // namespace
}  // namespace morvat::three_d
