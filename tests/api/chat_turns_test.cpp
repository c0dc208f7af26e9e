// Chat turns over real sockets against fake chat services on 127.0.0.1: the plain turn (text and
// its failures), the streamed turn (events as they come, the end forms, failures inside the stream,
// a client that leaves, silent models that hold no worker), the agent and the canvas call.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "documents/chat_streaming.hpp"
#include "media/image.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"
#include "support/inner_thread_starts.hpp"
#include "support/raw_listeners.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;
using test::AppFixture;
using test::FakeUpstream;

// One upstream connection whose answer the test writes piece by piece: a 200 with chunked
// framing, then pieces, then the end, a cut, or nothing at all. It tells when the other side
// closed the connection.
class ScriptedStream {
 public:
  // Sets up the listener on the calling thread and starts serve() last, so url() gives a usable
  // address as soon as the constructor returns and a client may connect before accept() runs.
  ScriptedStream() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed struct leaves the port at 0, which asks the kernel for a free one, so tests that
    // run side by side don't collide.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 4);
    // Reads back the port the kernel chose. It comes in network byte order, hence the ntohs below.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: both shutdowns come first to wake a serve() blocked in accept() or recv(),
  // then the join, and fd_ is closed last. Closing it before the join could let its number be
  // reused while serve() still reads from it.
  ~ScriptedStream() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    {
      std::lock_guard lock(m_);
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Waits for the request and answers the head.
  bool wait_request() {
    // fd_ doubles as the signal: serve() sets it after the whole request is read and the head is
    // sent. False after 10 seconds means no full request came, and piece(), end() and cut() must
    // not be called then.
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return fd_ >= 0; });
  }
  // Sends one HTTP chunk: the size in hex, CRLF, the data, CRLF. Twenty bytes of data go out
  // behind "14\r\n". Empty data would give "0\r\n\r\n", the same bytes as end(), so a piece must
  // not be empty. Call it after wait_request() has returned true.
  void piece(std::string_view data) {
    char head[32];
    std::snprintf(head, sizeof head, "%zx\r\n", data.size());
    write_all(std::string(head) + std::string(data) + "\r\n");
  }
  // The zero-sized chunk finishes the body properly. The socket stays open, so serve() goes on
  // watching for the peer's close.
  void end() { write_all("0\r\n\r\n"); }
  // Drops the connection without the closing chunk, so the reader sees a body that breaks off. It
  // also ends the recv() in serve(), which sets peer_closed_; after a cut, peer_closed_within() no
  // longer tells who closed.
  void cut() {
    std::lock_guard lock(m_);
    ::shutdown(fd_, SHUT_RDWR);
  }
  // True when the peer closed the connection within `limit`.
  bool peer_closed_within(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return peer_closed_; });
  }
  // Read without the lock. serve() fills request_ before it publishes fd_ under the mutex, so the
  // text is complete and stable once wait_request() has returned true.
  const std::string& request() const { return request_; }

 private:
  // send() may take part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
  // keeps a departed peer from killing the test process with SIGPIPE; the rest of the data is then
  // dropped without a report.
  void write_all(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  // Runs on thread_ and handles a single connection: read the request, send the head, publish fd_,
  // then read until the other side is gone.
  void serve() {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    // This is the way out when the object is destroyed before a client came: the shutdown of the
    // listener makes accept() fail.
    if (fd < 0) return;
    std::string in;
    char buf[4096];
    // Reads until the head and the announced body are both there. With the blank line found at
    // offset 100 and a content length of 20, it needs 100 + 4 + 20 = 124 bytes.
    while (true) {
      const auto head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        // The search runs on a lower-cased copy because header names may come in any case; offsets
        // stay valid for the original text. 15 is the length of "content-length:", and stoul skips
        // the space after it. Without the header the body counts as empty.
        const auto cl = text::lower(in).find("content-length:");
        const std::size_t length = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 15));
        if (in.size() >= head_end + 4 + length) break;
      }
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    // Must be stored before fd_ is set below, since request() takes no lock.
    request_ = in;
    // The head goes out before fd_ is published. In the other order a test thread could write its
    // first chunk ahead of the status line.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    {
      std::lock_guard lock(m_);
      fd_ = fd;
    }
    cv_.notify_all();
    // Incoming bytes are thrown away; the loop is there for its end. recv() returns 0 or an error
    // once the connection closes, while the test thread writes on the same socket.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    {
      std::lock_guard lock(m_);
      peer_closed_ = true;
    }
    cv_.notify_all();
  }

  int listen_fd_ = -1;
  int port_ = 0;
  // -1 until the response head has gone out; from then on the connection that piece(), end() and
  // cut() use.
  int fd_ = -1;
  bool peer_closed_ = false;
  std::string request_;
  // Guards fd_ and peer_closed_, the two values that waiters on cv_ look at.
  std::mutex m_;
  std::condition_variable cv_;
  std::thread thread_;
};

