// One image generated with the Jimeng tool: text2image and image2image flags, the poll setting,
// the answer and the temporary reference.
#include "jimeng/image.hpp"

#include <gtest/gtest.h>

#include "jimeng/pending_error.hpp"
#include "unit/jimeng/call_fixture.hpp"

namespace morvat::jimeng {
namespace {

using namespace test_support;
using Strings = std::vector<std::string>;

struct Image : CallFixture {
  void SetUp() override {
    CallFixture::SetUp();
    answer = [](const fs::path&) {
      return Json{{"submit_id", "i1"}, {"images", {"/assets/output/one.png", "/assets/output/two.png"}}};
    };
  }
  Strings args_of(std::string_view size, std::string_view model, const Json& refs = Json::array(),
                  std::string_view ratio = {}) {
    runs.clear();
    generate_jimeng_provider_image(call(), "p", size, model, refs, ratio);
    EXPECT_EQ(runs.size(), 1u);
    return runs.empty() ? Strings{} : runs.back();
  }
};

TEST_F(Image, TextToImageFlags) {
  EXPECT_EQ(args_of("1024x1024", "jimeng-4.5", Json(nullptr), "16:9"),
            (Strings{"text2image", "--prompt=p", "--ratio=16:9", "--resolution_type=2k", "--poll=900",
                     "--model_version=4.5"}));
  EXPECT_EQ(timeouts.back(), std::chrono::seconds(1020));
  EXPECT_EQ(args_of("2752x1536", "jimeng-image-4k"),
            (Strings{"text2image", "--prompt=p", "--ratio=43:24", "--resolution_type=4k", "--poll=900"}));
  EXPECT_EQ(args_of("", "jimeng-3.0-4k")[2], "--ratio=1:1");
  EXPECT_EQ(runs.back()[3], "--resolution_type=2k");
  // Blank reference URLs are no references.
  EXPECT_EQ(args_of("1536x1024", "", Json::array({{{"url", "  "}}, {{"name", "x"}}}))[0], "text2image");
  EXPECT_EQ(runs.back()[2], "--ratio=3:2");
}

TEST_F(Image, ImageToImageUsesTheFirstReferenceOnly) {
  const std::string first = stored("r1.png");
  const std::string second = stored("r2.png");
  const Json refs = Json::array({{{"url", ""}}, {{"url", first}}, {{"url", second}}});
  EXPECT_EQ(args_of("4096x4096", "jimeng-4.5", refs, "1:1"),
            (Strings{"image2image", "--images=" + (results() / "r1.png").string(), "--prompt=p",
                     "--resolution_type=4k", "--poll=900", "--model_version=4.5"}));
  EXPECT_EQ(args_of("", "jimeng-3.1-1k", refs),
            (Strings{"image2image", "--images=" + (results() / "r1.png").string(), "--prompt=p",
                     "--resolution_type=2k", "--poll=900"}));
}

TEST_F(Image, AnswerIsTheFirstStoredImageWithTheReply) {
  const generation::ImageAnswer answer_ = generate_jimeng_provider_image(call(), "p", "", "", Json::array());
  EXPECT_EQ(answer_.image, (Json{{"type", "url"}, {"value", "/assets/output/one.png"}}));
  EXPECT_EQ(answer_.raw["submit_id"], "i1");
}

TEST_F(Image, PollSettingIsHeldToItsRange) {
  configure({{"JIMENG_POLL_SECONDS", "5000"}});
  EXPECT_EQ(args_of("", "")[4], "--poll=3600");
  EXPECT_EQ(timeouts.back(), std::chrono::seconds(3720));
  configure({{"JIMENG_POLL_SECONDS", "0"}});
  EXPECT_EQ(args_of("", "")[4], "--poll=1");
  EXPECT_EQ(timeouts.back(), std::chrono::seconds(121));
}

TEST_F(Image, TheTemporaryReferenceGoesAlsoWhenTheTaskIsPending) {
  answer = [](const fs::path&) { return Json{{"submit_id", "i2"}}; };
  const Json refs = Json::array({{{"url", "data:image/png;base64," + base64::encode(kPng)}}});
  EXPECT_THROW(generate_jimeng_provider_image(call(), "p", "", "", refs), JimengPendingError);
  ASSERT_EQ(runs.size(), 2u);  // the run and its one re-query
  EXPECT_EQ(runs[1][0], "query_result");
  EXPECT_EQ(count_in(dir / "tmp"), 0u);
}

}  // namespace
}  // namespace morvat::jimeng
