// The cloud account bridge against a fake cloud service: the proxy, sign-in and sessions,
// restore, the health probe, the device identity, and who may call them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "app/app.hpp"
#include "cloud/bridge.hpp"
#include "core/base64.hpp"
#include "core/regex.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/raw_listeners.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HeaderPairs;
using test::HttpReply;

// A distinctive text, so that a search of logs, console output, files and replies shows at once
// whether the token got out.
constexpr const char* kToken = "T0KEN-abcdef-0123456789";

// Short enough for the time-out cases, long enough for a busy machine's answers.
cloud::CloudTimeouts short_timeouts() {
  cloud::CloudTimeouts t;
  // Iterates over pointers so that the four members of t itself are changed. A case that waits for
  // a time-out takes about two seconds.
  for (http::Timeouts* k : {&t.generation, &t.ordinary, &t.restore, &t.health}) {
    k->connect = 2s;
    k->read = 2s;
    k->write = 2s;
  }
  return t;
}

// Stands for a machine that can't encrypt: protect() throws, so a sign-in has no way to store its
// token.
struct FailingProtector : platform::DataProtector {
  std::string protect(std::string_view) override { throw platform::DataProtectionError("no"); }
  std::optional<std::string> unprotect(std::string_view) override { return std::nullopt; }
};

void json_reply(httplib::Response& res, const std::string& body, int status = 200,
                const char* type = "application/json") {
  res.status = status;
  res.set_content(body, type);
}

// The app runs against a fake cloud. call() and post_json() speak as the app's own page, while
// f.get() and f.request() send no Origin unless told to; the tests on who may call depend on that
// difference.
class CloudBridgeTest : public ::testing::Test {
 protected:
  // Declared before f, because f's options take its address, and so that the app is destroyed
  // before the service it calls.
  test::FakeUpstream cloud_;
  // The base address ends in "/", and the health test relies on that to check that no double slash
  // is sent. The time-outs are set before the app starts, so they hold from the first request.
  test::AppFixture f{{.env = {{"VRTN_BASE_URL", cloud_.url("/api/v1/")}},
                      .before_start = [](app::App& a) { a.cloud().set_timeouts(short_timeouts()); }}};

  CloudBridgeTest() {
    // The default sign-in answer carries the token twice, as access_token and echoed inside the
    // user object, along with a second "token" field. None of the three may reach the browser.
    cloud_.post("/api/v1/auth/login", [](const httplib::Request&, httplib::Response& res) {
      json_reply(res, std::string(R"({"access_token":")") + kToken +
                          R"(","token":"other","user":{"id":1,"echo":")" + kToken + R"("}})");
    });
  }

  // A request from this machine's own page.
  HttpReply call(std::string_view method, std::string_view target, HeaderPairs headers = {},
                 std::string_view body = {}) {
    // Added to whatever headers the caller passed, so a test that needs a foreign or missing
    // Origin can't use this helper.
    headers.emplace_back("Origin", f.origin());
    return f.request(method, target, headers, body);
  }
  HttpReply post_json(std::string_view target, std::string_view body, HeaderPairs headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return call("POST", target, std::move(headers), body);
  }
  // Signs in and returns the cookie header value.
  std::string sign_in(HeaderPairs headers = {}) {
    // Cuts the Set-Cookie value at its first ';', which leaves "name=value", ready to send back as
    // a Cookie header. A failed sign-in is reported here but still returns a string.
    const HttpReply r = post_json("/api/commercial/auth/login", R"({"email":"a@b","password":"hunter2-pw"})",
                                  std::move(headers));
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string set = r.headers.get("set-cookie");
    return set.substr(0, set.find(';'));
  }
  std::string session_id(const std::string& cookie) { return cookie.substr(cookie.find('=') + 1); }
  fs::path store_file() { return f.app().cloud().places().session_store(); }
  // The fixture's read() is given paths relative to its own folder, hence the conversion.
  Json store() { return json::parse(f.dir().read(fs::relative(store_file(), f.dir().path()))); }
  // Empty while no log exists, so tests can search it without first checking for the file.
  std::string proxy_log() {
    const fs::path log = f.program_dir() / "data" / "commercial-proxy.log";
    return fs::exists(log) ? f.dir().read(fs::relative(log, f.dir().path())) : "";
  }
  // Changes the environment of the running app. Requests made afterwards use the new address, and
  // sessions already stored stay.
  void set_base(const std::string& base) { f.app().env().set("VRTN_BASE_URL", base); }
  Json body(const HttpReply& r) { return json::parse(r.body); }
};

