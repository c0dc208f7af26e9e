// Real windows under a private Xvfb: each case runs in its own process (CTest starts one per
// case), opens WebKit windows onto a loopback server and checks what a page and the shell see.
#include "platform/webview_gtk.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "shell/shell_state.hpp"
#include "shell/start_pages.hpp"
#include "shell/windows.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"
#include "xvfb.hpp"

// Opens real WebKit windows through the GTK facility and checks loading, closing, the script
// bridge, downloads, snapshots and cookies. Pages come from a loopback server and report by
// posting back to it, while window events, bridge calls and opener calls land in one shared
// journal. A case creates its windows, attaches events and then calls run(), which holds the
// test's thread in the toolkit loop while the case's body works on another thread. Bodies
// therefore wait on the journal or on the server's request list, and final checks follow once the
// loop has ended.
extern char** environ;

namespace morvat::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeUpstream;
using test::TempDir;

// Long enough for a slow machine, short enough that a broken case ends instead of hanging.
constexpr auto kPatience = 60s;

// Waits for things other threads report (events, page reports), bounded by kPatience.
class Journal {
 public:
  void add(std::string entry) {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back(std::move(entry));
    }
    // Notifies after the lock is released, so a woken waiter can take the mutex at once.
    cv_.notify_all();
  }
  // Searches the whole list, so an entry added before the call counts and no event is missed.
  // Entries are not used up: a second wait for the same text succeeds at once. Returns false after
  // kPatience.
  bool wait_for(const std::string& entry) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] {
      return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
    });
  }
  // Returns a copy, so callers can go through it without the lock while other threads keep adding.
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

// Gives the same answer to every call and notes the method's name in the journal, which shows
// whether the host side was reached at all. It keeps only a reference to the journal, which must
// outlive it.
class RecordingBridge final : public ScriptBridge {
 public:
  RecordingBridge(std::vector<std::string> methods, Json answer, Journal& journal)
      : methods_(std::move(methods)), answer_(std::move(answer)), journal_(journal) {}
  std::vector<std::string> methods() const override { return methods_; }
  Json call(std::string_view method) override {
    journal_.add("call:" + std::string(method));
    return answer_;
  }

 private:
  std::vector<std::string> methods_;
  Json answer_;
  Journal& journal_;
};

// Records what would have been opened, so no browser or file manager starts during a test.
class FakeOpener final : public Opener {
 public:
  explicit FakeOpener(Journal& journal) : journal_(journal) {}
  void open_url(std::string_view url) override { journal_.add("url:" + std::string(url)); }
  void open_folder(const fs::path& folder) override { journal_.add("folder:" + folder.string()); }

 private:
  Journal& journal_;
};

// A page whose script reports back to the server: report(x) posts x to /report.
std::string page(std::string_view script) {
  // The script is inserted unescaped after the report() helper, so it can call the helper directly
  // but must not contain a closing script tag.
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>t</title></head>"
         "<body style=\"background:#2c2f33;color:#eee;font:24px sans-serif\"><h1>Morvat</h1>"
         "<script>function report(x){return fetch('/report',{method:'POST',body:String(x)});}\n" +
         std::string(script) + "</script></body></html>";
}

// GoogleTest constructs the fixture's members before it calls SetUp, so the facility object exists
// before xvfb_display() runs. Work that needs the display belongs in a case or in SetUp, not in a
// member's initializer.
struct GuiTest : ::testing::Test {
  void SetUp() override { test::xvfb_display(); }

  WindowOptions options(std::string url, std::shared_ptr<ScriptBridge> bridge = nullptr) {
    WindowOptions o;
    o.title = "MorvatAIvivive";
    o.url = std::move(url);
    o.width = 1180;
    o.height = 760;
    o.position = WindowPosition{10, 20};
    o.background = "#2c2f33";
    o.bridge = std::move(bridge);
    return o;
  }

  // Records every event of a window as "<name>" in the journal.
  void record_events(Window& window) {
    // The handlers are matched to events by position. Resized and moved have the same signature,
    // so swapping them would still compile but record the wrong names.
    window.set_events({[this](Window&) { journal.add("loaded"); },
                       [this](Window&, int, int) { journal.add("resized"); },
                       [this](Window&, int, int) { journal.add("moved"); },
                       [this](Window&) { journal.add("closing"); },
                       [this](Window&) { journal.add("closed"); }});
  }

