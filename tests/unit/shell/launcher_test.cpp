/*
 * Runs the launcher from its argument checks to its shutdown, with fake windows and message boxes
 * around a real HTTP server on a local port. FullMode assembles an application without starting
 * it, and run() then blocks until a user's close, a stop request or a stopped server ends the
 * launcher. Windows are driven by scenario callbacks queued before run(), taken in order by the
 * event loops; where no window exists, a helper thread acts instead. The outcome is judged by the
 * exit code, the printed lines, the launch log and the runtime marker file.
 */
#include "shell/launcher.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app.hpp"
#include "core/time.hpp"
#include "shell_test_support.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/http_test_client.hpp"
#include "support/inner_thread_starts.hpp"

namespace morvat::shell {
namespace {

namespace fs = std::filesystem;
using test::FakeWindow;
using Windows = std::vector<std::shared_ptr<FakeWindow>>;

// An assembled (not started) application on a free port, and the shell around it.
struct FullMode {
  // `before`: runs on the folders before the application is assembled.
  explicit FullMode(bool start_page = true, const std::function<void(const fs::path&)>& before = {}) {
    fs::create_directories(dir / "program" / "static");
    fs::create_directories(dir / "tmp");
    if (start_page) dir.write("program/static/img2img-lite.html", "<p>start</p>");
    if (before) before(dir.path());
    auto config = test::test_app_config(dir / "program", dir / "user", dir / "scratch", {});
    // The temporary listener lives only for this statement: it picks an unused port and is gone
    // before the server has to bind that port.
    port = test::Listening().port();
    config.port = port;
    app = app::assemble_app(std::move(config));
  }
  // Also covers tests that end early on a failed ASSERT, which would otherwise leave the server to
  // the destruction of the members. The application may have been stopped already by the launcher
  // or by stop_when().
  ~FullMode() { app->stop(); }

  // Zero stands for the port the application was configured with; another value lets a test point
  // the launcher at an occupied port without changing the application.
  int run(std::uint16_t at_port = 0) {
    ProcessFacts facts;
    facts.executable = "/opt/morvat/morvat";
    facts.argv = {"/opt/morvat/morvat"};
    facts.cwd = dir.path();
    facts.temp_dir = dir / "tmp";
    const LaunchTarget target{.server = app->server(),
                              .locations = app->locations(),
                              .runtime_log = app->runtime_log(),
                              .instance_id = app->runtime_instance_id(),
                              .packaging = {},
                              .process = facts,
                              .three_d_config = {},
                              .descriptors = {}};
    // With no firewall program named, the start runs no command on the host and only logs that the
    // rule was skipped.
    return run_full_mode(target, services, {.port = at_port ? at_port : port, .firewall_program = std::nullopt});
  }
  // Stops the server once `condition` holds (the launcher then leaves its waits).
  std::thread stop_when(std::function<bool()> condition) {
    // The thread holds this object's address, so the caller has to join it before the FullMode
    // goes away. The condition is copied, but whatever it captured by reference has to live as
    // long.
    return std::thread([this, condition] {
      // The result is ignored on purpose of the flow: the stop follows even when the wait gives
      // up, so run() returns and the test fails on its checks instead of hanging.
      test::eventually(condition);
      app->stop();
    });
  }
  fs::path marker() const { return app->locations().data_dir / "runtime-state.json"; }