// Two separate conditions: the request must name this app's own origin, in Origin or in Referer,
// and must come from the machine's own address. Each has its own refusal text.
TEST_F(CloudBridgeTest, SessionRoutesServeOnlyThisMachinesOwnPages) {
  for (const char* path : {"/api/commercial/session/restore", "/api/commercial/me/account"}) {
    SCOPED_TRACE(path);
    HttpReply r = f.get(path);  // neither Origin nor Referer
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(body(r)["detail"], "Cross-origin request refused");
    r = f.get(path, {{"Origin", "http://evil.example"}});
    EXPECT_EQ(r.status, 403);
    // The Referer alone is enough. Without a session the call may still fail, so the test just
    // rules out 403.
    r = f.get(path, {{"Referer", f.origin() + "/img2img-lite"}});
    EXPECT_NE(r.status, 403);
    r = test::http_request(f.port(), "GET", path, {{"Origin", f.origin()}}, {},
                           {.bind_address = "127.0.0.2"});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(body(r)["detail"], "仅限本机访问");
  }
  EXPECT_EQ(f.request("POST", "/api/commercial/auth/logout", {{"Origin", "http://evil.example"}}).status, 403);
  // Starts the count afresh, so that the zero below speaks of the next call alone: a refused
  // request must not reach the cloud.
  cloud_.clear_requests();
  EXPECT_EQ(f.get("/api/commercial/me/account").status, 403);
  EXPECT_EQ(cloud_.request_count(), 0u);
  // Health and the device id stay open.
  EXPECT_EQ(f.get("/api/local/health").status, 200);
  EXPECT_EQ(f.request("POST", "/api/local/device-identity").status, 200);
}

