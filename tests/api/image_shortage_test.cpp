// A passing shortage of the image library (no thread for its encoder, no descriptor, no memory,
// its module not loaded for want of address space) is work refused, 503 "服务器暂时无法开始新的处理，
// 请稍后再试", at every route with a picture step: never 415, a skipped item or a picture read as
// undecodable, and it leaves no lasting mark: the same request succeeds once the shortage passes.
// The steps after an upstream has answered are the exception (answered_pictures_test.cpp, a
// masked edit's composite included): they go without, and the picture is kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "http/outside_calls.hpp"
#include "media/image.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/image_faults.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

const std::string kRefused = json::dump_compact(Json{{"detail", http::kNoThreadForWork}});

std::string png(int width, int height) { return media::encode_png(media::make_image("RGB", width, height, 90)); }

struct Pictures : ::testing::Test {
  test::FakeUpstream gateway;
  test::AppFixture f{{.env = {{"API_PROVIDER_GW_KEY", "gw-key"}}}};
  const Locations& loc = f.app().locations();

  Pictures() {
    put(f.user_data_dir() / "data" / "api_providers.json",
        Json::array({{{"id", "gw"}, {"name", "Gateway"}, {"base_url", gateway.url("/v1")}, {"protocol", "openai"},
                      {"enabled", true}, {"image_models", {"flux"}}}})
            .dump());
    // Made here: the fake answers while the library is short too.
    const std::string answer = Json{{"data", {{{"b64_json", base64::encode(png(64, 64))}}}}}.dump();
    gateway.post("/*", [answer](const httplib::Request&, httplib::Response& res) {
      res.set_content(answer, "application/json");
    });
    put(loc.output_input_dir / "wide.png", png(120, 80));
    put(loc.local_upload_dir / "chair.png", png(30, 20));
  }
  static void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    files::write_atomic(path, bytes);
  }
  test::HttpReply post(const std::string& target, const Json& body) const {
    return f.request("POST", target, {{"Content-Type", "application/json"}}, body.dump());
  }
  std::size_t files_in(const fs::path& folder) const {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      n += it->is_regular_file() ? 1 : 0;
    }
    return n;
  }
  // The asset library item of the stored picture, added at the first call.
  const std::string& library_item() {
    if (item_id.empty()) {
      const auto added = post("/api/asset-library/items", {{"url", "/assets/input/wide.png"}, {"category_id", "characters"}});
      EXPECT_EQ(added.status, 200) << added.body;
      item_id = json::parse(added.body)["item"]["id"];
    }
    return item_id;
  }
  std::string item_id;
};

struct Step {
  const char* name;
  test::ImageCalls calls;
  // Asks with the library short (`short_of` true) and after, and checks each answer.
  std::function<void(Pictures&, bool short_of)> ask;
};

void expect(const test::HttpReply& reply, bool short_of, int status_after) {
  if (short_of) {
    EXPECT_EQ(reply.status, 503) << reply.body;
    EXPECT_EQ(reply.body, kRefused);
  } else {
    EXPECT_EQ(reply.status, status_after) << reply.body;
  }
}

const Step kSteps[] = {
    {"Preview", test::ImageCalls::Saves,
     [](Pictures& p, bool short_of) {
       expect(p.f.get("/api/media-preview?url=/assets/input/wide.png&w=64"), short_of, 200);
       // Nothing half made stays in the cache for later requests to take.
       if (short_of) {
         EXPECT_EQ(p.files_in(p.loc.media_preview_dir), 0u);
       }
     }},
    {"AssetLibraryCrop", test::ImageCalls::Saves,
     [](Pictures& p, bool short_of) {
       const std::string id = p.library_item();
       const std::size_t before = p.files_in(p.loc.assets_dir / "library");
       const auto reply = p.post("/api/asset-library/items/crop", {{"ids", {id}}});
       expect(reply, short_of, 200);
       if (short_of) {
         EXPECT_EQ(p.files_in(p.loc.assets_dir / "library"), before);
       } else {
         EXPECT_EQ(json::parse(reply.body)["added"], 1) << reply.body;
       }
     }},
    {"LocalAssetSizes", test::ImageCalls::Every,
     [](Pictures& p, bool short_of) {
       const auto reply = p.f.get("/api/local-assets");
       expect(reply, short_of, 200);
       // The size is read once the shortage is over, never remembered as unknown.
       if (!short_of) {
         EXPECT_NE(reply.body.find("\"natural_w\":30"), std::string::npos) << reply.body;
       }
     }},
};

class PictureStep : public Pictures, public ::testing::WithParamInterface<Step> {};

TEST_P(PictureStep, IsRefusedWhileTheLibraryIsShortAndServedAfter) {
  const Step& step = GetParam();
  {
    test::FailingImageCalls shortage({.calls = step.calls});
    step.ask(*this, true);
    EXPECT_GT(shortage.failed(), 0) << "no picture step was tried";
  }
  step.ask(*this, false);
}

INSTANTIATE_TEST_SUITE_P(Steps, PictureStep, ::testing::ValuesIn(kSteps),
                         [](const ::testing::TestParamInfo<Step>& info) { return std::string(info.param.name); });

// The module fails to load once (address space short at that moment): that preview is refused,
// and the same preview a moment later is served. The failure names no file of this machine. A
// generation whose first picture step after the upstream's answer meets such a load keeps its
// picture: that check goes without, and the next picture step loads the module.
TEST_F(Pictures, AModuleThatFailedToLoadOnceIsLoadedAtTheNextPicture) {
  const std::string preview = "/api/media-preview?url=/assets/input/wide.png&w=64";
  {
    test::FailingImageLoads once(1, test::kAddressSpaceShort);
    const auto refused = f.get(preview);
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(refused.body, kRefused);
    EXPECT_EQ(f.get(preview).status, 200);
    EXPECT_EQ(once.attempts(), 2);
  }
  test::FailingImageLoads once(1, test::kAddressSpaceShort);
  const auto served = post("/api/online-image", {{"prompt", "一把椅子"}, {"provider_id", "gw"}, {"size", "1024x1024"}});
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(json::parse(served.body)["images"].size(), 1u);
  EXPECT_EQ(once.attempts(), 2);
}

}  // namespace
}  // namespace morvat