  // Runs the loop until every window has closed; `body` runs on the loop's start thread and
  // must close the windows (they are destroyed anyway when it returns).
  void run(std::vector<std::shared_ptr<Window>> windows, std::function<void()> body) {
    LoopOptions loop;
    loop.profile_dir = profile;
    // Captured by value, so the loop's start function holds its own reference to each window
    // listed. A failed ASSERT in the body returns only from the body; the windows are still
    // destroyed after it, which lets the loop end.
    loop.start = [windows, body] {
      body();
      for (auto& w : windows) w->destroy();
    };
    facility.run(loop);
  }

  // Waits until the server has seen a request for `path`; its body, or "" after kPatience.
  std::string wait_for_request(const std::string& path) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& r : server.requests()) {
        // "(empty)" tells a request that arrived without a body from the "" that means none
        // arrived in time.
        if (r.path == path) return r.body.empty() ? "(empty)" : r.body;
      }
      server.wait_for_stop(20ms);
    }
    return "";
  }

  TempDir dir;
  // Built from dir, so it must stay declared after it.
  fs::path profile = dir / "profile";
  Journal journal;
  FakeOpener opener{journal};
  FakeUpstream server;
  // Receives the opener's address, so the opener is declared earlier: members are destroyed in
  // reverse order, and the facility goes first.
  GtkWindowFacility facility{GtkFacilityOptions{&opener, dir / "Downloads", {}}};
};

TEST_F(GuiTest, HiddenWindowLoadsItsPageAndProgrammaticDestroyGivesOnlyClosed) {
  server.get("/start", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(page(""), "text/html");
  });
  // Stops the case before a window is created if the facility reports that it cannot run.
  ASSERT_EQ(facility.unavailable_reason(), std::nullopt);
  EXPECT_TRUE(facility.animations_enabled().has_value());  // the toolkit's setting is readable
  auto options_ = options(server.url("/start"));
  options_.hidden = true;
  auto window = facility.create_window(options_);
  record_events(*window);
  run({window}, [&] { EXPECT_TRUE(journal.wait_for("loaded")); });
  // The exact list matters: destroy() gives no "closing", and a window that stays hidden reports
  // no move or resize.
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"loaded", "closed"}));
  // A closed window ignores everything.
  window->show();
  window->destroy();
}

TEST_F(GuiTest, SplashWithoutAVideoReportsTheEndThroughTheBridge) {
  // No static/images/Opening.mp4: the video fails at once and the page calls the bridge.
  server.get("/__splash", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(shell::splash_page(dir / "static"), "text/html; charset=utf-8");
  });
  // Shared by the bridge object and the test: the page's call through SplashApi sets the event
  // that the body waits for.
  auto state = std::make_shared<shell::ShellState>();
  auto splash_options = options(server.url("/__splash"), std::make_shared<shell::SplashApi>(state));
  splash_options.width = 640;
  splash_options.height = 420;
  splash_options.frameless = true;
  splash_options.resizable = false;
  splash_options.background = "#000000";
  auto splash = facility.create_window(splash_options);
  run({splash}, [&] { EXPECT_TRUE(state->animation_finished.wait_for(kPatience)); });
}

TEST_F(GuiTest, MainPageOpensTheLogFolderThroughTheBridge) {
  server.get("/main", [](const httplib::Request&, httplib::Response& res) {
    // Every outcome is reported, including a missing bridge and a rejected promise, so a failure
    // shows its cause instead of only timing out.
    res.set_content(page("var b = window.morvatBridge;"
                         "if (!b) report('no bridge'); else "
                         "b.open_runtime_log_directory().then("
                         "  function (r) { report(JSON.stringify(r)); },"
                         "  function (e) { report('error ' + e); });"),
                    "text/html");
  });
  // Puts the log folder under the temporary folder, where the opener's entry is expected below.
  const Environment env(Environment::Variables{{"LOCALAPPDATA", (dir / "local").string()}});
  auto bridge = std::make_shared<shell::RuntimeDiagnosticApi>(env, opener);
  auto window = facility.create_window(options(server.url("/main"), bridge));
  run({window}, [&] { EXPECT_EQ(wait_for_request("/report"), R"({"ok":true})"); });
  // No window events are recorded in this case, so the journal must hold exactly one entry, the
  // opened folder.
  EXPECT_EQ(journal.entries(),
            (std::vector<std::string>{"folder:" + (dir / "local/MorvatAI/logs").string()}));
}