// Follows one token through everything the app writes. It may leave only towards the cloud, and
// may rest on disk only in protected form.
TEST_F(CloudBridgeTest, SignInKeepsTheTokenLocalAndProtected) {
  // The capture covers the sign-in and ends before the first check, so what the checks print isn't
  // swallowed.
  testing::internal::CaptureStdout();
  const HttpReply r = post_json("/api/commercial/auth/login",
                                R"({"email":"a@b","password":"hunter2-pw","device":"pc"})",
                                {{"Authorization", "Bearer browser"}});
  const std::string console = testing::internal::GetCapturedStdout();
  ASSERT_EQ(r.status, 200) << r.body;
  // The whole body is compared: both token fields are gone, and so is "echo", which was removed
  // for its value and not its name.
  EXPECT_EQ(body(r), (Json{{"user", {{"id", 1}}}}));
  const auto sent = cloud_.last();
  EXPECT_FALSE(sent.has_header("authorization"));
  // "device" was in the page's request but isn't passed on; the log notes it as
  // DEVICE_FIELD_OMITTED. The other fields keep their order.
  EXPECT_EQ(sent.body, R"({"email":"a@b","password":"hunter2-pw"})");
  EXPECT_EQ(sent.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(sent.header("accept"), "application/json");

  const std::string cookie = r.headers.get("set-cookie");
  // The session id is 64 hex digits and the cookie lasts 2592000 seconds, which is 30 days. The
  // path limits it to the bridge's own routes.
  EXPECT_TRUE(Regex("morvat-commercial-session=[0-9a-f]{64}; HttpOnly; "
                    "Max-Age=2592000; Path=/api/commercial; SameSite=lax")
                  .fullmatch(cookie))
      << cookie;
  // "morvat-commercial-session=" is 26 characters long, so the id starts at offset 26.
  const std::string id = cookie.substr(26, 64);

  // The store: one compact line under LOCALAPPDATA, private, holding no readable token.
  EXPECT_EQ(store_file(), fs::path(f.app().env().value("LOCALAPPDATA")) / "MorvatAI" / "auth" /
                              "commercial-sessions.json");
  const std::string text = f.dir().read(fs::relative(store_file(), f.dir().path()));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Decoded before the search, since a token that was merely base64-encoded would pass a search of
  // the file's text.
  const auto blob = base64::decode_strict(store()[id]["token_dpapi"].get<std::string>());
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->find(kToken), std::string::npos);
  struct stat st {};
  ::stat(store_file().c_str(), &st);
  // The mask drops the file type bits. What is left must give access to the owner alone; the key
  // file next is held to the same rule.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const fs::path key = f.user_data_dir() / "data" / "commercial-session.key";
  ::stat(key.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::file_size(key), 32u);

  const std::string log = proxy_log();
  // The password is searched for as well. The three places are the proxy log, the console output
  // and the reply to the browser.
  for (const std::string& where : {log, console, r.body}) {
    EXPECT_EQ(where.find(kToken), std::string::npos);
    EXPECT_EQ(where.find("hunter2"), std::string::npos);
  }
  EXPECT_NE(log.find(R"({"event": "SESSION_CREATED", "path": "auth/login", "session_created": true})"),
            std::string::npos);
  EXPECT_NE(log.find("DEVICE_FIELD_OMITTED"), std::string::npos);
  EXPECT_NE(log.find("PRE_SEND_BODY"), std::string::npos);

  // The stored token goes with later calls; the browser's own header does not.
  cloud_.get("/api/v1/me/account", [](const httplib::Request&, httplib::Response& res) {
    json_reply(res, R"({"id":1})", 200, "application/json; charset=utf-8");
  });
  const std::string session = "morvat-commercial-session=" + id;
  // Sends the session cookie and an Authorization header together, to show which of them wins.
  const HttpReply account = call("GET", "/api/commercial/me/account",
                                 {{"Cookie", session}, {"Authorization", "Bearer browser"}});
  EXPECT_EQ(account.status, 200);
  EXPECT_EQ(account.body, R"({"id":1})");
  // The cloud's charset parameter is dropped, and the headers checked next keep the browser from
  // sniffing the type or running the answer as a page.
  EXPECT_EQ(account.headers.get("content-type"), "application/json");
  EXPECT_EQ(account.headers.get("x-content-type-options"), "nosniff");
  EXPECT_EQ(account.headers.get("content-security-policy"), "sandbox");
  EXPECT_FALSE(account.headers.has("set-cookie"));
  EXPECT_EQ(cloud_.last().header("authorization"), std::string("Bearer ") + kToken);
  // A session was found for the cookie, so the fallback to the browser's own header must not
  // appear in the log.
  EXPECT_EQ(proxy_log().find("SESSION_TOKEN_MISSING_HEADER_FALLBACK"), std::string::npos);

  // A new sign-in drops the session of the old cookie.
  const std::string again = sign_in({{"Cookie", session}});
  EXPECT_FALSE(store().contains(id));
  EXPECT_TRUE(store().contains(session_id(again)));
}

// Four sign-ins that create no session. Where the cloud accepted the sign-in but the bridge has no
// session to give, the cookie is cleared; a refusal or a page that isn't JSON leaves the cookie
// alone.
TEST_F(CloudBridgeTest, SignInAnswersWithoutASessionToStore) {
  cloud_.post("/api/v1/auth/login", [](const httplib::Request&, httplib::Response& res) {
    // A token of blanks counts as none, so a 200 from the cloud becomes a 502 here.
    json_reply(res, R"({"access_token":"   ","user":{}})");
  });
  HttpReply r = post_json("/api/commercial/auth/login", "{}");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(body(r), (Json{{"error", "商业账户登录响应无有效会话"}, {"code", "SESSION_TOKEN_MISSING"}}));
  EXPECT_TRUE(r.headers.get("set-cookie").find("Max-Age=0") != std::string::npos);

  cloud_.post("/api/v1/auth/login", [](const httplib::Request&, httplib::Response& res) {
    // Registering the same path again replaces the answer for the requests that follow.
    json_reply(res, "<html>maintenance</html>", 200, "text/html; charset=utf-8");
  });
  r = post_json("/api/commercial/auth/login", "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<html>maintenance</html>");
  EXPECT_FALSE(r.headers.has("set-cookie"));
  EXPECT_EQ(r.headers.get("content-disposition"), "attachment");  // never rendered as our page

  cloud_.post("/api/v1/auth/login", [](const httplib::Request&, httplib::Response& res) {
    json_reply(res, R"({"code":"INVALID_CREDENTIALS"})", 401);
  });
  r = post_json("/api/commercial/auth/login", "{}");
  EXPECT_EQ(r.status, 401);
  // The status stays 401; the bridge adds its own class so the page can tell why it failed.
  EXPECT_EQ(body(r)["failure_class"], "SESSION_VALIDATION_FAILED");
  EXPECT_FALSE(r.headers.has("set-cookie"));

  cloud_.post("/api/v1/auth/login", [](const httplib::Request&, httplib::Response& res) {
    json_reply(res, std::string(R"({"access_token":")") + kToken + "\"}");
  });
  // Replaced in the running app and not set back, so this case has to come last.
  f.app().cloud().set_data_protector(std::make_shared<FailingProtector>());
  r = post_json("/api/commercial/auth/login", "{}");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(body(r), (Json{{"error", "商业账户会话无法保存"}, {"code", "SESSION_STORAGE_UNAVAILABLE"}}));
  EXPECT_TRUE(r.headers.get("set-cookie").find("Max-Age=0") != std::string::npos);
  EXPECT_NE(proxy_log().find("SESSION_CREATE_FAILED"), std::string::npos);
}

