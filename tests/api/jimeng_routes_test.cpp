// The Jimeng tool's routes against the fake "dreamina": status, credit, logout, help and the
// interactive login.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "core/json.hpp"
#include "platform/process.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_dreamina.hpp"
#include "support/processes.hpp"

namespace morvat {
namespace {

using namespace std::chrono_literals;

const test::HeaderPairs kJson = {{"Content-Type", "application/json"}};

// The order of the two members matters: the fixture's constructor reads the tool's path, and in
// destruction the application goes before the tool it may still be running.
struct JimengApp {
  test::FakeDreamina tool;
  test::AppFixture f;
  // PATH is held to the system folders in both cases, so the environment of the machine running
  // the tests does not decide which tool the application finds.
  explicit JimengApp(bool with_tool = true)
      : f({.env = {{"JIMENG_BIN", with_tool ? tool.path().string() : ""}, {"PATH", "/usr/bin:/bin"}},
           .before_start = [](app::App& a) {
             // A login start waits this long for the tool's first words before it replies. The two
             // limits of 10 s below are upper bounds that an answering tool does not use up.
             a.jimeng_waits.login_settle = 400ms;
             a.jimeng_waits.account = 10s;
             a.jimeng_waits.login_check = 10s;
           }}) {}
  Json get(const std::string& path) const { return reply(f.get(path)); }
  Json post(const std::string& path, const std::string& body = "{}") const {
    return reply(f.request("POST", path, kJson, body));
  }
  // The HTTP status travels inside the body as "_status", so one value can be checked for both.
  // The body must be a JSON object, and a comparison of the whole body needs without_status first.
  static Json reply(const test::HttpReply& r) {
    Json j = json::parse(r.body);
    j["_status"] = r.status;
    return j;
  }
  // The login status once `done` holds for it (the tool talks when the machine lets it), else the
  // last one after 30 s.
  Json login_status_when(const std::function<bool(const Json&)>& done) const {
    // The outcome of the polling is not returned. A caller must check the status it gets, and
    // after a timeout its own expectation fails showing the last reply.
    Json status;
    test::eventually([&] {
      status = get("/api/jimeng/login/status");
      return done(status);
    });
    return status;
  }
  // One list per run, in the order of the runs: a help request for login appears as {"login",
  // "-h"}. Comparing the whole list also proves that nothing else was run.
  std::vector<std::vector<std::string>> args() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : tool.calls()) out.push_back(c.args);
    return out;
  }
};

// Works on its own copy, so the caller's reply keeps its "_status".
Json without_status(Json j) {
  j.erase("_status");
  return j;
}

TEST(JimengRoutes, StatusReadsVersionAndLogin) {
  // Without a tool the status is still an ordinary answer that says so, while the routes that have
  // to run it reply 400.
  JimengApp none(false);
  EXPECT_EQ(without_status(none.get("/api/jimeng/status")),
            (Json{{"installed", false}, {"logged_in", false}, {"message", "未找到 dreamina CLI"}}));
  EXPECT_EQ(none.get("/api/jimeng/credit")["_status"], 400);
  EXPECT_EQ(none.post("/api/jimeng/help")["_status"], 400);

  JimengApp app;
  app.tool.on("user_credit").out("{\"total_credit\": 88}");
  // Versions compare number by number: 1.4.10 passes the minimum 1.4.2, although as text it would
  // sort before it. Words or a "v" before the number are dropped, and output without a number
  // gives null for both fields, not false.
  struct Case {
    std::string version_output;
    Json cli_version, version_ok;
  } cases[] = {{"dreamina 1.4.2", "1.4.2", true}, {"v1.4.1", "1.4.1", false}, {"1.4.10", "1.4.10", true},
               {"dev build", nullptr, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version_output);
    // A different answer in each round also shows that the version is asked anew for each status
    // request and not kept from the first.
    app.tool.on("--version").out(c.version_output);
    const Json s = app.get("/api/jimeng/status");
    // "raw" holds the fields parsed from the tool's JSON and, beside them, its output as text
    // under "_stdout".
    EXPECT_EQ(without_status(s), (Json{{"installed", true}, {"logged_in", true},
                                       {"raw", {{"total_credit", 88}, {"_stdout", "{\"total_credit\": 88}"}}},
                                       {"cli_version", c.cli_version}, {"version_ok", c.version_ok},
                                       {"min_version", "1.4.2"}}));
  }
  // The error output of a failed account check becomes the end of the message, and the version is
  // still reported beside it.
  app.tool.on("user_credit").err("未登录，请先 dreamina login").exit(1);
  app.tool.on("--version").out("1.4.2");
  const Json out = app.get("/api/jimeng/status");
  EXPECT_EQ(out["logged_in"], false);
  EXPECT_EQ(out["message"], "即梦 CLI 调用失败：未登录，请先 dreamina login");
  EXPECT_EQ(out["cli_version"], "1.4.2");
}

