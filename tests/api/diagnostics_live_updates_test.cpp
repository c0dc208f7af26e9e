// The live-update socket /ws/stats and the start-up hook on a real server.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/live_updates.hpp"
#include "diagnostics/startup.hpp"
#include "support/eventually.hpp"
#include "support/http_test_client.hpp"
#include "support/inner_thread_starts.hpp"
#include "support/test_server.hpp"
#include "support/ws_test_client.hpp"

namespace morvat {
namespace {

using diagnostics::ConnectionManager;

// Console lines written from the I/O thread and the test thread.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  diagnostics::LineSink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
  }
  std::size_t count(const std::string& line) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
};

struct LiveUpdates : ::testing::Test {
  Lines console;
  EventLoopHandle loop;
  std::unique_ptr<ConnectionManager> manager;
  std::unique_ptr<test::TestServer> server;

  void start(diagnostics::SocketLimits limits = {}) {
    manager = std::make_unique<ConnectionManager>(console.sink(), limits);
    http::Router router;
    router.websocket("/ws/stats", diagnostics::websocket_endpoint(*manager));
    server = std::make_unique<test::TestServer>(
        std::move(router), test::test_server_config(), [this](http::Server& s) {
          diagnostics::install_startup_hook(s, loop, {}, console.sink());
        });
  }
  std::unique_ptr<test::WsClient> connect(const std::string& target) {
    auto client = std::make_unique<test::WsClient>(server->port(), target);
    EXPECT_TRUE(client->open());
    return client;
  }
  void TearDown() override { server.reset(); }
};

TEST_F(LiveUpdates, CountsPingAndBroadcastsFromAnyThread) {
  start();
  auto a = connect("/ws/stats?client_id=a");
  EXPECT_EQ(a->read_text(), R"({"type": "stats", "online_count": 1})");

  // Only the exact "ping" is answered: the first text back is the pong of the last one.
  for (const char* text : {" ping", "PING", "ping\n", "ping"}) a->send_text(text);
  EXPECT_EQ(a->read_text(), R"({"type": "pong"})");

  auto b = connect("/ws/stats?client_id=a");
  EXPECT_EQ(b->read_text(), R"({"type": "stats", "online_count": 1})");
  EXPECT_EQ(a->read_text(), R"({"type": "stats", "online_count": 1})");

  std::thread worker([&] {
    EXPECT_TRUE(diagnostics::hand_off(loop, *manager, [](ConnectionManager& m) {
      m.broadcast_canvas_updated("画布", 1, std::nullopt);
    }));
  });
  worker.join();
  const std::string expected =
      R"({"type": "canvas_updated", "canvas_id": "\u753b\u5e03", "updated_at": 1, "client_id": ""})";
  EXPECT_EQ(a->read_text(), expected);
  EXPECT_EQ(b->read_text(), expected);

  // A personal message reaches the socket that connected last with the id, and only it: the
  // next thing the older one sees is the following broadcast.
  manager->send_personal_message({{"task", "t1"}}, "a");
  manager->broadcast_asset_library_updated(9);
  EXPECT_EQ(b->read_text(), R"({"task": "t1"})");
  EXPECT_EQ(a->read_text(), R"({"type": "asset_library_updated", "updated_at": 9})");
}

TEST_F(LiveUpdates, ASocketThatNeverReadsIsDroppedWithoutHoldingUpTheOthers) {
  start({/*max_queue=*/4, std::chrono::milliseconds(60000)});
  auto reader = connect("/ws/stats?client_id=reader");
  auto stalled = connect("/ws/stats?client_id=stalled");
  EXPECT_EQ(reader->read_text(), R"({"type": "stats", "online_count": 1})");
  EXPECT_EQ(reader->read_text(), R"({"type": "stats", "online_count": 2})");

  // Large messages fill the stalled client's socket buffers, then its short queue. The reader
  // takes each message before the next is sent, so it never has more than one waiting.
  const std::string payload(512 * 1024, 'x');
  const std::string error = "Broadcast image error: send queue full, client dropped";
  int sent = 0;
  while (console.count(error) == 0 && sent < 200) {
    manager->broadcast_new_image({{"n", sent}, {"p", payload}});
    ++sent;
    auto text = reader->read_text();
    ASSERT_TRUE(text.has_value());
    // Stats messages from the drop may come first; the image always arrives.
    while (text && text->find("new_image") == std::string::npos) text = reader->read_text();
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("\"n\": " + std::to_string(sent - 1) + ","), std::string::npos);
  }
  EXPECT_EQ(console.count(error), 1u);
  manager->broadcast_asset_library_updated(3);
  std::optional<std::string> text;
  do text = reader->read_text();
  while (text && text->find("asset_library_updated") == std::string::npos);
  EXPECT_EQ(text, R"({"type": "asset_library_updated", "updated_at": 3})");
  EXPECT_EQ(manager->total(), 1u);
}

