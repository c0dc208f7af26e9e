/*
 * Exercises ConnectionManager without a network: FakeSocket takes the place of a connection and
 * the Hub fixture captures the manager's log lines. Tests register sockets through Hub::open, act
 * on the manager, then compare what each socket was sent and what was logged. Connecting already
 * broadcasts a stats message, so tests look at the last message or note a size beforehand instead
 * of expecting an empty list. The closing tests cover handing work to an event loop and the
 * handlers that websocket_endpoint returns.
 */
#include "diagnostics/live_updates.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/time.hpp"

namespace morvat::diagnostics {
namespace {

// A socket that records what it was sent; `broken` makes every send fail as a killed
// connection does.
class FakeSocket final : public http::WebSocket {
 public:
  explicit FakeSocket(std::uint64_t id, std::optional<std::string> client_id = std::nullopt)
      : id_(id) {
    // The endpoint handlers receive no separate id argument, so the id has to be in the request's
    // query for them to find it.
    if (client_id) request_.query.emplace_back("client_id", *client_id);
  }
  bool send(std::string text) override {
    // A failed send records nothing, so `sent` holds delivered texts only.
    if (broken) return false;
    sent.push_back(std::move(text));
    return true;
  }
  void close() override { open = false; }
  bool is_open() const override { return open && !broken; }
  std::uint64_t id() const override { return id_; }
  const http::Request& request() const override { return request_; }

  std::vector<std::string> sent;
  bool broken = false;
  bool open = true;

 private:
  std::uint64_t id_;
  http::Request request_;
};

struct Hub : ::testing::Test {
  std::vector<std::string> lines;
  // The callback writes into `lines`, which is declared first so that it is built before the
  // manager and outlives it. The view is copied into a string because its text need not last
  // beyond the call.
  ConnectionManager manager{[this](std::string_view line) { lines.emplace_back(line); }};
  std::uint64_t next_id = 1;

  // Registers a new socket under the next number. The id goes both into the socket's request and
  // to connect(), which takes it as an argument of its own.
  std::shared_ptr<FakeSocket> open(std::optional<std::string> client_id = std::nullopt) {
    auto socket = std::make_shared<FakeSocket>(next_id++, client_id);
    manager.connect(socket, client_id);
    return socket;
  }
};

TEST_F(Hub, OnlineCountCountsDistinctIdsExceptCanvasPages) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> ids;
    std::int64_t online;
  };
  const Case cases[] = {
      {"two sockets of one id count once", {"a", "a"}, 1},
      {"every anonymous socket counts", {std::nullopt, "", std::nullopt}, 3},
      {"canvas_ pages never count", {"canvas_1", "canvas_2", "a"}, 1},
      {"the prefix is case-sensitive", {"Canvas_1", "canvas_1"}, 1},
  };
  for (const Case& c : cases) {
    // A fresh manager for each case keeps earlier sockets out of the count. With "canvas_1",
    // "canvas_2" and "a" three sockets connect, the prefix excludes two, and 1 is expected.
    ConnectionManager hub{[](std::string_view) {}};
    std::uint64_t id = 1;
    for (const auto& client : c.ids) hub.connect(std::make_shared<FakeSocket>(id++), client);
    EXPECT_EQ(hub.online_count(), c.online) << c.name;
  }
}

TEST_F(Hub, ConnectLogsAndTellsEveryoneTheNewCount) {
  auto a = open("a");
  auto b = open();
  EXPECT_EQ(lines, (std::vector<std::string>{"WS Connected. Total: 1, Online: 1",
                                             "WS Connected. Total: 2, Online: 2"}));
  // The first socket hears of its own arrival and then of the second one's; the second joined
  // later and sees only the count of 2.
  EXPECT_EQ(a->sent, (std::vector<std::string>{R"({"type": "stats", "online_count": 1})",
                                                R"({"type": "stats", "online_count": 2})"}));
  EXPECT_EQ(b->sent, (std::vector<std::string>{R"({"type": "stats", "online_count": 2})"}));
  manager.disconnect(b);
  EXPECT_EQ(lines.back(), "WS Disconnected. Total: 1, Online: 1");
  EXPECT_EQ(a->sent.back(), R"({"type": "stats", "online_count": 1})");
}

TEST_F(Hub, PersonalMessagesGoToTheLastSocketOfAnId) {
  auto older = open("a");
  auto newer = open("a");
  auto anonymous = open();
  const Json note = {{"status", "running"}};

  manager.send_personal_message(note, "a");
  EXPECT_EQ(newer->sent.back(), R"({"status": "running"})");
  EXPECT_NE(older->sent.back(), R"({"status": "running"})");

  // The newer one closing first leaves the id without a socket, though the older still counts.
  manager.disconnect(newer, "a");
  // Sizes are taken after the disconnect, which itself broadcasts a count; taken earlier, they
  // would include that message and the comparison would fail.
  const auto before = older->sent.size();
  const auto anonymous_before = anonymous->sent.size();
  lines.clear();
  manager.send_personal_message(note, "a");
  // Anonymous sockets are never reachable by id, not even by their own "anon-" name.
  manager.send_personal_message(note, "anon-" + std::to_string(anonymous->id()));
  EXPECT_EQ(older->sent.size(), before);
  EXPECT_EQ(anonymous->sent.size(), anonymous_before);
  EXPECT_TRUE(lines.empty());
  // The older socket of "a" and the anonymous one remain, hence 2, even though no message can
  // reach "a" by id any more.
  EXPECT_EQ(manager.online_count(), 2);
}

