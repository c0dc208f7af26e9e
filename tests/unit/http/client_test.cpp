#include "http/client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "support/fake_forward_proxy.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"
#include "support/test_crypto.hpp"
#include "support/raw_listeners.hpp"
#include "support/thread_starts.hpp"

namespace morvat::http {
namespace {

using namespace std::chrono_literals;
using test::FakeUpstream;
using Kind = ClientError::Kind;

// The kind of ClientError the call throws; fails the test when it throws nothing.
template <class F>
Kind error_kind(F&& call) {
  try {
    call();
  } catch (const ClientError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no ClientError thrown";
  return Kind::Other;
}

void reply(httplib::Response& res, const std::string& body, const char* type = "text/plain") {
  res.set_content(body, type);
}

// Writes `chunks` pieces of `piece` (-1: no end), pausing `pause` between them: chunked, no
// length, and a type the fake does not compress (it would hold pieces back).
auto dribble(FakeUpstream& fake, std::string piece, int chunks, std::chrono::milliseconds pause) {
  return [&fake, piece, chunks, pause](const httplib::Request&, httplib::Response& res) {
    auto left = std::make_shared<int>(chunks);
    res.set_chunked_content_provider(
        "application/octet-stream", [&fake, piece, left, pause](size_t, httplib::DataSink& sink) {
          if (*left == 0) {
            sink.done();
            return true;
          }
          if (*left != -1) --*left;
          // Stops once the client has gone or the fake shuts down.
          return sink.write(piece.data(), piece.size()) && !fake.wait_for_stop(pause);
        });
  };
}

class ClientTest : public ::testing::Test {
 protected:
  FakeUpstream fake;
  Client client;
};

TEST_F(ClientTest, GetAndPostJson) {
  fake.get("/models", [](const httplib::Request&, httplib::Response& res) {
    reply(res, R"({"data":[{"id":"m1"}],"名":"值"})", "application/json");
  });
  fake.post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    reply(res, req.body, "application/json");
  });

  const ClientResponse got = client.get(fake.url("/models"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.headers.value_or("CONTENT-TYPE", ""), "application/json");
  EXPECT_EQ(got.json()["data"][0]["id"], "m1");
  EXPECT_EQ(got.json()["名"], "值");

  const Json sent = {{"prompt", "一张椅子"}, {"n", 2}};
  const ClientResponse posted =
      client.post_json(fake.url("/echo"), sent, {{"Authorization", "Bearer k"}});
  EXPECT_EQ(posted.json(), sent);
  const auto req = fake.last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.header("authorization"), "Bearer k");
  EXPECT_EQ(Json::parse(req.body), sent);
}

TEST_F(ClientTest, HeadersAreSentAsGivenAndBadOnesRefused) {
  fake.get("/h", [](const httplib::Request&, httplib::Response& res) { reply(res, "ok"); });
  RequestOptions o = RequestOptions::get(fake.url("/h"));
  o.header("X-Trace", "c").header("X-Trace", "a").header("X-Trace", "b");
  o.header("User-Agent", "custom/1");
  client.request(o);
  const auto req = fake.last();
  EXPECT_EQ(req.header_values("x-trace"), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(req.header("user-agent"), "custom/1");
  EXPECT_FALSE(req.has_header("expect"));

  // A value that would smuggle a second header, or a bad name, never goes out.
  fake.clear_requests();
  for (const auto& [name, value] : HeaderList{{"X-A", "v\r\nInjected: 1"},
                                              {"X-B", std::string("v\0w", 3)},
                                              {"Bad Name", "v"},
                                              {"", "v"}}) {
    RequestOptions bad = RequestOptions::get(fake.url("/h"));
    bad.header(name, value);
    EXPECT_EQ(error_kind([&] { client.request(bad); }), Kind::Other) << name;
  }
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(ClientTest, RawBodyGoesWithoutAnInventedContentType) {
  fake.put("/raw", [](const httplib::Request&, httplib::Response& res) { reply(res, "ok"); });
  RequestOptions o;
  o.method = "PUT";
  o.url = fake.url("/raw");
  o.body = std::string("\x00\x01binary", 8);
  client.request(o);
  const auto req = fake.last();
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.body, o.body);
  EXPECT_FALSE(req.has_header("content-type"));
}

TEST_F(ClientTest, MultipartPartsArriveIntact) {
  fake.post("/upload", [](const httplib::Request&, httplib::Response& res) { reply(res, "ok"); });
  RequestOptions o;
  o.method = "POST";
  o.url = fake.url("/upload");
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  o.multipart = {{"purpose", "参考图", "", ""}, {"image", png, "椅子 1.png", "image/png"}};
  EXPECT_EQ(client.request(o).status, 200);
  const auto req = fake.last();
  ASSERT_EQ(req.parts.size(), 2u);
  ASSERT_NE(req.part("purpose"), nullptr);
  EXPECT_EQ(req.part("purpose")->content, "参考图");
  EXPECT_EQ(req.part("purpose")->filename, "");
  ASSERT_NE(req.part("image"), nullptr);
  EXPECT_EQ(req.part("image")->content, png);
  EXPECT_EQ(req.part("image")->filename, "椅子 1.png");
  EXPECT_EQ(req.part("image")->content_type, "image/png");
}

TEST_F(ClientTest, CredentialsDoNotFollowARedirectToAnotherHost) {
  fake.get("/end", [](const httplib::Request&, httplib::Response& res) { reply(res, "end"); });
  const struct {
    std::string host;  // where /start sends the client
    bool keeps_credentials;
  } cases[] = {{"127.0.0.1", true}, {"localhost", false}};
  for (const auto& c : cases) {
    fake.get("/start", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(fake.url("/end", c.host), 302);
    });
    fake.clear_requests();
    RequestOptions o = RequestOptions::get(fake.url("/start"));
    o.header("Authorization", "Bearer secret").header("Cookie", "s=1").header("X-Api-Key", "k");
    o.header("X-Plain", "p");
    o.credential_headers = {"x-api-key"};
    const ClientResponse r = client.request(o);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "end");
    EXPECT_EQ(r.url, fake.url("/end", c.host));
    const auto req = fake.last();
    EXPECT_EQ(req.path, "/end");
    EXPECT_EQ(req.has_header("authorization"), c.keeps_credentials) << c.host;
    EXPECT_EQ(req.has_header("cookie"), c.keeps_credentials) << c.host;
    EXPECT_EQ(req.has_header("x-api-key"), c.keeps_credentials) << c.host;
    EXPECT_EQ(req.header("x-plain"), "p");
  }
}

