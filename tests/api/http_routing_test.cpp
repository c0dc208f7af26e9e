// Finding the registration for a request: order, parameters, 405, the trailing-slash 307, 404.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/http_test_client.hpp"
#include "support/test_server.hpp"

namespace morvat {
namespace {

using http::Request;
using http::Response;
using http::Router;

// The routes served here reply through this helper, so the body shows which registration ran and
// which decoded parameters it received.
Response echo(const char* name, Request& req) {
  // Starting from an empty object makes a route without parameters report {}, which the table in
  // the first test compares with Json::object().
  Json params = Json::object();
  for (const auto& [k, v] : req.path_params) params[k] = v;
  return Response::json({{"handler", name}, {"params", params}});
}

Router app_router() {
  Router r;
  // Must stay ahead of the {canvas_id} route, whose pattern also fits "trash"; the first
  // registration that fits path and method wins.
  r.get("/api/canvases/trash", [](Request& q) { return echo("trash", q); }, {http::RunOn::Quick});
  r.get("/api/canvases/{canvas_id}", [](Request& q) { return echo("canvas", q); }, {http::RunOn::Quick});
  // A ":path" parameter may span slashes or be empty, while the plain {id} on the next route stops
  // at a slash. That is why "x%2Fy" finds no item-file route once decoded.
  r.get("/api/workflows/{name:path}", [](Request& q) { return echo("workflow", q); });
  r.get("/api/items/{id}/file", [](Request& q) { return echo("item-file", q); });
  // GET and POST are separate registrations of one path, so a PUT is answered with "Allow: GET"
  // from this one alone.
  r.get("/api/conversations", [](Request& q) { return echo("list", q); });
  r.post("/api/conversations", [](Request& q) { return echo("create", q); });
  r.get("/api/config", [](Request& q) { return echo("config", q); });
  // Registered with its final slash, so here the redirect adds a slash, whereas for /api/config it
  // drops one.
  r.add({"GET", "POST"}, "/api/both/", [](Request& q) { return echo("both", q); });
  return r;
}

TEST(HttpRouting, FindsTheFirstFullMatchInRegistrationOrder) {
  test::TestServer server(app_router());
  struct Case {
    std::string target;
    // Empty means that no route should match: the loop then expects 404 and leaves params unread.
    std::string handler;
    Json params;
  } cases[] = {
      {"/api/canvases/trash", "trash", Json::object()},
      {"/api/canvases/abc", "canvas", {{"canvas_id", "abc"}}},
      {"/api/canvases/%E7%94%BB%E5%B8%83", "canvas", {{"canvas_id", "画布"}}},
      {"/api/workflows/a/b/c.json", "workflow", {{"name", "a/b/c.json"}}},
      {"/api/workflows/", "workflow", {{"name", ""}}},
      // A percent-encoded "/" counts as "/" once the path is decoded.
      {"/api/workflows/a%2Fb.json", "workflow", {{"name", "a/b.json"}}},
      {"/api/items/x%2Fy/file", "", nullptr},
      {"/api/conversations?x=1", "list", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = test::http_get(server.port(), c.target);
    if (c.handler.empty()) {
      EXPECT_EQ(reply.status, 404);
      continue;
    }
    // A wrong status ends the whole test here, before the body is parsed as an echo reply.
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto body = json::parse(reply.body);
    EXPECT_EQ(body["handler"], c.handler);
    EXPECT_EQ(body["params"], c.params);
  }
}

TEST(HttpRouting, PatternRegisteredFirstTakesTheLiteralPath) {
  Router r;
  r.get("/api/canvases/{canvas_id}", [](Request& q) { return echo("canvas", q); });
  r.get("/api/canvases/trash", [](Request& q) { return echo("trash", q); });
  test::TestServer server(std::move(r));
  auto body = json::parse(test::http_get(server.port(), "/api/canvases/trash").body);
  EXPECT_EQ(body["handler"], "canvas");
  EXPECT_EQ(body["params"]["canvas_id"], "trash");
}

// Without a full match, a pattern that fits under another method gives 405, a path that fits only
// after its final slash is added or dropped gives 307 with the query kept, and the rest give 404.
TEST(HttpRouting, MismatchesAnswer405Or307Or404) {
  test::TestServer server(app_router());
  struct Case {
    std::string method, target;
    int status;
    // Both headers are compared in every case, so an empty string also checks that a redirect
    // carries no Allow and a 405 no Location.
    std::string allow, location;
  } cases[] = {
      // Allow names only the methods of the first route whose pattern matches.
      {"PUT", "/api/conversations", 405, "GET", ""},
      {"DELETE", "/api/both/", 405, "GET, POST", ""},
      // GET routes do not answer HEAD.
      {"HEAD", "/api/config", 405, "GET", ""},
      {"GET", "/api/config/", 307, "", "/api/config"},
      {"GET", "/api/config/?a=1&b=%20", 307, "", "/api/config?a=1&b=%20"},
      {"GET", "/api/both", 307, "", "/api/both/"},
      // Only the path with "/" changed matches, and only by pattern: still a redirect.
      {"PUT", "/api/config/", 307, "", "/api/config"},
      {"GET", "/nothing", 404, "", ""},
      {"GET", "/", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto reply = test::http_request(server.port(), c.method, c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers.get("allow"), c.allow);
    EXPECT_EQ(reply.headers.get("location"), c.location);
    // A reply to HEAD carries no body, so there is no detail text to compare.
    if (c.status == 405 && c.method != "HEAD") {
      EXPECT_EQ(reply.body, R"({"detail":"Method Not Allowed"})");
    }
    if (c.status == 404) {
      EXPECT_EQ(reply.body, R"({"detail":"Not Found"})");
    }
  }
}

// Adding the final slash makes "//evil.example/x" fit the pattern, with rest = "/evil.example/x".
// A Location starting with "//" would be read as a host name, so the second slash goes out as %2F
// and the target stays a path on this server.
TEST(HttpRouting, TrailingSlashRedirectNeverNamesAnotherHost) {
  Router r;
  r.get("/{rest:path}/", [](Request& q) { return echo("catch-all", q); });
  test::TestServer server(std::move(r));
  auto reply = test::http_get(server.port(), "//evil.example/x");
  EXPECT_EQ(reply.status, 307);
  EXPECT_EQ(reply.headers.get("location"), "/%2Fevil.example/x/");
}

TEST(HttpRouting, PatternMatcherEdgeCases) {
  struct Case {
    std::string pattern, path;
    bool matches;
    // An ordered list, so the comparison covers the order of the captures as well as their values.
    std::vector<std::pair<std::string, std::string>> params;
  } cases[] = {
      {"/a/{x}", "/a/", false, {}},
      {"/a/{x}", "/a/b/c", false, {}},
      {"/a/{x}.json", "/a/b.c.json", true, {{"x", "b.c"}}},
      {"/a/{x}/{rest:path}", "/a/b/", true, {{"x", "b"}, {"rest", ""}}},
      {"/A/{x}", "/a/b", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " " + c.path);
    auto got = Router::match_pattern(c.pattern, c.path);
    ASSERT_EQ(got.has_value(), c.matches);
    if (got) {
      EXPECT_EQ(*got, c.params);
    }
  }
  // An unclosed brace makes the registration itself throw, before any request is matched.
  EXPECT_THROW(Router().get("/a/{x", {}), std::invalid_argument);
}

}  // namespace
}  // namespace morvat
