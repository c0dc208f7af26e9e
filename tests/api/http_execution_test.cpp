// Where handlers run: the worker pool of 40, quick handlers on the I/O thread, the start-up hook
// and hand-offs onto the I/O thread; and the server's sockets kept out of started programs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "http/server.hpp"
#include "support/http_test_client.hpp"
#include "support/inner_thread_starts.hpp"
#include "support/test_server.hpp"

namespace morvat {
namespace {

using http::Request;
using http::Response;

// Counters the blocking handlers share with the test; waits have a generous safety limit only.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  int running = 0, started = 0, max_running = 0, released = 0;

  template <class Pred>
  bool wait_for(Pred pred) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(30), pred);
  }
};

TEST(HttpExecution, FortyBlockingHandlersAtOnceAndTheRestQueue) {
  auto gate = std::make_shared<Gate>();
  http::Router r;
  r.get("/block", [gate](Request&) {
    std::unique_lock lock(gate->m);
    ++gate->started;
    gate->max_running = std::max(gate->max_running, ++gate->running);
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->released > 0; });
    --gate->released;
    --gate->running;
    gate->cv.notify_all();
    return Response::json("done");
  });
  r.get("/quick", [](Request&) { return Response::json("quick"); }, {http::RunOn::Quick});
  test::TestServer server(std::move(r));

  std::vector<std::unique_ptr<test::HttpConnection>> conns;
  for (int i = 0; i < 41; ++i) {
    conns.push_back(std::make_unique<test::HttpConnection>(server.port()));
    conns.back()->send_raw(test::build_request(server.port(), "GET", "/block"));
  }
  ASSERT_TRUE(gate->wait_for([&] { return gate->running == 40; }));
  // The I/O thread is not blocked by a full pool.
  EXPECT_EQ(test::http_get(server.port(), "/quick").status, 200);
  {
    std::lock_guard lock(gate->m);
    EXPECT_EQ(gate->started, 40);
    gate->released = 1;
  }
  gate->cv.notify_all();
  // The forty-first starts once one of the forty has ended.
  ASSERT_TRUE(gate->wait_for([&] { return gate->started == 41; }));
  {
    std::lock_guard lock(gate->m);
    EXPECT_EQ(gate->max_running, 40);
    gate->released = 1000;
  }
  gate->cv.notify_all();
  for (auto& c : conns) EXPECT_EQ(c->read_reply().status, 200);
}

TEST(HttpExecution, StartupHookRunsOnTheIoThreadBeforeTheFirstRequest) {
  struct Seen {
    std::thread::id hook_thread, quick_thread, posted_thread;
    bool hook_done = false;
    std::mutex m;
    std::condition_variable cv;
  };
  auto seen = std::make_shared<Seen>();
  http::Server* server_ptr = nullptr;
  http::Router r;
  r.get("/quick", [seen](Request&) {
    seen->quick_thread = std::this_thread::get_id();
    return Response::json(seen->hook_done);
  }, {http::RunOn::Quick});
  r.post("/handoff", [seen, &server_ptr](Request&) {
    // A worker hands a job to the I/O thread.
    server_ptr->post([seen] {
      std::lock_guard lock(seen->m);
      seen->posted_thread = std::this_thread::get_id();
      seen->cv.notify_all();
    });
    return Response::json("posted");
  });
  test::TestServer server(std::move(r), test::test_server_config(), [seen](http::Server& s) {
    s.on_startup([seen] {
      seen->hook_thread = std::this_thread::get_id();
      seen->hook_done = true;
    });
  });
  server_ptr = &server.server();
  EXPECT_EQ(test::http_get(server.port(), "/quick").body, "true");
  EXPECT_EQ(seen->quick_thread, seen->hook_thread);
  EXPECT_EQ(test::http_request(server.port(), "POST", "/handoff").status, 200);
  std::unique_lock lock(seen->m);
  ASSERT_TRUE(seen->cv.wait_for(lock, std::chrono::seconds(30),
                                [&] { return seen->posted_thread != std::thread::id(); }));
  EXPECT_EQ(seen->posted_thread, seen->hook_thread);
}

TEST(HttpExecution, StartFailsCleanlyWhenThePortIsTaken) {
  test::TestServer first{http::Router()};
  auto config = test::test_server_config();
  config.port = first.port();
  http::Server second(http::Router(), config);
  EXPECT_ANY_THROW(second.start());
  EXPECT_EQ(test::http_get(first.port(), "/x").status, 404);
}

// Without its I/O thread the server cannot serve: the start fails naming that thread, and the
// port is free again at once.
TEST(HttpExecution, AStartWithoutItsIoThreadFailsAndFreesThePort) {
  auto config = test::test_server_config();
  config.start_thread = test::failing_from(1);
  http::Server server(http::Router(), config);
  try {
    server.start();
    ADD_FAILURE() << "started without an I/O thread";
  } catch (const http::ThreadStartError& e) {
    EXPECT_STREQ(e.what(), "无法启动线程 morvat-http-io: Resource temporarily unavailable");
  }
  EXPECT_FALSE(server.running());
  auto again = test::test_server_config();
  again.port = server.port();
  test::TestServer other(http::Router(), again);
  EXPECT_EQ(test::http_get(other.port(), "/x").status, 404);
}

// Children the program starts must not hold the port or a client's connection, even ones it does
// not start itself: the listening and the accepted socket close on exec.
TEST(HttpExecution, TheServersSocketsCloseOnExec) {
  http::Router r;
  r.get("/x", [](Request&) { return Response::json({{"ok", true}}); });
  test::TestServer server(std::move(r));
  test::HttpConnection conn(server.port());
  ASSERT_TRUE(conn.send_raw(test::build_request(server.port(), "GET", "/x")));
  ASSERT_EQ(conn.read_reply().status, 200);  // the server's end of it exists now

  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat st {};
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) != server.port()) continue;  // the client's end has a port of its own
    ++found;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  EXPECT_EQ(found, 2);  // listening and accepted
}

}  // namespace
}  // namespace morvat
