/*
 * Covers the files through which a running program can be found and asked to show its window, and
 * the probe that confirms its identity. The marker names the process and is removed only by the
 * process it names; the request file is consumed by whoever acts on it. The watcher ties the two
 * sides together: it polls for requests as long as the server thread lives and leaves them alone
 * while the main window is closed.
 */
#include "shell/runtime_marker.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "http/error.hpp"
#include "shell_test_support.hpp"
#include "support/eventually.hpp"

namespace morvat::shell {
namespace {

namespace fs = std::filesystem;

TEST(RuntimeMarker, OneAsciiLineInMemberOrder) {
  EXPECT_EQ(runtime_marker_text(4242, 3000, "0123abcd", "/opt/莫尔/morvat", 1797000000.25),
            R"({"pid": 4242, "port": 3000, "instance_id": "0123abcd", )"
            R"("executable": "/opt/\u83ab\u5c14/morvat", "started_at": 1797000000.25})");
}

TEST(RuntimeMarker, WrittenAtomicallyAndRemovedOnlyWhenItNamesThisProcess) {
  test::TestShell t;
  ShellState state;
  state.runtime_marker_path = t.dir / "data" / "runtime-state.json";
  write_runtime_marker(state, t.services(), "abc", "/bin/morvat");
  const Json marker = Json::parse(t.dir.read("data/runtime-state.json"));
  EXPECT_EQ(marker["pid"], static_cast<long>(::getpid()));
  EXPECT_EQ(marker["instance_id"], "abc");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.dir / "data"), fs::directory_iterator()), 1);
  EXPECT_NE(t.log_text().find("runtime marker written: pid="), std::string::npos);

  const std::string own = std::to_string(::getpid());
  // The process id counts as a number, as a string of digits or as a whole-valued fraction: 4242,
  // "4242" and 4242.0 name the same process. Trailing characters, another id, no id, a list and
  // broken JSON all leave the file where it is.
  struct Case {
    std::string content;
    bool removed;
  } cases[] = {
      {R"({"pid": )" + own + "}", true},
      {R"({"pid": ")" + own + R"("})", true},
      {R"({"pid": )" + own + ".0}", true},
      {R"({"pid": 1})", false},
      {R"({"port": 3000})", false},
      {R"({"pid": ")" + own + R"(x"})", false},
      {"[" + own + "]", false},
      {"{not json", false},
  };
  for (const Case& c : cases) {
    test::TestShell fresh;
    state.runtime_marker_path = fresh.dir.write("runtime-state.json", c.content);
    remove_runtime_marker(state, fresh.services());
    EXPECT_EQ(!fs::exists(state.runtime_marker_path), c.removed) << c.content;
    EXPECT_EQ(fresh.log_text().find("runtime marker removed") != std::string::npos, c.removed);
  }
  test::TestShell none;
  state.runtime_marker_path = none.dir / "missing.json";
  // A marker that is already gone is no error, and nothing is logged about it.
  remove_runtime_marker(state, none.services());
  EXPECT_EQ(none.log_text(), "");
}

TEST(ReopenRequest, OnlyARegularFileIsARequest) {
  test::TempDir dir;
  const fs::path request = dir / "runtime-ui-reopen.request";
  EXPECT_FALSE(consume_ui_reopen_request(request));
  dir.write("runtime-ui-reopen.request", "");
  EXPECT_TRUE(consume_ui_reopen_request(request));
  EXPECT_FALSE(fs::exists(request));
  // A folder of the same name is neither taken as a request nor deleted.
  fs::create_directory(request);
  EXPECT_FALSE(consume_ui_reopen_request(request));
  EXPECT_TRUE(fs::is_directory(request));
}

TEST(ReopenWatcher, ShowsTheWindowUntilItIsClosedOrTheUserExits) {
  test::TestShell t;
  const auto services = t.services();
  ShellState state;
  state.ui_reopen_request_path = t.dir / "runtime-ui-reopen.request";
  auto window = std::make_shared<test::FakeWindow>("main", platform::WindowOptions{});
  state.set_main_window(window);
  state.server_state.thread = std::make_shared<DaemonThread>();
  Event stop_backend;
  // Stands in for the server, because the watcher runs only as long as this thread does. The limit
  // of 20 seconds lets the thread end even if the test stops before setting the event.
  state.server_state.thread->start("backend", [&] { stop_backend.wait_for(std::chrono::seconds(20)); });
  DaemonThread watcher;
  watcher.start("watcher", [&] { watch_ui_reopen_requests(state, services); });

  // A request present from the start is taken at once, hidden window or not.
  t.dir.write("runtime-ui-reopen.request", "");
  EXPECT_TRUE(test::eventually([&] { return window->restores.load() == 1; }));
  EXPECT_EQ(window->shows.load(), 1);
  EXPECT_FALSE(fs::exists(state.ui_reopen_request_path));

  // While the main window is closed, requests are left for the launcher's keep-alive loop.
  state.main_window_closed.set();
  t.dir.write("runtime-ui-reopen.request", "");
  // That nothing happens cannot be waited for, so the watcher just gets some time in which it
  // could wrongly take the request.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::exists(state.ui_reopen_request_path));
  EXPECT_EQ(window->shows.load(), 1);

  // The watcher ends with the server thread.
  stop_backend.set();
  EXPECT_TRUE(watcher.wait_for(test::kPatience));
  EXPECT_NE(t.log_text().find("native UI shell restored from runtime request"), std::string::npos);
}

TEST(RuntimeProbe, AnswersOnlyForItsOwnId) {
  const http::Response ok = runtime_probe("abc123", "abc123", "/opt/morvat");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":true,"instance_id":"abc123","base_dir":"/opt/morvat"})");
  // Near misses: another letter case, a shortened id, an empty one and one with a trailing blank.
  // The comparison is exact, without trimming or folding.
  for (const char* other : {"ABC123", "abc12", "", "abc123 "}) {
    try {
      runtime_probe(other, "abc123", "/opt/morvat");
      // Reached only if the call did not throw, which would mean that a wrong id was answered.
      ADD_FAILURE() << other;
    } catch (const http::Error& e) {
      EXPECT_EQ(e.status(), 404);
      EXPECT_EQ(e.detail(), "runtime not found");
    }
  }
}

}  // namespace
}  // namespace morvat::shell