TEST_F(ClientTest, RedirectRewritesMethodAsBrowsersDo) {
  fake.post("/target",
            [](const httplib::Request&, httplib::Response& res) { reply(res, "posted"); });
  fake.get("/target", [](const httplib::Request&, httplib::Response& res) { reply(res, "got"); });
  for (const int status : {301, 302, 303, 307, 308}) {
    fake.post("/from", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/target", status);  // relative: resolved against the hop's URL
    });
    fake.clear_requests();
    const ClientResponse r = client.post_json(fake.url("/from"), Json{{"a", 1}});
    const bool keeps = status == 307 || status == 308;
    EXPECT_EQ(r.body, keeps ? "posted" : "got") << status;
    const auto req = fake.last();
    EXPECT_EQ(req.body, keeps ? R"({"a":1})" : "") << status;
    EXPECT_EQ(req.has_header("content-type"), keeps) << status;
  }
}

TEST_F(ClientTest, RedirectLimitsAndSchemes) {
  fake.get("/loop",
           [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  fake.get("/ftp", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://127.0.0.1/file");
  });
  fake.get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd");
  });
  EXPECT_EQ(error_kind([&] { client.get(fake.url("/loop")); }), Kind::Protocol);
  EXPECT_EQ(error_kind([&] { client.get(fake.url("/ftp")); }), Kind::Protocol);
  EXPECT_EQ(error_kind([&] { client.get(fake.url("/file")); }), Kind::Protocol);
  EXPECT_EQ(error_kind([&] { client.get("ftp://127.0.0.1/x"); }), Kind::Protocol);

  RequestOptions o = RequestOptions::get(fake.url("/loop"));
  o.max_redirects = 3;
  fake.clear_requests();
  EXPECT_EQ(error_kind([&] { client.request(o); }), Kind::Protocol);
  EXPECT_EQ(fake.request_count(), 4u);

  o.follow_redirects = false;
  const ClientResponse r = client.request(o);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.value_or("location", ""), "/loop");
}

TEST_F(ClientTest, ARedirectWithAnEndlessBodyIsFollowedWithoutReadingItAll) {
  fake.get("/end", [](const httplib::Request&, httplib::Response& res) { reply(res, "fine"); });
  const auto endless = dribble(fake, std::string(16 * 1024, 'x'), -1, 0ms);
  fake.get("/moved", [endless](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/end");
    endless(req, res);
  });
  RequestOptions o = RequestOptions::get(fake.url("/moved"));
  o.timeouts.total = 30s;  // a safety net only: the redirect must not wait for the body's end
  const ClientResponse r = client.request(o);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "fine");

  std::string streamed;
  const ClientResponse d =
      client.download(o, [&](std::string_view chunk) { streamed += chunk; }, 1 << 20);
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(streamed, "fine");
}

TEST_F(ClientTest, DecodesCompressedAndChunkedBodies) {
  const std::string text(200'000, 'x');
  fake.get("/text", [&](const httplib::Request&, httplib::Response& res) { reply(res, text); });
  fake.get("/chunked", dribble(fake, "piece-", 3, 0ms));

  for (const char* encoding : {"gzip", "br"}) {
    // The fake compresses text with what the request accepts; narrowed here to one encoding.
    const ClientResponse r = client.get(fake.url("/text"), {{"Accept-Encoding", encoding}});
    EXPECT_EQ(r.headers.value_or("content-encoding", ""), encoding);
    EXPECT_EQ(r.body, text) << encoding;
  }

  const ClientResponse chunked = client.get(fake.url("/chunked"));
  EXPECT_FALSE(chunked.headers.has("content-length"));
  EXPECT_EQ(chunked.body, "piece-piece-piece-");
}

TEST_F(ClientTest, DownloadCapCountsDecodedBytes) {
  const std::string body(1000, 'a');
  fake.get("/plain", [&](const httplib::Request&, httplib::Response& res) {
    reply(res, body, "application/octet-stream");  // not compressed by the fake
  });
  fake.get("/gz", [&](const httplib::Request&, httplib::Response& res) { reply(res, body); });
  fake.get("/chunked", dribble(fake, std::string(100, 'a'), 10, 0ms));
  for (const char* path : {"/plain", "/gz", "/chunked"}) {
    for (const std::uint64_t cap : {1000ull, 999ull}) {
      std::string got;
      const auto run = [&] {
        return client.download(
            RequestOptions::get(fake.url(path)), [&](std::string_view chunk) { got += chunk; },
            cap);
      };
      if (cap == 1000) {
        const ClientResponse r = run();
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(got, body) << path;
        EXPECT_TRUE(r.body.empty()) << path;
      } else {
        EXPECT_EQ(error_kind(run), Kind::TooLarge) << path;
      }
    }
  }

  // request() has the same cap on what it holds in memory; HEAD declares a length but sends
  // no body, so the cap does not apply to it.
  RequestOptions o = RequestOptions::get(fake.url("/gz"));
  o.max_response_bytes = 999;
  EXPECT_EQ(error_kind([&] { client.request(o); }), Kind::TooLarge);
  o.url = fake.url("/plain");
  o.method = "HEAD";
  const ClientResponse head = client.request(o);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.value_or("content-length", ""), "1000");
  EXPECT_TRUE(head.body.empty());
}