// Builds one stream event in the chat completions form. chunk("a") is a "data: " line whose JSON
// holds choices[0].delta.content = "a", followed by the blank line that ends the event.
std::string chunk(std::string_view delta) {
  return "data: " + Json{{"choices", Json::array({Json{{"delta", Json{{"content", delta}}}}})}}.dump() + "\n\n";
}

// The answer of a call that isn't streamed: the text sits under "message" where a stream has
// "delta". With a null usage the key is left out altogether.
std::string completion(std::string_view text, const Json& usage = nullptr) {
  Json body{{"choices", Json::array({Json{{"message", Json{{"role", "assistant"}, {"content", text}}}}})}};
  if (!usage.is_null()) body["usage"] = usage;
  return body.dump();
}

// The events of an SSE body (chunk framing already removed).
std::vector<Json> events_of(const std::string& body) {
  // Blocks that don't start with "data: " are skipped, and 6 is the length of that prefix. A plain
  // JSON error body therefore gives an empty vector, not an exception.
  std::vector<Json> out;
  for (const auto& block : text::split(body, "\n\n")) {
    if (block.starts_with("data: ")) out.push_back(json::parse(block.substr(6)));
  }
  return out;
}

// The newest trace event of that name in the trace log.
Json last_event(const std::string& log, std::string_view name) {
  // Stays null when no line matches, so callers check is_object() first. Later matches overwrite
  // earlier ones, which leaves the newest. Parsing starts at the first '{' because a line may
  // carry text before its JSON.
  Json out;
  const std::string marker = "\"event\": \"" + std::string(name) + "\"";
  for (const auto& line : text::splitlines(log)) {
    if (line.find(marker) != std::string::npos) out = json::parse(line.substr(line.find('{')));
  }
  return out;
}

