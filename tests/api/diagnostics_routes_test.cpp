// The runtime diagnostics routes over real sockets: loopback peers and the page's own origin
// only, the records they add and read, and the 503 of an unwritable log.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/files.hpp"
#include "diagnostics/runtime_log.hpp"
#include "support/http_test_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

// Each test gets a real server whose log lives in its own temporary folder, because LOCALAPPDATA
// is pointed there. Member order matters: dir exists before env reads its path, and server,
// declared after log, is destroyed first, so no route outlives the log it was registered with.
struct DiagnosticsRoutes : ::testing::Test {
  test::TempDir dir;
  Environment env{Environment::Variables{{"LOCALAPPDATA", dir.path().string()}}};
  diagnostics::RuntimeDiagnosticsLog log{env};
  std::unique_ptr<test::TestServer> server;
  fs::path live = dir / "MorvatAI" / "logs" / "runtime-ui-diagnostics.log";

  DiagnosticsRoutes() {
    http::Router router;
    diagnostics::register_routes(router, log);
    server = std::make_unique<test::TestServer>(std::move(router));
  }
  test::HttpReply post(const std::string& target, const std::string& body,
                       const test::HeaderPairs& headers = {}) {
    return test::http_request(server->port(), "POST", target, headers, body);
  }
  // Reads through the summary route, so it also checks that reading answers 200, even where a test
  // expects no records.
  Json records() {
    auto reply = test::http_get(server->port(), "/api/runtime-diagnostics/summary");
    EXPECT_EQ(reply.status, 200);
    return json::parse(reply.body)["records"];
  }
};

TEST_F(DiagnosticsRoutes, PostedRecordsComeBackInTheSummary) {
  struct Case {
    std::string body;
    Json expected;  // the record without its timestamp
  };
  // Between them the rows show that token is dropped, the number 30 stays a number while list
  // items turn into strings, a null section becomes "None", and an empty one or a body that is no
  // JSON object falls back to "RUNTIME". A section of 100 characters is cut to 64.
  const Case cases[] = {
      {R"({"section": "UI_EVENT", "fps": 30, "token": "t"})", {{"section", "UI_EVENT"}, {"fps", 30}}},
      {R"({"section": null, "a": [1, 2]})", {{"section", "None"}, {"a", {"1", "2"}}}},
      {R"({"section": ""})", {{"section", "RUNTIME"}}},
      {"not json", {{"section", "RUNTIME"}}},
      {"[1, 2]", {{"section", "RUNTIME"}}},
      {R"({"section": ")" + std::string(100, 'S') + R"("})",
       {{"section", std::string(64, 'S')}}},
  };
  for (const Case& c : cases) {
    auto reply = post("/api/runtime-diagnostics", c.body);
    EXPECT_EQ(reply.status, 200) << c.body;
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(json::parse(reply.body), (Json{{"ok", true}}));
  }
  const Json got = records();
  // Stops the test on a mismatch, since the loop below indexes cases by the position in got;
  // records must come back in the order they were posted.
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    // A copy, because got is const and the timestamp, which differs on every run, has to be erased
    // before comparing.
    Json record = got[i];
    EXPECT_TRUE(record["timestamp"].is_string());
    record.erase("timestamp");
    EXPECT_EQ(record, cases[i].expected) << cases[i].body;
  }

  EXPECT_EQ(post("/api/runtime-diagnostics/clear", "ignored").status, 200);
  EXPECT_EQ(records(), Json::array());
}

TEST_F(DiagnosticsRoutes, RefusesOtherMachinesAndForeignPages) {
  // Seeded so that a refused add or clear would show as a change in the file.
  dir.write("MorvatAI/logs/runtime-ui-diagnostics.log", "{\"kept\":1}\n");
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    test::HeaderPairs headers;
    test::ClientOptions options;
    const char* detail;
  };
  // Still a loopback address, so one machine can play the foreign peer.
  const test::ClientOptions other_peer{"127.0.0.2"};
  const Case cases[] = {
      {"peer 127.0.0.2 adding", "POST", "/api/runtime-diagnostics", {}, other_peer,
       "本地诊断接口仅限本机使用"},
      {"peer 127.0.0.2 reading", "GET", "/api/runtime-diagnostics/summary", {}, other_peer,
       "本地诊断接口仅限本机使用"},
      {"peer 127.0.0.2 clearing", "POST", "/api/runtime-diagnostics/clear", {}, other_peer,
       "本地诊断接口仅限本机使用"},
      {"a page of another site reading", "GET", "/api/runtime-diagnostics/summary",
       {{"Origin", "http://evil.example"}}, {}, "Cross-origin request refused"},
      {"a sandboxed page reading", "GET", "/api/runtime-diagnostics/summary",
       {{"Origin", "null"}}, {}, "Cross-origin request refused"},
  };
  for (const Case& c : cases) {
    auto reply = test::http_request(server->port(), c.method, c.target, c.headers, "{}", c.options);
    EXPECT_EQ(reply.status, 403) << c.name;
    EXPECT_EQ(json::parse(reply.body), (Json{{"detail", c.detail}})) << c.name;
    // Without this header a browser keeps the reply from the foreign page.
    EXPECT_FALSE(reply.headers.has("access-control-allow-origin")) << c.name;
  }
  EXPECT_EQ(files::read(live), "{\"kept\":1}\n");

  // The counterpart: an Origin header equal to the server's own is let through.
  auto own = test::http_get(server->port(), "/api/runtime-diagnostics/summary",
                            {{"Origin", server->origin()}});
  EXPECT_EQ(own.status, 200);
}

TEST_F(DiagnosticsRoutes, UnwritableLogGives503OnClearOnly) {
  // A plain file takes the place of the logs folder, so the log cannot be opened beneath it,
  // whatever rights the test runs with.
  fs::remove_all(dir / "MorvatAI");
  dir.write("MorvatAI/logs", "a file where the folder should be");
  auto clear = post("/api/runtime-diagnostics/clear", "");
  EXPECT_EQ(clear.status, 503);
  EXPECT_EQ(json::parse(clear.body), (Json{{"detail", "诊断日志不可写"}}));
  // Adding still answers 200 though nothing is stored, as the empty summary shows.
  EXPECT_EQ(post("/api/runtime-diagnostics", "{}").status, 200);
  EXPECT_EQ(records(), Json::array());
}

}  // namespace
}  // namespace morvat
