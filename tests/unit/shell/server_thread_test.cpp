/*
 * Tests the server side of the launcher: the port probe, the firewall commands, the wait for
 * readiness, and the server thread with its one-time shutdown. run_server() publishes the server
 * in the shared ShellState, and shutdown_backend() on another thread finds it there, closes the
 * listener, ends the program's other work, stops the server and waits for the thread within a
 * bound. Several tests place the shutdown at a chosen moment, before, during or after the server's
 * start, because either side may come first.
 */
#include "shell/server_thread.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "http/server.hpp"
#include "shell/runtime_marker.hpp"
#include "shell_test_support.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_dreamina.hpp"
#include "support/http_test_client.hpp"
#include "support/processes.hpp"

namespace morvat::shell {
namespace {

namespace fs = std::filesystem;

TEST(PortProbe, BusyOnlyWhileSomethingListens) {
  test::Listening listener;
  EXPECT_FALSE(is_port_free(listener.port(), std::chrono::milliseconds(350)));
  // The object still knows its port number after closing, so the same port is probed in both
  // states.
  listener.close();
  EXPECT_TRUE(is_port_free(listener.port(), std::chrono::milliseconds(350)));
}

TEST(FirewallRule, ReplacesTheRuleAndReportsEveryOutcome) {
  // A small script plays the firewall program. Its third argument is "delete" or "add", which lets
  // a case choose the command that fails. A failing add is reported by its return code after both
  // commands ran; a delete that hangs runs into the time limit and ends the attempt, so the add
  // never runs and the count is 1. "exec" puts sleep in the shell's place, so ending the child
  // ends the sleep too.
  struct Case {
    const char* name;
    const char* script;  // nullptr: the program does not exist
    std::string out;
    std::string log;
    int calls;           // commands that ran
  } cases[] = {
      {"added", "exit 0", "  Firewall rule added for port 3000.", "Firewall rule added for port 3000.", 2},
      {"not elevated", "[ \"$3\" = add ] && exit 1; exit 0",
       "  Warning: Could not add firewall rule. Run as admin for LAN access.",
       "Firewall rule failed: returncode=1", 2},
      {"delete hangs", "[ \"$3\" = delete ] && exec sleep 5; exit 0",
       "  Warning: Firewall rule failed: Command '", "Firewall rule exception: Command '", 1},
      {"missing", nullptr, "  Warning: Firewall rule failed: ", "Firewall rule exception: ", 0},
  };
  for (const Case& c : cases) {
    test::TestShell t;
    auto services = t.services();
    services.timings.firewall_command = std::chrono::seconds(2);  // only the hang waits it out
    const fs::path calls = t.dir / "calls.txt";
    fs::path program = t.dir / "netsh";
    if (c.script) {
      // The arguments are noted before the case's own script runs, so a command that fails or
      // hangs is recorded as well.
      t.dir.write("netsh", "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\n" + c.script + "\n");
      // A freshly written file is not executable, and without this the case would fail like the
      // one whose program is missing.
      fs::permissions(program, fs::perms::owner_all);
    }
    add_firewall_rule(services, 3000, program);
    ASSERT_EQ(t.out.all().size(), 1u) << c.name;
    EXPECT_TRUE(t.out.all()[0].starts_with(c.out)) << c.name << ": " << t.out.all()[0];
    EXPECT_NE(t.log_text().find(c.log), std::string::npos) << c.name << ": " << t.log_text();
    const std::string ran = fs::exists(calls) ? t.dir.read("calls.txt") : "";
    // The delete always comes before the add, so that repeated starts replace the rule instead of
    // piling up copies.
    std::string expected;
    if (c.calls >= 1) expected += "advfirewall firewall delete rule name=MorvatAIvivive protocol=TCP localport=3000\n";
    if (c.calls >= 2) expected += "advfirewall firewall add rule name=MorvatAIvivive dir=in action=allow protocol=TCP localport=3000\n";
    EXPECT_EQ(ran, expected) << c.name;
  }
  // Linux manages no rule: one log line, nothing run, nothing printed.
  test::TestShell t;
  add_firewall_rule(t.services(), 3000, std::nullopt);
  EXPECT_TRUE(t.out.all().empty());
  EXPECT_NE(t.log_text().find("Firewall rule skipped"), std::string::npos);
}

TEST(ReadinessWait, OnlyThisInstanceCountsAsReady) {
  test::AppFixture app;
  test::TestShell t;
  ShellState state;
  state.server_port = app.port();
  EXPECT_TRUE(wait_ready(state, t.services(), app.app().runtime_instance_id()));
  // Another instance's id is answered 404: never ready.
  EXPECT_FALSE(wait_ready(state, t.services(), "0000", 2));
  test::Listening closed;
  closed.close();
  // Nothing listens on this port any more, so even the right id gets no answer and the wait ends
  // with false.
  state.server_port = closed.port();
  EXPECT_FALSE(wait_ready(state, t.services(), app.app().runtime_instance_id(), 2));
}

TEST(ServerThread, RunsUntilTheOneTimeShutdown) {
  // The fixture must not start the server itself, because run_server() on the thread below does
  // that.
  test::AppFixture app({.start = false});
  test::TestShell t;
  auto services = t.services();
  // What the program runs besides serving ends first, while the server still serves (a worker
  // waiting on a child would otherwise hold the server's stop).
  int ended = 0;
  bool served_meanwhile = false;
  services.end_work = [&] {
    ++ended;
    served_meanwhile = app.app().server().running();
  };
  ShellState state;
  state.server_port = 0;
  state.runtime_marker_path = t.dir / "runtime-state.json";
  write_runtime_marker(state, services, "id", "/bin/morvat");
  state.server_state.thread = std::make_shared<DaemonThread>();
  http::Server& server = app.app().server();
  state.server_state.thread->start("morvat-backend", [&] { run_server(state, services, server); });
  // The pointer is set from the server thread. Waiting for it makes this the ordinary case, in
  // which the shutdown finds a server to stop.
  test::eventually([&] { return state.server_state.server.load() != nullptr; });
  ASSERT_EQ(state.server_state.server.load(), &server);

  shutdown_backend(state, services, "user-requested-window-close");
  // Already true when the call returns: the shutdown waits for the server thread, and no further
  // wait is needed here.
  EXPECT_FALSE(state.server_state.thread->alive());
  EXPECT_EQ(state.server_state.server.load(), nullptr);
  EXPECT_FALSE(fs::exists(state.runtime_marker_path));
  const std::string log = t.log_text();
  EXPECT_NE(log.find("shutdown requested: user-requested-window-close\r\n"), std::string::npos);
  EXPECT_NE(log.find("runtime marker removed"), std::string::npos);
  EXPECT_NE(log.find("backend stopped"), std::string::npos);

  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(served_meanwhile);

  shutdown_backend(state, services, "again");
  EXPECT_EQ(t.log_text(), log);  // the second call writes nothing
  EXPECT_EQ(ended, 1);
}

// A stop that comes while the server thread is still on its way to serving (the window phase
// can fail and be stopped that early) keeps the server from serving, instead of missing it.
TEST(ServerThread, AShutdownBeforeTheServerServesKeepsItFromServing) {
  test::AppFixture app({.start = false});
  test::TestShell t;
  ShellState state;
  state.server_state.thread = std::make_shared<DaemonThread>();
  // The shutdown comes before the thread has even been started, so there is no server to stop yet.
  // It has to leave a trace in the state that run_server() finds later.
  shutdown_backend(state, t.services(), "stop-signal");
  http::Server& server = app.app().server();
  state.server_state.thread->start("morvat-backend", [&] { run_server(state, t.services(), server); });
  const bool ended = state.server_state.thread->wait_for(std::chrono::seconds(30));
  if (!ended) server.stop();  // the old order served on: end it so the test can fail, not hang
  EXPECT_TRUE(ended);
  EXPECT_FALSE(server.running());
  EXPECT_EQ(state.server_state.server.load(), nullptr);
  EXPECT_EQ(t.log_text().find("FATAL"), std::string::npos);
}

// A shutdown waits for a server still in its start-up hook only within its bound; the start,
// once it ends, finds the shutdown and stops its server itself instead of serving on.
TEST(ServerThread, AShutdownDoesNotWaitLongForAStartInProgress) {
  test::AppFixture app({.start = false});
  test::TestShell t;
  auto services = t.services();
  // Shortened so that the bound runs out while the hook still holds the start; with a long bound
  // the test would wait just as long.
  services.timings.shutdown_join = std::chrono::milliseconds(100);
  std::atomic<bool> in_hook{false}, release{false};
  http::Server& server = app.app().server();
  server.on_startup([&] {
    in_hook = true;
    test::eventually([&] { return release.load(); });
  });
  ShellState state;
  state.server_state.thread = std::make_shared<DaemonThread>();
  state.server_state.thread->start("morvat-backend", [&] { run_server(state, services, server); });
  ASSERT_TRUE(test::eventually([&] { return in_hook.load(); }));
  shutdown_backend(state, services, "stop-signal");
  EXPECT_NE(t.log_text().find("] server still starting; the stop goes on without it\r\n"), std::string::npos);
  // The shutdown has returned although the start has not ended, so the thread is still held in the
  // hook. Only the release below lets it go on, find the shutdown and finish.
  EXPECT_TRUE(state.server_state.thread->alive());
  release = true;
  EXPECT_TRUE(state.server_state.thread->wait_for(std::chrono::seconds(30)));
  EXPECT_FALSE(server.running());
  EXPECT_EQ(state.server_state.server.load(), nullptr);
  EXPECT_EQ(t.log_text().find("FATAL"), std::string::npos);
}

// The one-time shutdown closes the listener before it ends the program's work, and the work that
// end cut (a tool run here) is answered before the connections close.
TEST(ServerThread, TheShutdownAnswersTheWorkItCutBeforeTheConnectionsClose) {
  test::FakeDreamina tool;
  // The tool notes its process id and then sleeps for 600 seconds, and the application is willing
  // to wait equally long. A quick answer can therefore come only from the shutdown cutting the
  // run.
  tool.on("user_credit").shell("echo $$ > \"$fake_dir/run.pid\"").sleep(600);
  test::AppFixture app({.env = {{"JIMENG_BIN", tool.path().string()}, {"PATH", "/usr/bin:/bin"}},
                        .before_start = [](app::App& a) { a.jimeng_waits.account = std::chrono::seconds(600); },
                        .start = false});
  test::TestShell t;
  auto services = t.services();
  // Empty until the hook has run, so the comparison with false further down also fails if the hook
  // was never called.
  std::optional<bool> listening_meanwhile;
  services.end_work = [&] {
    listening_meanwhile = !is_port_free(app.app().port(), std::chrono::milliseconds(350));
    app.app().end_work();
  };
  ShellState state;
  state.server_state.thread = std::make_shared<DaemonThread>();
  http::Server& server = app.app().server();
  state.server_state.thread->start("morvat-backend", [&] { run_server(state, services, server); });
  ASSERT_TRUE(test::eventually([&] { return state.server_state.server.load() != nullptr; }));

  test::HttpReply reply;
  std::thread client([&] { reply = test::http_get(app.app().port(), "/api/jimeng/credit"); });
  // A process id in the file proves that the tool is running, so the shutdown meets a request that
  // is really in work.
  EXPECT_GT(test::read_pid_file(tool.dir() / "run.pid"), 0);
  shutdown_backend(state, services, "stop-signal");
  // The reply is written by the client thread, so it may be read only after this join.
  client.join();
  EXPECT_EQ(listening_meanwhile, false);
  // The client gets a proper answer saying that the service is closing, not a dropped connection.
  EXPECT_EQ(reply.status, 503) << reply.body;
  EXPECT_EQ(reply.body, R"({"detail":"服务正在关闭"})");
  EXPECT_FALSE(state.server_state.thread->alive());
}

TEST(ServerThread, AFailedStartIsFatal) {
  test::Listening taken;
  test::TempDir dir;
  fs::create_directories(dir / "program" / "static");
  auto config = test::test_app_config(dir / "program", dir / "user", dir / "scratch", {});
  // The listener above holds this port for the whole test, so the server cannot bind it and its
  // start fails.
  config.port = taken.port();
  auto application = app::assemble_app(std::move(config));
  test::TestShell t;
  ShellState state;
  // Called directly and not on a thread: a failed start returns at once. The test shell records
  // the exit code, so the test process itself does not end.
  run_server(state, t.services(), application->server());
  EXPECT_EQ(t.exit_code.load(), 1);
  EXPECT_NE(t.log_text().find("FATAL: HTTP server failed: "), std::string::npos);
  ASSERT_EQ(t.boxes.texts.all().size(), 1u);
  // Only the fixed opening is compared, as the rest of the text carries the reason for the
  // failure.
  EXPECT_TRUE(t.boxes.texts.all()[0].starts_with("程序启动失败：\n\n"));
  EXPECT_EQ(t.boxes.last_icon.load(), 16);
}

}  // namespace
}  // namespace morvat::shell