// A running app wired to a fake provider. answer_with() chooses what the fake says next,
// providers() chooses which services the app knows, and stored() and trace_log() read what the app
// left on disk. All requests made through post() act as user "u".
class ChatTurns : public ::testing::Test {
 protected:
  ChatTurns() {
    // The handler runs on the fake's own thread, so it takes m to read the answer that the test
    // thread sets.
    fake.post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(m);
      res.status = status;
      res.set_content(answer, content_type);
    });
    fake.post("/mart/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
      // This provider wraps the completion in a "data" envelope. The spaces around the text let a
      // test see that the reply is trimmed.
      res.set_content(R"({"code":200,"data":{"choices":[{"message":{"content":" mart "}}],"usage":{"t":1}}})",
                      "application/json");
    });
    providers(Json::array());
  }
  // Rewrites the whole list: comfly and mart are put back in, and extras from an earlier call are
  // gone. The app is already running at this point, so a provider added here counts from the next
  // request on.
  void providers(Json extra) {
    Json list = Json::array({{{"id", "comfly"}, {"name", "Comfly"}, {"base_url", fake.url("/v1")}},
                             {{"id", "mart"}, {"name", "Mart"}, {"base_url", fake.url("/mart/v1")}, {"protocol", "apimart"}}});
    for (auto& e : extra) list.push_back(e);
    files::write_atomic(f.user_data_dir() / "data" / "api_providers.json", list.dump());
  }
  // Changes all three values under one lock, so a request can't get a new status with an old body.
  // The answer stays in force until the next call.
  void answer_with(int s, std::string body, std::string type = "application/json") {
    std::lock_guard lock(m);
    status = s;
    answer = std::move(body);
    content_type = std::move(type);
  }
  test::HttpReply post(std::string_view route, const Json& body, const test::HeaderPairs& extra = {}) {
    test::HeaderPairs h{{"Content-Type", "application/json"}, {"x-user-id", "u"}};
    for (const auto& e : extra) h.push_back(e);
    return f.request("POST", route, h, body.dump());
  }
  // The "u" folder matches the x-user-id header that post() sends; a conversation of another user
  // would not be found here.
  fs::path conversation_file(const Json& conversation) const {
    return f.user_data_dir() / "data" / "conversations" / "u" / (conversation["id"].get<std::string>() + ".json");
  }
  Json stored(const Json& conversation) const { return json::parse(files::read_or_throw(conversation_file(conversation))); }
  // Gives an empty string before the first trace line is written. The log lies under the program
  // folder, unlike the conversations, which are in the user data folder.
  std::string trace_log() const {
    return files::read(f.program_dir() / "data" / "generation-trace.log").value_or("");
  }

  // Declared before f, so the app that calls this service is destroyed first.
  FakeUpstream fake;
  std::atomic<bool> refusing_inner_starts{false};  // see test::failing_inner_starts
  // The keys follow the provider ids: the tests below add providers "down" and "live", and their
  // keys have to be here already. MAX_HISTORY_MESSAGES sets the window of 30 that the window test
  // counts with.
  AppFixture f{{.env = {{"COMFLY_API_KEY", "sk-test"},
                        {"API_PROVIDER_MART_KEY", "k"},
                        {"API_PROVIDER_DOWN_KEY", "k"},
                        {"API_PROVIDER_LIVE_KEY", "k"},
                        {"MAX_HISTORY_MESSAGES", "30"}},
                .configure = [this](app::AppConfig& c) { c.start_thread = test::failing_inner_starts(refusing_inner_starts); }}};
  std::mutex m;
  int status = 200;
  std::string answer = completion("  你好  ", Json{{"total_tokens", 3}});
  std::string content_type = "application/json";
};

