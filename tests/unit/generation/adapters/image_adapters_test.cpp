// The Gemini, ModelScope and Volcano Engine image adapters against fake services on 127.0.0.1,
// and their rows of the dispatch ending in a saved picture.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>

#include "core/base64.hpp"
#include "core/text.hpp"
#include "generation/adapters/image_adapters.hpp"
#include "generation/image_saver.hpp"
#include "http/error.hpp"
#include "http/upstream_failure.hpp"
#include "unit/generation/generation_fixture.hpp"
#include "unit/generation/image_fixtures.hpp"

namespace morvat::generation {
namespace {

using providers::ImageTaskCancelled;
using providers::ProviderOptions;
using providers::ProviderStore;
using generation::test::body_of;
using generation::test::keys_of;
using morvat::test::RecordedRequest;

// One adapter call: the request's values, the recorder's prompts, and the adapter's deps.
struct AdapterCall {
  // Stores a reference, so the fixture has to outlive the call. The test structs below therefore
  // declare their fixture before their AdapterCall.
  explicit AdapterCall(generation::test::GenerationFixture& fixture) : f(fixture) {}
  generation::test::GenerationFixture& f;
  std::string prompt = "a chair";
  std::string size = "1024x1024";
  std::string quality;
  std::string model;
  Json refs = Json::array();
  Json provider = Json::object();
  Json params = Json::object();
  std::string aspect_ratio;
  std::vector<std::string> recorded;
  // The lambda captures this, so a copy of the struct would still record into the original's
  // vector. Prompts pile up over several runs, so tests that run the adapter more than once check
  // recorded after the first run.
  PromptRecorder recorder = [this](std::string_view p) { recorded.emplace_back(p); };

  // Builds a new request from the fields as they stand, so a test can change one field and run
  // again. With deps left null the fixture's own are used; the ModelScope tests pass theirs, which
  // point at a separate provider store.
  ImageAnswer run(generation::ImageAdapter adapter, const generation::GenerationDeps* deps = nullptr) {
    const AdapterRequest request{prompt, size, quality, model, refs, provider, params, aspect_ratio, recorder};
    return adapter(request, deps != nullptr ? *deps : *f.deps);
  }
};

// The failure of a call: "<status> <detail>" for HTTP errors, "<status> client <body>" for status
// errors, "other <text>" for anything else.
template <typename Call>
std::string failure_of(Call call) {
  // The handlers are tried in order, so std::exception has to come last: placed first, it would
  // also take the more specific errors and turn them into "other". A ClientError with status 500
  // and body "second" comes back as "500 client second".
  try {
    call();
  } catch (const http::ClientError& e) {
    // A client error that is not about a status has no answer to quote, so it is reported by its
    // message under "other", like an unrelated exception.
    if (e.kind() != http::ClientError::Kind::Status) return std::string("other ") + e.what();
    return std::to_string(e.status()) + " client " + e.body();
  } catch (const http::Error& e) {
    return std::to_string(e.status()) + " " + e.what();
  } catch (const std::exception& e) {
    return std::string("other ") + e.what();
  }
  // Reached when the call returns normally. The ModelScope table uses this text as the expected
  // result of a case that must succeed.
  return "no error";
}

// Tests call this again to form the expected value, so they rely on the fixture drawing the same
// bytes for the same size.
std::string png_b64() { return base64::encode(generation::test::png(8, 8)); }

// Puts a text part before the picture, so an adapter that looked at the first part alone would
// find no image.
std::string inline_answer() {
  return R"({"candidates": [{"content": {"parts": [{"text": "ok"}, {"inlineData": {"mimeType": "image/png", "data": ")" +
         png_b64() + R"("}}]}}]})";
}

// Answers the POSTs under `path` in turn with the given (status, body) pairs; the last repeats.
void script(morvat::test::FakeUpstream& fake, const std::string& path, std::vector<std::pair<int, std::string>> answers,
            std::function<void(int)> before = {}) {
  // The counter sits behind a shared pointer because the handler outlives this function and its
  // by-value captures are const. It is atomic since requests are served on the fake server's
  // threads. A new script starts again at zero.
  auto count = std::make_shared<std::atomic<int>>(0);
  fake.post(path, [=](const httplib::Request&, httplib::Response& res) {
    const int n = count->fetch_add(1);
    // Runs while the client is still waiting for its answer, so a test can change a setting or
    // cancel in the middle of request n, counted from 0.
    if (before) before(n);
    // With two answers, requests 0, 1 and 2 get entries 0, 1 and 1. The list needs at least one
    // entry: for an empty one size() - 1 wraps around and the index runs out of range.
    const auto& [status, body] = answers[std::min<std::size_t>(n, answers.size() - 1)];
    res.status = status;
    res.set_content(body, "application/json");
  });
}