TEST(JimengRoutes, CreditLogoutAndHelp) {
  JimengApp app;
  app.tool.on("user_credit").out("{\"total_credit\": 5}");
  app.tool.on("logout").out("bye");
  EXPECT_EQ(without_status(app.get("/api/jimeng/credit")),
            (Json{{"success", true}, {"raw", {{"total_credit", 5}, {"_stdout", "{\"total_credit\": 5}"}}}}));
  // Output that is not JSON goes into "raw" under "text" instead of as parsed fields.
  EXPECT_EQ(without_status(app.post("/api/jimeng/logout")),
            (Json{{"success", true}, {"raw", {{"text", "bye"}, {"_stdout", "bye"}}}}));

  // Both streams count as help: each is trimmed, then they are joined with one line break, so
  // "usage: login\n" and "hint" give "usage: login\nhint". The command "  login " is trimmed too
  // before it is looked up.
  app.tool.on("login -h").out("usage: login\n").err("hint");
  app.tool.on("-h").out("general help");
  EXPECT_EQ(without_status(app.post("/api/jimeng/help", R"({"command": "  login "})")),
            (Json{{"success", true}, {"command", "login"}, {"text", "usage: login\nhint"},
                  {"raw", {{"_stdout", "usage: login"}, {"_stderr", "hint"}}}}));
  EXPECT_EQ(app.post("/api/jimeng/help")["text"], "general help");
  // Command names are matched with their case. The refusal comes before any run, which the list of
  // four runs below confirms.
  const Json refused = app.post("/api/jimeng/help", R"({"command": "Login"})");
  EXPECT_EQ(refused["_status"], 400);
  EXPECT_EQ(refused["detail"], "不支持的帮助命令");
  EXPECT_EQ(app.args(), (std::vector<std::vector<std::string>>{{"user_credit"}, {"logout"}, {"login", "-h"}, {"-h"}}));

  // A failing run passes its error through.
  app.tool.on("user_credit").exit(3);
  // This answer has no output at all, so the message falls back to the exit code. A tool that ran
  // and failed gives 502, unlike the 400 for a tool that is not there.
  const Json failed = app.get("/api/jimeng/credit");
  EXPECT_EQ(failed["_status"], 502);
  EXPECT_EQ(failed["detail"], "即梦 CLI 调用失败：exit=3");
}