// The user's text is stored exactly as typed, while the title made from it has its runs of white
// space folded to one space and its ends trimmed. The model's reply is trimmed before it is
// stored.
TEST_F(ChatTurns, TextTurnStoresBothMessagesAndAnswersWhatWasStored) {
  const auto r = post("/api/chat", {{"message", "  画  一只\n猫  "}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json reply = json::parse(r.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply.items()) keys.push_back(k);
  // Comparing the list of keys fixes their order too, and fails if a further key appears.
  EXPECT_EQ(keys, (std::vector<std::string>{"conversation", "message", "trace_id"}));
  const Json& conv = reply["conversation"];
  EXPECT_EQ(conv["title"], "画 一只 猫");
  ASSERT_EQ(conv["messages"].size(), 2u);
  EXPECT_EQ(conv["messages"][0]["content"], "  画  一只\n猫  ");
  EXPECT_EQ(conv["messages"][0]["mode"], "chat");
  EXPECT_EQ(reply["message"]["content"], "你好");
  EXPECT_EQ(reply["message"]["raw_usage"], Json({{"total_tokens", 3}}));
  EXPECT_EQ(stored(conv), conv);
  // The file is compared as text as well, so a change of indent or key order is noticed, not just
  // a change of values.
  EXPECT_EQ(files::read_or_throw(conversation_file(conv)), json::dump_pretty(conv, 2));

  const Json sent = json::parse(fake.last().body);
  EXPECT_FALSE(sent.contains("stream"));
  EXPECT_EQ(sent["messages"][0], Json({{"role", "system"}, {"content", "You are a helpful assistant."}}));
  // Two messages: the system prompt and the new user message, as the conversation had no history.
  EXPECT_EQ(sent["messages"].size(), 2u);
  EXPECT_EQ(fake.last().header("authorization"), "Bearer sk-test");
  // Every event of the request carries the reply's trace id.
  const std::string id = reply["trace_id"].get<std::string>();
  // The whole log can be checked because this test has made just one chat request.
  for (const auto& line : text::splitlines(trace_log())) EXPECT_NE(line.find(id), std::string::npos) << line;
}

// Forty stored messages, "0" to "39", and the new one make 41. The last 30 are "11" to "39" and
// "new"; number 20 is an image and drops out, which leaves 29 behind the system prompt.
TEST_F(ChatTurns, TheWindowSendsTheLast30StoredMessages) {
  Json conv = json::parse(post("/api/conversations", {{"title", "t"}}).body)["conversation"];
  for (int i = 0; i < 40; ++i) {
    Json m{{"id", "m" + std::to_string(i)}, {"role", i % 2 ? "assistant" : "user"}, {"content", std::to_string(i)}};
    if (i == 20) m["type"] = "image";  // takes a place in the window, adds nothing upstream
    conv["messages"].push_back(m);
  }
  // Writing the file directly stands for earlier turns; the next turn has to load its history from
  // it.
  files::write_atomic(conversation_file(conv), json::dump_pretty(conv, 2));
  ASSERT_EQ(post("/api/chat", {{"message", "new"}, {"conversation_id", conv["id"]}}).status, 200);
  const Json sent = json::parse(fake.last().body)["messages"];
  ASSERT_EQ(sent.size(), 1u + 29u);  // system + 29 of the last 30 (one image message dropped)
  EXPECT_EQ(sent[1]["content"], "11");
  EXPECT_EQ(sent.back()["content"], "new");
  // An existing conversation keeps its title; the text of the new message doesn't replace it.
  EXPECT_EQ(stored(conv)["title"], "t");

  // An APIMart provider: the body ends with "stream": false and its envelope is read.
  const auto mart = post("/api/chat", {{"message", "x"}, {"provider", "mart"}});
  ASSERT_EQ(mart.status, 200) << mart.body;
  EXPECT_EQ(json::parse(mart.body)["message"]["content"], "mart");
  EXPECT_EQ(json::parse(mart.body)["message"]["raw_usage"], Json({{"t", 1}}));
  // Checked on the raw text, since the position of the key can't be seen once the body is parsed.
  EXPECT_TRUE(fake.last().body.ends_with(R"("stream":false})")) << fake.last().body;
}

// Whatever went wrong upstream, the client gets the same general detail and error code; the
// specific cause shows in the trace and, in part, in the status. A 302 isn't passed on but becomes
// 502, as does a connection that fails.
TEST_F(ChatTurns, TextFailuresKeepTheUserMessageAndAnswerTheTracedReply) {
  test::ClosedPort closed;
  providers(Json::array({{{"id", "down"}, {"name", "Down"}, {"base_url", closed.url("/v1")}}}));
  // A row with nothing in "traced" leaves the recorded message unchecked. The "down" row never
  // reaches the fake, so its upstream status and body play no part.
  const struct {
    int upstream;
    std::string body;
    std::string provider;
    int status;
    std::string traced;  // the raised detail the trace records
  } cases[] = {
      {429, "rate limit", "comfly", 429, "请求过于频繁，已被上游限流，请稍后再试。"},
      {500, "", "comfly", 500, "上游接口错误："},
      {200, "not json", "comfly", 500, ""},
      {200, "", "down", 502, "请求上游接口失败："},
      {302, "moved", "comfly", 502, "上游接口错误：moved"},
  };
  for (const auto& c : cases) {
    answer_with(c.upstream, c.body, "text/plain");
    const auto r = post("/api/chat", {{"message", "hello"}, {"provider", c.provider}});
    EXPECT_EQ(r.status, c.status) << c.body;
    const Json reply = json::parse(r.body);
    EXPECT_EQ(reply["detail"], "生成失败，请稍后重试。");
    EXPECT_EQ(reply["error_code"], "GENERATION_RUNTIME_ERROR");
    EXPECT_EQ(reply["failed_stage"], "PAYLOAD_VALIDATED");
    const Json failed = last_event(trace_log(), "FAILED_STAGE");
    ASSERT_TRUE(failed.is_object());
    if (!c.traced.empty()) {
      // A prefix is enough here because the text behind it can come from the system's own
      // connection error.
      EXPECT_TRUE(failed["exception_message"].get<std::string>().starts_with(c.traced)) << failed;
    }
    // In the row whose detail is the bare prefix, starts_with would also accept added text, so
    // that one is compared whole.
    if (c.traced == "上游接口错误：") {
      EXPECT_EQ(failed["exception_message"], c.traced);
    }
  }
  // The user messages stayed, each without a reply.
  const Json list = json::parse(f.get("/api/conversations", {{"x-user-id", "u"}}).body)["conversations"];
  // No request named a conversation, so the five cases made five conversations.
  ASSERT_EQ(list.size(), std::size(cases));
  for (const auto& c : list) EXPECT_EQ(c["last_message"], "hello");
}

// Plays the upstream by hand and reads the reply in parts, so the order of events is proved: each
// read_until() returns while the upstream is still waiting to write its next piece.
TEST_F(ChatTurns, StreamRelaysEachDeltaBeforeTheUpstreamEnds) {
  ScriptedStream up;
  providers(Json::array({{{"id", "live"}, {"name", "Live"}, {"base_url", up.url("/v1")}}}));
  test::HttpConnection c(f.port());
  const Json body{{"message", "hi"}, {"provider", "live"}};
  // A raw connection is used because the test must read the reply while it is still being
  // produced.
  c.send_raw(test::build_request(f.port(), "POST", "/api/chat/stream",
                                 {{"Content-Type", "application/json"}, {"x-user-id", "u"}}, body.dump()));
  // Must come before the first piece(), which needs the accepted connection.
  ASSERT_TRUE(up.wait_request());
  EXPECT_NE(up.request().find(R"("stream":true)"), std::string::npos);
  const std::string meta = c.read_until("\"meta\"");
  ASSERT_NE(meta.find("text/event-stream"), std::string::npos);
  // Lines that start with ':' are comments in an event stream and must not produce an event.
  up.piece(": keep-alive comment\n");
  // The leading space here and the trailing one in "lo " are relayed as they come, while the
  // stored reply is trimmed: " Hel" + "lo " becomes "Hello".
  up.piece("event: message\n" + chunk(" Hel"));
  EXPECT_NE(c.read_until("Hel").find("\"delta\""), std::string::npos);  // before the upstream went on
  // A delta without content, on CRLF line ends, followed by a normal event on LF ends in the same
  // chunk; the reader has to take both kinds.
  up.piece("data: {\"choices\":[{\"delta\":{}}]}\r\n\r\n" + chunk("lo "));
  c.read_until("lo ");
  // The CR ends this chunk and its LF opens the next, so a line end split over two reads must
  // still count as one. The event has no choices, just the usage that the done event later
  // carries.
  up.piece("data: {\"choices\":[],\"usage\":{\"total_tokens\":7}}\r");
  up.piece("\ndata:  [DONE]  \n\n");
  // The zero-sized chunk ends the app's own reply. It is awaited before up.end(), which shows that
  // [DONE] finishes the turn without the upstream closing its body.
  const std::string rest = c.read_until("\r\n0\r\n\r\n");  // the reply's end: done before the upstream's
  up.end();
  // The text still contains chunk framing, so this cut parses because the done event lies whole
  // inside one chunk.
  const auto at = rest.find("{\"type\": \"done\"");
  ASSERT_NE(at, std::string::npos) << rest;
  const Json done = json::parse(rest.substr(at, rest.find("\n\n", at) - at));
  EXPECT_EQ(done["message"]["content"], "Hello");
  EXPECT_EQ(done["message"]["raw_usage"], Json({{"total_tokens", 7}}));
  EXPECT_EQ(stored(done["conversation"]), done["conversation"]);
}

// Other ways a stream can end. [DONE] without "data: " still stops the reading, so "b" is never
// relayed. A JSON line without the prefix is accepted, and its list of parts is joined to "xy". An
// answer in the non-streamed form yields no delta, and a fixed notice is stored as the reply.
TEST_F(ChatTurns, StreamEndForms) {
  const struct {
    std::string name;
    int status;
    std::string body;
    std::vector<std::string> types;
    std::string last;  // done: the stored reply; error: the detail
  } cases[] = {
      {"bare DONE", 200, chunk("a") + "[DONE]\n" + chunk("b"), {"meta", "delta", "done"}, "a"},
      {"bare JSON line", 200, "{\"choices\":[{\"delta\":{\"content\":[{\"text\":\"x\"},{\"content\":\"y\"}]}}]}\n",
       {"meta", "delta", "done"}, "xy"},
      {"whole answer", 200, completion("full"), {"meta", "done"}, "接口返回了空回复。"},
      {"401", 401, "Unauthorized", {"meta", "error"}, "API Key 无效或已过期，请到「API 设置」检查 Key。"},
  };
  for (const auto& c : cases) {
    answer_with(c.status, c.body, "text/event-stream");
    const auto r = post("/api/chat/stream", {{"message", "hi"}});
    // Holds for the 401 row too: the stream has begun with its meta event, so an upstream failure
    // can be told only as an error event inside it.
    ASSERT_EQ(r.status, 200) << c.name;
    const auto events = events_of(r.body);
    std::vector<std::string> types;
    for (const auto& e : events) types.push_back(e["type"]);
    EXPECT_EQ(types, c.types) << c.name;
    const Json& conv = events.front()["conversation"];
    if (c.types.back() == "done") {
      EXPECT_EQ(events.back()["message"]["content"], c.last) << c.name;
      EXPECT_EQ(stored(conv)["messages"].size(), 2u);
    } else {
      EXPECT_EQ(events.back()["detail"], c.last) << c.name;
      EXPECT_EQ(stored(conv)["messages"].back()["role"], "user");
    }
  }
  // The mode is refused before a stream begins, so this is an ordinary JSON error with its own
  // status.
  const auto image = post("/api/chat/stream", {{"message", "hi"}, {"mode", "image"}, {"conversation_id", ""}});
  EXPECT_EQ(image.status, 400);
  EXPECT_EQ(json::parse(image.body)["detail"], "图片模式请使用 /api/chat");
}

// One line of the upstream stream (one event) is read up to its bound; a longer one ends the turn
// with the stream's error event, and no reply is stored, also after deltas that went out.
TEST_F(ChatTurns, OneStreamEventHasABoundOfItsOwn) {
  // Taking this off the bound gives the longest text that fits. A text of bound - frame bytes
  // makes a line of exactly the bound, and one more 'a' puts it one byte over.
  const std::size_t frame = chunk("").size() - 2;  // the line without its text and its blank line
  const std::string at_bound = chunk(std::string(documents::kChatStreamMaxLineBytes - frame, 'a'));
  const std::string over = chunk(std::string(documents::kChatStreamMaxLineBytes - frame + 1, 'a'));
  answer_with(200, at_bound + "data: [DONE]\n\n", "text/event-stream");
  auto r = post("/api/chat/stream", {{"message", "hi"}});
  auto events = events_of(r.body);
  // Meta, one delta and done.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2]["type"], "done");
  // The stored text has its full length, so a line at the bound is taken whole and not shortened.
  EXPECT_EQ(stored(events[0]["conversation"])["messages"].back()["content"].get_ref<const std::string&>().size(),
            documents::kChatStreamMaxLineBytes - frame);

  const std::string detail = "上游接口返回的单个事件过大：超过 8 MiB，已停止读取，回复未保存";
  // The second body puts the oversized line between two small ones: the first delta has already
  // gone out when the turn fails, and the last is never read.
  for (const std::string& body : {over, chunk("前") + over + chunk("后")}) {
    answer_with(200, body, "text/event-stream");
    r = post("/api/chat/stream", {{"message", "hi"}});
    events = events_of(r.body);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), Json({{"type", "error"}, {"detail", detail}}));
    // Meta and error for the oversized line alone; meta, the first delta and error for the mixed
    // body.
    EXPECT_EQ(events.size(), body == over ? 2u : 3u);
    const Json kept = stored(events[0]["conversation"]);
    EXPECT_EQ(kept["messages"].size(), 1u);
    EXPECT_EQ(kept["messages"].back()["role"], "user");
  }
}