// The answers the bridge reads itself are bounded by what an account answer can be; past the
// bound the route refuses clearly and keeps nothing of it (a sign-out still ends the session).
TEST_F(CloudBridgeTest, AnswersTheBridgeReadsAreBoundedAndRefusedPastIt) {
  // The padding alone is as long as the bound, so the body is past it. A valid token stands at the
  // front, which shows that nothing is taken from an answer that was refused.
  const std::string huge = R"({"access_token":")" + std::string(kToken) + R"(","pad":")" +
                           std::string(cloud::kAccountAnswerMaxBytes, 'p') + "\"}";
  const auto serve_huge = [&huge](const httplib::Request&, httplib::Response& res) { json_reply(res, huge); };
  // Signs in before the login route is replaced, because the cases need a live session.
  std::string cookie = sign_in();
  cloud_.post("/api/v1/auth/login", serve_huge);
  cloud_.post("/api/v1/auth/logout", serve_huge);
  cloud_.get("/api/v1/me/payment-config", serve_huge);
  // The sign-out comes last, as it ends the session that the other two rows need.
  const struct {
    const char* method;
    const char* target;
    bool ends_session;
  } cases[] = {
      {"POST", "/api/commercial/auth/login", false},
      {"GET", "/api/commercial/me/payment-config", false},
      {"POST", "/api/commercial/auth/logout", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Taken anew for each case and compared as a whole, which would also reveal an extra session.
    const auto before = store();
    const HttpReply r = std::string_view(c.method) == "POST"
                            ? post_json(c.target, "{}", {{"Cookie", cookie}})
                            : call("GET", c.target, {{"Cookie", cookie}});
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(body(r), (Json{{"error", "商业服务的回答过大，已拒绝"}, {"code", "CLOUD_ANSWER_TOO_LARGE"}}));
    // Both sides are booleans: the cookie is cleared exactly where the row says the session ends.
    EXPECT_EQ(r.headers.get("set-cookie").find("Max-Age=0") != std::string::npos, c.ends_session);
    EXPECT_EQ(store().contains(session_id(cookie)), !c.ends_session);
    if (!c.ends_session) {
      EXPECT_EQ(store(), before);  // no session made of the token inside
    }
  }
  EXPECT_NE(proxy_log().find(R"("cloud_error_code": "CLOUD_ANSWER_TOO_LARGE", "exception_type": "TooLarge")"),
            std::string::npos);
}