// A request that names no bound of its own reads a control answer at most; one past it fails as
// TooLarge, whether it declares its length or not, and the call that names its kind reads on.
TEST_F(ClientTest, ARequestWithoutItsOwnBoundGetsTheControlAnswersBound) {
  const std::string over(kControlAnswerBytes + 1, 'x');
  fake.get("/declared", [&](const httplib::Request&, httplib::Response& res) {
    reply(res, over, "application/octet-stream");
  });
  fake.get("/chunked", dribble(fake, std::string(1 << 20, 'x'), 5, 0ms));
  const struct {
    const char* path;
    std::optional<std::uint64_t> bound;
    bool too_large;
  } cases[] = {
      {"/declared", std::nullopt, true},
      {"/chunked", std::nullopt, true},
      {"/declared", kCatalogueAnswerBytes, false},
      {"/chunked", kCatalogueAnswerBytes, false},
  };
  EXPECT_EQ(RequestOptions().max_response_bytes, kControlAnswerBytes);
  for (const auto& c : cases) {
    RequestOptions o = RequestOptions::get(fake.url(c.path));
    if (c.bound) o.max_response_bytes = *c.bound;
    if (c.too_large) {
      EXPECT_EQ(error_kind([&] { client.request(o); }), Kind::TooLarge) << c.path;
    } else {
      EXPECT_GT(client.request(o).body.size(), kControlAnswerBytes) << c.path;
    }
  }
}

// The kinds of answer a call names its bound by, as docs/architecture.md lists them.
TEST(AnswerBounds, KindsAreWhatTheDocsSay) {
  constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB;
  const struct {
    const char* kind;
    std::uint64_t bound;
    std::uint64_t documented;
  } kinds[] = {
      {"control answer (the default)", kControlAnswerBytes, 4 * MiB},
      {"version file", kVersionFileBytes, 4 * KiB},
      {"catalogue", kCatalogueAnswerBytes, 16 * MiB},
      {"chat answer", kChatAnswerBytes, 16 * MiB},
      {"result document", kResultDocumentBytes, 64 * MiB},
      {"image answer", kImageAnswerBytes, 256 * MiB},
      {"media file", kMediaFileBytes, 200 * MiB},
      {"streamed answer", kStreamedAnswerBytes, 256 * MiB},
  };
  for (const auto& k : kinds) EXPECT_EQ(k.bound, k.documented) << k.kind;
}

TEST_F(ClientTest, DownloadKeepsErrorPagesOutOfTheSink) {
  fake.get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    reply(res, "no such file");
  });
  bool sink_called = false;
  const ClientResponse r = client.download(
      RequestOptions::get(fake.url("/missing")), [&](std::string_view) { sink_called = true; },
      1 << 20);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "no such file");
  EXPECT_FALSE(sink_called);
  try {
    raise_for_status(r);
    ADD_FAILURE() << "no error for 404";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind(), Kind::Status);
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.body(), "no such file");
  }
}

TEST_F(ClientTest, CancelAndSinkFailuresStopTheDownload) {
  fake.get("/endless", dribble(fake, "data", -1, 10ms));
  std::atomic<bool> cancel{false};
  std::size_t chunks = 0;
  EXPECT_EQ(error_kind([&] {
              client.download(
                  RequestOptions::get(fake.url("/endless")),
                  [&](std::string_view) {
                    if (++chunks == 2) cancel = true;
                  },
                  1 << 20, &cancel);
            }),
            Kind::Cancelled);

  struct DiskFull {};
  EXPECT_THROW(client.download(
                   RequestOptions::get(fake.url("/endless")),
                   [](std::string_view) { throw DiskFull{}; }, 1 << 20),
               DiskFull);
}

TEST_F(ClientTest, TimeoutsByPhase) {
  fake.get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    fake.wait_for_stop(30s);  // never answers while the test runs
    reply(res, "late");
  });
  fake.get("/stalls", dribble(fake, "first bytes", -1, 30s));
  fake.get("/trickle", dribble(fake, "x", -1, 20ms));  // never idle, never done

  const struct {
    const char* path;
    std::chrono::milliseconds read;
    std::chrono::milliseconds total;
  } cases[] = {{"/silent", 200ms, 0ms}, {"/stalls", 200ms, 0ms}, {"/trickle", 5s, 300ms}};
  for (const auto& c : cases) {
    RequestOptions o = RequestOptions::get(fake.url(c.path));
    o.timeouts.read = c.read;
    o.timeouts.total = c.total;
    EXPECT_EQ(error_kind([&] { client.request(o); }), Kind::Timeout) << c.path;
  }
}

