// The WebSocket route kind: handshake checks, messages both ways, the bounded send queue.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "http/server.hpp"
#include "support/test_server.hpp"
#include "support/ws_test_client.hpp"

namespace morvat {
namespace {

struct Hub {
  std::mutex m;
  std::vector<http::WebSocketPtr> sockets;
  std::atomic<int> accepted_sends{0};
  std::atomic<int> closes{0};
};

http::Router ws_router(const std::shared_ptr<Hub>& hub) {
  http::Router r;
  http::WebSocketHandlers echo;
  echo.on_open = [hub](const http::WebSocketPtr& ws) {
    std::lock_guard lock(hub->m);
    hub->sockets.push_back(ws);
    const auto* client = ws->request().query_value("client_id");
    ws->send("hello " + (client ? *client : std::string("?")));
  };
  echo.on_message = [](const http::WebSocketPtr& ws, std::string text) {
    ws->send(text == "ping" ? std::string(R"({"type":"pong"})") : "echo:" + text);
  };
  echo.on_close = [hub](const http::WebSocketPtr&) { ++hub->closes; };
  r.websocket("/ws/stats", echo);

  http::WebSocketHandlers flood;
  flood.max_queue = 4;
  flood.on_open = [hub](const http::WebSocketPtr& ws) {
    for (int i = 0; i < 10; ++i)
      if (ws->send(std::string(1 << 16, 'x'))) ++hub->accepted_sends;
  };
  flood.on_close = [hub](const http::WebSocketPtr&) { ++hub->closes; };
  r.websocket("/ws/flood", flood);

  http::WebSocketHandlers quiet;
  quiet.max_queue = 8;
  quiet.write_timeout = std::chrono::minutes(5);  // the queue limit, not a stalled write, drops it
  quiet.on_close = [hub](const http::WebSocketPtr&) { ++hub->closes; };
  r.websocket("/ws/quiet", quiet);

  r.post("/broadcast", [hub](http::Request& req) {
    // From a worker thread: send() hands the write to the I/O thread.
    std::lock_guard lock(hub->m);
    for (auto& ws : hub->sockets) ws->send(std::string(req.body));
    return http::Response::json(hub->sockets.size());
  });
  return r;
}

TEST(HttpWebSocket, EchoesAndReceivesBroadcastsFromWorkers) {
  auto hub = std::make_shared<Hub>();
  test::TestServer server(ws_router(hub));
  test::WsClient ws(server.port(), "/ws/stats?client_id=c1", {{"Origin", server.origin()}});
  ASSERT_TRUE(ws.open()) << ws.handshake().status;
  EXPECT_EQ(ws.read_text(), "hello c1");
  ws.send_text("ping");
  EXPECT_EQ(ws.read_text(), R"({"type":"pong"})");
  ws.send_text("画布");
  EXPECT_EQ(ws.read_text(), "echo:画布");
  // A message in two fragments arrives whole.
  ws.send_frame(0x1, "ab", false);
  ws.send_frame(0x0, "cd", true);
  EXPECT_EQ(ws.read_text(), "echo:abcd");

  // A burst of small messages (fewer than the send queue holds), which arrive many to a read,
  // each answered in order.
  for (int i = 0; i < 200; ++i) ws.send_text("m" + std::to_string(i));
  for (int i = 0; i < 200; ++i) ASSERT_EQ(ws.read_text(), "echo:m" + std::to_string(i));

  EXPECT_EQ(test::http_request(server.port(), "POST", "/broadcast", {}, R"({"type":"stats"})").status, 200);
  EXPECT_EQ(ws.read_text(), R"({"type":"stats"})");
  EXPECT_EQ(server.server().open_sockets(), 1u);

  ws.send_frame(0x8, std::string("\x03\xe8", 2));
  EXPECT_EQ(ws.read_frame().opcode, 8);
  EXPECT_TRUE(ws.wait_closed());
}

TEST(HttpWebSocket, HandshakesThatAreRefused) {
  auto hub = std::make_shared<Hub>();
  test::TestServer server(ws_router(hub));
  struct Case {
    std::string target;
    test::HeaderPairs headers;
    int status;
  } cases[] = {
      {"/ws/stats", {{"Origin", "http://evil.example"}}, 403},
      {"/ws/stats", {{"Origin", "null"}}, 403},
      {"/ws/none", {}, 404},
      {"/ws/stats", {{"Host", "evil.example"}}, 403},
      {"/ws/stats", {{"Sec-WebSocket-Version", "8"}}, 400},
      {"/ws/stats", {{"Connection", "keep-alive"}}, 400},
      {"/ws/stats", {}, 101},  // no Origin: not a browser page
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    test::WsClient ws(server.port(), c.target, c.headers);
    EXPECT_EQ(ws.handshake().status, c.status);
  }
}

TEST(HttpWebSocket, AClientThatDoesNotReadIsDroppedAtTheQueueLimit) {
  auto hub = std::make_shared<Hub>();
  test::TestServer server(ws_router(hub));
  test::WsClient ws(server.port(), "/ws/flood");
  ASSERT_TRUE(ws.open());
  EXPECT_EQ(hub->accepted_sends.load(), 4);
  EXPECT_TRUE(ws.wait_closed());
  // The server forgets the socket and keeps serving others.
  test::WsClient other(server.port(), "/ws/stats");
  EXPECT_EQ(other.read_text(), "hello ?");
  EXPECT_EQ(hub->closes.load(), 1);
}

TEST(HttpWebSocket, AClientThatSendsPingsButDoesNotReadIsDropped) {
  auto hub = std::make_shared<Hub>();
  test::TestServer server(ws_router(hub));
  test::WsClient ws(server.port(), "/ws/quiet");
  ASSERT_TRUE(ws.open());
  // Far more pong bytes than the socket buffers on both sides hold, so answers must queue.
  const std::string payload(125, 'p');
  for (int i = 0; i < 200000; ++i)
    if (!ws.send_frame(0x9, payload)) break;  // dropped already
  EXPECT_TRUE(ws.wait_closed());
  EXPECT_EQ(server.server().open_sockets(), 0u);
}

}  // namespace
}  // namespace morvat
