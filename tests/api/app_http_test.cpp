// The assembled application over real sockets: cross-origin handling, the three static mounts
// and the 202 answer of a still-queued Jimeng task.
#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "http/binding.hpp"
#include "http/error.hpp"
#include "jimeng/pending_error.hpp"
#include "models/validation_reply.hpp"
#include "diagnostics/live_updates.hpp"
#include "support/app_fixture.hpp"
#include "support/ws_test_client.hpp"

namespace morvat {
namespace {

// Sends a preflight and then a plain GET, each once with the fixture's own origin and once with
// another. The grant must echo the caller's origin exactly, and the requested header list comes
// back as it was sent.
TEST(AppHttp, PreflightIsAnsweredForThePagesOwnOriginOnly) {
  test::AppFixture f;
  // The route does not exist: a preflight never reaches routing.
  auto own = f.request("OPTIONS", "/api/anything",
                       {{"Origin", f.origin()},
                        {"Access-Control-Request-Method", "PUT"},
                        {"Access-Control-Request-Headers", "content-type, x-user-id"}});
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, "OK");
  EXPECT_EQ(own.headers.get("access-control-allow-origin"), f.origin());
  EXPECT_EQ(own.headers.get("access-control-allow-methods"),
            "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  EXPECT_EQ(own.headers.get("access-control-allow-headers"), "content-type, x-user-id");
  EXPECT_EQ(own.headers.get("access-control-max-age"), "600");

  // Never "*": a page of another origin gets no grant.
  auto foreign = f.request("OPTIONS", "/api/anything",
                           {{"Origin", "http://elsewhere.example"},
                            {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_FALSE(foreign.headers.has("access-control-allow-origin"));

  // The GET needs a file that exists, so that its 200 comes from the static mount and the header
  // check covers ordinary replies as well as preflights.
  f.dir().write("program/static/app.js", "x");
  auto get = f.get("/static/app.js", {{"Origin", f.origin()}});
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.headers.get("access-control-allow-origin"), f.origin());
  // Only the missing grant matters for the foreign GET; its status is left unchecked.
  EXPECT_FALSE(f.get("/static/app.js", {{"Origin", "http://elsewhere.example"}})
                   .headers.has("access-control-allow-origin"));
}

TEST(AppHttp, StaticMountsServeTheirFolders) {
  test::AppFixture f;
  f.dir().write("program/static/index.html", "<p>home</p>");
  f.dir().write("program/static/app.js", "let a;");
  // Ten bytes whose values equal their offsets: the range 2-5 includes both ends and must give
  // "2345".
  f.dir().write("user-data/assets/output/a.mp4", "0123456789");
  f.dir().write("user-data/output/page.html", "<script></script>");

  // Each row is one request and its expected answer. The rows cover the redirect to the folder's
  // slash form, the index page, HEAD, a refused method, missing files, a byte range and a path
  // that climbs out of its mount.
  struct Case {
    std::string method, target;
    test::HeaderPairs headers;
    int status;
    std::string body;      // "" = not checked
    std::string location;  // "" = none expected
  } cases[] = {
      {"GET", "/static", {}, 307, "", "/static/"},
      {"GET", "/static/", {}, 200, "<p>home</p>", ""},
      {"HEAD", "/static/app.js", {}, 200, "", ""},
      {"POST", "/static/app.js", {}, 405, R"({"detail":"Method Not Allowed"})", ""},
      {"GET", "/output/missing.png", {}, 404, R"({"detail":"Not Found"})", ""},
      {"GET", "/output", {}, 307, "", "/output/"},
      {"GET", "/output/", {}, 404, R"({"detail":"Not Found"})", ""},
      {"GET", "/assets/output/a.mp4", {{"Range", "bytes=2-5"}}, 206, "2345", ""},
      {"GET", "/assets/output/../../../program/static/app.js", {}, 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto reply = f.request(c.method, c.target, c.headers);
    EXPECT_EQ(reply.status, c.status);
    // Rows with an empty body skip this check, so the HEAD row and the redirects assert only
    // status and location.
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
    // Checked for every row: where no redirect is expected, the header must read as empty.
    EXPECT_EQ(reply.headers.get("location"), c.location);
  }

  // User media is sandboxed; a page among it is only ever a download.
  auto video = f.get("/assets/output/a.mp4");
  EXPECT_EQ(video.headers.get("x-content-type-options"), "nosniff");
  EXPECT_EQ(video.headers.get("content-security-policy"), "sandbox");
  auto page = f.get("/output/page.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.get("content-security-policy"), "sandbox");
  EXPECT_NE(page.headers.get("content-disposition").find("attachment"), std::string::npos);
  // The front end is not user media.
  EXPECT_FALSE(f.get("/static/app.js").headers.has("content-security-policy"));

  // A 404 page in the front end's folder answers what it cannot find.
  f.dir().write("program/static/404.html", "<p>lost</p>");
  // The page replaces the JSON detail as the body, but the status must stay 404 so that callers
  // still see a miss.
  auto lost = f.get("/static/nothing.html");
  EXPECT_EQ(lost.status, 404);
  EXPECT_EQ(lost.body, "<p>lost</p>");
}

TEST(AppHttp, StillQueuedJimengTaskAnswers202) {
  // Three shapes of queue information: position and length give the message with "3/12", a
  // position alone falls back to the general message, and so does a value that is not an object.
  struct Case {
    Json queue_info;
    std::string message;
  } cases[] = {
      {{{"queue_idx", 3}, {"queue_length", 12}},
       "即梦云端排队中（第 3/12 位），任务未丢失，可继续等待或手动查询。submit_id=s-1"},
      {{{"queue_idx", 3}}, "即梦任务仍在生成中，任务未丢失。submit_id=s-1"},
      {"not an object", "即梦任务仍在生成中，任务未丢失。submit_id=s-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queue_info.dump());
    // The route has to be added before the server starts, and all it does is throw, so the reply
    // tested is the one the application makes from the exception. The captured row belongs to the
    // array outside the loop and outlives this pass's fixture.
    test::AppFixture f({.before_start = [&c](app::App& a) {
      a.server().router().get("/test/pending", [&c](http::Request&) -> http::Response {
        throw jimeng::JimengPendingError("s-1", "video", c.queue_info, {{"raw", true}});
      });
    }});
    auto reply = f.get("/test/pending");
    EXPECT_EQ(reply.status, 202);
    EXPECT_EQ(reply.headers.get("content-type"), "application/json");
    // A queue_info that is not an object is answered as {}, so clients can read members from it
    // without checking its type.
    Json expected = {{"jimeng_pending", true},
                     {"submit_id", "s-1"},
                     {"kind", "video"},
                     {"queue_info", c.queue_info.is_object() ? c.queue_info : Json::object()},
                     {"message", c.message}};
    // Comparing the text rather than parsed values also pins the compact form of the body.
    EXPECT_EQ(reply.body, json::dump_compact(expected));
  }
}

// Three routes fail in three ways: an error with a chosen status, an ordinary exception and a
// parameter that does not bind. Each must keep its own reply shape.
TEST(AppHttp, HandlerFailuresKeepTheirShapes) {
  test::AppFixture f({.before_start = [](app::App& a) {
    a.server().router().get("/test/http-error", [](http::Request&) -> http::Response {
      throw http::Error(409, "画布已被修改");
    });
    a.server().router().get("/test/crash", [](http::Request&) -> http::Response {
      throw std::runtime_error("boom");
    });
    a.server().router().get("/test/bound", [](http::Request& q) {
      http::Binder b(q);
      const auto limit = b.query_int("limit", 60);
      b.finish();
      return http::Response::json(limit);
    });
  }});
  // Binding failures get the readable text of the request models.
  auto bad = f.get("/test/bound?limit=many");
  // Stops the test here on any other status, because the next line parses the body as a validation
  // reply.
  ASSERT_EQ(bad.status, 422);
  const Json body = json::parse(bad.body);
  // The detail is worked out again from the reply's own error list, so the test holds without
  // fixing the wording.
  EXPECT_EQ(body["detail"], models::friendly_validation_error(body["errors"]));
  // The location names where the value came from and then the parameter, as a two-element array.
  EXPECT_EQ(body["errors"][0]["loc"], Json({"query", "limit"}));

  auto conflict = f.get("/test/http-error");
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, R"({"detail":"画布已被修改"})");
  auto crash = f.get("/test/crash");
  EXPECT_EQ(crash.status, 500);
  // The exception's text, "boom", must not appear in the reply.
  EXPECT_EQ(crash.body, "Internal Server Error");
  // The process is still serving.
  EXPECT_EQ(f.get("/test/http-error").status, 409);
}

// The WebSocket belongs to the App's hub, and the start-up hook gave the hub the server's loop,
// so an update handed over from another thread reaches the open page.
TEST(AppHttp, LiveUpdatesReachTheOpenPages) {
  test::AppFixture f;
  test::WsClient page(f.port(), "/ws/stats?client_id=page-1");
  ASSERT_TRUE(page.open());
  // The count sent on connecting has to be read first; otherwise the later read would return it in
  // place of the new image.
  auto count = page.read_text();
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(json::parse(*count)["type"], "stats");

  // Asserted before the hand-over, which needs the loop that start-up stores here.
  ASSERT_TRUE(f.app().shared().global_loop.is_set());
  // The call is made on the test's thread and passes the work as a function that receives the hub.
  // The assertion covers the hand-over being accepted; the read below shows that the broadcast
  // reached the page.
  ASSERT_TRUE(diagnostics::hand_off(f.app().shared().global_loop, f.app().live_updates(),
                                    [](diagnostics::ConnectionManager& hub) {
                                      hub.broadcast_new_image({{"url", "/assets/output/a.png"}});
                                    }));
  auto update = page.read_text();
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(json::parse(*update)["type"], "new_image");
}

}  // namespace
}  // namespace morvat