TEST_F(CloudBridgeTest, ProxyForwardsAllowListedPathsWithTheRawQuery) {
  cloud_.get("/api/v1/me/credits/ledger", [](const httplib::Request&, httplib::Response& res) {
    json_reply(res, "[]");
  });
  HttpReply r = call("GET", "/api/commercial/me/credits/ledger?page=2&q=a%20b&flag");
  EXPECT_EQ(r.status, 200);
  // The query is passed on as it was typed: %20 isn't turned into a space or a plus, and "flag"
  // gets no '='.
  EXPECT_EQ(cloud_.last().target, "/api/v1/me/credits/ledger?page=2&q=a%20b&flag");
  EXPECT_FALSE(cloud_.last().has_header("authorization"));

  // Without a session the browser's own header is forwarded and the log records the fallback. With
  // a session it would be ignored, as the sign-in test shows.
  r = call("GET", "/api/commercial/me/credits/ledger", {{"Authorization", "Bearer own"}});
  EXPECT_EQ(cloud_.last().header("authorization"), "Bearer own");
  EXPECT_NE(proxy_log().find(R"({"event": "SESSION_TOKEN_MISSING_HEADER_FALLBACK", "path": "me/credits/ledger"})"),
            std::string::npos);

  cloud_.clear_requests();
  // One path that isn't on the list, one that decodes to "..", one with the wrong letter case, and
  // one that is just the start of allowed paths.
  for (const char* refused : {"/api/commercial/admin/users", "/api/commercial/assets/%2e%2e/admin",
                              "/api/commercial/Auth/Login", "/api/commercial/me"}) {
    r = call("GET", refused);
    EXPECT_EQ(r.status, 403) << refused;
    EXPECT_EQ(body(r), (Json{{"detail", "商业客户端接口不允许访问该路径"}}));
  }
  // %252e decodes once to %2e, which isn't a dot, so the path is allowed. It is sent on in its
  // original form and not decoded a second time.
  r = call("GET", "/api/commercial/assets/%252e%252e/x");
  EXPECT_EQ(cloud_.last().target, "/api/v1/assets/%252e%252e/x");
  r = call("PUT", "/api/commercial/me/account");
  EXPECT_EQ(r.status, 405);

  // The path is allowed but may only be read, so the answer is 405 with an Allow header and not
  // the 403 used for unknown paths.
  r = post_json("/api/commercial/me/payment-config", "{}");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.headers.get("allow"), "GET");
  EXPECT_EQ(body(r), (Json{{"error", "支付配置仅支持客户端读取"}, {"code", "PAYMENT_CONFIG_READ_ONLY"}}));
  // The body would be valid JSON; it is refused for its declared type, before the cloud is asked.
  r = call("POST", "/api/commercial/me/usage", {{"Content-Type", "text/plain"}}, "{}");
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(body(r)["code"], "LOCAL_JSON_CONTENT_TYPE_INVALID");
  EXPECT_EQ(cloud_.request_count(), 1u);  // only the encoded path above was sent

  cloud_.get("/api/v1/me/payment-config", [](const httplib::Request&, httplib::Response& res) {
    // This answer isn't relayed as it is: an address with a script scheme is blanked, and the
    // unknown field "internal" is left out.
    json_reply(res, R"({"wechat":{"enabled":true,"qr_url":"javascript:x"},"internal":"x"})");
  });
  r = call("GET", "/api/commercial/me/payment-config");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body(r)["wechat"]["enabled"], true);
  EXPECT_EQ(body(r)["wechat"]["qr_url"], "");
  EXPECT_FALSE(body(r).contains("internal"));

  cloud_.post("/api/v1/client/generate", [](const httplib::Request&, httplib::Response& res) {
    json_reply(res, R"({"code":"CREDIT_EXHAUSTED"})", 402);
  });
  r = post_json("/api/commercial/client/generate", R"({"skill":"x"})");
  EXPECT_EQ(r.status, 402);
  // Added by the bridge to the 402; the cloud's answer holds just the code.
  EXPECT_EQ(body(r)["failover_eligible"], true);

  // A relayed POST answer keeps its status and body, and one without a body stays without.
  cloud_.post("/api/v1/client/generate", [](const httplib::Request&, httplib::Response& res) {
    json_reply(res, R"({"task":"t1"})", 201);
  });
  r = post_json("/api/commercial/client/generate", R"({"skill":"x"})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"task":"t1"})");
  EXPECT_EQ(cloud_.last().body, R"({"skill":"x"})");
  cloud_.post("/api/v1/client/telemetry/events", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  r = post_json("/api/commercial/client/telemetry/events", "{}");
  // A 204 has no body, and the reply must be recognised as complete without one.
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body, "");
}

