// The program itself, freshly started, answered by an image gateway while none of its thread
// starts can succeed (the preload module's window, opened by the gateway as it answers and closed
// when the reply is in): the image library has no worker thread yet and can start none, and the
// generation still answers 200 with its picture saved and in the history.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "media/image.hpp"
#include "program_runs.hpp"
#include "support/eventually.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;
using namespace test;

constexpr std::uint16_t kPort = 3000;  // the program's fixed port, in its own network

TEST(AnsweredPicturesProgram, AFreshStartWithoutThreadsAfterTheAnswerKeepsThePicture) {
  if (!private_network_available()) GTEST_SKIP() << "needs a private network namespace (unshare -rn, ip)";
  ProgramFolder folder;
  const fs::path window = folder.home() / "no-thread-starts";
  const std::string png = media::encode_png(media::make_image("RGB", 64, 64, 90));
  Launch run = start_program(folder, {.env = {"API_PROVIDER_GW_KEY=gw-key", "MORVAT_FAIL_THREAD_WHILE=" + window.string()},
                                             .open_files = std::nullopt});
  ASSERT_TRUE(serving(run, folder)) << describe(run) << "\n" << folder.output_text();

  std::optional<HttpReply> reply;
  bool joined = false;
  std::thread client([&] {
    if (!join_network_of(run.pid)) return;
    joined = true;
    FakeUpstream gateway;  // listens inside the program's network
    gateway.post("/*", [&](const httplib::Request&, httplib::Response& res) {
      files::write_atomic(window, "");  // from the answer on, no thread starts
      res.set_content(Json{{"data", {{{"b64_json", base64::encode(png)}}}}}.dump(), "application/json");
    });
    files::write_atomic(folder.program() / "data" / "api_providers.json",
                        Json::array({{{"id", "gw"}, {"name", "Gateway"}, {"base_url", gateway.url("/v1")},
                                      {"protocol", "openai"}, {"enabled", true}, {"image_models", {"flux"}}}})
                            .dump());
    reply = http_request(kPort, "POST", "/api/online-image", {{"Content-Type", "application/json"}},
                         Json{{"prompt", "一把椅子"}, {"provider_id", "gw"}, {"size", "1024x1024"}}.dump(),
                         {.bind_address = "", .timeout_ms = 120000});
    std::error_code ec;
    fs::remove(window, ec);
  });
  client.join();
  if (!joined) {
    stop_run(run);
    GTEST_SKIP() << "cannot join the program's network here";
  }
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200) << reply->body << "\n" << folder.output_text();
  EXPECT_NE(folder.output_text().find("[thread-failures]"), std::string::npos) << "no thread start was refused";
  if (reply->status == 200) {
    const Json record = json::parse(reply->body);
    ASSERT_EQ(record["images"].size(), 1u);
    const Json history = json::parse(files::read_or_throw(folder.program() / "history.json"));
    EXPECT_EQ(history[0]["images"], record["images"]);
    const std::string url = record["images"][0].get<std::string>();
    EXPECT_EQ(files::read_or_throw(folder.program() / url.substr(1)), png);
  }
  EXPECT_TRUE(stop_run(run)) << describe(run);
}

}  // namespace
}  // namespace morvat