// Reads the whole log again at each call, so the result covers the events of earlier adapter calls
// in the same test too. Fixed indices suit a test with one call; later calls are checked through
// back().
std::vector<Json> trace_events(const generation::test::GenerationFixture& f) {
  std::ifstream in(f.dir / "program" / "data" / "generation-trace.log");
  std::vector<Json> events;
  for (std::string line; std::getline(in, line);) {
    // A line without a brace gives npos, and substr then throws std::out_of_range, so a malformed
    // log line fails the test instead of being skipped.
    const std::size_t brace = line.find('{');  // after the "[generation-trace] " prefix
    events.push_back(json::parse(std::string_view(line).substr(brace)));
  }
  return events;
}

// ---- Gemini ---------------------------------------------------------------------------------

struct GeminiAdapter : ::testing::Test {
  // The fixture takes environment values: one key for the provider with id "gm" and one token for
  // the Vertex test. Both are present at once, so the header checks also show that the right one
  // is picked.
  generation::test::GenerationFixture f{{{"API_PROVIDER_GM_KEY", "gm-key"}, {"VERTEX_AI_ACCESS_TOKEN", "vx-token"}}};
  AdapterCall call{f};
  GeminiAdapter() {
    call.provider = {{"id", "gm"}, {"name", "Gemini"}, {"protocol", "gemini"}, {"base_url", f.gateway.url("/v1beta")}};
  }
  // The Gemini tests leave call.model empty, so requests reach this path only if the adapter falls
  // back to this model name.
  static constexpr const char* kPath = "/v1beta/models/gemini-3-pro-image:generateContent";
};

// The first variant is refused with 400 and the second succeeds. The test follows that one call
// through the returned image, the two requests and the trace log.
TEST_F(GeminiAdapter, SecondVariantAfterAStatusErrorAndEveryStepTraced) {
  script(f.gateway, kPath, {{400, R"({"error": "bad config"})"}, {200, inline_answer()}});
  const ImageAnswer answer = call.run(generate_gemini_provider_image);
  EXPECT_EQ(answer.image, Json({{"type", "b64"}, {"value", png_b64()}, {"mime_type", "image/png"}}));
  EXPECT_EQ(answer.raw, json::parse(inline_answer()));

  const auto requests = f.gateway.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The size 1024x1024 becomes ratio 1:1 and size class 1K in the first variant. The second leaves
  // imageConfig out, which lets a service that rejects the setting still answer.
  EXPECT_EQ(body_of(requests[0])["generationConfig"]["imageConfig"], Json({{"aspectRatio", "1:1"}, {"imageSize", "1K"}}));
  EXPECT_FALSE(body_of(requests[1])["generationConfig"].contains("imageConfig"));
  for (const RecordedRequest& r : requests) {
    EXPECT_EQ(r.header("x-goog-api-key"), "gm-key");
    EXPECT_FALSE(r.has_header("Authorization"));
    // The key may travel in the header but not in the request target, where it could end up in URL
    // logs.
    EXPECT_EQ(r.target.find("gm-key"), std::string::npos);
  }

  std::vector<std::string> names;
  // Joins event name and attempt number, leaving the number empty for events without one. The list
  // shows that the refused attempt closes with PROVIDER_CALL_END before attempt 2 is sent.
  for (const Json& e : trace_events(f)) names.push_back(e["event"].get<std::string>() + ":" +
                                                        (e.contains("attempt") ? e["attempt"].dump() : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"PROVIDER_REQUEST_SENT:1", "PROVIDER_CALL_HTTP_STATUS:", "PROVIDER_CALL_END:",
                                             "PROVIDER_REQUEST_SENT:2", "PROVIDER_CALL_HTTP_STATUS:",
                                             "PROVIDER_RESPONSE_RECEIVED:", "PROVIDER_RESPONSE_TYPE:",
                                             "PROVIDER_RESPONSE_PARSED:", "IMAGE_DATA_FOUND:"}));
  const std::vector<Json> events = trace_events(f);
  // Vectors compare in order and this list is not sorted, so the order in which the keys are
  // written is checked as well.
  EXPECT_EQ(keys_of(events[0]), (std::vector<std::string>{"event", "trace_id", "provider", "provider_id", "model",
                                                           "endpoint", "attempt"}));
  EXPECT_EQ(events[0]["trace_id"], "GEN-TEST");
  // Index 2 is the end of the refused attempt: an answer did arrive, with status 400. Compare the
  // cancelled request in the next test, where response_received is false.
  EXPECT_EQ(events[2]["response_received"], true);
  EXPECT_EQ(events[2]["http_status"], 400);
  EXPECT_EQ(events[5]["response_keys"], Json::array({"candidates"}));
  EXPECT_EQ(events[6]["response_type"], "inline_data");
  // The length is that of the base64 text, not of the decoded picture.
  EXPECT_EQ(events[8]["value_length"], png_b64().size());
}