// The version tags are written before the first request; the tidy-ups run on a worker, one after
// the other, while the server already answers, and a failing one stops neither the other nor the
// server. What needs none of them runs beside them, on both sides of their end, and the start is
// settled only once it is done as well.
TEST(StartupHook, AnswersWhileTheTidyUpsRunInTurnAndSurvivesAFailure) {
  Lines console;
  EventLoopHandle loop;
  std::atomic<bool> synced{false}, answered{false}, library_done{false}, uploads_done{false}, in_turn{false};
  std::atomic<bool> beside_begun{false}, beside_done{false}, beside_during_library{false}, beside_after_tidy_ups{false};
  std::atomic<bool> tidied{false}, settled{false}, settled_last{false};
  std::thread::id io_thread, uploads_thread;
  diagnostics::StartupSteps steps;
  steps.sync_static_html_versions = [&] {
    io_thread = std::this_thread::get_id();
    synced = true;
  };
  steps.beside_tidy_ups = [&] {
    beside_begun = true;
    beside_after_tidy_ups = test::eventually([&] { return tidied.load(); });
    beside_done = true;
  };
  steps.migrate_asset_library_into_dirs = [&] {
    test::eventually([&] { return answered.load(); });  // a large library: still at work at the first answer
    beside_during_library = test::eventually([&] { return beside_begun.load(); });
    library_done = true;
    throw std::runtime_error("library unreadable");
  };
  steps.migrate_double_extension_uploads = [&] {
    uploads_thread = std::this_thread::get_id();
    in_turn = library_done.load();
    uploads_done = true;
  };
  steps.tidied_up = [&] { tidied = uploads_done.load(); };
  steps.settled = [&] {
    settled_last = tidied && beside_done;
    settled = true;
  };
  http::Router router;
  router.get("/state", [&](http::Request&) {
    return http::Response::json({{"synced", synced.load()}, {"uploads", uploads_done.load()}});
  });
  test::TestServer server(std::move(router), test::test_server_config(), [&](http::Server& s) {
    diagnostics::install_startup_hook(s, loop, steps, console.sink());
  });

  EXPECT_TRUE(loop.is_set());
  auto reply = test::http_get(server.port(), "/state");
  EXPECT_EQ(json::parse(reply.body), (Json{{"synced", true}, {"uploads", false}}));
  answered = true;
  ASSERT_TRUE(test::eventually([&] { return uploads_done.load(); }));
  EXPECT_TRUE(in_turn);
  EXPECT_NE(uploads_thread, io_thread);
  EXPECT_TRUE(test::eventually([&] { return console.count("资产库分组整理失败: library unreadable") == 1; }));
  ASSERT_TRUE(test::eventually([&] { return settled.load(); }));
  EXPECT_TRUE(beside_during_library);
  EXPECT_TRUE(beside_after_tidy_ups);
  EXPECT_TRUE(settled_last);
}

// With no pool thread to be had, the steps run on the I/O thread: the start neither waits for
// work that was never taken nor skips it.
TEST(StartupHook, StepsThePoolCannotTakeRunOnTheIoThread) {
  Lines console;
  EventLoopHandle loop;
  std::thread::id io_thread, library_thread, uploads_thread;
  std::atomic<int> beside_runs{0}, settled_runs{0};
  std::atomic<bool> settled_after_beside{false};
  diagnostics::StartupSteps steps;
  steps.sync_static_html_versions = [&] { io_thread = std::this_thread::get_id(); };
  steps.beside_tidy_ups = [&] { ++beside_runs; };
  steps.migrate_asset_library_into_dirs = [&] { library_thread = std::this_thread::get_id(); };
  steps.migrate_double_extension_uploads = [&] { uploads_thread = std::this_thread::get_id(); };
  steps.settled = [&] {
    settled_after_beside = beside_runs == 1;
    ++settled_runs;
  };
  auto config = test::test_server_config();
  config.start_thread = test::failing_from(2);  // the I/O thread starts; every pool thread after it cannot
  test::TestServer server(http::Router(), config, [&](http::Server& s) {
    diagnostics::install_startup_hook(s, loop, steps, console.sink());
  });
  EXPECT_EQ(library_thread, io_thread);
  EXPECT_EQ(uploads_thread, io_thread);
  EXPECT_EQ(settled_runs, 1);
  EXPECT_TRUE(settled_after_beside);
  {
    std::lock_guard lock(console.mutex);
    EXPECT_TRUE(console.lines.empty());  // no step failed
  }
  EXPECT_EQ(test::http_get(server.port(), "/x").status, 404);
}

}  // namespace
}  // namespace morvat