// Every file below `root` whose bytes hold `needle`.
std::vector<std::string> files_holding(const std::filesystem::path& root, const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream s;
    // An empty file puts nothing into the stream and sets its fail bit, which does no harm here:
    // the text stays empty and the needle is not found.
    s << in.rdbuf();
    if (s.str().find(needle) != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

TEST(JimengRoutes, LoginStartsReplacesAndReports) {
  JimengApp app;
  const std::string qr = "https://jimeng.example/login?qr=abc123";
  // The tool writes the link with blanks around it on its error output. The expected text joins
  // both streams with each line trimmed.
  const std::string text = "请扫码登录\nopen " + qr;
  const auto first_helper = app.tool.dir() / "first.pid";
  const auto fd_list = app.tool.dir() / "fds";
  // The tool leaves a grandchild with a known pid, talks on both streams, lists its own open
  // descriptors and then stays alive. The list is written under another name and moved into place,
  // so once "fds" exists it is complete.
  app.tool.on("login --headless")
      .grandchild(first_helper)
      .out("请扫码登录\n")
      .err("  open " + qr + "  \n")
      .shell("ls -l /proc/$$/fd > \"$fake_dir/fds.tmp\"; mv \"$fake_dir/fds.tmp\" \"$fake_dir/fds\"")
      .sleep(600);
  Json started = app.post("/api/jimeng/login/start");
  EXPECT_EQ(started["_status"], 200);
  EXPECT_EQ(started["running"], true);
  // The reply carries what the tool said within the settle time: on a busy machine, maybe not all.
  EXPECT_TRUE(text.starts_with(started["text"].get<std::string>())) << started["text"];
  // The link is either whole or absent, depending on how much arrived in time.
  EXPECT_TRUE(started["qr_url"] == qr || started["qr_url"] == "") << started["qr_url"];
  const double first_start = started["started_at"].get<double>();
  EXPECT_GT(first_start, 0.0);

  // While it runs, the status asks the tool nothing.
  const Json running = app.login_status_when([&](const Json& s) { return s["qr_url"] == qr; });
  // "raw" is null and "logged_in" false because the account is not asked about while the login
  // runs. The single recorded call is the login itself.
  EXPECT_EQ(without_status(running), (Json{{"success", true}, {"running", true}, {"logged_in", false},
                                           {"text", text}, {"qr_url", qr}, {"raw", nullptr}}));
  EXPECT_EQ(app.tool.calls().size(), 1u);

  // The tool holds none of the server's sockets (its port, the client's connection).
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(fd_list); }));
  // On Linux an open socket shows in this listing as a link to "socket:[number]", so the word
  // alone is enough to find one that was inherited.
  std::ifstream fds(fd_list);
  const std::string listing((std::istreambuf_iterator<char>(fds)), std::istreambuf_iterator<char>());
  EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;

  // A second start ends the first login with its whole group.
  const int helper = test::read_pid_file(first_helper);
  // The pid belongs to the grandchild, which would survive if only the tool itself were ended.
  ASSERT_GT(helper, 0);
  // These answers must be in place before the second start. This login ends at once, after which
  // the status asks for the account.
  app.tool.on("login --headless").out("dreamina://login/xyz\n").exit(0);
  app.tool.on("user_credit").out("{\"total_credit\": 1}");
  started = app.post("/api/jimeng/login/start");
  EXPECT_TRUE(test::process_gone_within(helper));
  // A link need not be http: the tool's own scheme is recognised as well.
  EXPECT_TRUE(started["qr_url"] == "dreamina://login/xyz" || started["qr_url"] == "") << started["qr_url"];
  EXPECT_GE(started["started_at"].get<double>(), first_start);
  // Waiting for the text as well as the end keeps the checks below from seeing a finished run
  // whose output has not been read yet.
  const Json done = app.login_status_when([](const Json& s) { return s["running"] == false && s["text"] != ""; });
  EXPECT_EQ(done["running"], false);
  EXPECT_EQ(done["logged_in"], true);
  EXPECT_EQ(done["raw"]["total_credit"], 1);
  EXPECT_EQ(done["text"], "dreamina://login/xyz");

  // Nothing of the login text reaches a file of the program.
  EXPECT_EQ(files_holding(app.f.dir().path(), "abc123"), std::vector<std::string>{});
}

TEST(JimengRoutes, LoginRetriesOnceWithDebugWhenAnOptionIsRefused) {
  JimengApp app;
  app.tool.on("login --headless").err("Error: No Such Option: --headless").exit(2);
  // Of the two links the second, with "qr" in its path, must be reported, not simply the first one
  // found.
  app.tool.on("login --debug").out("scan https://x.example/a then https://x.example/qr/1\n").sleep(600);
  // The retry is decided at the end of the settle time: the usual one, so that even a busy machine
  // has ended the refusing run by then.
  app.f.app().jimeng_waits.login_settle = jimeng::JimengWaits{}.login_settle;
  const Json started = app.post("/api/jimeng/login/start");
  EXPECT_EQ(started["running"], true);
  // The second run has --debug in place of --headless, not in addition to it.
  EXPECT_EQ(app.args(), (std::vector<std::vector<std::string>>{{"login", "--headless"}, {"login", "--debug"}}));
  EXPECT_EQ(app.login_status_when([](const Json& s) { return s["qr_url"] != ""; })["qr_url"], "https://x.example/qr/1");

  // Another failure gives no retry; the status then asks whether the account is logged in.
  app.tool.on("login --headless").err("network down").exit(1);
  // A failing account check after the login counts as not logged in, with "raw" null, and is not
  // passed on as an error.
  app.tool.on("user_credit").exit(1);
  const Json failed = app.post("/api/jimeng/login/start");
  EXPECT_EQ(failed["running"], false);
  EXPECT_EQ(failed["text"], "network down");
  // Two runs from the first start and one from this one: a retry would make it four.
  EXPECT_EQ(app.tool.calls().size(), 3u);
  const Json status = app.get("/api/jimeng/login/status");
  EXPECT_EQ(status["logged_in"], false);
  EXPECT_EQ(status["raw"], nullptr);
}

TEST(JimengRoutes, LoginLivesAtMostItsLifetime) {
  JimengApp app;
  // The lifetime is longer than the settle time of 400 ms, so the start still replies "running"
  // before the login is ended. The tool would sleep 600 s, so it cannot end by itself while the
  // status is polled.
  app.f.app().jimeng_waits.login_lifetime = 500ms;
  app.tool.on("login --headless").out("waiting\n").sleep(600);
  EXPECT_EQ(app.post("/api/jimeng/login/start")["running"], true);
  app.tool.on("user_credit").exit(1);
  const Json status = app.login_status_when([](const Json& s) { return s["running"] == false; });
  EXPECT_EQ(status["running"], false);
  // What the tool said stays readable after it has been ended.
  EXPECT_EQ(status["text"], "waiting");
}

