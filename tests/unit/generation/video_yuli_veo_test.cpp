// The Yuli gateway's veo 3.1 values: which model names take that API and what is sent for them,
// size and seconds, and the reference picture (data URL, stored file, guarded download without
// redirects).
#include "generation/video_yuli_veo.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "http/client.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"

namespace morvat::generation {
namespace {

TEST(YuliVeoValues, ModelsSizesAndSeconds) {
  for (const char* name : {"veo3.1", "VEO_3.1", "veo-3-1", "veo_3_1", " veo3.1 "}) {
    EXPECT_TRUE(yuli_is_veo_openai_model(Json(name))) << name;
    EXPECT_EQ(yuli_openai_model_name(Json(name)), "veo_3_1") << name;
  }
  for (const char* name : {"veo3.1-fast", "veo_3_1-fast", "Veo3.1Fast"}) {
    EXPECT_TRUE(yuli_is_veo_openai_model(Json(name))) << name;
    EXPECT_EQ(yuli_openai_model_name(Json(name)), "veo_3_1-fast") << name;
  }
  for (const char* name : {"veo3-fast", "veo3.1-pro", "veo 3.1", ""}) {
    EXPECT_FALSE(yuli_is_veo_openai_model(Json(name))) << name;
  }
  EXPECT_EQ(yuli_openai_size(Json(" 9:16 ")), "9x16");
  for (const char* ratio : {"9x16", "16:9", "1:1", ""}) EXPECT_EQ(yuli_openai_size(Json(ratio)), "16x9") << ratio;

  const std::vector<std::pair<Json, std::string>> seconds = {{5, "5"},    {60, "60"},   {7.9, "7"},    {0, "8"},
                                                             {-3, "8"},   {"10", "10"}, {"8.5", "8"},  {nullptr, "8"}};
  for (const auto& [value, want] : seconds) EXPECT_EQ(yuli_video_seconds(value), want) << value.dump();
}

struct YuliReference : ::testing::Test {
  test::TempDir dir;
  Locations loc = Locations::under(dir / "program", dir / "user");
  test::FakeUpstream host;
  http::Client client;

  std::optional<ReferenceFile> fetch(const std::string& url, std::uint64_t cap = helpers::kRemoteMediaMaxBytes) {
    helpers::RemoteFetchOptions options;
    options.max_bytes = cap;
    options.guard = http::UrlGuard{};
    return yuli_fetch_reference_bytes(client, loc, options, Json(url));
  }
};

TEST_F(YuliReference, DataUrlsAndStoredFiles) {
  auto got = fetch("data:image/jpeg;base64," + base64::encode("JPEGDATA"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "input_reference.jpeg");
  EXPECT_EQ(got->mime, "image/jpeg");
  EXPECT_EQ(got->content, "JPEGDATA");

  got = fetch("data:image/svg+xml;base64");  // no comma: an empty file named from the header
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "input_reference.svg");
  EXPECT_EQ(got->content, "");
  got = fetch("data:;base64,QUJD");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->mime, "image/png");
  EXPECT_EQ(got->name, "input_reference.png");
  EXPECT_FALSE(fetch("data:image/png;base64,QUJDR"));  // malformed

  dir.write(loc.output_output_dir / "pic.png", "PNGDATA");
  got = fetch("/assets/output/pic.png");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "pic.png");
  EXPECT_EQ(got->mime, "image/png");
  EXPECT_EQ(got->content, "PNGDATA");
  EXPECT_FALSE(fetch("/assets/output/gone.png"));
  EXPECT_FALSE(fetch("/assets/output/pic.png", 3));  // over the byte cap
  EXPECT_FALSE(fetch("relative/pic.png"));
  EXPECT_FALSE(fetch("ftp://h/pic.png"));
  EXPECT_FALSE(fetch(""));
}

TEST_F(YuliReference, RemotePictures) {
  host.get("/pic", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("WEBP", "image/webp; charset=binary");
  });
  host.get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/pic"); });
  host.get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });

  auto got = fetch(host.url("/pic"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "input_reference.webp");
  EXPECT_EQ(got->mime, "image/webp");
  EXPECT_EQ(got->content, "WEBP");
  EXPECT_FALSE(host.last().has_header("Authorization"));

  host.clear_requests();
  EXPECT_FALSE(fetch(host.url("/moved")));
  EXPECT_EQ(host.request_count(), 1u);  // the redirect is not followed
  EXPECT_FALSE(fetch(host.url("/missing")));
  EXPECT_FALSE(fetch(host.url("/pic"), 2));
  std::string upper = host.url("/pic");
  upper.replace(0, 4, "HTTP");
  EXPECT_FALSE(fetch(upper));
  EXPECT_FALSE(fetch("http://169.254.169.254/latest/meta-data"));  // link-local: refused by the guard
}

}  // namespace
}  // namespace morvat::generation
