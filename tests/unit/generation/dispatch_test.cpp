/*
 * Checks which adapter an image request is sent to, using stub adapters that note their name and
 * the size and quality they receive. A request goes through the run helper into the dispatcher,
 * which picks one row from the provider's id, its protocol or a protocol set for the single model.
 * Further tests cover a row without an adapter and the size worked out for material edits on
 * Gemini. The stubs are installed by a separate call, and a test that leaves it out sees empty
 * rows.
 */
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "generation_fixture.hpp"
#include "http/error.hpp"
#include "image_fixtures.hpp"

namespace morvat::generation {
namespace {

using test::GenerationFixture;

// Stub adapters that note which row ran and what they were given.
struct Rows {
  std::vector<std::string> calls;
  std::string size, quality;
  bool recorder_given = false;

  // The lambda keeps a pointer to this object, so the object must stay in place for as long as the
  // adapters may be called. Size and quality hold the last call only, while the names add up until
  // a test clears them.
  ImageAdapter stub(const std::string& name) {
    return [this, name](const AdapterRequest& r, const GenerationDeps&) {
      calls.push_back(name);
      size = r.size;
      quality = r.quality;
      recorder_given = static_cast<bool>(r.record_debug);
      return ImageAnswer{{{"type", "url"}, {"value", name}}, {{"from", name}}};
    };
  }
};

struct Dispatch : ::testing::Test {
  GenerationFixture f;
  Rows rows;
  std::vector<std::string> recorded;
  PromptRecorder recorder = [this](std::string_view prompt) { recorded.emplace_back(prompt); };
  Json params = Json::object();

  // Runs after the fixture has built its dependencies, so the tests rely on those seeing adapters
  // that are assigned later. The order of the stubs has to match the order of the fields in the
  // adapter struct.
  void fill() {
    f.adapters = {rows.stub("modelscope"), rows.stub("jimeng"), rows.stub("runninghub"), rows.stub("gemini"),
                  rows.stub("volcengine")};
  }
  ImageAnswer run(const Json& provider, const Json& refs = nullptr, const std::string& quality = "",
                  const std::string& model = "m") {
    // The values are matched to fields by position. The blanks around the prompt show whether a
    // row trims it: the Gemini check expects the recorder to get it without them.
    const PreparedImageRequest req{" prompt ", "1024x768", quality, model, refs, provider, "x", params, "4:3", recorder};
    return dispatch_image_request(*f.deps, req);
  }
};

TEST_F(Dispatch, RowsInOrder) {
  fill();
  // A fixed id comes first: modelscope and jimeng win even where a protocol says gemini. The
  // runninghub protocol also beats a per-model entry, but plain openai yields to one, since the
  // default model m is listed there as gemini.
  const struct {
    Json provider;
    std::string row;
  } cases[] = {
      {{{"id", "modelscope"}, {"protocol", "gemini"}}, "modelscope"},
      {{{"id", "jimeng"}, {"protocol", "openai"}, {"model_protocols", {{"m", "gemini"}}}}, "jimeng"},
      {{{"id", "rh"}, {"protocol", "runninghub"}, {"model_protocols", {{"m", "gemini"}}}}, "runninghub"},
      {{{"id", "g"}, {"protocol", "google-generative-language"}}, "gemini"},
      {{{"id", "v"}, {"protocol", "gemini-vertex"}}, "gemini"},
      {{{"id", "o"}, {"protocol", "openai"}, {"model_protocols", {{"m", "gemini"}}}}, "gemini"},
      {{{"id", "volc"}, {"protocol", "volcengine"}}, "volcengine"},
  };
  for (const auto& c : cases) {
    rows.calls.clear();
    recorded.clear();
    const ImageAnswer answer = run(c.provider, nullptr, "HIGH");
    // Comparing the whole list also proves that no second adapter ran.
    ASSERT_EQ(rows.calls, std::vector<std::string>{c.row}) << c.provider.dump();
    EXPECT_EQ(answer.raw, (Json{{"from", c.row}}));
    // The recorder runs before every row but Volcano Engine, which is handed it.
    EXPECT_EQ(recorded.size(), c.row == "volcengine" ? 0u : 1u) << c.row;
    if (c.row == "gemini") {
      EXPECT_EQ(recorded[0], "prompt");
    }
    EXPECT_EQ(rows.size, "1024x768");
  }
}

TEST_F(Dispatch, MissingAdapterAnswers501) {
  try {
    // The stubs are not installed here, so the chosen row is empty; the answer is a 501 whose
    // detail names the provider.
    run({{"id", "volc"}, {"name", "火山"}, {"protocol", "volcengine"}});
    ADD_FAILURE() << "no error";
  } catch (const http::Error& e) {
    EXPECT_EQ(e.status(), 501);
    EXPECT_NE(e.detail().get<std::string>().find("火山"), std::string::npos);
  }
}

TEST_F(Dispatch, GeminiMaterialEditSize) {
  fill();
  params["task_type"] = "MATERIAL_COLOR_EDIT";
  const Json gemini = {{"id", "g"}, {"protocol", "gemini"}};
  const std::string source = "data:image/png;base64," + base64::encode(test::png(1024, 768));
  // The mask comes first and its data is no usable picture, so a size can be found only if the
  // mask is skipped and the source picture is read.
  const Json refs = Json::array({Json{{"url", "data:image/png;base64,AAAA"}, {"role", "mask"}},
                                 Json{{"url", source}, {"role", "source_image"}}});
  const struct {
    // The size is scaled from the 1024x768 source: high and 4K triple it to 3072x2304, while 2k,
    // auto and an empty quality double it to 2048x1536.
    std::string quality, size;
  } cases[] = {{"high", "3072x2304"}, {"4K", "3072x2304"}, {"2k", "2048x1536"}, {"auto", "2048x1536"}, {"", "2048x1536"}};
  for (const auto& c : cases) {
    f.trace_lines.clear();
    run(gemini, refs, c.quality);
    EXPECT_EQ(rows.size, c.size) << c.quality;
    ASSERT_EQ(f.trace_lines.size(), 1u);
    EXPECT_NE(f.trace_lines[0].find(R"("event": "MATERIAL_PROVIDER_TARGET", "trace_id": "GEN-TEST", "input_size": "1024x768", "provider_size": ")" + c.size),
              std::string::npos) << f.trace_lines[0];
    // The trace gives the quality as it was sent, with auto standing in for an empty one.
    EXPECT_NE(f.trace_lines[0].find(R"("quality": ")" + (c.quality.empty() ? std::string("auto") : c.quality)), std::string::npos);
  }

  // A leading blank makes " mask" the source picture; an unreadable one leaves the size alone.
  f.trace_lines.clear();
  // The readable second picture is not tried in place of the first, so the requested size goes
  // through and no trace line is written.
  run(gemini, Json::array({Json{{"url", "https://x/y.mp4"}, {"role", " mask"}}, Json{{"url", source}}}), "high");
  EXPECT_EQ(rows.size, "1024x768");
  EXPECT_TRUE(f.trace_lines.empty());

  // Other providers ignore the task type.
  run({{"id", "volc"}, {"protocol", "volcengine"}}, refs, "high");
  // The material task type is still set in params at this point, so the unchanged size comes from
  // the provider and not from the task.
  EXPECT_EQ(rows.size, "1024x768");
}

}  // namespace
}  // namespace morvat::generation