TEST_F(GuiTest, BridgeRefusesAPageOfAnotherOrigin) {
  // The window opens on 127.0.0.1 and the page moves on to "localhost": another origin.
  server.get("/main", [this](const httplib::Request&, httplib::Response& res) {
    // Dumping the URL as JSON yields a quoted and escaped string that is also a valid JavaScript
    // literal.
    res.set_content(page("location.href = " + json::dump_compact(server.url("/foreign", "localhost")) + ";"),
                    "text/html");
  });
  server.get("/foreign", [](const httplib::Request&, httplib::Response& res) {
    // Takes WebKit's raw message handler, because window.morvatBridge is expected to be undefined
    // here. Posting to the handler directly checks that the host refuses the call itself, beyond
    // merely not offering the wrapper.
    res.set_content(page("var h = window.webkit.messageHandlers.morvatBridge;"
                         "report(typeof window.morvatBridge).then(function () {"
                         "  return h.postMessage('open_runtime_log_directory'); })"
                         ".then(function (r) { fetch('/second', {method: 'POST', body: 'answered'}); },"
                         "      function (e) { fetch('/second', {method: 'POST', body: 'refused ' + e}); });"),
                    "text/html");
  });
  // This bridge would accept the call and record it, so an empty journal at the end shows that the
  // refusal came before it was reached.
  auto bridge = std::make_shared<RecordingBridge>(std::vector<std::string>{"open_runtime_log_directory"},
                                                  Json{{"ok", true}}, journal);
  auto window = facility.create_window(options(server.url("/main"), bridge));
  run({window}, [&] {
    EXPECT_EQ(wait_for_request("/report"), "undefined");
    // rfind with position 0 tests for a prefix, since the error text after "refused" is left open.
    // A timeout gives "", which does not match.
    EXPECT_EQ(wait_for_request("/second").rfind("refused", 0), 0u);
  });
  EXPECT_TRUE(journal.entries().empty());  // the host was never called
}

TEST_F(GuiTest, ShowAndDestroyFromAnotherThreadAndSaveAScreenshot) {
  server.get("/main", [](const httplib::Request&, httplib::Response& res) {
    const auto html = files::read(fs::path(MORVAT_SOURCE_DIR) / "static" / "img2img-lite.html");
    // Serves the program's own page when it can be read, and a plain test page otherwise.
    res.set_content(html ? *html : page(""), "text/html");
  });
  auto main_options = options(server.url("/main"));
  main_options.hidden = true;
  auto main = facility.create_window(main_options);
  record_events(*main);
  // <build folder>/artifacts, beside the tests folder that holds this program.
  const fs::path artifacts = fs::canonical("/proc/self/exe").parent_path().parent_path() / "artifacts";
  fs::create_directories(artifacts);
  run({main}, [&] {
    ASSERT_TRUE(journal.wait_for("loaded"));
    main->show();
    // Taken before destroy(), while there is still a window to draw.
    facility.save_snapshot(*main, artifacts / "main-window.png");
    main->destroy();
    EXPECT_TRUE(journal.wait_for("closed"));
  });
  EXPECT_GT(fs::file_size(artifacts / "main-window.png"), 0u);
  // Showing the window may add moves and resizes, so only the last entry is fixed: nothing may
  // follow "closed".
  EXPECT_EQ(journal.entries().back(), "closed");
}

// The splash hand-over: the main window is shown and the splash destroyed; the loop goes on for
// the main window, and the splash reports its end once.
TEST_F(GuiTest, DestroyingOneWindowLeavesTheOtherOpen) {
  server.get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(page(""), "text/html");
  });
  auto splash = facility.create_window(options(server.url("/page")));
  auto main_options = options(server.url("/page"));
  main_options.hidden = true;
  auto main = facility.create_window(main_options);
  WindowEvents splash_events, main_events;
  // Each window gets its own text here; record_events would write the same "closed" for both.
  splash_events.closed = [this](Window&) { journal.add("splash closed"); };
  main_events.loaded = [this](Window&) { journal.add("main loaded"); };
  splash->set_events(splash_events);
  main->set_events(main_events);
  const fs::path picture = dir / "main.png";
  // Only the main window is handed to run(). Listing the splash too would leave a copy of its
  // pointer in the loop's start function, and the reset below would no longer release the last
  // reference.
  run({main}, [&] {
    ASSERT_TRUE(journal.wait_for("main loaded"));
    main->show();
    splash->destroy();
    ASSERT_TRUE(journal.wait_for("splash closed"));
    splash.reset();  // the last reference: the window object goes away with it
    EXPECT_NO_THROW(facility.save_snapshot(*main, picture));  // still open, loop still running
  });
  EXPECT_TRUE(fs::exists(picture));
  auto entries = journal.entries();
  // Covers both the destroy and the later release of the object, which must not report the end a
  // second time.
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "splash closed"), 1);
}