// The wire failure behind each error, as logs and the cloud bridge name it.
TEST_F(ClientTest, TransportFailuresAreToldApart) {
  fake.get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    fake.wait_for_stop(30s);
    reply(res, "late");
  });
  test::ClosedPort closed;
  test::FullBacklogListener full;
  test::HangUpServer hang_up;
  const auto failure = [&](RequestOptions o, Client& c) -> std::string {
    o.timeouts.connect = 200ms;
    o.timeouts.read = 200ms;
    try {
      c.request(o);
    } catch (const ClientError& e) {
      return type_name(e) + (e.access_denied() ? " (denied)" : "");
    }
    return "no error";
  };
  EXPECT_EQ(failure(RequestOptions::get(closed.url()), client), "ConnectError");
  EXPECT_EQ(failure(RequestOptions::get(full.url()), client), "ConnectTimeout");
  EXPECT_EQ(failure(RequestOptions::get(fake.url("/silent")), client), "ReadTimeout");
  EXPECT_EQ(failure(RequestOptions::get(hang_up.url()), client), "RemoteProtocolError");
  EXPECT_EQ(failure(RequestOptions::get("/no/scheme"), client), "Protocol");

  // A proxy from the environment that cannot be reached.
  Client proxied([&](std::string_view name) -> std::optional<std::string> {
    if (name == "http_proxy") return closed.url();
    return std::nullopt;
  });
  EXPECT_EQ(failure(RequestOptions::get(fake.url("/silent")), proxied), "ProxyError");
}