TEST_F(GeminiAdapter, FailuresEndTheCallOrTryTheNextVariant) {
  // The request count tells which failures lead to the second variant. Status errors and answers
  // without a picture do, and a 302 counts as a status error rather than being followed. A body
  // that is not JSON ends the call after one request. When both variants fail, the last failure is
  // the one reported, hence "second".
  const struct {
    std::vector<std::pair<int, std::string>> answers;
    std::size_t requests;
    std::string failure;
  } cases[] = {
      {{{200, R"({"candidates": []})"}, {200, R"({"candidates": [], "x": 1})"}},
       2,
       "502 RESULT_PARSE_FAILED: Gemini Native 返回结果无法解析为图片：生图接口没有返回图片数据"},
      {{{500, "first"}, {500, "second"}}, 2, "500 client second"},
      {{{200, "not json"}}, 1, "other"},
      {{{302, ""}}, 2, "302 client "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    // Without this the count would include the requests of the cases before.
    f.gateway.clear_requests();
    script(f.gateway, kPath, c.answers);
    const std::string failure = failure_of([&] { call.run(generate_gemini_provider_image); });
    // Compares just the start, since "other" stands for a message whose remaining text is left
    // open.
    EXPECT_EQ(failure.substr(0, c.failure.size()), c.failure);
    EXPECT_EQ(f.gateway.request_count(), c.requests);
  }
  // A request that ends without an answer (here: cancelled in flight) is not repeated.
  f.gateway.clear_requests();
  // Cancels first and then holds the answer back for up to 2000 ms, so the client meets the
  // cancellation while it is still waiting and not a finished response.
  script(f.gateway, kPath, {{200, inline_answer()}}, [&](int) {
    f.cancel.cancel();
    f.gateway.wait_for_stop(std::chrono::milliseconds(2000));
  });
  EXPECT_EQ(failure_of([&] { call.run(generate_gemini_provider_image); }).substr(0, 5), "other");
  EXPECT_EQ(f.gateway.request_count(), 1u);
  // The log also holds the events of the table cases above; the last line belongs to the cancelled
  // call. Its exception is a ClientError, so the "other" result came from the branch for errors
  // without a status.
  const Json last = trace_events(f).back();
  EXPECT_EQ(last["event"], "PROVIDER_CALL_END");
  EXPECT_EQ(last["response_received"], false);
  EXPECT_EQ(last["exception_type"], "morvat::http::ClientError");
}

// Both Gemini protocols share one adapter, and the provider's protocol value picks the URL form
// and the credential. The provider names no region, so us-central1 in the expected path is the
// default.
TEST_F(GeminiAdapter, VertexUsesTheAccessTokenInAHeader) {
  call.provider = {{"id", "vx"}, {"protocol", "gemini-vertex"}, {"base_url", f.gateway.url("/v1")},
                   {"vertex_project_id", "proj"}};
  const std::string path = "/v1/projects/proj/locations/us-central1/publishers/google/models/gemini-3-pro-image:generateContent";
  script(f.gateway, path, {{200, inline_answer()}});
  call.run(generate_gemini_provider_image);
  EXPECT_EQ(f.gateway.last().header("Authorization"), "Bearer vx-token");
  EXPECT_FALSE(f.gateway.last().has_header("x-goog-api-key"));
  EXPECT_EQ(f.gateway.last().target.find("vx-token"), std::string::npos);
}

TEST_F(GeminiAdapter, DebugLinesFollowTheSettingAtEachAttempt) {
  // Reduces each debug line to the name between the 16-character prefix and the first equals sign:
  // "[gemini-native] request=..." gives "request". It also empties the console, so the next call
  // sees new lines only.
  const auto debug_lines = [&] {
    std::vector<std::string> lines;
    for (const std::string& l : f.console_lines) {
      if (l.starts_with("[gemini-native] ")) lines.push_back(l.substr(16, l.find('=') - 16));
    }
    f.console_lines.clear();
    return lines;
  };
  // An inline reference puts base64 data into the request, which the last two checks need in order
  // to show that it is shortened in the debug output.
  call.refs = Json::array({{{"url", "data:image/png;base64," + png_b64()}}});
  // Case and outer spaces do not matter for the accepted words. Other text such as "2" or
  // "enabled" leaves debugging off, as does an empty value.
  for (const auto& [value, on] : std::vector<std::pair<std::string, bool>>{
           {"1", true}, {" Yes ", true}, {"TRUE", true}, {"on", true}, {"2", false}, {"enabled", false}, {"", false}}) {
    f.config->env().set("GEMINI_NATIVE_DEBUG", value);
    script(f.gateway, kPath, {{200, inline_answer()}});
    call.run(generate_gemini_provider_image);
    EXPECT_EQ(!debug_lines().empty(), on) << value;
  }
  // Attempt 1 runs with debug off; the switch turned on meanwhile counts for attempt 2.
  f.config->env().set("GEMINI_NATIVE_DEBUG", "0");
  // The hook runs while request 0 is being answered, after attempt 1 has read the setting as off
  // and before attempt 2 reads it again.
  script(f.gateway, kPath, {{400, "{}"}, {200, inline_answer()}},
         [&](int n) { if (n == 0) f.config->env().set("GEMINI_NATIVE_DEBUG", "on"); });
  call.run(generate_gemini_provider_image);
  // Has to be collected before debug_lines is called, because that lambda clears the console.
  std::vector<std::string> request_lines;
  for (const std::string& l : f.console_lines) {
    if (l.starts_with("[gemini-native] request=")) request_lines.push_back(l);
  }
  // Five lines and a single request line mean that attempt 1 printed nothing, not even its 400
  // status, although the switch was already on when that answer arrived.
  EXPECT_EQ(debug_lines(), (std::vector<std::string>{"attempt", "request", "http_status", "raw_response_text", "response_json"}));
  ASSERT_EQ(request_lines.size(), 1u);
  // The data is replaced by a marker with the length of the base64 text, and the text itself must
  // not appear in the line.
  EXPECT_NE(request_lines[0].find("\"data\": \"<base64:" + std::to_string(png_b64().size()) + ">\""), std::string::npos);
  EXPECT_EQ(request_lines[0].find(png_b64()), std::string::npos);
}

// ---- ModelScope -----------------------------------------------------------------------------

struct ModelScopeAdapter : ::testing::Test {
  // The timeout of 5 is measured on the fixture's fake clock, so the timeout case below takes no
  // real time.
  generation::test::GenerationFixture f{{{"MODELSCOPE_API_KEY", "ms-key"}, {"REQUEST_TIMEOUT", "5"}}};
  std::mutex lock;
  // Points the provider store's upstream addresses at the fake gateway. The members build on one
  // another in order: the store needs f and lock, and deps needs the store, so they cannot be
  // reordered freely.
  ProviderStore store{*f.config, lock, ProviderOptions::from(Upstreams::pointed_at(f.gateway.url(""))),
                      [](std::string_view) {}};
  generation::GenerationDeps deps{*f.config, store,        f.client,        *f.trace,        f.context,
                                  f.adapters, &f.cancel,   f.deps->clock,   f.deps->console};
  AdapterCall call{f};
  std::vector<double> poll_times;  // the fake clock at each poll

  // The submit answers `submit`; the polls answer `polls` in turn (the last repeats).
  void serve(std::string submit, std::vector<std::string> polls) {
    f.gateway.post("/v1/images/generations", [submit](const httplib::Request&, httplib::Response& res) {
      res.set_content(submit, "application/json");
    });
    // Each serve starts its own count: with two polls, the third request repeats the second
    // answer. The list must not be empty, or size() - 1 would wrap around.
    auto count = std::make_shared<std::size_t>(0);
    f.gateway.get("/v1/tasks/*", [this, polls, count](const httplib::Request&, httplib::Response& res) {
      poll_times.push_back(f.now);
      res.set_content(polls[std::min(polls.size() - 1, (*count)++)], "application/json");
    });
  }
  // Passes this struct's deps; without them the run would use the fixture's own provider store.
  ImageAnswer run() { return call.run(generate_modelscope_provider_image, &deps); }
};

// A full successful run: one submit, a poll that finds the task running, and a poll that finds it
// done. The status arrives here in lower case and in the failure table in capitals, and both count
// as success.
TEST_F(ModelScopeAdapter, SubmitThenPollUntilSucceeded) {
  call.size = "1024x1536";
  call.aspect_ratio = "2:3";
  call.refs = Json::array({{{"url", "https://r.example/1.png"}}, {{"name", "no url"}}, {{"url", "https://r.example/3.png"}},
                           {{"url", "data:image/png;base64,QUJD"}}, {{"url", "https://r.example/5.png"}},
                           {{"url", "https://r.example/6.png"}}});
  serve(R"({"task_id": "T1"})", {R"({"task_status": "RUNNING"})", R"({"task_status": "succeed", "output_images": ["https://o.example/a.png", "x"]})"});
  const ImageAnswer answer = run();
  // Of several output images the first is taken, and raw holds the answer of the last poll, not
  // that of the submit.
  EXPECT_EQ(answer.image, Json({{"type", "url"}, {"value", "https://o.example/a.png"}}));
  EXPECT_EQ(answer.raw["task_status"], "succeed");
  EXPECT_EQ(poll_times, (std::vector<double>{2, 4}));  // each poll one interval after the one before

  const auto requests = f.gateway.requests();
  ASSERT_EQ(requests.size(), 3u);
  const Json body = body_of(requests[0]);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"model", "prompt", "aspect_ratio", "width", "height", "size", "image_url"}));
  EXPECT_EQ(body["model"], "Tongyi-MAI/Z-Image-Turbo");
  EXPECT_EQ(body["aspect_ratio"], "2:3");
  EXPECT_EQ(body["width"], 1024);
  EXPECT_EQ(body["size"], "1024x1536");
  // At most three references are sent. The entry without a URL is skipped and takes no place, so
  // the third place goes to the data URL and the last two entries are dropped.
  EXPECT_EQ(body["image_url"], Json::array({"https://r.example/1.png", "https://r.example/3.png", "data:image/png;base64,QUJD"}));
  std::vector<std::string> names;
  // Collects the matching headers into one list, so an unexpected extra X-ModelScope header on the
  // submit would fail the comparison too.
  for (const auto& [name, value] : requests[0].headers) {
    if (name == "Authorization" || name == "Content-Type" || name.starts_with("X-ModelScope")) names.push_back(name + ": " + value);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization: Bearer ms-key", "Content-Type: application/json",
                                             "X-ModelScope-Async-Mode: true"}));
  EXPECT_EQ(requests[1].path, "/v1/tasks/T1");
  // Polls carry a task type header, where the submit carries the async mode header.
  EXPECT_EQ(requests[1].header("X-ModelScope-Task-Type"), "image_generation");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer ms-key");
}

