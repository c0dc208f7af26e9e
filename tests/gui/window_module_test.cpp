// The window module as the program loads it (dlopen of morvat-window.so): its facility opens a
// real window whose page reaches a bridge object of this process, and a file that is not there
// is reported instead of loaded.
#include "platform/window_module.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"
#include "xvfb.hpp"

namespace morvat::platform {
namespace {

using namespace std::chrono_literals;

class EchoBridge final : public ScriptBridge {
 public:
  // The page calls the bridge by this name, as window.morvatBridge.hello().
  std::vector<std::string> methods() const override { return {"hello"}; }
  // Echoes the method name back, so the page's report shows both that the call arrived and which
  // name it carried.
  Json call(std::string_view method) override { return Json{{"said", std::string(method)}}; }
};

TEST(WindowModule, TheLoadedModuleOpensAWindowWhosePageReachesTheBridge) {
  // Must come before the module is loaded, since it sets DISPLAY for this process.
  test::xvfb_display();
  test::FakeUpstream server;
  server.get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<!doctype html><html><body><script>"
        "window.morvatBridge.hello().then(function (r) {"
        "  fetch('/report', {method: 'POST', body: JSON.stringify(r)}); });"
        "</script></body></html>",
        "text/html");
  });
  std::string error;
  auto module = load_window_module(MORVAT_WINDOW_MODULE, WindowFacilityOptions{}, error);
  ASSERT_TRUE(module) << error;
  ASSERT_TRUE(module->message_box);
  ASSERT_EQ(module->windows->unavailable_reason(), std::nullopt);

  test::TempDir dir;
  WindowOptions o;
  o.title = "module";
  o.url = server.url("/page");
  o.width = 400;
  o.height = 300;
  o.hidden = true;
  o.bridge = std::make_shared<EchoBridge>();
  auto window = module->windows->create_window(o);
  std::string reported;
  LoopOptions loop;
  loop.profile_dir = dir / "profile";
  // Polls the server's request log for the page's POST. The body lands in a local of the test, so
  // it can still be compared once run has returned.
  loop.start = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Ends on the first non-empty body or after 60 seconds. On a timeout the string stays empty,
    // the window is still destroyed and the comparison at the end fails.
    while (reported.empty() && std::chrono::steady_clock::now() < deadline) {
      for (const auto& r : server.requests())
        if (r.path == "/report") reported = r.body;
      server.wait_for_stop(20ms);
    }
    window->destroy();
  };
  module->windows->run(loop);
  EXPECT_EQ(reported, R"({"said":"hello"})");
}

TEST(WindowModule, AMissingModuleIsReportedNotLoaded) {
  test::TempDir dir;
  std::string error;
  // The fresh directory holds no such file, so the load must give a false result and name the file
  // in error.
  EXPECT_FALSE(load_window_module(dir / "morvat-window.so", WindowFacilityOptions{}, error));
  EXPECT_NE(error.find("morvat-window.so"), std::string::npos) << error;
}

}  // namespace
}  // namespace morvat::platform
