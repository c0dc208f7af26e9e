// The endpoint probes against a fake upstream: the URLs and headers they send, the order of
// their verdict rules, their messages and the forms of "raw".
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "providers/probes.hpp"
#include "support/fake_upstream.hpp"

namespace morvat::providers {
namespace {

using morvat::test::FakeUpstream;
using morvat::test::RecordedRequest;
using namespace std::chrono_literals;

// A scripted answer per path prefix; everything else answers 404 "nope".
struct Answer {
  // The defaults let a case be written as {401, ""}, which means JSON content type and no redirect
  // target.
  Answer(int s, std::string b, std::string type = "application/json", std::string loc = "")
      : status(s), body(std::move(b)), content_type(std::move(type)), location(std::move(loc)) {}
  int status;
  std::string body;
  std::string content_type;
  std::string location;
};

// Sends each GET and POST on the fake server through answer(), so a test scripts just the paths it
// cares about. The probes run in the test's thread while the handlers run in the server's, and the
// two meet in the list of answers.
class Probes : public ::testing::Test {
 protected:
  Probes() {
    fake.get("/*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    fake.post("/*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
  }

  // Entries are added and never removed. Because the search starts at the newest, scripting the
  // same prefix again replaces the earlier answer.
  void script(std::string prefix, Answer a) {
    std::lock_guard lock(m);
    answers.emplace_back(std::move(prefix), std::move(a));
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m);
    // The newest matching prefix wins, not the longest: a "/" scripted last hides every entry
    // before it.
    for (auto it = answers.rbegin(); it != answers.rend(); ++it) {
      // Searching backwards from position 0 can match only at the start, so this is a starts-with
      // test.
      if (req.path.rfind(it->first, 0) != 0) continue;
      res.status = it->second.status;
      if (!it->second.location.empty()) res.set_header("Location", it->second.location);
      // An empty body sets no content at all, so the reply carries no content type either. The
      // probes are expected to report such a reply as {} in "raw".
      if (!it->second.body.empty()) res.set_content(it->second.body, it->second.content_type);
      return;
    }
    res.status = 404;
    res.set_content("nope", "text/plain");
  }

  // This key belongs to the session, while each probe also takes a key as an argument, and most
  // tests pass different ones.
  UpstreamSession session(std::string key = "sk-test-123456") {
    return UpstreamSession(client, 5s, std::move(key));
  }


  FakeUpstream fake;
  http::Client client;
  // Tests may change this. GoogleTest builds a new fixture for each test, so a changed gateway
  // does not carry over.
  ProviderOptions options = ProviderOptions::from(Upstreams{});
  // Guards answers, which the test extends while the server's threads may read it.
  std::mutex m;
  std::vector<std::pair<std::string, Answer>> answers;
};

// A base of blanks counts as empty. The probes report this as a normal result with status 0, not
// as an exception, so a caller can show the message like any other verdict.
TEST_F(Probes, AnEmptyBaseSendsNothing) {
  auto s = session();
  for (const ProbeResult& r : {probe_volcengine_task_endpoint(s, "   ", "k"), probe_openai_compat_bearer_endpoint(s, "", "k"),
                               probe_volcengine_auto_detect(s, " ", "k")}) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.details["status"], 0);
    EXPECT_EQ(r.details["message"], "Base URL 为空");
  }
  const ProbeResult task = probe_volcengine_task_endpoint(s, "  ", "k");
  // With no reply there is nothing to quote, so the member is absent and not null.
  EXPECT_FALSE(task.details.contains("raw"));
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(Probes, TaskAndBearerProbesAskTheirUrlsWithTheirHeaders) {
  script("/", {404, R"({"error":"no such task"})"});
  auto s = session();
  // The base ends in a slash and a blank, and already holds /api/v3, which must not appear twice.
  // The key already starts with "Bearer ", which must not be doubled in the header either.
  const ProbeResult task = probe_volcengine_task_endpoint(s, fake.url("/api/v3/") + " ", "Bearer sk-x");
  RecordedRequest r = fake.last();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/v3/contents/generations/tasks/healthcheck_probe_do_not_submit");
  EXPECT_EQ(r.header("authorization"), "Bearer sk-x");
  EXPECT_TRUE(task.ok);
  // Comparing the dumps is stricter than comparing the values, which would treat 404 and 404.0 as
  // equal.
  EXPECT_EQ(task.details.dump(),
            Json({{"status", 404}, {"message", "方舟任务查询端点可达"}, {"raw", {{"error", "no such task"}}}}).dump());

  // The bearer probe drops /api/v3 from the base and asks /v1 at the root of the host. Its message
  // list is empty, and the 404 still counts as reachable.
  const ProbeResult bearer = probe_openai_compat_bearer_endpoint(s, fake.url("/api/v3/"), "sk-x");
  r = fake.last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/chat/completions");
  EXPECT_EQ(Json::parse(r.body), Json({{"messages", Json::array()}}));
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_TRUE(bearer.ok);
  EXPECT_EQ(bearer.message(), "OpenAI 兼容 Bearer 鉴权入口可达");

  // The two probes treat a /v1 base differently: the task probe keeps it and adds /api/v3 after
  // it, while the bearer probe uses it as its own prefix and does not repeat it.
  probe_volcengine_task_endpoint(s, fake.url("/v1"), "k");
  EXPECT_EQ(fake.last().target, "/v1/api/v3/contents/generations/tasks/healthcheck_probe_do_not_submit");
  probe_openai_compat_bearer_endpoint(s, fake.url("/v1"), "k");
  EXPECT_EQ(fake.last().target, "/v1/chat/completions");
}

// The fake server's request record sorts headers by name, so the wire order is read from a bare
// socket here.
TEST(ProbeHeaders, GoOutInTheirOrderAndAnEmptyKeyAsAnEmptyHeader) {
  // The port stays 0 in the zeroed address, so the system picks a free one, and getsockname reads
  // it back for the base URL.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // Filled by the server thread and read only after join(), so it needs no lock.
  std::vector<std::string> heads;
  std::thread server([&] {
    // The count must match the number of probes sent below. accept() blocks until a client
    // connects, so with one probe fewer join() would not return.
    for (int i = 0; i < 2; ++i) {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      // A request may arrive in pieces, so reading goes on until the blank line that ends the
      // headers. A body that follows is not needed and is cut off below.
      while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      // The cut falls before the blank line, so the last header is stored without its line end.
      heads.push_back(got.substr(0, got.find("\r\n\r\n")));
      // Closing after each reply makes the second probe open a new connection, which the second
      // accept() waits for.
      const std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  });
  http::Client client;
  UpstreamSession session(client, 5s, "");
  // The order of these two calls decides which request is heads[0] and which is heads[1].
  probe_openai_compat_bearer_endpoint(session, base, "sk-x");
  probe_volcengine_task_endpoint(session, base, "");
  server.join();
  ::close(listener);
  ASSERT_EQ(heads.size(), 2u);
  // The line break in front ties a match to the start of a header line, so the same words inside
  // another header's value do not count.
  const auto at = [](const std::string& head, std::string_view line) { return head.find(std::string("\r\n") + std::string(line)); };
  const std::string& bearer = heads[0];
  ASSERT_NE(at(bearer, "Authorization: Bearer sk-x"), std::string::npos) << bearer;
  EXPECT_LT(at(bearer, "Authorization: Bearer sk-x"), at(bearer, "Accept: application/json"));
  EXPECT_LT(at(bearer, "Accept: application/json"), at(bearer, "Content-Type: application/json"));
  // With an empty key the line holds the name and colon alone, without "Bearer". The line end in
  // the pattern proves that no value follows.
  EXPECT_NE(at(heads[1], "Authorization:\r\n"), std::string::npos) << heads[1];
}

// The cases make rules overlap to fix their order. A 403 with an HTML page is a key problem, since
// the status is judged before the page. A 200 whose JSON contains "<HEAD>" is still taken for
// HTML, so the search covers the body text and ignores case. A redirect and a 404 both count as
// reachable, and of the 700 characters of plain text "raw" keeps 300.
TEST_F(Probes, TaskAndBearerVerdictsInRuleOrder) {
  const std::string html = "<!DOCTYPE html><html><body>login</body></html>";
  const std::string long_text(700, 'x');
  const struct {
    Answer answer;
    bool ok;
    std::string task_message;
    std::string bearer_message;
    Json raw;
  } cases[] = {
      {{403, html, "text/html"}, false, "方舟 API Key 无效或无权限", "API Key 无效或无权限", html},
      {{401, ""}, false, "方舟 API Key 无效或无权限", "API Key 无效或无权限", Json::object()},
      {{200, "  {\"a\":\"<HEAD>\"}"}, false, "任务接口返回 HTML，Base URL 可能不是 API 地址",
       "OpenAI 兼容入口返回 HTML，Base URL 可能不是 API 地址", {{"a", "<HEAD>"}}},
      {{404, long_text, "text/plain"}, true, "方舟任务查询端点可达", "OpenAI 兼容 Bearer 鉴权入口可达", std::string(300, 'x')},
      {{302, "", "", "/elsewhere"}, true, "方舟任务查询端点可达", "OpenAI 兼容 Bearer 鉴权入口可达", Json::object()},
      {{200, ""}, true, "方舟任务查询端点可达", "OpenAI 兼容 Bearer 鉴权入口可达", Json::object()},
      {{500, "[1]"}, false, "方舟任务接口服务端错误 500", "OpenAI 兼容入口服务端错误 500", Json::array({1})},
  };
  for (const auto& c : cases) {
    // Each round scripts "/" again, and the newest entry hides those of earlier rounds.
    script("/", c.answer);
    auto s = session();
    const ProbeResult task = probe_volcengine_task_endpoint(s, fake.url(), "k");
    const ProbeResult bearer = probe_openai_compat_bearer_endpoint(s, fake.url(), "k");
    const std::string what = std::to_string(c.answer.status) + " " + c.answer.body.substr(0, 20);
    EXPECT_EQ(task.ok, c.ok) << what;
    EXPECT_EQ(bearer.ok, c.ok) << what;
    // "raw" holds parsed JSON when the body parses, the text when it does not, and {} when it is
    // empty.
    EXPECT_EQ(task.details.dump(), Json({{"status", c.answer.status}, {"message", c.task_message}, {"raw", c.raw}}).dump()) << what;
    EXPECT_EQ(bearer.message(), c.bearer_message) << what;
  }
}

TEST_F(Probes, ModelListVerdicts) {
  const std::string html = "<html><head></head></html>";
  const std::string three = R"({"data":[{"id":"gpt-4o"},{"id":"flux-pro"},{"id":"sora-2"}]})";
  // Models are counted only in the "data" list of an object, so a bare array with one entry is
  // accepted with a count of 0. A refused key is again judged before an HTML page. Redirects fail
  // here, unlike in the two probes above, and the message names the target if there is one. A 404
  // has its own wording, while 304 and 502 share the server error text.
  const struct {
    Answer answer;
    bool ok;
    std::string message;
    Json raw;
    int count;  // -1: no catalog members
  } cases[] = {
      {{200, three}, true, "OpenAI 兼容模型列表端点可用，找到 3 个模型", Json::parse(three), 3},
      {{200, R"({"data":[]})"}, true, "OpenAI 兼容模型列表端点可用", {{"data", Json::array()}}, 0},
      {{200, R"([{"id":"a"}])"}, true, "OpenAI 兼容模型列表端点可用", Json::array({{{"id", "a"}}}), 0},
      {{200, ""}, true, "OpenAI 兼容模型列表端点可用", Json::object(), 0},
      {{200, "plain words", "text/plain"}, true, "OpenAI 兼容模型列表端点可用", "plain words", 0},
      {{200, html, "text/html"}, false, "OpenAI /v1/models 返回网页 HTML，请检查请求地址是否为 API Base URL", html, -1},
      {{401, html, "text/html"}, false, "OpenAI API Key 无效或无权限", html, -1},
      {{302, "", "", ""}, false, "OpenAI /v1/models 发生跳转，请填写 API Base URL，不要填写网页登录地址", Json::object(), -1},
      {{307, "", "", "https://login.test/"}, false,
       "OpenAI /v1/models 发生跳转：https://login.test/，请填写 API Base URL，不要填写网页登录地址", Json::object(), -1},
      {{404, "{}"}, false, "OpenAI /v1/models 不可用 (HTTP 404)", Json::object(), -1},
      {{304, ""}, false, "OpenAI /v1/models 服务端错误 304", Json::object(), -1},
      {{502, "bad"}, false, "OpenAI /v1/models 服务端错误 502", "bad", -1},
  };
  for (const auto& c : cases) {
    script("/v1/models", c.answer);
    auto s = session();
    // A base without /v1 and, after the loop, one with it must both lead to /v1/models.
    const ProbeResult r = probe_openai_models_endpoint(s, fake.url(""), "k", options);
    const std::string what = std::to_string(c.answer.status) + " " + c.answer.body.substr(0, 20);
    EXPECT_EQ(fake.last().target, "/v1/models") << what;
    EXPECT_EQ(r.ok, c.ok) << what;
    EXPECT_EQ(r.details.at("status"), c.answer.status) << what;
    EXPECT_EQ(r.message(), c.message) << what;
    // The default text turns a missing "raw" into a readable mismatch instead of an exception.
    EXPECT_EQ(r.details.value("raw", Json("(none)")), c.raw) << what;
    // A failed probe has just status, message and raw, hence three members.
    if (c.count < 0) {
      EXPECT_EQ(r.details.size(), 3u) << what;
    } else {
      // No case expects -1 here, so a missing count fails the comparison.
      EXPECT_EQ(r.details.value("model_count", -1), c.count) << what;
    }
  }
  script("/v1/models", {200, three});
  auto s = session();
  // Each id is sorted into a list by its name alone. The server sends gpt-4o first, but "all"
  // comes back in alphabetical order.
  const ProbeResult r = probe_openai_models_endpoint(s, fake.url("/v1"), "k", options);
  EXPECT_EQ(fake.last().target, "/v1/models");
  EXPECT_EQ(r.details["image_models"], Json::array({"flux-pro"}));
  EXPECT_EQ(r.details["chat_models"], Json::array({"gpt-4o"}));
  EXPECT_EQ(r.details["video_models"], Json::array({"sora-2"}));
  EXPECT_EQ(r.details["all"], Json::array({"flux-pro", "gpt-4o", "sora-2"}));
  // The Agnes gateway's default video model joins the list; the host may stand in the path.
  options.gateways.agnes = "agnes-gw";
  // The earlier "/v1/models" entries do not match this path, since a prefix has to match from the
  // first character.
  script("/agnes-gw/v1/models", {200, three});
  const ProbeResult agnes = probe_openai_models_endpoint(s, fake.url("/agnes-gw"), "k", options);
  EXPECT_EQ(agnes.details["video_models"], Json::array({"agnes-video-v2.0", "sora-2"}));
}

// The steps build on one another. An answer stays in force until its prefix is scripted again, so
// the 401 set for the task query in the second step still holds in the third.
TEST_F(Probes, ArkDetection) {
  // Ark's task query answers: one request only.
  script("/api/v3/contents", {404, R"({"error":{"code":"NotFound"}})"});
  auto s = session();
  ProbeResult r = probe_volcengine_auto_detect(s, fake.url(), "k");
  EXPECT_EQ(fake.request_count(), 1u);
  EXPECT_TRUE(r.ok);
  // When the task query settles the matter, "raw" holds just its body under task_probe. In the
  // next step the refused probe is recorded with its status and message as well.
  EXPECT_EQ(r.details.dump(), Json({{"status", 404},
                                    {"message", "检测到方舟/Ark 任务协议"},
                                    {"raw", {{"task_probe", {{"error", {{"code", "NotFound"}}}}}}}})
                                  .dump());

  // The task query is refused, the bearer entry answers.
  script("/api/v3/contents", {401, "denied", "text/plain"});
  // A 400 about missing messages counts as reachable, so the bearer entry is accepted although the
  // probe's request was not a valid chat.
  script("/v1/chat", {400, R"({"error":"messages required"})"});
  // Without this the request of the first step would be counted too.
  fake.clear_requests();
  r = probe_volcengine_auto_detect(s, fake.url(), "k");
  EXPECT_EQ(fake.request_count(), 2u);
  EXPECT_TRUE(r.ok);
  // The status comes from the probe that decided, the bearer one, and not from the 401 of the task
  // query.
  EXPECT_EQ(r.details["status"], 400);
  EXPECT_EQ(r.message(), "检测到方舟/Ark Bearer 鉴权入口（OpenAI 兼容透传）");
  EXPECT_EQ(r.details["raw"].dump(),
            Json({{"task_probe", {{"status", 401}, {"message", "方舟 API Key 无效或无权限"}, {"raw", "denied"}}},
                  {"openai_compat_probe", {{"error", "messages required"}}}})
                .dump());

  // Both refused: the bearer probe's status and message.
  script("/v1/chat", {401, "{}"});
  r = probe_volcengine_auto_detect(s, fake.url(), "k");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.details["status"], 401);
  EXPECT_EQ(r.message(), "API Key 无效或无权限");

  // A transport failure of the task probe ends the detection: no bearer probe.
  http::Client other;
  // Port 1 on the local host is expected to have no listener, so the connection is refused. The
  // exception must reach the caller and not become a verdict.
  UpstreamSession closed(other, 2s, "k");
  EXPECT_THROW(probe_volcengine_auto_detect(closed, "http://127.0.0.1:1", "k"), http::ClientError);
}

// An upstream may repeat the key in its error text. The key must be masked down to its last four
// characters, both in a string inside parsed JSON and in plain text.
TEST_F(Probes, TheKeySentNeverComesBackInRaw) {
  const std::string key = "sk-live-secret-9876";
  script("/", {401, R"({"error":"bad key sk-live-secret-9876"})"});
  auto s = session("Bearer " + key);
  // The key is passed with "Bearer " while the body repeats it without, so the mask has to look
  // for the bare key.
  const ProbeResult r = probe_volcengine_task_endpoint(s, fake.url(), "Bearer " + key);
  EXPECT_EQ(r.details["raw"]["error"], "bad key ••••••••9876");
  script("/", {404, "plain sk-live-secret-9876", "text/plain"});
  EXPECT_EQ(probe_volcengine_task_endpoint(s, fake.url(), key).details["raw"], "plain ••••••••9876");
  // Nothing is followed: the redirect is the answer.
  script("/", {302, "", "", fake.url("/elsewhere")});
  fake.clear_requests();
  probe_openai_models_endpoint(s, fake.url(""), key, options);
  // A followed redirect would show up as a second request, because its target is on the same fake
  // server.
  EXPECT_EQ(fake.request_count(), 1u);
}

}  // namespace
}  // namespace morvat::providers