// The pool runs the turn; its stream's producer gets no thread: the refusal is the reply, and
// neither a new conversation nor the user's message is stored.
TEST_F(ChatTurns, AStreamWithoutAProducerThreadIsRefusedAndStoresNothing) {
  // Made while threads can still be started, so the loop can try both a new conversation and an
  // existing one.
  const Json conv = json::parse(post("/api/conversations", {{"title", "t"}}).body)["conversation"];
  const std::string before = files::read_or_throw(conversation_file(conv));
  refusing_inner_starts = true;
  for (const Json& body : {Json{{"message", "hi"}}, Json{{"message", "hi"}, {"conversation_id", conv["id"]}}}) {
    const auto r = post("/api/chat/stream", body);
    EXPECT_EQ(r.status, 503) << body;
    EXPECT_EQ(test::detail_of(r), http::kNoThreadForWork);
  }
  refusing_inner_starts = false;
  EXPECT_EQ(files::read_or_throw(conversation_file(conv)), before);
  // Still just the conversation made at the start; the refused turn without an id left none
  // behind.
  EXPECT_EQ(json::parse(f.get("/api/conversations", {{"x-user-id", "u"}}).body)["conversations"].size(), 1u);
  EXPECT_EQ(fake.request_count(), 0u);
}

// A reply that breaks off is worth nothing to the history: the three deltas were shown to the
// client, yet the conversation holds the user's message alone.
TEST_F(ChatTurns, StreamCutAfterThreeDeltasStoresNothing) {
  ScriptedStream up;
  providers(Json::array({{{"id", "live"}, {"name", "Live"}, {"base_url", up.url("/v1")}}}));
  // post() returns when the reply is complete, so the upstream has to be played from a second
  // thread.
  std::thread writer([&] {
    ASSERT_TRUE(up.wait_request());
    // Three events in one HTTP chunk, which the app must split into three deltas.
    up.piece(chunk("1") + chunk("2") + chunk("3"));
    up.cut();
  });
  const auto r = post("/api/chat/stream", {{"message", "hi"}, {"provider", "live"}});
  writer.join();
  const auto events = events_of(r.body);
  // Meta, three deltas and the error.
  ASSERT_EQ(events.size(), 5u) << r.body;
  EXPECT_EQ(events[3]["delta"], "3");
  EXPECT_EQ(events[4]["type"], "error");
  EXPECT_TRUE(events[4]["detail"].get<std::string>().starts_with("请求上游接口失败："));
  EXPECT_EQ(stored(events[0]["conversation"])["messages"].size(), 1u);
}