TEST_F(ModelScopeAdapter, FailuresAndShortcuts) {
  // The request count includes the submit, so 2 means one poll. An error object is quoted as
  // compact JSON and a message as plain text. An empty task_id with a picture in data succeeds
  // without a poll; with neither, the submit's answer is quoted in the error.
  const struct {
    std::string submit;
    std::vector<std::string> polls;
    std::string failure;
    std::size_t requests;
  } cases[] = {
      {R"({"task_id": "T"})", {R"({"task_status": "FAILED", "error_info": {"code": 7}})"}, R"(502 ModelScope 任务失败：{"code":7})", 2},
      {R"({"task_id": "T"})", {R"({"task_status": "CANCELED", "message": "stop"})"}, "502 ModelScope 任务失败：stop", 2},
      {R"({"task_id": "T"})", {R"({"task_status": "SUCCEED", "output_images": []})"}, "502 ModelScope 成功但没有返回图片：", 2},
      // REQUEST_TIMEOUT 5, interval 2: polls at 2, 4 and 6, then the deadline.
      {R"({"task_id": "T"})", {R"({"task_status": "PENDING", "n": 1})"}, R"(504 ModelScope 生图任务超时：{"task_status":"PENDING","n":1})", 4},
      {R"({"task_id": "", "data": [{"url": "https://o.example/now.png"}]})", {"{}"}, "no error", 1},
      {R"({"status": "queued"})", {"{}"}, R"(502 ModelScope 未返回 task_id：{"status":"queued"})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    f.gateway.clear_requests();
    // The fake clock keeps running across cases, so it is set back to let each case start its
    // timeout from zero.
    f.now = 0;
    serve(c.submit, c.polls);
    EXPECT_EQ(failure_of([&] { run(); }).substr(0, c.failure.size()), c.failure);
    EXPECT_EQ(f.gateway.request_count(), c.requests);
  }
  {
    SCOPED_TRACE("a success of 2 MB without pictures");
    f.now = 0;
    // The note is 2 << 20, or 2097152, characters long, so an error that quoted the answer in full
    // would carry all of it.
    serve(R"({"task_id": "T"})",
          {R"({"task_status": "SUCCEED", "output_images": [], "note": ")" + std::string(2 << 20, 'x') + "\"}"});
    const std::string failure = failure_of([&] { run(); });
    const std::string prefix = "502 ModelScope 成功但没有返回图片：";
    ASSERT_TRUE(failure.starts_with(prefix)) << failure.substr(0, 200);
    // Counts code points after the prefix, not bytes. The ASSERT before it has to stop the test on
    // a wrong prefix, since substr throws when the text is shorter than the prefix.
    EXPECT_EQ(text::cp_length(std::string_view(failure).substr(prefix.size())), http::kOutsideQuoteChars);
  }
  // A second fixture without the key. The adapter has to fail before it contacts the service,
  // hence the count of zero requests.
  generation::test::GenerationFixture no_key;
  AdapterCall bare(no_key);
  EXPECT_EQ(failure_of([&] { bare.run(generate_modelscope_provider_image); }),
            "400 未配置 ModelScope API Key，请在 API 设置中填写。");
  EXPECT_EQ(no_key.gateway.request_count(), 0u);
}

TEST_F(ModelScopeAdapter, CancelledWaitSendsNoFurtherPoll) {
  serve(R"({"task_id": "T"})", {R"({"task_status": "RUNNING"})"});
  // Replaces the wait with one that moves the fake clock. At the first wait no poll has happened;
  // at the second there is one, so the cancellation falls between poll 1 and the poll that would
  // follow.
  f.deps->clock.sleep = [&](double s) {
    f.now += s;
    if (poll_times.size() == 1) f.cancel.cancel();
  };
  // Hands the changed clock to this struct's deps, which were built before the change.
  deps.clock = f.deps->clock;
  EXPECT_THROW(run(), ImageTaskCancelled);
  EXPECT_EQ(poll_times.size(), 1u);
}

// ---- Volcano Engine -------------------------------------------------------------------------

struct VolcengineAdapter : ::testing::Test {
  generation::test::GenerationFixture f{{{"ARK_API_KEY", "ark-key"}}};
  AdapterCall call{f};
  VolcengineAdapter() {
    call.provider = {{"id", "volcengine"}, {"protocol", "volcengine"}, {"base_url", f.gateway.url("/api/v3")}};
    call.model = "doubao-seedream-4-0";
    f.answer_posts(200, generation::test::kImageAnswer);
  }
  // Writes a file into the fixture's uploads folder and returns the URL path under which a
  // reference names it, so the adapter has to read local bytes.
  std::string stored(const std::string& name, const std::string& bytes) {
    f.dir.write("user/assets/uploads/" + name, bytes);
    return "/assets/uploads/" + name;
  }
  static Json images(int n, const std::string& prefix = "https://r.example/") {
    Json refs = Json::array();
    for (int i = 1; i <= n; ++i) refs.push_back({{"url", prefix + std::to_string(i) + ".png"}});
    return refs;
  }
  // Parses the newest request at each call, so the checks refer to the latest run.
  Json sent() const { return body_of(f.gateway.last()); }
};

TEST_F(VolcengineAdapter, BodySizeAndHeaders) {
  call.size = "1920x1080";
  call.quality = "high";
  call.aspect_ratio = "16:9";
  call.refs = images(12);
  const ImageAnswer answer = call.run(generate_volcengine_provider_image);
  EXPECT_EQ(answer.image["value"], "https://img.example/out.png");
  const Json body = sent();
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"model", "prompt", "size", "response_format", "watermark",
                                                      "aspect_ratio", "image"}));
  // The size sent is not the requested 1920x1080: with quality high it is raised to 2720x1536.
  EXPECT_EQ(body["size"], "2720x1536");
  EXPECT_EQ(body["response_format"], "url");
  EXPECT_EQ(body["watermark"], false);
  EXPECT_EQ(body["aspect_ratio"], "16:9");
  ASSERT_EQ(body["image"].size(), 10u);  // the first ten of twelve, in order
  EXPECT_EQ(body["image"][9], "https://r.example/10.png");
  EXPECT_EQ(call.recorded, std::vector<std::string>{"a chair"});
  EXPECT_EQ(f.gateway.last().path, "/api/v3/images/generations");
  EXPECT_EQ(f.gateway.last().header("Authorization"), "Bearer ark-key");

  // An endpoint starting with a slash replaces the base URL's path: the request goes to
  // /custom/gen, not to /api/v3/custom/gen. The empty ratio and empty reference list show that
  // those keys are left out, not sent empty.
  call.provider["image_generation_endpoint"] = "/custom/gen";
  call.aspect_ratio = "";
  call.refs = Json::array();
  call.run(generate_volcengine_provider_image);
  EXPECT_EQ(f.gateway.last().path, "/custom/gen");
  EXPECT_FALSE(sent().contains("aspect_ratio"));
  EXPECT_FALSE(sent().contains("image"));
}