// A login the program's stop does not let start says that the program stops, and runs no tool.
TEST(JimengRoutes, ALoginTheStopRefusesSaysSo) {
  JimengApp app;
  // Declared after the application, so it is in scope during the request and goes away first.
  const platform::ChildrenStopped stopping = platform::end_children(0ms, 0ms);
  const Json refused = app.post("/api/jimeng/login/start");
  EXPECT_EQ(refused["_status"], 503);
  EXPECT_EQ(refused["detail"], "服务正在关闭");
  EXPECT_TRUE(app.tool.calls().empty());
}

TEST(JimengRoutes, QueryMediaStoresWaitsOrFails) {
  JimengApp app;
  // The length 12 is needed because the text begins with zero bytes, where a plain conversion
  // would stop. The literal is split because "f" is a hex digit and would otherwise join the
  // escape before it.
  const std::string mp4 = std::string("\0\0\0\x18" "ftypisom", 12) + std::string(64, '\x01');
  app.tool.on("query_result")
      .download("result.mp4", mp4)
      .out_line(R"({\"submit_id\": \"s1\", \"gen_status\": \"success\", \"videos\": [{\"path\": \"$download_dir/result.mp4\"}]})");
  // The id is trimmed, and the kind is trimmed and lower-cased: " VIDEO " becomes "video".
  Json r = app.post("/api/jimeng/query-media", R"({"submit_id": " s1 ", "kind": " VIDEO "})");
  EXPECT_EQ(r["_status"], 200);
  EXPECT_EQ(r["status"], "succeeded");
  EXPECT_EQ(r["submit_id"], "s1");
  EXPECT_EQ(r["kind"], "video");
  ASSERT_EQ(r["urls"].size(), 1u);
  const std::string url = r["urls"][0];
  EXPECT_EQ(url.rfind("/assets/output/VID-", 0), 0u) << url;
  EXPECT_EQ(app.args()[0][0], "query_result");
  EXPECT_EQ(app.args()[0][1], "--submit_id=s1");

  app.tool.on("query_result").out(R"({"submit_id": "s2", "gen_status": "querying", "queue_info": {"queue_idx": 3, "queue_length": 12}})");
  // An unknown kind such as "gif" falls back to "image", as a missing one does in the next
  // request. The queue numbers 3 and 12 reappear in the message as 3/12.
  r = app.post("/api/jimeng/query-media", R"({"submit_id": "s2", "kind": "gif"})");
  EXPECT_EQ(without_status(r), (Json{{"status", "pending"}, {"submit_id", "s2"}, {"kind", "image"},
                                     {"queue_info", {{"queue_idx", 3}, {"queue_length", 12}}},
                                     {"message", "即梦云端排队中（第 3/12 位），任务未丢失，可继续等待或手动查询。submit_id=s2"}}));

  app.tool.on("query_result").out(R"({"submit_id": "s3", "gen_status": "fail", "fail_reason": "内容违规"})");
  r = app.post("/api/jimeng/query-media", R"({"submit_id": "s3"})");
  EXPECT_EQ(without_status(r), (Json{{"status", "failed"}, {"submit_id", "s3"}, {"kind", "image"},
                                     {"error", "即梦生成失败：内容违规"}}));

  r = app.post("/api/jimeng/query-media", R"({"submit_id": "  "})");
  EXPECT_EQ(r["_status"], 400);
  EXPECT_EQ(r["detail"], "缺少 submit_id");
  // The tool's own failure passes through.
  app.tool.on("query_result").exit(3);
  EXPECT_EQ(app.post("/api/jimeng/query-media", R"({"submit_id": "s4"})")["_status"], 502);
  // The runs are those for s1 to s4. The blank id was turned down before the tool was started.
  EXPECT_EQ(app.tool.calls().size(), 4u);
}

TEST(JimengRoutes, LoginAndLogoutAreForThisMachineOnly) {
  JimengApp app;
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/jimeng/login/start"}, {"GET", "/api/jimeng/login/status"}, {"POST", "/api/jimeng/logout"}}) {
    SCOPED_TRACE(path);
    // The client binds to a second loopback address, so the server sees a peer other than its
    // usual one without needing another machine.
    const auto r = test::http_request(app.f.port(), method, path, kJson, method == "POST" ? "{}" : "",
                                      {.bind_address = "127.0.0.2"});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(json::parse(r.body)["detail"], "仅限本机访问");
  }
  // The refusal comes before the tool is touched, also for the status route.
  EXPECT_EQ(app.tool.calls().size(), 0u);
}

}  // namespace
}  // namespace morvat