  // Members are initialised from top to bottom, so the test shell has to stand above the services
  // taken from it. Destruction runs the other way: the application goes before the services and
  // the shell, and the folders go last.
  test::TempDir dir;
  test::TestShell t;
  ShellServices services = t.services();
  std::unique_ptr<app::App> app;
  std::uint16_t port = 0;
};

TEST(Launcher, ShellOnlyModeIsChosenByTheFirstArgumentOnly) {
  EXPECT_TRUE(is_shell_only({"morvat", "--ui-shell-only"}));
  // Both spellings of the flag count, and arguments after it do not matter; the last case shows
  // that the same flag further back is ignored.
  EXPECT_TRUE(is_shell_only({"morvat", "/ui-shell-only", "--port", "1"}));
  EXPECT_FALSE(is_shell_only({"morvat"}));
  EXPECT_FALSE(is_shell_only({"morvat", "--port", "1", "--ui-shell-only"}));
}

TEST(Launcher, ShellOnlyWindowAddressAndProfile) {
  // A relative profile is resolved against the current directory and not against LOCALAPPDATA. The
  // process id keeps test processes that share a working directory from using the same folder.
  const std::string cwd_rel = "shell-only-profile-" + std::to_string(::getpid());
  // A flag without its value, a port that is no number and a port above 65535 are all refused with
  // code 12. The third good case gives the flags in the other order, so their order is free.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string url_prefix;  // "" when no window is made
    std::string profile;     // relative to LOCALAPPDATA when not absolute
  } cases[] = {
      {{}, 0, "http://127.0.0.1:3000/img2img-lite?fresh=1&t=", "MorvatAI/webview-shell-profile"},
      {{"--port", "3100"}, 0, "http://127.0.0.1:3100/img2img-lite?fresh=1&t=", "MorvatAI/webview-shell-profile"},
      {{"--profile", cwd_rel, "--port", "3100"}, 0, "http://127.0.0.1:3100/", (fs::current_path() / cwd_rel).string()},
      {{"--port"}, 12, "", ""},
      {{"--port", "abc"}, 12, "", ""},
      {{"--port", "70000"}, 12, "", ""},
      {{"--profile"}, 12, "", ""},
  };
  for (const Case& c : cases) {
    test::TestShell t;
    std::vector<std::string> argv = {"morvat", "--ui-shell-only"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The address ends in the time in seconds, so the millisecond clock is divided first:
    // 1797000000250 becomes 1797000000. Taken before the run, this is a lower bound for the number
    // in the address.
    const auto before = timeutil::now_ms() / 1000;
    EXPECT_EQ(run_shell_only(argv, t.services(), t.dir / "static"), c.code);
    const auto windows = t.windows.windows();
    // Refused arguments end in a message box and no window, so there are no window options to
    // check and the loop goes on with the next case.
    if (c.code != 0) {
      EXPECT_TRUE(windows.empty());
      EXPECT_EQ(t.boxes.texts.all(),
                std::vector<std::string>{"Morvat 原生窗口创建失败。请检查 Microsoft Edge WebView2 Runtime 后重试。"});
      continue;
    }
    ASSERT_EQ(windows.size(), 1u);
    const auto& o = windows[0]->options();
    EXPECT_TRUE(o.url.starts_with(c.url_prefix)) << o.url;
    const long long t_value = std::stoll(o.url.substr(o.url.find("&t=") + 3));
    EXPECT_GE(t_value, before);
    EXPECT_EQ(o.width, 1280);
    EXPECT_EQ(o.min_height, 760);
    EXPECT_FALSE(o.hidden);
    // A shell-only window gets no bridge, so its page has no native methods to call; the full
    // mode's windows do have one.
    EXPECT_FALSE(o.bridge);
    const fs::path profile = fs::path(c.profile).is_absolute()
                                 ? fs::path(c.profile)
                                 : t.dir / "localappdata" / c.profile;
    ASSERT_EQ(t.windows.loops().size(), 1u);
    EXPECT_EQ(t.windows.loops()[0].profile_dir, profile);
    EXPECT_FALSE(t.windows.loops()[0].icon);  // no icon file: none
    EXPECT_TRUE(fs::is_directory(profile));
    EXPECT_EQ(t.windows.app_id, "WUZD.MorvatAI.ZizazavovEvizaver");
    EXPECT_EQ(t.log_text(), "");
  }
  // This one profile was created in the working directory, outside the temporary folders that
  // clean up after themselves, so it is removed by hand.
  fs::remove_all(fs::current_path() / cwd_rel);
}

TEST(Launcher, PortBusyEndsTheStartBeforeAnythingElse) {
  // The start page is left out as well, so two things are wrong at once. That the port is the one
  // reported shows that the port is probed before the page is looked for.
  FullMode f(/*start_page=*/false);
  test::Listening busy;
  EXPECT_EQ(f.run(busy.port()), 1);
  const std::string message =
      "端口 " + std::to_string(busy.port()) + " 已被其他程序占用。请关闭该程序后重新运行 run.bat。";
  EXPECT_EQ(f.t.out.all().back(), "ERROR: " + message);
  // Neither the local address nor any firewall line appears, so the start ended at the port check,
  // ahead of both steps.
  EXPECT_EQ(f.t.out.joined().find("Local:"), std::string::npos);
  const std::string log = f.t.log_text();
  EXPECT_TRUE(log.ends_with("] FATAL: " + message + "\r\n")) << log;
  EXPECT_EQ(log.find("firewall"), std::string::npos);
  EXPECT_FALSE(fs::exists(f.marker()));
}

TEST(Launcher, TheFixedPortInUseEndsTheProcessWithOne) {
  // In this style the child process runs the test again from its beginning instead of carrying on
  // from a fork of a process that may have threads. The child's own listener then meets the port
  // its parent holds, and the port counts as busy either way.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::Listening busy("127.0.0.1", SERVER_PORT);  // if another program holds 3000 already, it is busy all the same
  EXPECT_EXIT(
      {
        FullMode f;
        exit_process(f.run(SERVER_PORT));
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(Launcher, MissingStartPageEndsTheStart) {
  FullMode f(/*start_page=*/false);
  // The port is free here, so the start gets past the port check and fails on the page, still
  // before the server is started.
  EXPECT_EQ(f.run(), 1);
  EXPECT_EQ(f.t.out.all().back(), "ERROR: 未找到启动页面 static/img2img-lite.html。");
  EXPECT_FALSE(f.app->server().running());
}

TEST(Launcher, UserCloseShutsDownAndExitsZero) {
  FullMode f;
  // The launcher hands its windows over in the order it made them: the main window first, the
  // splash second. The scenario plays both the pages and the user.
  f.t.windows.scenarios.push_back([&](Windows& w) {
    // An ASSERT inside a lambda leaves only the lambda. The scenario ends there, while run() and
    // the checks after it still go on.
    ASSERT_EQ(w.size(), 2u);
    FakeWindow& main = *w[0];
    w[1]->options().bridge->call("animation_finished");
    main.fire_loaded();
    // The main window starts hidden and is shown once the splash animation and its own load have
    // been reported. Waiting for that makes the close below the close of an opened window, not of
    // one still starting.
    ASSERT_TRUE(test::eventually([&] { return main.shows.load() == 1; }));
    main.user_close();
  });
  EXPECT_EQ(f.run(), 0);

  const auto windows = f.t.windows.windows();
  ASSERT_EQ(windows.size(), 2u);
  const auto& main = windows[0]->options();
  const auto& splash = windows[1]->options();
  EXPECT_TRUE(main.url.starts_with("http://127.0.0.1:" + std::to_string(f.port) + "/img2img-lite?fresh=1&t="));
  EXPECT_TRUE(main.hidden);
  EXPECT_EQ(main.min_width, 1180);
  EXPECT_EQ(main.background, "#2c2f33");
  EXPECT_EQ(main.bridge->methods(), std::vector<std::string>{"open_runtime_log_directory"});
  EXPECT_EQ(main.bridge->call("open_runtime_log_directory"), Json({{"ok", true}}));
  EXPECT_TRUE(splash.url.starts_with("http://127.0.0.1:" + std::to_string(f.port) + "/__splash?fresh=1&t="));
  EXPECT_TRUE(splash.frameless);
  EXPECT_FALSE(splash.resizable);
  EXPECT_EQ(splash.width, 640);
  EXPECT_EQ(splash.background, "#000000");
  // At least one, not exactly one: the splash may be destroyed both at the change to the main
  // window and again at shutdown.
  EXPECT_GE(windows[1]->destroys.load(), 1);
  EXPECT_TRUE(fs::is_directory(f.t.windows.loops().at(0).profile_dir));

  EXPECT_FALSE(f.app->server().running());
  EXPECT_FALSE(fs::exists(f.marker()));
  const std::string log = f.t.log_text();
  // Each line is searched for on its own, so their order is not checked. The leading bracket
  // closes the stamp and ties the text to the start of a message.
  for (const char* line : {"] server ready: True\r\n", "] runtime marker written: pid=",
                           "] webview splash transition ready: animation=True main=True\r\n",
                           "] native UI close requested by user\r\n",
                           "] webview event loop exited after explicit user close\r\n",
                           "] shutdown requested: user-requested-window-close\r\n",
                           "] runtime marker removed\r\n", "] backend stopped\r\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // The window state was saved under the application data folder.
  EXPECT_TRUE(fs::exists(f.t.dir / "localappdata" / "MorvatAI" / "state" / "window-state.json"));
}

TEST(Launcher, ClosedWithoutRequestKeepsServingAndReopensOnRequest) {
  FullMode f;
  const fs::path request = f.app->locations().data_dir / "runtime-ui-reopen.request";
  f.t.windows.scenarios.push_back([&](Windows& w) {
    FakeWindow& main = *w[0];
    main.fire_loaded();
    // No end of the splash animation is reported in this scenario, yet the main window still gets
    // shown: a silent splash does not hold it back for good.
    ASSERT_TRUE(test::eventually([&] { return main.shows.load() == 1; }));
    main.fire_closed();  // gone without the user's close request
    // Written after the close on purpose of order: while the main window is open the re-open
    // watcher would take the request, and the loop that recreates the window would never see it.
    f.dir.write(request, "");
  });
  f.t.windows.scenarios.push_back([&](Windows& w) {
    // The second event loop has the main window alone and visible from the start; the splash
    // belongs to the first start only.
    ASSERT_EQ(w.size(), 1u);
    EXPECT_FALSE(w[0]->options().hidden);
    EXPECT_EQ(w[0]->options().bridge->methods(), std::vector<std::string>{"open_runtime_log_directory"});
    w[0]->fire_loaded();
    w[0]->user_close();
  });
  EXPECT_EQ(f.run(), 0);
  // Two windows from the first loop, main and splash, and one from the re-opening.
  EXPECT_EQ(f.t.windows.windows().size(), 3u);
  EXPECT_FALSE(fs::exists(request));
  const std::string log = f.t.log_text();
  EXPECT_NE(log.find("webview event loop exited after UI close; backend remains available"), std::string::npos);
  EXPECT_NE(log.find("native UI shell recreated from runtime request"), std::string::npos);
  // The keep-alive phase ends without the one-time shutdown: the marker stays.
  EXPECT_EQ(log.find("shutdown requested"), std::string::npos);
  EXPECT_TRUE(fs::exists(f.marker()));
}

TEST(Launcher, LoopEndingBeforeTheWindowOpenedIsReportedAndServingGoesOn) {
  FullMode f;
  f.t.windows.scenarios.push_back([](Windows&) {});  // every window gone before anything loaded
  // After a failed window the launcher goes on serving, so run() would not return by itself. The
  // message box is the sign that the failure was handled and the server may be stopped.
  std::thread stopper = f.stop_when([&] { return !f.t.boxes.texts.all().empty(); });
  EXPECT_EQ(f.run(), 0);
  stopper.join();
  EXPECT_EQ(f.t.boxes.texts.all(),
            std::vector<std::string>{"Morvat 原生窗口创建失败。请检查 Microsoft Edge WebView2 Runtime 后重试。"});
  EXPECT_NE(f.t.log_text().find("MORVAT_WEBVIEW_CREATE_FAILED: webview event loop exited before intentional close"),
            std::string::npos);
  // The plain address, without the query the window uses, is printed too, so the page can still be
  // reached from a browser.
  EXPECT_NE(f.t.out.joined().find("http://127.0.0.1:" + std::to_string(f.port) + "/img2img-lite\n"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(f.marker()));
}

TEST(Launcher, WithoutADisplayTheServerKeepsAnswering) {
  FullMode f;
  f.t.windows.unavailable = "no graphical display";
  // Filled by the client thread and read only after join(), which makes its writes visible here
  // and needs no lock.
  Json marker;
  test::HttpReply own, other;
  // The condition does the requests itself and returns true only afterwards. As the server is
  // stopped once it holds, both requests are made while the server still runs; until the box
  // appears it returns false and is polled again.
  std::thread client = f.stop_when([&] {
    if (f.t.boxes.texts.all().empty()) return false;
    marker = Json::parse(f.dir.read(f.marker()));
    own = test::http_get(f.port, "/__runtime/" + f.app->runtime_instance_id());
    other = test::http_get(f.port, "/__runtime/not-this-one");
    return true;
  });
  EXPECT_EQ(f.run(), 0);
  client.join();
  EXPECT_EQ(marker["port"], f.port);
  EXPECT_EQ(marker["instance_id"], f.app->runtime_instance_id());
  EXPECT_EQ(marker["executable"], "/opt/morvat/morvat");
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(other.status, 404);
  const std::string log = f.t.log_text();
  EXPECT_NE(log.find("webview launch failed: "), std::string::npos);
  EXPECT_NE(log.find("MORVAT_WEBVIEW_CREATE_FAILED: webview launch exception"), std::string::npos);
}

// Folders the start empties, put elsewhere by the user with a link: what lies where they lead
// stays, and the program serves.
TEST(Launcher, AStartLeavesLinkedFoldersOfItsOwnAloneAndServes) {
  const char* const linked[] = {"user/data/update_staging", "user/data/jimeng-downloads"};
  FullMode f(true, [&](const fs::path& root) {
    for (const char* folder : linked) {
      // Both targets lie outside the user folder under their own last name:
      // user/data/update_staging leads to elsewhere/update_staging.
      const fs::path target = root / "elsewhere" / fs::path(folder).filename();
      fs::create_directories(target / "sub");
      std::ofstream(target / "file.txt") << "mine";
      std::ofstream(target / "sub" / "inner.txt") << "mine too";
      // The application has not been assembled yet, so the parent folder may not exist, and
      // creating the link would fail without it.
      fs::create_directories(root / fs::path(folder).parent_path());
      fs::create_directory_symlink(target, root / folder);
    }
  });
  f.t.windows.unavailable = "no graphical display";
  test::HttpReply own;
  std::thread client = f.stop_when([&] {
    if (f.t.boxes.texts.all().empty()) return false;
    own = test::http_get(f.port, "/__runtime/" + f.app->runtime_instance_id());
    return true;
  });
  EXPECT_EQ(f.run(), 0);
  client.join();
  EXPECT_EQ(own.status, 200);
  for (const char* folder : linked) {
    SCOPED_TRACE(folder);
    // The link itself has to survive too, not just its target; replacing it with a fresh folder
    // would silently undo the user's choice of place.
    EXPECT_TRUE(fs::is_symlink(f.dir / folder));
    const fs::path target = f.dir / "elsewhere" / fs::path(folder).filename();
    EXPECT_EQ(f.dir.read(target / "file.txt"), "mine");
    EXPECT_EQ(f.dir.read(target / "sub" / "inner.txt"), "mine too");
  }
}

TEST(Launcher, AStopRequestWithoutADisplayStopsServingAndRemovesTheMarker) {
  FullMode f;
  f.t.windows.unavailable = "no graphical display";
  // Left by an earlier run that ended in the middle of writing the marker.
  const fs::path stale = f.app->locations().data_dir / ".runtime-state.json.0123456789ab.tmp";
  f.dir.write(stale, "{\"pid\": 1");
  // A new media file and an archive that a killed run left; a person's file of a similar name.
  const fs::path part = f.dir.write(f.app->locations().local_upload_dir / "a/b/.0123456789abcdef.part", "x");
  const fs::path archive = f.dir.write(f.app->locations().asset_library_dir / ".canvas-0123456789abcdef.part", "x");
  // Shares only its ending with the leftovers: it has neither the leading dot nor the run of hex
  // digits. A sweep that went by ".part" alone would delete it.
  const fs::path mine = f.dir.write(f.app->locations().local_upload_dir / "a/b/notes.part", "mine");
  StopRequest stop;
  // The services keep just the address, so the request object has to live until run() has
  // returned.
  f.services.stop = &stop;
  std::thread signal([&] {
    // Both signs are awaited so that the stop arrives while the program is serving without a
    // window, and not during the start, which another test covers.
    test::eventually([&] { return !f.t.boxes.texts.all().empty() && fs::exists(f.marker()); });
    stop.request();
  });
  EXPECT_EQ(f.run(), 0);
  signal.join();
  EXPECT_FALSE(f.app->server().running());
  // A stop request goes through the one-time shutdown, which removes the marker. A server that is
  // merely stopped under the launcher leaves it in place, as the tests above show.
  EXPECT_FALSE(fs::exists(f.marker()));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_NE(f.t.log_text().find("] shutdown requested: stop-signal\r\n"), std::string::npos);
}

TEST(Launcher, AStopRequestClosesTheWindowsAndEndsAsTheUsersCloseDoes) {
  FullMode f;
  StopRequest stop;
  f.services.stop = &stop;
  f.t.windows.scenarios.push_back([&](Windows& w) {
    stop.request();
    // Nobody closes the window here. The launcher has to answer the request by destroying it, and
    // the scenario holds the event loop until that has happened.
    ASSERT_TRUE(test::eventually([&] { return w[0]->destroys.load() >= 1; }));
  });
  EXPECT_EQ(f.run(), 0);
  EXPECT_FALSE(f.app->server().running());
  EXPECT_FALSE(fs::exists(f.marker()));
  EXPECT_NE(f.t.log_text().find("] shutdown requested: stop-signal\r\n"), std::string::npos);
}

// A stop that comes while the server is still starting (here in its start-up hook) ends the start
// as a close would: no time-out box, no marker, no window.
TEST(Launcher, AStopWhileTheServerStartsEndsTheStartCleanly) {
  FullMode f;
  StopRequest stop;
  f.services.stop = &stop;
  std::atomic<bool> in_hook{false};
  // The hook runs as part of the server's start and returns only after the stop is requested, so
  // the server cannot become ready first. The flag is atomic because the hook and the signalling
  // thread both use it.
  f.app->server().on_startup([&] {
    in_hook = true;
    test::eventually([&] { return stop.requested(); });
  });
  std::thread signal([&] {
    test::eventually([&] { return in_hook.load(); });
    stop.request();
  });
  EXPECT_EQ(f.run(), 0);
  signal.join();
  EXPECT_TRUE(f.t.boxes.texts.all().empty());
  EXPECT_TRUE(f.t.windows.windows().empty());
  EXPECT_FALSE(f.app->server().running());
  EXPECT_FALSE(fs::exists(f.marker()));
  const std::string log = f.t.log_text();
  for (const char* line : {"] stop requested while starting\r\n", "] shutdown requested: stop-signal\r\n",
                           "] backend stopped\r\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // The absent log line shows that the marker was never written, which the missing file alone
  // would not: it could have been written and removed again.
  EXPECT_EQ(log.find("runtime marker written"), std::string::npos) << log;
}

// The shell's own threads: without the server thread the start ends with 1 and names it; without
// the re-open watcher the window works on.
TEST(Launcher, AShellThreadThatCannotStartIsNamedOrDoneWithout) {
  {
    FullMode f;
    // Thread starts are counted from 1, so here the very first one, the server's, fails.
    f.services.start_thread = test::failing_from(1);
    EXPECT_EQ(f.run(), 1);
    // Calling back() on an empty list is undefined, so the test ends here if nothing was printed.
    ASSERT_FALSE(f.t.err.all().empty());
    EXPECT_EQ(f.t.err.all().back(), "启动失败: 无法启动线程 morvat-backend: Resource temporarily unavailable");
    EXPECT_NE(f.t.log_text().find("] FATAL: 无法启动线程 morvat-backend: "), std::string::npos);
    EXPECT_FALSE(f.app->server().running());
    EXPECT_FALSE(fs::exists(f.marker()));
  }
  {
    FullMode f;
    f.services.start_thread = test::failing_from(2);  // the server thread starts
    f.t.windows.scenarios.push_back([&](Windows& w) {
      w[1]->options().bridge->call("animation_finished");
      w[0]->fire_loaded();
      ASSERT_TRUE(test::eventually([&] { return w[0]->shows.load() == 1; }));
      w[0]->user_close();
    });
    EXPECT_EQ(f.run(), 0);
    // A missing watcher costs only the re-opening on request. It is logged, the user sees no box,
    // and the window opens and closes as usual.
    EXPECT_TRUE(f.t.boxes.texts.all().empty());
    const std::string log = f.t.log_text();
    EXPECT_NE(log.find("] ui re-open watcher not started: 无法启动线程 morvat-ui-reopen: "), std::string::npos) << log;
    EXPECT_NE(log.find("] webview event loop exited after explicit user close\r\n"), std::string::npos) << log;
  }
}

TEST(Launcher, InternalBuildsMayFallBackToTheBrowser) {
  // Both variables are needed. Blanks around the values are ignored, so " internal " with " 1"
  // passes, but only the digit 1 switches the fallback on: "true" and "yes" do not, and neither
  // does 1 on a production build or without a build type.
  struct Case {
    std::optional<std::string> build;
    std::optional<std::string> allow;
    bool expected;
  } cases[] = {
      {" internal ", " 1", true}, {"INTERNAL", "true", false}, {"INTERNAL", "yes", false},
      {std::nullopt, "1", false}, {"production", "1", false},
  };
  for (const Case& c : cases) {
    Environment env;
    if (c.build) env.set("MORVAT_BUILD_TYPE", *c.build);
    if (c.allow) env.set("MORVAT_ALLOW_BROWSER_DIAGNOSTIC", *c.allow);
    EXPECT_EQ(allow_diagnostic_browser_fallback(env), c.expected);
  }
  for (const bool browser_fails : {false, true}) {
    test::TestShell t({{"MORVAT_BUILD_TYPE", "internal"}, {"MORVAT_ALLOW_BROWSER_DIAGNOSTIC", "1"}});
    t.opener.fail = browser_fails;
    ShellState state;
    state.main_url = "http://127.0.0.1:3000/img2img-lite?fresh=1&t=1";
    handle_webview_create_failed(state, t.services(), "reason");
    // The message box is the last resort: an opened browser makes it needless, and a browser that
    // fails brings it back.
    EXPECT_EQ(t.boxes.texts.all().size(), browser_fails ? 1u : 0u);
    EXPECT_NE(t.log_text().find(browser_fails ? "diagnostic browser fallback failed: no browser"
                                              : "diagnostic browser fallback opened for internal build"),
              std::string::npos);
  }
}

TEST(Launcher, ClosedConsoleStreamsAreGuarded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child closes descriptor 1 and then calls the guard. fcntl() gives -1 for a closed
  // descriptor, which would end the child with 3 instead of 0. An unguarded number 1 would go to
  // the next file or socket opened, since the lowest free number is handed out, and printed text
  // would end up in it.
  EXPECT_EXIT(
      {
        ::close(STDOUT_FILENO);
        guard_standard_streams();
        const bool open = ::fcntl(STDOUT_FILENO, F_GETFD) != -1;
        std::puts("discarded");
        exit_process(open ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace morvat::shell