TEST_F(VolcengineAdapter, MasksBecomeAnOverlayOrPlainReferences) {
  const std::string base = stored("base.png", generation::test::png(64, 32, {200, 200, 200, 255}, "RGB"));
  const std::string mask = stored("m.png", generation::test::png(64, 32, {255, 255, 255, 255}, "L"));
  const std::string broken = stored("broken.png", "not a picture");
  const auto payloads = [&] { return sent().value("image", Json::array()); };
  // The role is recognised despite its capitals and outer spaces.
  const Json mask_ref = {{"url", mask}, {"role", " MASK "}};

  call.refs = Json::array({{{"url", base}}, mask_ref});
  call.run(generate_volcengine_provider_image);
  ASSERT_EQ(payloads().size(), 2u);
  // The base was stored as PNG but is sent as JPEG, while the overlay is sent as PNG.
  EXPECT_TRUE(payloads()[0].get<std::string>().starts_with("data:image/jpeg;base64,"));
  const std::string overlay = payloads()[1];
  // 120/255 of the blue (0, 160, 255) over the grey base.
  const auto pixel = generation::test::pixel_at(*base64::decode_strict(overlay.substr(22)), 0, 0);
  // Each channel is 200 * 135/255 plus the blue's share: red 105.9 + 0, green 105.9 + 75.3, blue
  // 105.9 + 120. The tolerance of 1 allows for rounding.
  const std::array<int, 4> expected = {106, 181, 226, 255};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(pixel[i], expected[i], 1) << i;
  EXPECT_TRUE(sent()["prompt"].get<std::string>().starts_with("Mask localization rule, highest priority: image 2 is image 1"));
  EXPECT_TRUE(sent()["prompt"].get<std::string>().ends_with(".\na chair"));
  ASSERT_EQ(call.recorded.size(), 1u);
  // The recorder receives the prompt as sent, with the mask rule in front, not the text the user
  // typed.
  EXPECT_EQ(call.recorded[0], sent()["prompt"]);

  call.refs = images(12);
  // With the base in front, image 2 is r.example/1.png. It moves to index 2 because the overlay is
  // placed directly after image 1.
  call.refs.insert(call.refs.begin(), Json{{"url", base}});
  call.refs.push_back(mask_ref);
  call.run(generate_volcengine_provider_image);
  EXPECT_EQ(payloads().size(), 9u);  // image 1, the overlay, images 2 to 8
  EXPECT_EQ(payloads()[2], "https://r.example/1.png");

  // No overlay (the mask is no picture): images 1 to 9, then the first mask, prompt as it was.
  call.refs = images(12);
  call.refs.push_back({{"url", broken}, {"role", "mask"}});
  call.refs.push_back(mask_ref);
  call.run(generate_volcengine_provider_image);
  ASSERT_EQ(payloads().size(), 10u);
  EXPECT_EQ(payloads()[8], "https://r.example/9.png");
  EXPECT_TRUE(payloads()[9].get<std::string>().starts_with("data:"));
  EXPECT_EQ(sent()["prompt"], "a chair");

  // Only masks: sent as ordinary references. A name ending "_mask.png " is no mask.
  call.refs = Json::array({{{"url", "https://r.example/m1.png"}, {"name", "a_MASK.png"}},
                           {{"url", "https://r.example/m2.png"}, {"role", "mask"}}});
  call.run(generate_volcengine_provider_image);
  EXPECT_EQ(payloads(), Json::array({"https://r.example/m1.png", "https://r.example/m2.png"}));
  EXPECT_EQ(sent()["prompt"], "a chair");
  // The trailing space keeps the name from counting as a mask, so this entry serves as the base
  // picture and the real mask yields an overlay again.
  call.refs = Json::array({{{"url", base}, {"name", "x_mask.png "}}, mask_ref});
  call.run(generate_volcengine_provider_image);
  EXPECT_TRUE(sent()["prompt"].get<std::string>().starts_with("Mask localization rule"));
}