TEST_F(Hub, OlderSocketClosingKeepsTheNewerOnesId) {
  auto older = open("a");
  auto newer = open("a");
  // Both sockets share the id, so removal has to check which socket the id points to. Erasing by
  // id alone would leave the newer one unreachable.
  manager.disconnect(older, "a");
  manager.send_personal_message({{"k", 1}}, "a");
  EXPECT_EQ(newer->sent.back(), R"({"k": 1})");
}

TEST_F(Hub, AFailedSendDropsOnlyThatSocket) {
  auto a = open("a");
  auto dead = open("b");
  auto c = open("c");
  // Broken only after all three have connected, so the earlier count broadcasts went through and
  // the first failure falls in the broadcast under test.
  dead->broken = true;
  lines.clear();

  manager.broadcast_new_image({{"url", "/output/x.png"}});
  EXPECT_EQ(lines, (std::vector<std::string>{"Broadcast image error: connection closed"}));
  const std::string expected = R"({"type": "new_image", "data": {"url": "/output/x.png"}})";
  EXPECT_EQ(a->sent.back(), expected);
  // This socket connected after the dead one, so its copy shows that one failure does not end the
  // round of sends.
  EXPECT_EQ(c->sent.back(), expected);
  // Out of the list but still registered until its own disconnect.
  EXPECT_EQ(manager.total(), 2u);
  EXPECT_EQ(manager.online_count(), 3);

  lines.clear();
  // A second broadcast logs no error because the dead socket is no longer among those sent to.
  manager.broadcast_count();
  EXPECT_TRUE(lines.empty());
  // The disconnect must still release the id of a socket already out of the list: the online count
  // falls from 3 to 2 while the total stays at 2.
  manager.disconnect(dead, "b");
  EXPECT_EQ(lines.back(), "WS Disconnected. Total: 2, Online: 2");
}

TEST_F(Hub, MessageLayouts) {
  auto s = open("me");
  struct Case {
    const char* name;
    std::function<void()> send;
    std::string expected;
  };
  const Case cases[] = {
      {"canvas update without a client id",
       [&] { manager.broadcast_canvas_updated("画布", 5, std::nullopt); },
       R"({"type": "canvas_updated", "canvas_id": "\u753b\u5e03", "updated_at": 5, "client_id": ""})"},
      {"canvas update with a client id", [&] { manager.broadcast_canvas_updated("c1", 7, "me"); },
       R"({"type": "canvas_updated", "canvas_id": "c1", "updated_at": 7, "client_id": "me"})"},
      {"characters above U+FFFF become surrogate pairs",
       [&] { manager.broadcast_new_image({{"t", "a😀\n"}}); },
       R"({"type": "new_image", "data": {"t": "a\ud83d\ude00\n"}})"},
      {"asset library with a time", [&] { manager.broadcast_asset_library_updated(42); },
       R"({"type": "asset_library_updated", "updated_at": 42})"},
  };
  for (const Case& c : cases) {
    c.send();
    EXPECT_EQ(s->sent.back(), c.expected) << c.name;
  }

  // A time of 0 is replaced by the current time. The exact value can't be known, so it is
  // bracketed by clock readings taken before and after the call.
  const auto before = timeutil::now_ms();
  manager.broadcast_asset_library_updated(0);
  const auto after = timeutil::now_ms();
  const Json sent = json::parse(s->sent.back());
  EXPECT_GE(sent["updated_at"].get<std::int64_t>(), before);
  EXPECT_LE(sent["updated_at"].get<std::int64_t>(), after);
}

TEST_F(Hub, UnencodableMessageFailsBeforeAnythingIsSent) {
  auto s = open();
  const auto before = s->sent.size();
  // NaN has no JSON form. The unchanged size below shows that the message is encoded before the
  // first send, so no socket receives part of a failed broadcast.
  EXPECT_THROW(manager.broadcast_new_image({{"v", NAN}}), json::NotFiniteError);
  EXPECT_EQ(s->sent.size(), before);
}

TEST_F(Hub, OnlyTheExactPingIsAnswered) {
  auto s = open();
  const auto before = s->sent.size();
  // Neither case nor surrounding whitespace is forgiven, and a text that doesn't match gets no
  // reply at all, not even an error.
  for (const char* text : {" ping", "PING", "ping\n", "pong", ""}) manager.receive_text(s, text);
  EXPECT_EQ(s->sent.size(), before);
  manager.receive_text(s, "ping");
  EXPECT_EQ(s->sent.back(), R"({"type": "pong"})");
}

TEST_F(Hub, NothingHappensWithoutSocketsOrBeforeTheServerStarts) {
  manager.broadcast_new_image({{"a", 1}});
  manager.send_personal_message({{"a", 1}}, "nobody");
  EXPECT_TRUE(lines.empty());

  EventLoopHandle loop;
  bool ran = false;
  // The handle belongs to no running loop, so the work is refused with false; `ran` shows it
  // wasn't run on the calling thread instead.
  EXPECT_FALSE(hand_off(loop, manager, [&](ConnectionManager&) { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST_F(Hub, EndpointRegistersUnderTheQueryClientId) {
  const auto handlers = websocket_endpoint(manager);
  auto s = std::make_shared<FakeSocket>(9, "canvas_7");
  handlers.on_open(s);
  // Zero online with a total of 1 proves that on_open read the id from the query: an anonymous
  // socket would have counted as online.
  EXPECT_EQ(manager.online_count(), 0);
  EXPECT_EQ(manager.total(), 1u);
  handlers.on_message(s, "ping");
  EXPECT_EQ(s->sent.back(), R"({"type": "pong"})");
  handlers.on_close(s);
  EXPECT_EQ(manager.total(), 0u);
}

}  // namespace
}  // namespace morvat::diagnostics
