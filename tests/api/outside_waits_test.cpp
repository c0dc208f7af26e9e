// Waits on outside services delay only the requests that wait on them: a crowd of turns on a
// silent model, from this machine and from another one of the network, leaves every other
// route answering.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "media/image.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_upstream.hpp"
#include "support/form_body.hpp"
#include "support/http_test_client.hpp"
#include "support/raw_listeners.hpp"
#include "support/temp_dir.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

// Plain chat turns on a model that answers a head and then nothing: more of them than there
// once were threads for outside calls, 64 of them from one other machine (its whole share of
// connections). A turn on a fast model, the ComfyUI picture relay both ways, the Blender probe
// and a plain pool route all still answer.
TEST(OutsideWaits, SilentModelsDelayOnlyTheRequestsThatWaitOnThem) {
  test::SilentStreamServer silent("{", "application/json");
  test::FakeUpstream quick;  // a fast model and a ComfyUI server
  quick.post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"choices": [{"message": {"role": "assistant", "content": "quick answer"}}]})", "application/json");
  });
  quick.post("/upload/image", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"name": "a.png", "subfolder": "", "type": "input"})", "application/json");
  });
  quick.get("/view", [](const httplib::Request&, httplib::Response& res) { res.set_content("IMG", "image/png"); });
  test::TempDir tools;
  const fs::path blender = tools / "blender";
  files::write_atomic(blender, "#!/bin/sh\necho 'Blender 3.4.1'\n");
  fs::permissions(blender, fs::perms(0755));
  test::AppFixture f{{.env = {{"API_PROVIDER_SILENT_KEY", "k"},
                              {"API_PROVIDER_QUICK_KEY", "k"},
                              {"COMFYUI_INSTANCES", "127.0.0.1:" + std::to_string(quick.port())},
                              {"PATH", ""},
                              {"BLENDER_EXECUTABLE", blender.string()}}}};
  files::write_atomic(f.user_data_dir() / "data" / "api_providers.json",
                      Json::array({{{"id", "silent"}, {"name", "Silent"}, {"base_url", silent.url("/v1")}},
                                   {{"id", "quick"}, {"name", "Quick"}, {"base_url", quick.url("/v1")}}})
                          .dump());
  const test::HeaderPairs json_headers{{"Content-Type", "application/json"}, {"x-user-id", "u"}};

  constexpr int kFromNetwork = 64;
  constexpr int kFromHere = 16;
  std::vector<std::unique_ptr<test::HttpConnection>> waiting;
  for (int i = 0; i < kFromNetwork + kFromHere; ++i) {
    test::ClientOptions options;
    if (i < kFromNetwork) options.bind_address = "127.0.0.2";
    auto& c = waiting.emplace_back(std::make_unique<test::HttpConnection>(f.port(), options));
    c->send_raw(test::build_request(f.port(), "POST", "/api/chat", json_headers,
                                    Json{{"message", "hi"}, {"provider", "silent"}}.dump()));
  }
  ASSERT_TRUE(test::eventually([&] { return silent.requests() == kFromNetwork + kFromHere; }))
      << silent.requests() << " turns reached the silent model";

  const auto turn = f.request("POST", "/api/chat", json_headers, Json{{"message", "hi"}, {"provider", "quick"}}.dump());
  EXPECT_EQ(turn.status, 200) << turn.body;
  EXPECT_NE(turn.body.find("quick answer"), std::string::npos) << turn.body;
  EXPECT_EQ(f.get("/api/providers").status, 200);
  const auto probe = f.get("/api/3d-modeling/blender");
  EXPECT_EQ(json::parse(probe.body)["blender"]["available"], true) << probe.body;
  const auto view = f.get("/api/view?filename=a.png");
  EXPECT_EQ(view.status, 200);
  EXPECT_EQ(view.body, "IMG");
  test::FormBody form;
  form.file("files", "a.png", media::encode_png(media::make_image("RGB", 8, 8, 90)), "image/png");
  const auto upload = f.request("POST", "/api/upload", {{"Content-Type", form.content_type()}}, form.body());
  EXPECT_EQ(upload.status, 200) << upload.body;

  waiting.clear();  // the clients leave; their turns end when the program stops
}

}  // namespace
}  // namespace morvat
