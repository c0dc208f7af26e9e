// The checks every request passes: Host allow-list, same-origin rules, loopback-only routes,
// body caps, connection limits, and the static mounts' containment and media headers.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "http/outside_calls.hpp"
#include "http/security.hpp"
#include "http/server.hpp"
#include "support/eventually.hpp"
#include "support/http_test_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace morvat {
namespace {

using http::Request;
using http::Response;

Response ok(Request&) { return Response::json({{"ok", true}}); }

http::Router security_router() {
  http::Router r;
  r.get("/api/read", ok, {http::RunOn::Quick});
  r.post("/api/write", ok, {http::RunOn::Quick});
  http::RouteOptions local;
  local.loopback_only = true;
  local.loopback_detail = "本地诊断接口仅限本机使用";
  r.get("/api/local", ok, local);
  http::RouteOptions page_only;
  page_only.same_origin_required = true;
  r.post("/api/files/delete", ok, page_only);
  http::RouteOptions upload;
  upload.body = http::BodyLimit::Upload;
  r.post("/api/upload", [](Request& q) { return Response::json(q.body.size()); }, upload);
  return r;
}

http::ServerConfig small_caps() {
  auto config = test::test_server_config();
  config.limits.small_body = 1024;
  config.limits.large_body = 64 * 1024;
  config.allowed_hosts = {"studio.lan"};
  return config;
}

struct HttpSecurity : ::testing::Test {
  test::TestServer server{security_router(), small_caps()};
  test::HttpReply req(const std::string& method, const std::string& target,
                      const test::HeaderPairs& h = {}, const std::string& body = {}) {
    auto reply = test::http_request(server.port(), method, target, h, body);
    EXPECT_NE(reply.headers.get("access-control-allow-origin"), "*");
    return reply;
  }
};

TEST(HttpSecurityRules, OriginsHostsAndLoopbackPeers) {
  using namespace http::security;
  struct OriginCase {
    std::string url, origin;
  } origins[] = {
      {"http://127.0.0.1:3000/static/index.html?x=1#f", "http://127.0.0.1:3000"},
      {"HTTP://LocalHost:3000", "http://localhost:3000"},
      {"https://user@host/", "https://user@host"},  // the user part stays in the text
      {"null", ""},
      {"file:///etc/passwd", ""},
      {"ftp://host/", ""},
      {"http:///path", ""},
      {"", ""},
  };
  for (const auto& c : origins) EXPECT_EQ(origin_of(c.url), c.origin) << c.url;

  struct HostCase {
    std::string header, name;
  } hosts[] = {
      {"127.0.0.1:3000", "127.0.0.1"}, {"[::1]:3000", "::1"}, {"Studio.LAN.", "studio.lan"},
      {"::1", "::1"},
  };
  for (const auto& c : hosts) EXPECT_EQ(host_name(c.header), c.name) << c.header;

  for (const char* peer : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(is_loopback_peer(peer));
  for (const char* peer : {"127.0.0.2", "192.168.1.5", "::ffff:127.0.0.2", ""})
    EXPECT_FALSE(is_loopback_peer(peer)) << peer;
}

TEST_F(HttpSecurity, HostMustNameThisMachine) {
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LOCALHOST", 200},
      {"127.0.0.5", 200},
      {"[::1]:" + port, 200},
      {"studio.lan:" + port, 200},
      {"app.localhost", 200},
      {"evil.example.com", 403},
      {"127.0.0.1.evil.example.com", 403},
      {"", 400},  // no Host header at all: HTTP/1.1 requires one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto reply = req("GET", "/api/read", {{"Host", c.host}});
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 403) {
      EXPECT_TRUE(json::parse(reply.body).contains("detail"));
    }
  }
}