// ---- Through the dispatch -------------------------------------------------------------------

TEST(ImageAdapterRows, GeminiAndVolcanoEntriesEndInASavedPicture) {
  generation::test::GenerationFixture f{{{"API_PROVIDER_GM_KEY", "gm-key"}, {"ARK_API_KEY", "ark-key"}}};
  install_image_adapters(f.adapters);
  // Creates the output folder that the saved pictures go into.
  std::filesystem::create_directories(f.config->locations().output_output_dir);
  f.write_providers(Json::array({{{"id", "gm"}, {"protocol", "gemini"}, {"base_url", f.gateway.url("/v1beta")},
                                  {"enabled", true}, {"image_models", {"gemini-3-pro-image"}}},
                                 {{"id", "volcengine"}, {"protocol", "volcengine"}, {"base_url", f.gateway.url("/api/v3")},
                                  {"enabled", true}, {"image_models", {"doubao-seedream-4-0"}}}}));
  script(f.gateway, "/v1beta/models/gemini-3-pro-image:generateContent", {{200, inline_answer()}});
  const std::string picture = generation::test::png(8, 8);
  f.gateway.get("/out.png", [&](const httplib::Request&, httplib::Response& res) { res.set_content(picture, "image/png"); });
  // The answer links back to the gateway, so saving this entry's picture requires a second request
  // to download /out.png.
  f.gateway.post("/api/v3/images/generations", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data": [{"url": ")" + f.gateway.url("/out.png") + R"("}]})", "application/json");
  });
  generation::MediaSaveDeps save{*f.config, f.client, [](std::string_view) {}, nullptr, 0};
  // The two providers cover both image forms: Gemini returns base64 data, and Volcano Engine
  // returns a URL that has to be fetched.
  for (const auto& [provider, model] : {std::pair{"gm", "gemini-3-pro-image"}, std::pair{"volcengine", "doubao-seedream-4-0"}}) {
    SCOPED_TRACE(provider);
    Json params = Json::object();
    ImageAnswer answer = f.generate("a chair", "1024x1024", "", model, Json::array(), provider, params);
    const std::string url = generation::save_ai_image_to_output(save, answer.image);
    EXPECT_TRUE(url.starts_with("/assets/output/MV-")) << url;
    EXPECT_TRUE(url.ends_with(".png")) << url;
    // The size comes from the picture itself, not from the requested 1024x1024.
    EXPECT_EQ(answer.image["actual_size"], "8x8");
  }
}

}  // namespace
}  // namespace morvat::generation
