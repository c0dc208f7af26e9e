// The QR link among the login tool's words; a login start that finds no thread.
#include "jimeng/login.hpp"

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "http/outside_calls.hpp"
#include "support/eventually.hpp"
#include "support/fake_dreamina.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_starts.hpp"

namespace morvat::jimeng {
namespace {

TEST(JimengLogin, QrLinkChoice) {
  struct Case {
    std::string text, link;
  } cases[] = {
      {"see https://a.example/help then dreamina://auth/1", "dreamina://auth/1"},
      {"data:image/png;base64,AAA then https://a.example/QR/2", "https://a.example/QR/2"},
      {"https://a.example/one https://a.example/two", "https://a.example/one"},
      {"HTTPS://a.example/login", ""},
      {"nothing here", ""},
      {"only data:image/png;base64,QQ== here", "data:image/png;base64,QQ=="},
      {"扫码：https://a.example/login?x=1，然后 \"quoted\"", "https://a.example/login?x=1，然后"},
      {"<https://a.example/qr>", "https://a.example/qr"},
  };
  for (const auto& c : cases) EXPECT_EQ(jimeng_login_qr_from_text(c.text), c.link) << c.text;
}

// A new login that cannot get a thread for its output, or for the output of a retry with --debug,
// is refused as work without one is, and the login that runs is left as it was: no second tool,
// the first one still running.
TEST(JimengLogin, AStartWithoutAThreadLeavesTheRunningLoginAsItWas) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    int threads_let_through;
  } cases[] = {{"no reader for the login", 0}, {"no reader for a retry with --debug", 1}};
  for (const Case& c : cases) {
    test::TempDir dir;
    test::FakeDreamina tool;
    tool.on("login --headless").out("scan https://x.example/qr/1\n").sleep(600);
    std::filesystem::create_directories(dir / "program");  // the tool's working folder
    const Config config(Locations::under(dir / "program", dir / "user"),
                        Environment(Environment::Variables{{"JIMENG_BIN", tool.path().string()}, {"PATH", "/usr/bin:/bin"},
                                     {"HOME", (dir / "home").string()}}));
    RunnerContext ctx{.config = &config, .cancel = nullptr, .waits = {}};
    ctx.waits.login_settle = 50ms;
    LoginSession session;
    ASSERT_EQ(session.start(ctx)["running"], true) << c.name;
    ASSERT_TRUE(test::eventually([&] { return session.status(ctx)["qr_url"] == "https://x.example/qr/1"; })) << c.name;
    // A start now would need the retry: the tool refuses --headless at once.
    tool.on("login --headless").err("no such option\n").exit(2);
    tool.on("login --debug").out("scan https://x.example/qr/2\n").sleep(600);
    {
      test::FailingThreadStarts no_threads(c.threads_let_through);
      try {
        session.start(ctx);
        ADD_FAILURE() << c.name << ": the start was not refused";
      } catch (const Error& e) {
        EXPECT_EQ(e.status(), 503) << c.name;
        EXPECT_EQ(e.detail(), http::kNoThreadForWork) << c.name;
      }
      EXPECT_GT(no_threads.refused(), 0) << c.name;
    }
    const Json after = session.status(ctx);
    EXPECT_EQ(after["running"], true) << c.name;
    EXPECT_EQ(after["qr_url"], "https://x.example/qr/1") << c.name;
    EXPECT_EQ(tool.calls().size(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace morvat::jimeng