// Tells apart answers that end a session from those that don't: a 403 on the account does and a
// 404 doesn't. A sign-out ends it whatever the cloud answers, even when the cloud can't be
// reached.
TEST_F(CloudBridgeTest, AccountRejectionAndSignOutDropTheSession) {
  std::string cookie = sign_in();
  cloud_.get("/api/v1/me/account", [](const httplib::Request&, httplib::Response& res) {
    json_reply(res, "<html>forbidden</html>", 403, "text/html");
  });
  HttpReply r = call("GET", "/api/commercial/me/account", {{"Cookie", cookie}});
  EXPECT_EQ(r.status, 403);
  // The cloud's HTML page is replaced by the bridge's own JSON.
  EXPECT_EQ(body(r), (Json{{"error", "商业账户会话已失效"}, {"code", "SESSION_INVALID"}}));
  EXPECT_NE(r.headers.get("set-cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_FALSE(store().contains(session_id(cookie)));

  // The session before this was dropped by the 403, so a new one is needed.
  cookie = sign_in();
  cloud_.get("/api/v1/me/account", [](const httplib::Request&, httplib::Response& res) {
    json_reply(res, "{}", 404);
  });
  r = call("GET", "/api/commercial/me/account", {{"Cookie", cookie}});
  EXPECT_EQ(r.status, 404);  // a failure answer; the session stays
  EXPECT_TRUE(store().contains(session_id(cookie)));

  cloud_.post("/api/v1/auth/logout", [](const httplib::Request&, httplib::Response& res) {
    json_reply(res, R"({"detail":"boom"})", 500);
  });
  r = post_json("/api/commercial/auth/logout", "{}", {{"Cookie", cookie}});
  EXPECT_EQ(r.status, 500);
  // The cloud's failure is passed on unchanged, although the local session is already gone.
  EXPECT_EQ(body(r), (Json{{"detail", "boom"}}));
  EXPECT_FALSE(store().contains(session_id(cookie)));

  // Signing out while the cloud is away still ends the local session.
  cookie = sign_in();
  test::ClosedPort closed;
  // Switched after the sign-in, which still needs the working cloud.
  set_base(closed.url("/api/v1"));
  r = post_json("/api/commercial/auth/logout", "{}", {{"Cookie", cookie}});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(body(r), (Json{{"error", "商业服务暂不可用"}, {"code", "CLOUD_CONNECTION_REFUSED"}}));
  EXPECT_NE(r.headers.get("set-cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_FALSE(store().contains(session_id(cookie)));
}

// The page sees one message with a code that names the kind of failure; the finer exception type
// goes to the log.
TEST_F(CloudBridgeTest, UnreachableCloudsAreNamedByTransportCode) {
  cloud_.get("/api/v1/me/usage", [this](const httplib::Request&, httplib::Response& res) {
    // Holds the answer back for longer than the two seconds that short_timeouts() allows for
    // reading.
    cloud_.wait_for_stop(10s);
    json_reply(res, "{}");
  });
  test::ClosedPort closed;
  test::FullBacklogListener full;
  test::HangUpServer hang_up;
  // One row for each way the transport can fail: refused, no connection in time, no answer in
  // time, hung up without an answer, and an address that can't be used.
  const struct {
    std::string base;
    const char* code;
    const char* type;
  } cases[] = {
      {closed.url("/api/v1"), "CLOUD_CONNECTION_REFUSED", "ConnectError"},
      {full.url("/api/v1"), "CLOUD_CONNECT_TIMEOUT", "ConnectTimeout"},
      {cloud_.url("/api/v1"), "CLOUD_READ_TIMEOUT", "ReadTimeout"},
      {hang_up.url("/api/v1"), "CLOUD_REMOTE_PROTOCOL_ERROR", "RemoteProtocolError"},
      {"", "CLOUD_UNAVAILABLE", "Protocol"},
      {"cloud.example/api/v1", "CLOUD_UNAVAILABLE", "Protocol"},  // no scheme is guessed
  };
  for (const auto& c : cases) {
    set_base(c.base);
    const HttpReply r = call("GET", "/api/commercial/me/usage");
    EXPECT_EQ(r.status, 503) << c.base;
    EXPECT_EQ(body(r), (Json{{"error", "商业服务暂不可用"}, {"code", c.code}})) << c.base;
    EXPECT_NE(proxy_log().find(std::string(R"("cloud_error_code": ")") + c.code +
                               R"(", "exception_type": ")" + c.type + "\""),
              std::string::npos)
        << c.base;
  }
  // The stored token goes to https or this machine only.
  set_base(cloud_.url("/api/v1"));
  const std::string cookie = sign_in();
  cloud_.clear_requests();
  // Both are plain http. The second host begins with "127." but is a name, not a loopback address,
  // so a check of the prefix alone would let the token out.
  for (const char* insecure : {"http://cloud.example/api/v1", "http://127.cloud.example/api/v1"}) {
    set_base(insecure);
    const HttpReply r = call("GET", "/api/commercial/me/account", {{"Cookie", cookie}});
    EXPECT_EQ(body(r)["code"], "CLOUD_UNAVAILABLE") << insecure;
    // The client gets the same code as for an unusable address; "Blocked" in the log tells the two
    // apart.
    EXPECT_NE(proxy_log().find(R"("exception_type": "Blocked")"), std::string::npos);
  }
  EXPECT_EQ(cloud_.request_count(), 0u);
}

TEST_F(CloudBridgeTest, RestoreAsksTheCloudWithTheStoredSession) {
  HttpReply r = call("GET", "/api/commercial/session/restore");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"authenticated":false,"account":null})");
  EXPECT_EQ(r.headers.get("set-cookie"), "morvat-commercial-session=; Max-Age=0; Path=/api/commercial; SameSite=lax");
  // An id that isn't in the store is treated like no cookie at all: the answer is 401, and the
  // cloud isn't asked.
  r = call("GET", "/api/commercial/session/restore", {{"Cookie", "morvat-commercial-session=unknown"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(cloud_.request_count(), 0u);

  const std::string cookie = sign_in();
  cloud_.get("/api/v1/me/account", [](const httplib::Request&, httplib::Response& res) {
    // The odd spacing shows whether the body is relayed byte for byte; parsing and writing it
    // again would remove the blanks.
    json_reply(res, "{ \"id\" : 1 }", 200, "application/json; charset=utf-8");
  });
  // The query of the local call isn't carried over: the cloud sees the bare account path.
  r = call("GET", "/api/commercial/session/restore?x=1", {{"Cookie", cookie}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{ \"id\" : 1 }");
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  EXPECT_EQ(cloud_.last().target, "/api/v1/me/account");
  EXPECT_EQ(cloud_.last().header("authorization"), std::string("Bearer ") + kToken);

  // The file's text is kept, to show that a cloud that is away leaves the store untouched.
  const std::string before = f.dir().read(fs::relative(store_file(), f.dir().path()));
  test::ClosedPort closed;
  set_base(closed.url("/api/v1"));
  r = call("GET", "/api/commercial/session/restore", {{"Cookie", cookie}});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(body(r), (Json{{"error", "商业服务暂不可用"}, {"code", "VRTN_UNAVAILABLE"}}));
  // No Set-Cookie here, unlike after a 403: being unable to ask is no proof that the session has
  // ended, so the user stays signed in.
  EXPECT_FALSE(r.headers.has("set-cookie"));
  EXPECT_EQ(f.dir().read(fs::relative(store_file(), f.dir().path())), before);

  set_base(cloud_.url("/api/v1"));
  cloud_.get("/api/v1/me/account", [](const httplib::Request&, httplib::Response& res) {
    json_reply(res, "{}", 403);
  });
  r = call("GET", "/api/commercial/session/restore", {{"Cookie", cookie}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(body(r), (Json{{"error", "商业账户会话已失效"}, {"code", "SESSION_INVALID"}}));
  EXPECT_NE(r.headers.get("set-cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_FALSE(store().contains(session_id(cookie)));
}

TEST_F(CloudBridgeTest, HealthReportsTheCloudApartFromTheLocalProxy) {
  // Checks in every call that the app itself reports ready and returns just the cloud's part, so
  // that each case below is one comparison.
  const auto health = [&] {
    const HttpReply r = f.get("/api/local/health");
    EXPECT_EQ(r.status, 200);
    const Json b = body(r);
    EXPECT_EQ(b["status"], "ready");
    EXPECT_EQ(b["local_proxy"], "ready");
    return std::tuple(b["cloud"].get<std::string>(), b["cloud_http_status"].get<int>(),
                      b["cloud_error_code"].get<std::string>());
  };
  int status = 200;
  // Takes status by reference, so changing the variable changes the next answer without
  // registering the route again.
  cloud_.get("/api/v1/health", [&status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    // The Location header invites the probe to follow it. The path checked further down shows that
    // it did not.
    if (status == 301) res.set_header("Location", "/elsewhere");
    if (status != 204 && status != 301) res.set_content("not json", "text/plain");
  });
  // The body was "not json", so readiness is judged by the status and not by the content.
  EXPECT_EQ(health(), std::tuple("ready", 200, ""));
  EXPECT_EQ(cloud_.last().target, "/api/v1/health");  // trailing "/" of the base dropped
  status = 204;
  // A 204 is a success in HTTP, yet the probe doesn't count it as ready.
  EXPECT_EQ(health(), std::tuple("unavailable", 204, "CLOUD_UNAVAILABLE"));
  status = 301;
  EXPECT_EQ(health(), std::tuple("unavailable", 301, "CLOUD_UNAVAILABLE"));
  EXPECT_EQ(cloud_.last().path, "/api/v1/health");

  test::ClosedPort closed;
  test::FullBacklogListener full;
  set_base(closed.url("/api/v1"));
  // The status is 0 when no HTTP answer arrived; the error code then names the reason.
  EXPECT_EQ(health(), std::tuple("unavailable", 0, "CLOUD_CONNECTION_REFUSED"));
  set_base(full.url("/api/v1"));
  EXPECT_EQ(health(), std::tuple("unavailable", 0, "CLOUD_CONNECT_TIMEOUT"));
  set_base("");
  EXPECT_EQ(health(), std::tuple("unavailable", 0, "CLOUD_UNAVAILABLE"));
  cloud_.get("/api/v1/health", [this](const httplib::Request&, httplib::Response& res) {
    cloud_.wait_for_stop(10s);
    res.status = 200;
  });
  set_base(cloud_.url("/api/v1"));
  EXPECT_EQ(health(), std::tuple("unavailable", 0, "CLOUD_READ_TIMEOUT"));
}

TEST_F(CloudBridgeTest, DeviceIdentityIsStableAcrossCalls) {
  // The id the page already had is taken over with its blanks trimmed, so " web-1 " becomes
  // "web-1". The next call sends nothing and gets its id from the file written here.
  HttpReply r = f.request("POST", "/api/local/device-identity", {{"Content-Type", "application/json"}},
                          R"({"legacy_device_id": " web-1 "})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body(r), (Json{{"device_id", "web-1"}, {"source", "legacy_migration"}, {"version", 1}}));
  EXPECT_TRUE(fs::exists(fs::path(f.app().env().value("LOCALAPPDATA")) / "MorvatAI" / "device.json"));
  r = f.request("POST", "/api/local/device-identity");
  EXPECT_EQ(body(r)["source"], "stable_file");
  EXPECT_EQ(f.request("POST", "/api/local/device-identity", {{"Content-Type", "application/json"}}, "[1]").status,
            422);

  // A file that cannot be written answers 500 and leaves no temporary file.
  const fs::path device = f.app().cloud().places().device_file();
  fs::remove(device);
  // Puts a folder with something in it where the file belongs, so the file can't be put in place,
  // whatever rights the test runs with.
  fs::create_directories(device / "blocker");
  r = f.request("POST", "/api/local/device-identity");
  EXPECT_EQ(r.status, 500);
  // The failed write must clean up after itself; a leftover would end in ".tmp" beside the target.
  for (const auto& e : fs::directory_iterator(device.parent_path()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

// Walks down the choice of folder: LOCALAPPDATA, then the data folder under HOME, then the
// program's own. A value of blanks counts as not set. The app isn't started, since the paths are
// known without it.
TEST(CloudBridgePlaces, WithoutLocalAppDataTheFilesGoToThePerUserFolder) {
  test::AppFixture f({.env = {{"LOCALAPPDATA", "  "}}, .start = false});
  const auto& places = f.app().cloud().places();
  const fs::path home(f.app().env().value("HOME"));
  EXPECT_EQ(places.session_store(), home / ".local/share/MorvatAI/auth/commercial-sessions.json");
  EXPECT_EQ(places.device_file(), home / ".local/share/MorvatAI/device.json");
  // The proxy log doesn't follow that choice: it stays with the program.
  EXPECT_EQ(places.proxy_log(), f.program_dir() / "data" / "commercial-proxy.log");
  test::AppFixture bare({.env = {{"LOCALAPPDATA", ""}, {"HOME", ""}}, .start = false});
  EXPECT_EQ(bare.app().cloud().places().device_file(), bare.program_dir() / "data" / "device.json");
}

}  // namespace
}  // namespace morvat