TEST_F(HttpSecurity, CrossOriginWritesAreRefused) {
  const std::string self = server.origin();
  struct Case {
    std::string method;
    test::HeaderPairs headers;
    int status;
    std::string acao;
  } cases[] = {
      {"POST", {}, 200, ""},  // no Origin, no Referer: a non-browser client
      {"POST", {{"Origin", self}}, 200, self},
      {"POST", {{"Origin", "http://evil.example"}}, 403, ""},
      {"POST", {{"Referer", self + "/static/index.html?x=1"}}, 200, ""},
      {"POST", {{"Referer", "http://evil.example/page"}}, 403, ""},
      {"POST", {{"Origin", "null"}, {"Referer", "http://evil.example/"}}, 403, ""},
      // Pages without a web origin (sandboxed frames, local files) are not this server's pages.
      {"POST", {{"Origin", "null"}}, 403, ""},
      {"POST", {{"Origin", "null"}, {"Referer", self + "/"}}, 403, ""},
      {"POST", {{"Origin", "file://"}}, 403, ""},
      {"POST", {{"Origin", "http://evil.example"}, {"Referer", self + "/"}}, 403, ""},
      {"POST", {{"Origin", "http://localhost:" + std::to_string(server.port())}}, 403, ""},
      {"GET", {{"Origin", "http://evil.example"}}, 200, ""},  // reads pass, without ACAO
      {"GET", {{"Origin", self}}, 200, self},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (c.headers.empty() ? "" : " " + c.headers.front().second));
    std::string target = c.method == "GET" ? "/api/read" : "/api/write";
    auto reply = req(c.method, target, c.headers, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers.get("access-control-allow-origin"), c.acao);
    if (!c.acao.empty()) {
      EXPECT_EQ(reply.headers.get("vary"), "Origin");
    }
  }
}

TEST_F(HttpSecurity, PreflightOnlyForTheOwnOrigin) {
  auto same = req("OPTIONS", "/api/write",
                  {{"Origin", server.origin()},
                   {"Access-Control-Request-Method", "POST"},
                   {"Access-Control-Request-Headers", "content-type,x-user-id"}});
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.body, "OK");
  EXPECT_EQ(same.headers.get("access-control-allow-origin"), server.origin());
  EXPECT_EQ(same.headers.get("access-control-allow-methods"),
            "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  EXPECT_EQ(same.headers.get("access-control-max-age"), "600");
  EXPECT_EQ(same.headers.get("access-control-allow-headers"), "content-type,x-user-id");

  auto foreign = req("OPTIONS", "/api/write",
                     {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_FALSE(foreign.headers.has("access-control-allow-origin"));

  auto pna = req("OPTIONS", "/api/write",
                 {{"Origin", server.origin()},
                  {"Access-Control-Request-Method", "GET"},
                  {"Access-Control-Request-Private-Network", "true"}});
  EXPECT_EQ(pna.status, 400);
  EXPECT_EQ(pna.body, "Disallowed CORS private-network");
}

TEST_F(HttpSecurity, LoopbackOnlyRouteRefusesOtherLocalAddresses) {
  auto from_self = req("GET", "/api/local");
  EXPECT_EQ(from_self.status, 200);
  test::ClientOptions other;
  other.bind_address = "127.0.0.2";
  auto reply = test::http_request(server.port(), "GET", "/api/local", {}, {}, other);
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, R"({"detail":"本地诊断接口仅限本机使用"})");
  EXPECT_EQ(test::http_request(server.port(), "GET", "/api/read", {}, {}, other).status, 200);
}

TEST_F(HttpSecurity, SameOriginRequiredRoutesNeedAnOriginOrReferer) {
  const std::string refused = R"({"detail":"只允许从当前页面导入本地图片"})";
  EXPECT_EQ(req("POST", "/api/files/delete", {}, "{}").body, refused);
  EXPECT_EQ(req("POST", "/api/files/delete", {{"Referer", server.origin() + "/x"}}, "{}").status,
            200);
  // Without a Host header there is no own origin, so no page is this server's: HTTP/1.1 refuses
  // the request outright, HTTP/1.0 (which may omit Host) refuses every page.
  EXPECT_EQ(req("POST", "/api/files/delete", {{"Host", ""}}, "{}").status, 400);
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"POST /api/files/delete HTTP/1.0\r\nReferer: http://127.0.0.1/x\r\nContent-Length: 2\r\n\r\n{}", 403},
      {"POST /api/files/delete HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}", 403},
      {"POST /api/write HTTP/1.0\r\nOrigin: http://evil.example\r\nContent-Length: 2\r\n\r\n{}", 403},
      {"POST /api/write HTTP/1.0\r\nOrigin: null\r\nContent-Length: 2\r\n\r\n{}", 403},
      {"POST /api/write HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}", 200},  // no page at all
      {"GET /api/read HTTP/1.0\r\n\r\n", 200},
      {"GET /api/read HTTP/1.1\r\nHost:   \r\n\r\n", 400},
      {"GET /api/read HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    test::HttpConnection conn(server.port());
    conn.send_raw(c.request);
    EXPECT_EQ(conn.read_reply().status, c.status) << c.request;
  }
}

