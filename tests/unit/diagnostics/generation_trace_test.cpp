/*
 * Checks the trace of a chat generation from single log lines up to the wrapper around a request
 * handler. Each event goes as one JSON line to a console callback and to a file, and also marks
 * the stage reached in the request's context. When the handler fails, the wrapper reads that stage
 * to build the error reply and a final FAILED_STAGE event. The fixtures give each test its own
 * folder, console list and log, and the wrapper tests add a request that already carries outer
 * trace values.
 */
#include "diagnostics/generation_trace.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/regex.hpp"
#include "http/binding.hpp"
#include "http/error.hpp"
#include "support/temp_dir.hpp"

namespace morvat::diagnostics {
namespace {

// Member order matters: log is built from dir and its callback writes to console, so both must be
// constructed before it and destroyed after it.
struct TraceTest : ::testing::Test {
  test::TempDir dir;
  std::vector<std::string> console;
  GenerationTraceLog log{dir.path(), [this](std::string_view l) { console.emplace_back(l); }};

  // Reads the events back from the file. A missing file gives an empty list, and text after the
  // last newline is ignored, so only finished lines count.
  std::vector<Json> file_events() const {
    std::vector<Json> out;
    const std::string text = files::read(log.path()).value_or("");
    std::size_t start = 0;
    for (std::size_t i; (i = text.find('\n', start)) != std::string::npos; start = i + 1) {
      std::string line = text.substr(start, i - start);
      // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot be
      // used in a function that returns one.
      EXPECT_TRUE(line.starts_with(GENERATION_TRACE_PREFIX)) << line;
      out.push_back(json::parse(line.substr(GENERATION_TRACE_PREFIX.size())));
    }
    return out;
  }
};

TEST_F(TraceTest, SameLineOnConsoleAndInTheFile) {
  http::Context context;
  context.trace_id = "GEN-1";
  // JSON has no NaN, so the ratio is written as the string "nan". The newline in the note stays
  // escaped, which keeps the event on one line and lets file_events split at newlines.
  generation_trace(log, context, "PROVIDER_CALL_START",
                   {{"provider", "网关"}, {"note", "a\nb"}, {"ratio", NAN}, {"n", 2}});
  // Without a context the trace id is written as "-".
  generation_trace(log, "OUTSIDE");

  const std::vector<std::string> expected = {
      R"([generation-trace] {"event": "PROVIDER_CALL_START", "trace_id": "GEN-1", "provider": "网关", "note": "a\nb", "ratio": "nan", "n": 2})",
      R"([generation-trace] {"event": "OUTSIDE", "trace_id": "-"})"};
  EXPECT_EQ(console, expected);
  EXPECT_EQ(files::read(log.path()), expected[0] + "\n" + expected[1] + "\n");
  EXPECT_EQ(log.path(), dir / "data" / "generation-trace.log");
  // Tracing an event also stores its name in the context; the wrapper later reports it as
  // failed_stage.
  EXPECT_EQ(context.trace_stage, "PROVIDER_CALL_START");
}

// Fields named like the two built-in keys are dropped, so they can neither replace the real values
// nor appear twice.
TEST_F(TraceTest, ReservedNamesDoNotBecomeFields) {
  EXPECT_EQ(generation_trace_line("E", "T", {{"trace_id", "x"}, {"event", "y"}, {"k", 1}}),
            R"([generation-trace] {"event": "E", "trace_id": "T", "k": 1})");
}

TEST(GenerationTraceId, Shape) {
  const Regex shape(R"(GEN-\d{8}-\d{6}-[0-9A-F]{6})");
  const std::string a = new_generation_trace_id();
  EXPECT_TRUE(shape.fullmatch(a)) << a;
  // 4 for "GEN-", then 8 + 1 + 6 + 1 + 6.
  EXPECT_EQ(a.size(), 26u);
  EXPECT_NE(a, new_generation_trace_id());
}

// The code is the run of capitals, digits and underscores at the very start of the detail, and it
// needs at least two characters: "AI gateway" gives AI, while "A: x" and "Ab" have a run of one.
// Leading blanks are not skipped, and a detail that is no string gets the general code.
TEST(GenerationErrorCode, LeadingUpperSnakeRunOfHttpErrors) {
  struct Case {
    Json detail;
    const char* code;
  } cases[] = {
      {"RESULT_PARSE_FAILED: no image", "RESULT_PARSE_FAILED"},
      {"UPSTREAM_429", "UPSTREAM_429"},
      {"AI gateway down", "AI"},
      {"A: x", "GENERATION_RUNTIME_ERROR"},
      {"Ab", "GENERATION_RUNTIME_ERROR"},
      {"A b", "GENERATION_RUNTIME_ERROR"},
      {"上游错误", "GENERATION_RUNTIME_ERROR"},
      {"", "GENERATION_RUNTIME_ERROR"},
      {nullptr, "GENERATION_RUNTIME_ERROR"},
      {{{"CODE_X", 1}}, "GENERATION_RUNTIME_ERROR"},
      {" LEADING_BLANK", "GENERATION_RUNTIME_ERROR"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(generation_error_code(http::Error(404, c.detail)), c.code) << c.detail.dump();
  // Only the detail of an HTTP error is searched; the text of another exception is ignored even
  // when it looks like a code.
  EXPECT_EQ(generation_error_code(std::runtime_error("UPPER_CODE: x")), "GENERATION_RUNTIME_ERROR");
}

struct WrapperTest : TraceTest {
  http::Request request;
  // The outer values are set so that the tests can see the wrapper put them back after each run.
  WrapperTest() {
    request.method = "POST";
    request.path = "/api/chat";
    request.context->trace_id = "outer-id";
    request.context->trace_stage = "outer-stage";
  }
  // Wraps the handler anew and calls it on the fixture's one request, so a context left changed by
  // one run would show in the next.
  http::Response run(http::Handler handler) {
    return trace_generation_chat(std::move(handler), log)(request);
  }
};

TEST_F(WrapperTest, FailureRepliesNameTheStageAndTheTrace) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::function<void()> fail;
    int status;
    const char* code;
    const char* stage;
    const char* message;
  };
  // An HTTP error keeps its status and any other exception becomes 500. The stage is the last
  // event traced, or REQUEST_RECEIVED when there was none.
  const Case cases[] = {
      {"HTTP error after two events", {"A", "B"},
       [] { throw http::Error(404, "MODEL_NOT_FOUND: 找不到"); }, 404, "MODEL_NOT_FOUND", "B",
       "MODEL_NOT_FOUND: 找不到"},
      {"failure before any event", {}, [] { throw http::Error(502, "上游接口错误"); }, 502,
       "GENERATION_RUNTIME_ERROR", "REQUEST_RECEIVED", "上游接口错误"},
      {"other failures are 500 whatever their text", {"A"},
       [] { throw std::runtime_error("UPPER_CODE: boom"); }, 500, "GENERATION_RUNTIME_ERROR", "A",
       "UPPER_CODE: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log appends, so events of the previous row would otherwise spoil the count below.
    std::filesystem::remove(log.path());
    std::string seen_id;
    http::Response reply = run([&](http::Request& r) -> http::Response {
      // The wrapper's new id is in the context only while the handler runs, so it is captured here
      // to compare with the reply and the log.
      seen_id = r.context->trace_id;
      for (const auto& e : c.events) generation_trace(log, *r.context, e);
      c.fail();
      return http::Response::json({});
    });

    EXPECT_EQ(reply.status, c.status);
    const Json body = json::parse(reply.body);
    // The client gets a general sentence, the code, the stage and the id. The exception's own
    // message is left to the log, where the id finds it.
    EXPECT_EQ(body, (Json{{"detail", "生成失败，请稍后重试。"},
                          {"error_code", c.code},
                          {"failed_stage", c.stage},
                          {"trace_id", seen_id}}));
    const auto events = file_events();
    // One event more than the handler traced, the closing FAILED_STAGE. ASSERT is needed because
    // back() on an empty vector is undefined.
    ASSERT_EQ(events.size(), c.events.size() + 1);
    for (const Json& e : events) EXPECT_EQ(e["trace_id"], seen_id);
    const Json& failed = events.back();
    EXPECT_EQ(failed["event"], "FAILED_STAGE");
    EXPECT_EQ(failed["failed_stage"], c.stage);
    EXPECT_EQ(failed["exception_message"], c.message);
    EXPECT_TRUE(failed["elapsed_ms"].is_number_integer());
    const std::string stack = failed["stack_trace"];
    EXPECT_NE(stack.find('\n'), std::string::npos);
    EXPECT_NE(stack.find(c.message), std::string::npos);

    // The outer values must return even though the handler left by an exception.
    EXPECT_EQ(request.context->trace_id, "outer-id");
    EXPECT_EQ(request.context->trace_stage, "outer-stage");
  }
}

// The wrapper adds no event of its own on success and hands the reply on as it is. A
// ValidationError is neither logged nor turned into a reply; it reaches the caller, with the
// context still restored.
TEST_F(WrapperTest, SuccessAndValidationFailuresPassThrough) {
  http::Response ok = run([](http::Request& r) {
    return http::Response::json({{"trace_id", r.context->trace_id}}, 201);
  });
  EXPECT_EQ(ok.status, 201);
  EXPECT_TRUE(json::parse(ok.body)["trace_id"].get<std::string>().starts_with("GEN-"));
  EXPECT_EQ(request.context->trace_id, "outer-id");

  EXPECT_THROW(run([](http::Request&) -> http::Response {
                 throw http::ValidationError(Json::array());
               }),
               http::ValidationError);
  EXPECT_EQ(request.context->trace_stage, "outer-stage");
  // Also shows that building the log creates no file; only an event does.
  EXPECT_FALSE(std::filesystem::exists(log.path()));
}

TEST_F(WrapperTest, UnwritableProgramFolderChangesNothingForTheClient) {
  // The log lives at data/generation-trace.log, so a plain file named data keeps its folder from
  // being created.
  dir.write("data", "a file where the folder should be");
  http::Response reply = run([&](http::Request& r) -> http::Response {
    generation_trace(log, *r.context, "A");
    throw http::Error(400, "BAD_INPUT: x");
  });
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(json::parse(reply.body)["failed_stage"], "A");
  // Both the handler's event and FAILED_STAGE still reach the console, so a failed file write
  // stops neither the other output nor the reply.
  ASSERT_EQ(console.size(), 2u);
  EXPECT_NE(console[1].find("\"FAILED_STAGE\""), std::string::npos);
}

}  // namespace
}  // namespace morvat::diagnostics