TEST_F(ChatTurns, AClientThatLeavesEndsTheUpstreamRead) {
  ScriptedStream up;
  providers(Json::array({{{"id", "live"}, {"name", "Live"}, {"base_url", up.url("/v1")}}}));
  Json conversation;
  {
    test::HttpConnection c(f.port());
    c.send_raw(test::build_request(f.port(), "POST", "/api/chat/stream",
                                   {{"Content-Type", "application/json"}, {"x-user-id", "u"}},
                                   Json{{"message", "hi"}, {"provider", "live"}}.dump()));
    ASSERT_TRUE(up.wait_request());
    const std::string meta = c.read_until("\"meta\"");
    up.piece(chunk("partial"));
    c.read_until("partial");
    c.close();  // the upstream stays silent from here on
  }
  // The upstream sends nothing more, so the app has to notice the departure without a new delta to
  // write. Neither cut() nor the destructor has run yet, so the close seen here is the app's.
  EXPECT_TRUE(up.peer_closed_within(std::chrono::seconds(1)));
  const Json list = json::parse(f.get("/api/conversations", {{"x-user-id", "u"}}).body)["conversations"];
  ASSERT_EQ(list.size(), 1u);
  // The last message is the user's, so the partial reply was not stored.
  EXPECT_EQ(list[0]["last_message"], "hi");
}