TEST_F(GuiTest, UserCloseGivesClosingThenClosed) {
  server.get("/main", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(page(""), "text/html");
  });
  auto main = facility.create_window(options(server.url("/main")));
  record_events(*main);
  run({main}, [&] {
    ASSERT_TRUE(journal.wait_for("loaded"));
    facility.request_close(*main);
    // Waits before the body returns, because run() then calls destroy(), which could otherwise
    // overtake the requested close and its "closing" event.
    EXPECT_TRUE(journal.wait_for("closed"));
  });
  auto entries = journal.entries();
  // How many moves and resizes a visible window reports is not fixed, so they are dropped to
  // compare the order of the rest exactly.
  std::erase_if(entries, [](const std::string& e) { return e == "moved" || e == "resized"; });
  EXPECT_EQ(entries, (std::vector<std::string>{"loaded", "closing", "closed"}));
}

TEST_F(GuiTest, AttachmentsAreSavedUnderANewNameInDownloads) {
  server.get("/main", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(page("location.href = '/file';"), "text/html");
  });
  server.get("/file", [](const httplib::Request&, httplib::Response& res) {
    // The name tries to climb out of the folder and, without its path, clashes with the file
    // written below. The download must therefore land in Downloads as "canvas (1).zip", leaving
    // the older file as it was.
    res.set_header("Content-Disposition", "attachment; filename=\"../canvas.zip\"");
    res.set_content("PK-data", "application/zip");
  });
  dir.write("Downloads/canvas.zip", "older");
  auto main = facility.create_window(options(server.url("/main")));
  run({main}, [&] {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    // Also waits for a size above zero, since the file can exist before its bytes have been
    // written.
    while (!fs::exists(dir / "Downloads/canvas (1).zip") || fs::file_size(dir / "Downloads/canvas (1).zip") == 0) {
      if (std::chrono::steady_clock::now() > deadline) break;
      server.wait_for_stop(20ms);
    }
  });
  EXPECT_EQ(dir.read("Downloads/canvas.zip"), "older");
  EXPECT_EQ(dir.read("Downloads/canvas (1).zip"), "PK-data");
}

// The first run happens in a second process (this test again, told so by the environment), which
// ends before the second run starts here with the same profile.
TEST_F(GuiTest, CookiesPersistAcrossTwoRunsOfTheSameProfile) {
  if (const char* url = std::getenv("MORVAT_COOKIE_URL")) {
    // Set before run(), which copies the profile path into the loop's options.
    profile = std::getenv("MORVAT_COOKIE_PROFILE");
    auto window = facility.create_window(options(url));
    record_events(*window);
    run({window}, [&] { EXPECT_TRUE(journal.wait_for("loaded")); });
    return;
  }
  server.get("/set", [](const httplib::Request&, httplib::Response& res) {
    // Max-Age makes this a persistent cookie. Without it the cookie would last only for the
    // browser session and could not be expected in the second run.
    res.set_header("Set-Cookie", "session=abc123; Max-Age=3600; Path=/; HttpOnly");
    res.set_content(page(""), "text/html");
  });
  server.get("/check", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(page(""), "text/html");
  });

  const std::string url_env = "MORVAT_COOKIE_URL=" + server.url("/set");
  const std::string profile_env = "MORVAT_COOKIE_PROFILE=" + profile.string();
  std::vector<std::string> env_strings = {url_env, profile_env};
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  std::vector<char*> envp;
  // Pointers are taken only once the vector is complete, as growing it could move the strings and
  // leave earlier pointers dangling. The closing null marks the end of the list for posix_spawn;
  // argv below follows the same rules.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {"/proc/self/exe",
                                   "--gtest_filter=GuiTest.CookiesPersistAcrossTwoRunsOfTheSameProfile"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  // posix_spawn returns an error number directly, so 0 means the child was started. The filter
  // limits it to this one case, and the added variables send it into the branch at the top.
  ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  // Blocks until the child has ended, so the two processes do not use the profile at the same
  // time. The server stays in this process and answers the child over loopback.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal counts as a failure, and so does a failed test in it, which gives a
  // nonzero exit code.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto window = facility.create_window(options(server.url("/check")));
  record_events(*window);
  run({window}, [&] { EXPECT_TRUE(journal.wait_for("loaded")); });
  std::string cookie;
  for (const auto& r : server.requests()) {
    if (r.path == "/check") cookie = r.header("Cookie");
  }
  // A browser sends back only the name and value, not attributes such as Max-Age or Path. If
  // /check was never requested, the string stays empty and this fails.
  EXPECT_EQ(cookie, "session=abc123");
}

}  // namespace
}  // namespace morvat::platform