TEST_F(HttpSecurity, BodiesOverTheRouteCapAreRefusedUnread) {
  // Only the headers are sent: the 413 comes without the body ever being read.
  test::HttpConnection conn(server.port());
  conn.send_raw("POST /api/write HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n\r\n");
  auto reply = conn.read_reply();
  EXPECT_EQ(reply.status, 413);
  EXPECT_TRUE(json::parse(reply.body).contains("detail"));
  EXPECT_TRUE(conn.wait_closed());

  auto headers_only = [&](const std::string& target, std::size_t length) {
    test::HttpConnection c(server.port());
    c.send_raw("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
               std::to_string(length) + "\r\n\r\n");
    return c.read_reply().status;
  };
  EXPECT_EQ(req("POST", "/api/write", {}, std::string(1024, ' ')).status, 200);
  EXPECT_EQ(headers_only("/api/write", 1025), 413);
  // Upload routes take more.
  auto upload = req("POST", "/api/upload", {}, std::string(60000, 'x'));
  EXPECT_EQ(upload.status, 200);
  EXPECT_EQ(upload.body, "60000");
  EXPECT_EQ(headers_only("/api/upload", 70000), 413);

  // A chunked body that grows past the cap is cut off.
  test::HttpConnection chunked(server.port());
  chunked.send_raw("POST /api/write HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string chunk = "400\r\n" + std::string(1024, 'a') + "\r\n";
  chunked.send_raw(chunk);
  chunked.send_raw(chunk);
  EXPECT_TRUE(chunked.wait_closed());
  // And the server goes on.
  EXPECT_EQ(req("GET", "/api/read").status, 200);
}

TEST_F(HttpSecurity, ExpectContinueIsAnsweredFromTheHeaders) {
  auto headers_only = [&](const std::string& target, std::size_t length,
                          const std::string& extra = {}) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n" + extra +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // Accepted: "100 Continue" at once, then the body, then the reply, on a connection kept open.
  test::HttpConnection conn(server.port());
  conn.send_raw(headers_only("/api/upload", 5000));
  EXPECT_EQ(conn.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  conn.send_raw(std::string(5000, 'x'));
  auto reply = conn.read_reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "5000");
  conn.send_raw(test::build_request(server.port(), "GET", "/api/read"));
  EXPECT_EQ(conn.read_reply().status, 200);

  // Refused: the final answer comes at once, without "100 Continue", and the connection ends
  // (the body is never read).
  struct Case {
    std::string target, extra;
    int status;
  } cases[] = {
      {"/api/upload", "", 413},                                   // over the route's cap
      {"/api/write", "Origin: http://evil.example\r\n", 403},    // another page's write
      {"/api/nothing", "", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    test::HttpConnection refused(server.port());
    refused.send_raw(headers_only(c.target, c.status == 413 ? 70000 : 100, c.extra));
    const auto r = refused.read_reply();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.get("connection"), "close");
    EXPECT_TRUE(refused.wait_closed());
  }
}

TEST(HttpLimits, IdleConnectionsDoNotStarveANormalRequest) {
  test::TestServer server(security_router());
  std::vector<std::unique_ptr<test::HttpConnection>> idle;
  for (int i = 0; i < 500; ++i) {
    idle.push_back(std::make_unique<test::HttpConnection>(server.port()));
    ASSERT_TRUE(idle.back()->connected());
    // Half of them start a request and never finish it.
    if (i % 2) idle.back()->send_raw("GET /api/read HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  }
  auto reply = test::http_get(server.port(), "/api/read");
  EXPECT_EQ(reply.status, 200);
}

// A request on a fresh connection from `peer`: its status, 0 when the server closed the connection
// without answering. The connection is handed back so it stays open.
int ask_from(std::uint16_t port, const std::string& peer, std::vector<std::unique_ptr<test::HttpConnection>>& open) {
  test::ClientOptions options;
  options.bind_address = peer;
  open.push_back(std::make_unique<test::HttpConnection>(port, options));
  if (!open.back()->connected()) return -1;
  open.back()->send_raw(test::build_request(port, "GET", "/api/read"));
  return open.back()->read_reply().status;
}

TEST(HttpLimits, PeersOtherThanLoopbackShareACappedPartOfTheSlots) {
  auto config = test::test_server_config();
  config.limits.max_connections = 12;
  config.limits.loopback_reserve = 4;  // so machines other than this one share 8 slots
  config.limits.max_per_peer = 3;
  test::TestServer server(security_router(), config);
  std::vector<std::unique_ptr<test::HttpConnection>> open;
  const struct {
    const char* peer;
    int status;
  } steps[] = {
      {"127.0.0.2", 200}, {"127.0.0.2", 200}, {"127.0.0.2", 200},
      {"127.0.0.2", 0},  // its fourth: past the per-peer cap
      {"127.0.0.1", 200},  // loopback is not counted per peer
      {"127.0.0.3", 200}, {"127.0.0.3", 200}, {"127.0.0.3", 200},
      {"127.0.0.4", 200}, {"127.0.0.4", 200},
      {"127.0.0.4", 0},  // the shared part is full (8)
      {"127.0.0.5", 0},
      {"127.0.0.1", 200}, {"127.0.0.1", 200},  // the reserve stays the desktop's
  };
  for (const auto& s : steps) EXPECT_EQ(ask_from(server.port(), s.peer, open), s.status) << s.peer;
  // A slot given back can be taken again.
  open[0].reset();
  EXPECT_TRUE(test::eventually([&] { return ask_from(server.port(), "127.0.0.2", open) == 200; }));
}

// With every slot taken the accept waits, so a new connection stays in the listen queue instead of
// being refused; each connection that goes lets the one waiting in.
TEST(HttpLimits, AtTheCeilingANewConnectionWaitsUntilASlotIsGivenBack) {
  auto config = test::test_server_config();
  config.limits.max_connections = 2;
  config.limits.loopback_reserve = 2;
  test::TestServer server(security_router(), config);
  std::vector<std::unique_ptr<test::HttpConnection>> open;
  for (int i = 0; i < 2; ++i) ASSERT_EQ(ask_from(server.port(), "127.0.0.1", open), 200);
  for (int round = 0; round < 3; ++round) {
    auto waiting = std::make_unique<test::HttpConnection>(server.port());
    ASSERT_TRUE(waiting->connected());
    ASSERT_TRUE(waiting->send_raw(test::build_request(server.port(), "GET", "/api/read")));
    open.erase(open.begin());  // gives its slot back
    EXPECT_EQ(waiting->read_reply().status, 200) << "round " << round;
    open.push_back(std::move(waiting));
  }
}

// Eight connections, two of them this machine's, two for each other machine.
http::ServerConfig two_per_peer() {
  auto config = test::test_server_config();
  config.limits.max_connections = 8;
  config.limits.loopback_reserve = 2;
  config.limits.max_per_peer = 2;
  return config;
}

// Work that goes on after the server cut its connection (its handling time-out) keeps the slot:
// a peer whose requests were cut never has more work running here than its connections allow.
TEST(HttpLimits, AConnectionCutWhileItsWorkRunsKeepsItsSlotUntilTheWorkEnds) {
  std::mutex m;
  std::vector<http::Responder> parked;  // replies whose work has not ended
  http::Router router = security_router();
  router.add_deferred({"GET"}, "/api/slow", [&](http::Responder r) {
    std::lock_guard lock(m);
    parked.push_back(std::move(r));
  });
  auto config = two_per_peer();
  config.limits.handling_timeout = std::chrono::milliseconds(200);
  test::TestServer server(std::move(router), config);
  for (int i = 0; i < 2; ++i) {
    test::HttpConnection c(server.port(), {.bind_address = "127.0.0.2"});
    c.send_raw(test::build_request(server.port(), "GET", "/api/slow"));
    EXPECT_TRUE(c.wait_closed());
  }
  {
    std::lock_guard lock(m);
    EXPECT_EQ(parked.size(), 2u);
  }
  std::vector<std::unique_ptr<test::HttpConnection>> open;
  EXPECT_EQ(ask_from(server.port(), "127.0.0.2", open), 0);  // both its slots still hold work
  EXPECT_EQ(ask_from(server.port(), "127.0.0.3", open), 200);
  EXPECT_EQ(ask_from(server.port(), "127.0.0.1", open), 200);
  {
    std::lock_guard lock(m);
    for (auto& r : parked) r.send(Response::json({{"late", true}}));
    parked.clear();
  }
  EXPECT_TRUE(test::eventually([&] { return ask_from(server.port(), "127.0.0.2", open) == 200; }));
}

// Work that goes on after its reply carries the request's place (Responder::place()): the slot
// stays taken after the reply went out and the client left, until that work lets go of it.
TEST(HttpLimits, APlaceTakenFromAReplyKeepsItsSlotUntilTheWorkLetsGo) {
  std::mutex m;
  std::vector<http::WorkPlace> carried;  // work still running after its reply
  http::Router router = security_router();
  router.add_deferred({"GET"}, "/api/answered", [&](http::Responder r) {
    {
      std::lock_guard lock(m);
      carried.push_back(r.place());
    }
    r.send(Response::json({{"answered", true}}));
  });
  auto config = two_per_peer();
  test::TestServer server(std::move(router), config);
  for (int i = 0; i < 2; ++i) {
    test::HttpConnection c(server.port(), {.bind_address = "127.0.0.2"});
    c.send_raw(test::build_request(server.port(), "GET", "/api/answered"));
    EXPECT_EQ(c.read_reply().status, 200);
  }  // both clients leave
  std::vector<std::unique_ptr<test::HttpConnection>> open;
  EXPECT_EQ(ask_from(server.port(), "127.0.0.2", open), 0);  // its two slots still carried
  EXPECT_EQ(ask_from(server.port(), "127.0.0.3", open), 200);
  {
    std::lock_guard lock(m);
    carried.clear();
  }
  EXPECT_TRUE(test::eventually([&] { return ask_from(server.port(), "127.0.0.2", open) == 200; }));
}

// A deferred reply's work learns that its client left (the server watches the connection from the
// moment the handler starts), so it can stop what only that client would have used.
TEST(HttpLimits, ADeferredReplyLearnsThatItsClientLeft) {
  std::mutex m;
  std::vector<http::Responder> parked;
  http::Router router = security_router();
  router.add_deferred({"GET"}, "/api/slow", [&](http::Responder r) {
    std::lock_guard lock(m);
    parked.push_back(std::move(r));
  }, {http::RunOn::Pool});
  test::TestServer server(std::move(router), test::test_server_config());
  {
    test::HttpConnection c(server.port());
    c.send_raw(test::build_request(server.port(), "GET", "/api/slow"));
    ASSERT_TRUE(test::eventually([&] {
      std::lock_guard lock(m);
      return parked.size() == 1;
    }));
    EXPECT_FALSE(parked[0].gone_flag()->load());
  }  // the client leaves
  EXPECT_TRUE(test::eventually([&] { return parked[0].gone_flag()->load(); }));
  parked.clear();
}

// A handler the pool cannot start a thread for never runs: 503, and the server goes on.
TEST(HttpLimits, AHandlerWithoutAThreadIsRefusedAndNeverRuns) {
  std::atomic<bool> fail{false};
  std::atomic<int> ran{0};
  http::Router router = security_router();
  router.get("/api/pooled", [&](Request&) {
    ++ran;
    return Response::json({{"ok", true}});
  }, {http::RunOn::Pool});
  auto config = test::test_server_config();
  config.start_thread = [&](std::function<void()> body) {
    if (fail) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  test::TestServer server(std::move(router), config);
  fail = true;
  const auto refused = test::http_get(server.port(), "/api/pooled");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(test::detail_of(refused), http::kNoThreadForWork);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(test::http_get(server.port(), "/api/read").status, 200);  // quick routes need no thread
  fail = false;
  EXPECT_EQ(test::http_get(server.port(), "/api/pooled").status, 200);
  EXPECT_EQ(ran.load(), 1);
}

TEST(HttpLimits, TheFirstRequestHeadersHaveAShortDeadlineOfTheirOwn) {
  auto config = test::test_server_config();
  config.limits.first_request_timeout = std::chrono::milliseconds(200);
  test::TestServer server(security_router(), config);
  const struct {
    std::string sent;  // before waiting
    bool closed;
  } cases[] = {
      {"", true},
      {"GET /api/re", true},
      {"GET /api/read HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", true},
  };
  for (const auto& c : cases) {
    test::HttpConnection conn(server.port());
    if (!c.sent.empty()) conn.send_raw(c.sent);
    EXPECT_EQ(conn.wait_closed(), c.closed) << c.sent;
  }
  // A connection whose first request came in time keeps the keep-alive idle time.
  test::HttpConnection kept(server.port());
  kept.send_raw(test::build_request(server.port(), "GET", "/api/read"));
  EXPECT_EQ(kept.read_reply().status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  kept.send_raw(test::build_request(server.port(), "GET", "/api/read"));
  EXPECT_EQ(kept.read_reply().status, 200);
}

TEST(HttpMounts, StaticFoldersServeGetAndHeadOnlyInsideTheirRoot) {
  test::TempDir dir;
  dir.write("static/index.html", "<h1>home</h1>");
  dir.write("static/app.js", "console.log(1)");
  dir.write("static/sub/index.html", "<h1>sub</h1>");
  dir.write("static/404.html", "<h1>missing</h1>");
  dir.write("secret.txt", "outside");
  dir.write("media/page.html", "<script>alert(1)</script>");
  dir.write("media/pic.png", "PNG");
  http::Router r;
  r.mount("/static", {dir / "static", true, false, "static"});
  r.mount("/assets", {dir / "media", false, true, "assets"});
  test::TestServer server(std::move(r));
  const auto port = server.port();

  struct Case {
    std::string method, target;
    int status;
    std::string body_or_location;
  } cases[] = {
      {"GET", "/static/", 200, "<h1>home</h1>"},
      {"GET", "/static", 307, "/static/"},
      {"GET", "/static/sub", 307, "/static/sub/"},
      {"GET", "/static/sub/", 200, "<h1>sub</h1>"},
      {"GET", "/static/app.js", 200, "console.log(1)"},
      {"HEAD", "/static/app.js", 200, ""},
      {"POST", "/static/app.js", 405, ""},
      {"GET", "/static/nope.js", 404, "<h1>missing</h1>"},
      {"GET", "/static/..%2Fsecret.txt", 404, "<h1>missing</h1>"},
      {"GET", "/assets/missing.png", 404, R"({"detail":"Not Found"})"},
      {"GET", "/assets/pic.png", 200, "PNG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto reply = test::http_request(port, c.method, c.target);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 307) {
      EXPECT_EQ(reply.headers.get("location"), c.body_or_location);
    } else if (c.status != 405) {
      EXPECT_EQ(reply.body, c.body_or_location);
    }
  }
  EXPECT_EQ(test::http_request(port, "HEAD", "/static/app.js").headers.get("content-length"), "14");

  auto media = test::http_get(port, "/assets/page.html");
  EXPECT_EQ(media.status, 200);
  EXPECT_EQ(media.headers.get("x-content-type-options"), "nosniff");
  EXPECT_EQ(media.headers.get("content-security-policy"), "sandbox");
  EXPECT_TRUE(media.headers.get("content-disposition").starts_with("attachment")) << media.headers.get("content-disposition");
  EXPECT_EQ(test::http_get(port, "/assets/pic.png").headers.get("content-disposition"), "");
}

}  // namespace
}  // namespace morvat