// More silent streams than the pool has threads: each gets its head and first delta, the pool
// and the outside-call executor stay free for other requests, and each stream's upstream read
// ends when its client leaves.
TEST(ChatStreams, SilentModelsHoldNoWorkerOfThePoolOrTheOutsideCalls) {
  test::SilentStreamServer silent(chunk("one"));
  FakeUpstream quick;
  quick.post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(completion("ok"), "application/json");
  });
  AppFixture f{{.env = {{"API_PROVIDER_SILENT_KEY", "k"}, {"API_PROVIDER_QUICK_KEY", "k"}},
                .configure = [](app::AppConfig& c) {
                  c.pool_threads = 2;
                  c.outside_call_threads = 1;
                }}};
  files::write_atomic(f.user_data_dir() / "data" / "api_providers.json",
                      Json::array({{{"id", "silent"}, {"name", "Silent"}, {"base_url", silent.url("/v1")}},
                                   {{"id", "quick"}, {"name", "Quick"}, {"base_url", quick.url("/v1")}}})
                          .dump());
  const test::HeaderPairs headers{{"Content-Type", "application/json"}, {"x-user-id", "u"}};
  constexpr int kStreams = 4;
  std::vector<std::unique_ptr<test::HttpConnection>> streams;
  // All requests go out before any reply is read, so the four streams are open at the same time.
  for (int i = 0; i < kStreams; ++i) {
    auto& c = streams.emplace_back(std::make_unique<test::HttpConnection>(f.port()));
    c->send_raw(test::build_request(f.port(), "POST", "/api/chat/stream", headers,
                                    Json{{"message", "hi"}, {"provider", "silent"}}.dump()));
  }
  for (auto& c : streams) {
    const std::string got = c->read_until("\"one\"");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got;
    EXPECT_NE(got.find("\"meta\""), std::string::npos) << got;
  }
  // Asked while the streams are open. This one needs the pool; the chat turn after it also needs
  // the single outside-call thread.
  EXPECT_EQ(f.get("/api/providers").status, 200);
  const auto turn = f.request("POST", "/api/chat", headers, Json{{"message", "hi"}, {"provider", "quick"}}.dump());
  EXPECT_EQ(turn.status, 200) << turn.body;

  streams.clear();  // the clients leave; the model stays silent
  // The app notices the closed clients in its own time, so the count is polled instead of read
  // once.
  EXPECT_TRUE(test::eventually([&] { return silent.closed() == kStreams; }));
}

}  // namespace
}  // namespace morvat