// A kept connection that dies under a request makes libcurl send the request again on a new
// one; a request that must not repeat therefore never goes out on a kept connection.
TEST_F(ClientTest, ARequestThatMustNotRepeatIsSentOnceWhenItsConnectionDrops) {
  using Seen = test::KeptConnectionServer::Seen;
  struct Case {
    RequestOptions request;
    bool may_repeat;
  };
  const Case cases[] = {
      {RequestOptions::post_json("/job", Json{{"n", 1}}), false},
      {[] {
         RequestOptions patch = RequestOptions::post_json("/job", Json{{"n", 1}});
         patch.method = "PATCH";
         return patch;
       }(),
       false},
      // The caller says a second copy does no harm: the kept connection is used, and resent.
      {RequestOptions::post_json("/query", Json{{"n", 1}}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.method + (c.may_repeat ? " (may repeat)" : ""));
    // The second request it receives is dropped without an answer.
    test::KeptConnectionServer server([](const Seen&, std::size_t index) -> std::optional<std::string> {
      if (index == 2) return std::nullopt;
      return "{}";
    });
    Client fresh_client;
    EXPECT_EQ(fresh_client.get(server.url("/first")).status, 200);  // its connection is kept
    RequestOptions o = c.request;
    o.url = server.url(o.url);
    o.may_repeat = c.may_repeat;
    if (c.may_repeat) {
      EXPECT_EQ(fresh_client.request(o).status, 200);
      EXPECT_EQ(server.requests().size(), 3u);
      EXPECT_EQ(server.requests()[1].connection, 1);
    } else {
      EXPECT_EQ(error_kind([&] { fresh_client.request(o); }), Kind::Protocol);
      ASSERT_EQ(server.requests().size(), 2u);
      EXPECT_EQ(server.requests()[1].method, c.request.method);
      EXPECT_EQ(server.requests()[1].connection, 2);
    }
  }
}

TEST_F(ClientTest, IdempotentRequestsKeepTheirConnection) {
  test::KeptConnectionServer server(
      [](const test::KeptConnectionServer::Seen&, std::size_t) -> std::optional<std::string> { return "{}"; });
  for (const char* method : {"GET", "PUT", "DELETE", "GET"}) {
    RequestOptions o = RequestOptions::get(server.url("/a"));
    o.method = method;
    EXPECT_EQ(client.request(o).status, 200) << method;
  }
  EXPECT_EQ(server.connections(), 1);
  // A POST opens its own, which later requests may use.
  EXPECT_EQ(client.post_json(server.url("/job"), Json::object()).status, 200);
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(client.get(server.url("/a")).status, 200);
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(ClientTest, RefusedConnectionAndRedactedErrors) {
  // A bound socket that does not listen: connecting to it is refused, and nobody can take it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "http://user:hunter2@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                          "/v1/x?key=sk-secret";
  try {
    client.get(url);
    ADD_FAILURE() << "no error";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind(), Kind::Refused);
    EXPECT_EQ(e.url(), "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/x");
    EXPECT_EQ(std::string(e.what()).find("sk-secret"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
  }
  ::close(fd);
}

// An error quotes what failed cut short: a URL an outside answer named (megabytes) and an outside
// message are never carried whole.
TEST_F(ClientTest, AnErrorCarriesALongUrlAndMessageCut) {
  const std::string path(2'000'000, 'p');
  RequestOptions o = RequestOptions::get("http://169.254.1.1/" + path);
  o.guard = UrlGuard{};
  try {
    client.request(o);
    ADD_FAILURE() << "no failure";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind(), Kind::Blocked);
    EXPECT_LE(e.url().size(), kRedactedUrlMaxBytes);
    EXPECT_TRUE(e.url().starts_with("http://169.254.1.1/ppp")) << e.url().substr(0, 40);
    EXPECT_LT(std::string(e.what()).size(), 2 * kRedactedUrlMaxBytes);
  }
  const ClientError made(Kind::Status, "http://host/" + path, std::string(1'000'000, 'm'), 500);
  EXPECT_EQ(text::cp_length(made.message()), kErrorMessageChars + 1);  // and "…"
  EXPECT_EQ(made.url(), redact_url("http://host/" + path));
  EXPECT_LT(std::string(made.what()).size(), kErrorMessageChars + kRedactedUrlMaxBytes + 8);
}

// no_proxy read as libcurl reads it: names and the names below them, addresses and their ranges.
TEST(BypassesProxy, AsLibcurlDecides) {
  const struct {
    const char* host;
    const char* no_proxy;
    bool bypassed;
  } cases[] = {
      {"example.com", "", false},
      {"example.com", "*", true},
      {"example.com", "example.com", true},
      {"img.example.com", ".example.com", true},
      {"img.example.com", "example.com", true},
      {"notexample.com", "example.com", false},
      {"example.com", "other.test, EXAMPLE.com.", true},
      {"example.com", "other.test example.com", true},  // blanks separate entries too
      {"example.com.", "example.com", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.0/8", true},
      {"10.1.2.3", "10.0.0.0/16", false},
      {"10.0.2.3", "10.0.0.0/16", true},
      {"::1", "[::1]", true},
      {"fd00::5", "fd00::/8", true},
      {"fe80::5", "fd00::/8", false},
      {"127.0.0.1", "localhost", false},
      {"10.0.0.1", "10.0.0.0/33", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bypasses_proxy(c.host, c.no_proxy), c.bypassed) << c.host << " / " << c.no_proxy;
  }
}

// A hop a guard checks goes through a configured proxy as any other request does: a plain http
// request as a proxied GET (never a CONNECT to the address checked here, which a proxy refuses
// for any port but 443), its redirects too. The checks of the URL itself hold; a host that
// bypasses the proxy is reached straight, pinned to what was checked.
TEST_F(ClientTest, AGuardedHopThroughAProxyIsAPlainProxiedRequest) {
  FakeUpstream own;  // stands for this server
  own.get("/api/secrets", [](const httplib::Request&, httplib::Response& res) { reply(res, "secret"); });
  // By name: libcurl tunnels to a pinned address only when it differs from the URL's host.
  const std::string file = fake.url("/file.png", "localhost");
  fake.get("/file.png", [](const httplib::Request&, httplib::Response& res) { reply(res, "png"); });
  fake.get("/moved", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(file); });
  fake.get("/to-own", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(own.url("/api/secrets", "localhost"));
  });
  test::FakeForwardProxy proxy;
  std::map<std::string, std::string> vars = {{"http_proxy", proxy.url()}};
  Client proxied([&vars](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  const auto guarded = [&](std::string url) {
    RequestOptions o = RequestOptions::get(std::move(url));
    o.guard = UrlGuard{own.port()};
    return o;
  };
  EXPECT_EQ(proxied.request(guarded(file)).body, "png");
  EXPECT_EQ(proxied.request(guarded(fake.url("/moved", "localhost"))).body, "png");
  EXPECT_EQ(proxy.request_lines(), (std::vector<std::string>{"GET " + file + " HTTP/1.1",
                                                             "GET " + fake.url("/moved", "localhost") + " HTTP/1.1",
                                                             "GET " + file + " HTTP/1.1"}));
  for (const std::string& url : {std::string("http://169.254.169.254/latest/meta-data/"), own.url("/api/secrets"),
                                 own.url("/api/secrets", "localhost"), fake.url("/to-own")}) {
    EXPECT_EQ(error_kind([&] { proxied.request(guarded(url)); }), Kind::Blocked) << url;
  }
  EXPECT_EQ(own.request_count(), 0u);
  EXPECT_TRUE(proxy.connects().empty());

  vars["no_proxy"] = "localhost,127.0.0.0/8";
  const std::size_t seen = proxy.request_lines().size();
  EXPECT_EQ(proxied.request(guarded(file)).body, "png");
  EXPECT_EQ(error_kind([&] { proxied.request(guarded(own.url("/api/secrets", "localhost"))); }), Kind::Blocked);
  EXPECT_EQ(proxy.request_lines().size(), seen);
}

TEST(ProxyFromEnvironment, PicksAsLibcurlDoes) {
  using Vars = std::map<std::string, std::string>;
  struct Case {
    const char* scheme;
    Vars vars;
    const char* proxy;
    const char* no_proxy;
  } cases[] = {
      {"http", {{"http_proxy", "http://p:1"}, {"all_proxy", "http://a:1"}}, "http://p:1", ""},
      {"http", {{"HTTP_PROXY", "http://cgi:1"}}, "", ""},  // set by a request in a CGI setting
      {"http", {{"HTTP_PROXY", "http://cgi:1"}, {"ALL_PROXY", "http://a:1"}}, "http://a:1", ""},
      {"https", {{"HTTPS_PROXY", "http://s:1"}, {"NO_PROXY", "localhost"}}, "http://s:1", "localhost"},
      {"https", {{"https_proxy", "http://l:1"}, {"HTTPS_PROXY", "http://u:1"},
                 {"no_proxy", "a"}, {"NO_PROXY", "b"}}, "http://l:1", "a"},
      {"https", {}, "", ""},
  };
  for (const Case& c : cases) {
    const ProxyChoice choice = proxy_from_environment(c.scheme, [&](std::string_view name) {
      auto it = c.vars.find(std::string(name));
      return it == c.vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    EXPECT_EQ(choice.proxy, c.proxy) << c.scheme;
    EXPECT_EQ(choice.no_proxy, c.no_proxy) << c.scheme;
  }
}

// Proxies set only in the program's environment (API/.env) are used, and no_proxy is honoured.
TEST_F(ClientTest, ProxiesComeFromTheProgramEnvironment) {
  fake.get("http://proxied.invalid/hello", [](const httplib::Request&, httplib::Response& res) {
    reply(res, "via proxy");
  });
  fake.get("/direct", [](const httplib::Request&, httplib::Response& res) { reply(res, "direct"); });
  std::map<std::string, std::string> vars = {{"http_proxy", fake.url("/")}};
  Client proxied([&vars](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  EXPECT_EQ(proxied.get("http://proxied.invalid/hello").body, "via proxy");
  EXPECT_EQ(fake.last().path, "http://proxied.invalid/hello");

  vars["no_proxy"] = "127.0.0.1";  // read again at the next request
  EXPECT_EQ(proxied.get(fake.url("/direct")).body, "direct");
  EXPECT_EQ(fake.last().path, "/direct");
}

// A name getaddrinfo finds on 127.0.0.1 that libcurl does not know by itself (as it knows
// "localhost"): this machine's own name, from /etc/hosts.
std::optional<std::string> own_name_on_loopback() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  const std::vector<std::string> found = resolve_host(name);
  if (std::find(found.begin(), found.end(), "127.0.0.1") == found.end()) return std::nullopt;
  return std::string(name);
}

// A SOCKS5 proxy on 127.0.0.1 for one test: no authentication, and every CONNECT goes to
// 127.0.0.1 at the port asked for, whatever address came with it. One thread, started before the
// test takes thread starts away; it relays one connection at a time until it is destroyed.
class Socks5Proxy {
 public:
  Socks5Proxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Socks5Proxy() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  int connects() const { return connects_.load(); }

 private:
  static bool read_exactly(int fd, unsigned char* out, std::size_t n) {
    for (std::size_t got = 0; got < n;) {
      const ssize_t r = ::recv(fd, out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) continue;
      relay(c);
      ::close(c);
    }
  }
  void relay(int c) {
    unsigned char head[262];
    if (!read_exactly(c, head, 2) || !read_exactly(c, head + 2, head[1])) return;
    const unsigned char no_auth[] = {5, 0};
    (void)::send(c, no_auth, 2, MSG_NOSIGNAL);
    if (!read_exactly(c, head, 4)) return;  // version, CONNECT, reserved, address type
    const std::size_t skip = head[3] == 1 ? 4 : head[3] == 4 ? 16 : 0;
    if (skip == 0) {
      if (!read_exactly(c, head + 4, 1) || !read_exactly(c, head + 5, head[4])) return;
    } else if (!read_exactly(c, head + 4, skip)) {
      return;
    }
    unsigned char port[2];
    if (!read_exactly(c, port, 2)) return;
    const int target = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(&to.sin_port, port, 2);
    if (::connect(target, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(target);
      return;
    }
    ++connects_;
    const unsigned char granted[] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    (void)::send(c, granted, sizeof granted, MSG_NOSIGNAL);
    char buffer[16384];
    while (!stop_) {
      pollfd both[2] = {{c, POLLIN, 0}, {target, POLLIN, 0}};
      if (::poll(both, 2, 50) <= 0) continue;
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        if (both[i].revents == 0) continue;
        const ssize_t n = ::recv(both[i].fd, buffer, sizeof buffer, 0);
        open = n > 0 && ::send(both[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
      }
      if (!open) break;
    }
    ::close(target);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connects_{0};
  std::thread thread_;
};

// libcurl looks each name up on a thread it starts. Without one the name is looked up on the
// calling thread and the call goes on, to a host or a proxy named by name; a name that resolves
// nowhere is still a failure to resolve it.
TEST_F(ClientTest, ANameIsLookedUpHereWhenNoThreadCanBeStartedForTheLookup) {
  const auto name = own_name_on_loopback();
  if (!name) GTEST_SKIP() << "this machine's name does not resolve to 127.0.0.1";
  fake.get("/direct", [](const httplib::Request&, httplib::Response& res) { reply(res, "direct"); });
  fake.post("http://proxied.invalid/p", [](const httplib::Request& req, httplib::Response& res) {
    reply(res, "via proxy: " + req.body);
  });
  const std::string port = std::to_string(fake.port());
  // Fresh clients: nothing is in their shared name cache yet.
  Client direct;
  ASSERT_EQ(direct.get(fake.url("/direct")).status, 200);  // the fake has its threads now
  Client proxied([&](std::string_view var) {
    return var == "http_proxy" ? std::optional<std::string>("http://" + *name + ":" + port) : std::nullopt;
  });
  Socks5Proxy proxy;
  Client socks([&](std::string_view var) {
    return var == "http_proxy" ? std::optional<std::string>("socks5://" + *name + ":" + std::to_string(proxy.port()))
                               : std::nullopt;
  });
  test::FailingThreadStarts no_threads;
  EXPECT_EQ(direct.get("http://" + *name + ":" + port + "/direct").body, "direct");
  EXPECT_EQ(proxied.request(RequestOptions::post_json("http://proxied.invalid/p", Json{{"n", 1}})).body,
            "via proxy: {\"n\":1}");
  EXPECT_EQ(fake.request_count(), 3u);  // the POST went out once
  EXPECT_GT(no_threads.refused(), 0);
  // A SOCKS proxy that leaves the target's lookup to libcurl, under the same name as the target
  // on another port: the name is looked up once and entered for both ports.
  EXPECT_EQ(socks.get("http://" + *name + ":" + port + "/direct").body, "direct");
  EXPECT_EQ(proxy.connects(), 1);
  try {
    direct.get("http://no-such-host.invalid/");
    ADD_FAILURE() << "no failure";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind(), Kind::Refused);
    EXPECT_EQ(e.message(), "Could not resolve host: no-such-host.invalid");
  }
}

// Through a SOCKS proxy a guarded hop stays pinned when libcurl hands the proxy addresses
// (socks5), and goes by name when the proxy resolves it (socks5h); the guard holds either way.
TEST_F(ClientTest, AGuardedHopThroughASocksProxy) {
  FakeUpstream own;  // stands for this server
  fake.get("/file.png", [](const httplib::Request&, httplib::Response& res) { reply(res, "png"); });
  int connects = 0;
  for (const char* scheme : {"socks5", "socks5h"}) {
    Socks5Proxy proxy;
    Client socks([&](std::string_view var) {
      return var == "http_proxy" ? std::optional<std::string>(std::string(scheme) + "://127.0.0.1:" + std::to_string(proxy.port()))
                                 : std::nullopt;
    });
    RequestOptions o = RequestOptions::get(fake.url("/file.png", "localhost"));
    o.guard = UrlGuard{own.port()};
    EXPECT_EQ(socks.request(o).body, "png") << scheme;
    o.url = own.url("/", "localhost");
    EXPECT_EQ(error_kind([&] { socks.request(o); }), Kind::Blocked) << scheme;
    connects += proxy.connects();
  }
  EXPECT_EQ(connects, 2);
  EXPECT_EQ(own.request_count(), 0u);
}

// Behind every kind of proxy, whether libcurl hands it an address (socks4, socks5) or the name
// (http, socks4a, socks5h), a guarded hop to this server or a link-local address is refused
// before anything is sent, in each spelling a resolver reads as one: the proxy, a closed port,
// would fail the hop otherwise. Another port on this machine does go to the proxy.
TEST_F(ClientTest, AGuardedHopBehindEveryKindOfProxyJudgesNamesAsAResolverDoes) {
  test::ClosedPort proxy;
  const int own = 3000;
  const std::string p = ":" + std::to_string(own);
  const std::string refused[] = {"http://localhost." + p + "/", "http://a.localhost." + p + "/",
                                 "http://LOCALHOST." + p + "/", "http://169.254.7.7./", "http://169.254.169.254./",
                                 "http://0xa9.0xfe.0xa9.0xfe./"};
  for (const char* scheme : {"http", "socks4", "socks4a", "socks5", "socks5h"}) {
    Client proxied([&](std::string_view var) {
      return var == "http_proxy" ? std::optional<std::string>(std::string(scheme) + "://127.0.0.1:" + std::to_string(proxy.port()))
                                 : std::nullopt;
    });
    const auto kind_of = [&](const std::string& url) {
      RequestOptions o = RequestOptions::get(url);
      o.guard = UrlGuard{own};
      return error_kind([&] { proxied.request(o); });
    };
    for (const std::string& url : refused) EXPECT_EQ(kind_of(url), Kind::Blocked) << scheme << " " << url;
    EXPECT_NE(kind_of("http://localhost.:" + std::to_string(own + 1) + "/"), Kind::Blocked) << scheme;
  }
}

TEST_F(ClientTest, OneClientServesManyThreads) {
  fake.get("/n", [](const httplib::Request& req, httplib::Response& res) {
    reply(res, req.get_param_value("i"));
  });
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string id = std::to_string(t * 10 + i);
        if (client.get(fake.url("/n?i=" + id)).body == id) ++right;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(right, 30);
}

TEST_F(ClientTest, ReplyThatIsNotJson) {
  fake.get("/html", [](const httplib::Request&, httplib::Response& res) {
    reply(res, "<html>gateway error</html>", "text/html");
  });
  const ClientResponse r = client.get(fake.url("/html"));
  EXPECT_EQ(error_kind([&] { (void)r.json(); }), Kind::Protocol);
}

TEST_F(ClientTest, GuardChecksTheUrlAndEveryRedirectHop) {
  FakeUpstream own;  // stands for this server
  own.get("/api/secrets",
          [](const httplib::Request&, httplib::Response& res) { reply(res, "secret"); });
  fake.get("/file.png", [](const httplib::Request&, httplib::Response& res) { reply(res, "png"); });
  fake.get("/to-link-local", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://169.254.169.254/latest/meta-data/");
  });
  fake.get("/to-own", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(own.url("/api/secrets", "localhost"));
  });
  const UrlGuard guard{own.port()};

  const auto guarded = [&](std::string url) {
    RequestOptions o = RequestOptions::get(std::move(url));
    o.guard = guard;
    return o;
  };
  // Another port on this machine is fine; "localhost" resolves to several addresses and the
  // client falls back from one it cannot reach to the next.
  EXPECT_EQ(client.request(guarded(fake.url("/file.png"))).body, "png");
  EXPECT_EQ(client.request(guarded(fake.url("/file.png", "localhost"))).body, "png");

  EXPECT_EQ(error_kind([&] { client.request(guarded(own.url("/api/secrets"))); }), Kind::Blocked);
  EXPECT_EQ(error_kind([&] { client.request(guarded("http://169.254.1.1/")); }), Kind::Blocked);
  EXPECT_EQ(error_kind([&] { client.request(guarded("http://[fe80::1]/")); }), Kind::Blocked);
  EXPECT_EQ(error_kind([&] { client.request(guarded(fake.url("/to-link-local"))); }),
            Kind::Blocked);
  EXPECT_EQ(error_kind([&] { client.request(guarded(fake.url("/to-own"))); }), Kind::Blocked);
  EXPECT_EQ(own.request_count(), 0u);

  // Without a guard of its own, a request's redirects are still kept from link-local addresses,
  // and from this server's port once the client knows it (the App's does); a client that does
  // not know it lets the same redirect reach that port.
  EXPECT_EQ(error_kind([&] { client.get(fake.url("/to-link-local")); }), Kind::Blocked);
  EXPECT_EQ(client.get(fake.url("/to-own")).body, "secret");
  own.clear_requests();
  Client knows_its_port({}, [&] { return static_cast<int>(own.port()); });
  EXPECT_EQ(error_kind([&] { knows_its_port.get(fake.url("/to-own")); }), Kind::Blocked);
  EXPECT_EQ(error_kind([&] { knows_its_port.get(fake.url("/to-link-local")); }), Kind::Blocked);
  EXPECT_EQ(own.request_count(), 0u);
  EXPECT_EQ(knows_its_port.get(own.url("/api/secrets")).body, "secret");  // its own address: as configured
  own.clear_requests();

  // A configured upstream's own address is trusted, even on this server's port; the hops its
  // redirects choose are checked, and an allowed one is still followed.
  FakeUpstream other;
  other.get("/moved.png", [](const httplib::Request&, httplib::Response& res) { reply(res, "moved"); });
  fake.get("/to-other", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.url("/moved.png", "localhost"));
  });
  const auto configured = [&](std::string url) { return RequestOptions::get(std::move(url)); };
  EXPECT_EQ(knows_its_port.request(configured(own.url("/api/secrets"))).body, "secret");
  EXPECT_EQ(knows_its_port.request(configured(fake.url("/to-other"))).body, "moved");
  own.clear_requests();
  EXPECT_EQ(error_kind([&] { knows_its_port.request(configured(fake.url("/to-own"))); }), Kind::Blocked);
  EXPECT_EQ(error_kind([&] { knows_its_port.request(configured(fake.url("/to-link-local"))); }), Kind::Blocked);
  // A body is sent again only to a hop that passed: a 307 into this server is not followed.
  fake.post("/upload", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", own.url("/api/secrets"));
  });
  RequestOptions upload = configured(fake.url("/upload"));
  upload.method = "POST";
  upload.multipart = {{.name = "file", .data = "bytes", .filename = "a.mp4", .content_type = "video/mp4"}};
  EXPECT_EQ(error_kind([&] { knows_its_port.request(upload); }), Kind::Blocked);
  EXPECT_EQ(own.request_count(), 0u);
}

// libcurl takes URLs up to 8 MB; a longer one (a result URL an outside answer names) is refused
// as such before anything is sent, not as a transfer without a URL.
TEST_F(ClientTest, AUrlLibcurlRefusesReadsAsSuch) {
  const std::string url = fake.url("/" + std::string(8'000'001, 'a'));
  try {
    client.get(url);
    ADD_FAILURE() << "no failure";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind(), Kind::Protocol);
    EXPECT_EQ(e.message(), "URL longer than the HTTP client accepts");
  }
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(ClientTest, ReasonPhrasesAndHeadersOnlyReplies) {
  fake.get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  fake.get("/stalls", dribble(fake, "first bytes", -1, 30s));
  const ClientResponse missing = client.get(fake.url("/missing"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.reason, "Not Found");

  // Only the status and headers are waited for: a body that stalls costs nothing, and the
  // method stays GET.
  RequestOptions o = RequestOptions::get(fake.url("/stalls"));
  o.headers_only = true;
  o.timeouts.read = 3s;
  const ClientResponse head = client.request(o);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.reason, "OK");
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(fake.last().method, "GET");

  // A status line without a phrase (as HTTP/2 sends none) gets the standard one.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread server([fd] {
    const int c = ::accept(fd, nullptr, nullptr);
    char buf[4096];
    (void)::recv(c, buf, sizeof buf, 0);
    const std::string reply = "HTTP/1.1 404\r\nContent-Length: 5\r\n\r\nnope!";
    (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  });
  const ClientResponse bare =
      client.get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");
  server.join();
  ::close(fd);
  EXPECT_EQ(bare.status, 404);
  EXPECT_EQ(bare.reason, "Not Found");
  EXPECT_EQ(bare.body, "nope!");
}

TEST_F(ClientTest, HttpsOnlyHoldsAtEveryHopAndCertificatesAreVerified) {
  test::TempDir dir;
  const test::TlsFiles tls = test::make_tls_files(dir.path());
  httplib::SSLServer secure(tls.cert_file.c_str(), tls.key_file.c_str());
  ASSERT_TRUE(secure.is_valid());
  secure.set_keep_alive_max_count(1);  // no idle connection holds the stop up
  fake.get("/plain", [](const httplib::Request&, httplib::Response& res) { reply(res, "plain"); });
  const std::string plain_url = fake.url("/plain");
  secure.Get("/ok", [](const httplib::Request&, httplib::Response& res) { reply(res, "secure"); });
  secure.Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain_url);
  });
  const int port = secure.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread loop([&] { secure.listen_after_bind(); });
  const std::string origin = "https://127.0.0.1:" + std::to_string(port);

  const auto options = [&](std::string url, bool trust) {
    RequestOptions o = RequestOptions::get(std::move(url));
    o.https_only = true;
    if (trust) o.ca_file = tls.ca_file.string();
    return o;
  };
  EXPECT_EQ(client.request(options(origin + "/ok", true)).body, "secure");
  // The system's authorities do not know the test CA.
  EXPECT_EQ(error_kind([&] { client.request(options(origin + "/ok", false)); }), Kind::Protocol);
  // An http address is refused before anything is sent, first hop or redirect.
  EXPECT_EQ(error_kind([&] { client.request(options(plain_url, true)); }), Kind::Protocol);
  EXPECT_EQ(error_kind([&] { client.request(options(origin + "/to-http", true)); }),
            Kind::Protocol);
  EXPECT_EQ(fake.request_count(), 0u);
  // Without the option the same redirect is followed.
  RequestOptions open = options(origin + "/to-http", true);
  open.https_only = false;
  EXPECT_EQ(client.request(open).body, "plain");

  secure.stop();
  loop.join();
}

}  // namespace
}  // namespace morvat::http
