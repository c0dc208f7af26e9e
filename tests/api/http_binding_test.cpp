// Binding request values: conversions, collected failures and the 422 reply, JSON and form bodies.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/json.hpp"
#include "http/binding.hpp"
#include "support/http_test_client.hpp"
#include "support/test_server.hpp"

namespace morvat {
namespace {

using http::Binder;
using http::Request;
using http::Response;

// Serves a small router whose handlers bind query, header, path, body and form values and echo
// them as JSON, then checks the replies over real HTTP. Each binding handler reads its values
// through a Binder, which collects failures rather than stopping at the first, and calls finish()
// before using them; failed bindings come back as one 422 listing the items. Each fixture test
// gets a server of its own, so no state passes between tests. The last two tests build their own
// servers, for the raw request accessors and for a plugged detail formatter.
struct Item {
  std::string name;
};

// A small record validator of the shape the request models provide.
std::optional<Item> validate_item(const Json& value, Json& errors) {
  // The checks run from the outside in and each returns at once, so one value yields at most one
  // failure. The object check has to come first, since the lookup by key below makes sense only
  // for an object.
  if (!value.is_object()) {
    errors.push_back(http::failure_item("model_attributes_type", Json::array({"body"}),
                                        "Input should be a valid dictionary", value));
    return std::nullopt;
  }
  auto it = value.find("name");
  if (it == value.end()) {
    // The location is written as if the value were the whole body. For a list element the reply
    // still shows the index: the second element of [{"name":"a"},{}] is reported at
    // ["body",1,"name"], so the validator need not know its position.
    errors.push_back(http::failure_item("missing", Json::array({"body", "name"}),
                                        "Field required", nullptr));
    return std::nullopt;
  }
  if (!it->is_string()) {
    errors.push_back(http::failure_item("string_type", Json::array({"body", "name"}),
                                        "Input should be a valid string", *it));
    return std::nullopt;
  }
  return Item{it->get<std::string>()};
}

// Handlers read all their values first, then call finish(), then build the reply. The order of the
// reads matters, because failures are listed in the order in which they were met.
http::Router binding_router() {
  http::Router r;
  r.get("/query", [](Request& q) {
    Binder b(q);
    auto limit = b.query_int("limit", 60);
    auto on = b.query_bool("on", false);
    auto ratio = b.query_float("ratio", 1.5);
    b.finish();
    return Response::json({{"limit", limit}, {"on", on}, {"ratio", ratio}});
  });
  r.get("/header", [](Request& q) {
    Binder b(q);
    auto uid = b.header("x_user_id", "");
    b.finish();
    return Response::json({{"uid", uid}});
  });
  r.post("/items/{item_id}", [](Request& q) {
    Binder b(q);
    auto id = b.path("item_id");
    // With no default the value is required: leaving it out is a "missing" failure, whereas /query
    // falls back to 60 for its limit.
    auto mode = b.query_int("mode");
    auto body = b.body<Item>(validate_item);
    // Must stay ahead of the reply: body is empty when the validator returned nullopt, and
    // body->name below relies on finish() not returning after a failure.
    b.finish();
    return Response::json({{"id", id}, {"mode", mode}, {"name", body->name}});
  });
  r.post("/object", [](Request& q) {
    Binder b(q);
    Json obj = b.body_object();
    b.finish();
    return Response::json(obj);
  });
  r.post("/optional", [](Request& q) {
    Binder b(q);
    // An empty request body is no failure here and leaves body unset, so the reply names
    // "default"; a body that is sent still goes through the validator.
    auto body = b.optional_body<Item>(validate_item);
    b.finish();
    return Response::json({{"name", body ? body->name : "default"}});
  });
  r.post("/list", [](Request& q) {
    Binder b(q);
    auto items = b.body_list<Item>(validate_item);
    b.finish();
    Json names = Json::array();
    for (const auto& i : items) names.push_back(i.name);
    return Response::json(names);
  });
  r.post("/upload", [](Request& q) {
    Binder b(q);
    auto files = b.files("file");
    auto note = b.form("note", "none");
    b.finish();
    Json out = Json::array();
    for (const auto& f : files) out.push_back({{"name", f.filename}, {"size", f.content.size()}});
    return Response::json({{"files", out}, {"note", note}});
  }, {http::RunOn::Pool, http::BodyLimit::Upload});
  return r;
}

struct Fixture : ::testing::Test {
  test::TestServer server{binding_router()};
  http::Headers hdr;
  test::HttpReply post(const std::string& target, const std::string& body,
                       const std::string& content_type) {
    test::HeaderPairs h;
    // An empty content type means that the header is not sent at all, which is how the table tests
    // a request without one.
    if (!content_type.empty()) h.emplace_back("Content-Type", content_type);
    return test::http_request(server.port(), "POST", target, h, body);
  }
};

using HttpBinding = Fixture;

// Parameters a case leaves out take the handler's defaults, so each 422 row has exactly one bad
// value and one expected item.
TEST_F(HttpBinding, QueryValuesConvertOrFailAtTheirLocation) {
  struct Case {
    std::string query;
    int status;
    Json expect;  // the reply body for 200, the failing item's type for 422
  } cases[] = {
      {"", 200, {{"limit", 60}, {"on", false}, {"ratio", 1.5}}},
      {"?limit=7&on=TRUE&ratio=2", 200, {{"limit", 7}, {"on", true}, {"ratio", 2.0}}},
      {"?limit=-3&on=0", 200, {{"limit", -3}, {"on", false}, {"ratio", 1.5}}},
      {"?limit=1&limit=2", 200, {{"limit", 2}, {"on", false}, {"ratio", 1.5}}},  // last wins
      {"?limit=", 422, "int_parsing"},  // empty is text, not absent
      {"?limit=abc", 422, "int_parsing"},
      {"?limit=1.5", 422, "int_parsing"},
      // Whole numbers beyond 64 bits bind as the nearest 64-bit value.
      {"?limit=99999999999999999999", 200, {{"limit", INT64_MAX}, {"on", false}, {"ratio", 1.5}}},
      {"?limit=%2B99999999999999999999", 200, {{"limit", INT64_MAX}, {"on", false}, {"ratio", 1.5}}},
      {"?limit=-99999999999999999999", 200, {{"limit", INT64_MIN}, {"on", false}, {"ratio", 1.5}}},
      {"?limit=99999999999999999999x", 422, "int_parsing"},
      {"?limit=-", 422, "int_parsing"},
      {"?on=maybe", 422, "bool_parsing"},
      {"?ratio=x", 422, "float_parsing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The query is appended as written, so escapes must already be in the table: %2B reaches the
    // binder as a plus sign, where a bare + would be decoded to a space.
    auto reply = test::http_get(server.port(), "/query" + c.query);
    ASSERT_EQ(reply.status, c.status) << reply.body;
    auto body = json::parse(reply.body);
    if (c.status == 200) {
      EXPECT_EQ(body, c.expect);
    } else {
      ASSERT_EQ(body["errors"].size(), 1u);
      EXPECT_EQ(body["errors"][0]["type"], c.expect);
      EXPECT_EQ(body["errors"][0]["loc"][0], "query");
    }
  }
}

// The handler asks for x_user_id and the binder looks for x-user-id. A header that does not match
// is simply absent, so the default "" comes back instead of an error.
TEST_F(HttpBinding, HeaderNameUsesDashesInAnyCase) {
  struct Case {
    test::HeaderPairs headers;
    std::string uid;
  } cases[] = {
      {{{"X-User-Id", "u1"}}, "u1"},
      {{{"x-user-id", "u2"}}, "u2"},
      {{{"X_User_Id", "u3"}}, ""},  // underscores are not dashes
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto reply = test::http_get(server.port(), "/header", c.headers);
    EXPECT_EQ(json::parse(reply.body)["uid"], c.uid);
  }
}

// A missing content type counts as JSON, as do parameters after the type and a +json suffix. The
// extra member passes because validate_item looks only at name.
TEST_F(HttpBinding, JsonBodyByContentType) {
  struct Case {
    std::string content_type, body;
    int status;
  } cases[] = {
      {"", R"({"name":"a"})", 200},
      {"application/json", R"({"name":"a","extra":1})", 200},
      {"application/json; charset=utf-8", R"({"name":"a"})", 200},
      {"application/vnd.api+json", R"({"name":"a"})", 200},
      {"text/plain", R"({"name":"a"})", 422},
      {"application/x-www-form-urlencoded", "name=a", 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    // Path and mode are valid in every case, so a 422 can come only from the body.
    auto reply = post("/items/7?mode=1", c.body, c.content_type);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(json::parse(reply.body), (Json{{"id", "7"}, {"mode", 1}, {"name", "a"}}));
    }
  }
}

// Both the query and the body are wrong, to show that the first failure does not hide the second.
// The handler reads mode before the body, hence the order; detail joins each location with dots,
// adds the message and puts one item on each line.
TEST_F(HttpBinding, FailuresAreCollectedInOrderAndInputsLeftOut) {
  auto reply = post("/items/7?mode=x", R"({"name": 5, "secret": "k"})", "application/json");
  ASSERT_EQ(reply.status, 422);
  auto body = json::parse(reply.body);
  ASSERT_EQ(body["errors"].size(), 2u);
  EXPECT_EQ(body["errors"][0]["loc"], Json::array({"query", "mode"}));
  EXPECT_EQ(body["errors"][1]["loc"], Json::array({"body", "name"}));
  // The validator passed the offending 5 to failure_item, yet the reply must not echo it, nor
  // anything else the client sent.
  for (const auto& item : body["errors"]) EXPECT_FALSE(item.contains("input"));
  EXPECT_EQ(body["detail"], "query.mode: Input should be a valid integer, unable to parse string "
                            "as an integer\nbody.name: Input should be a valid string");

  // Now both values are absent: the query item is compared whole, so an additional member in it
  // would fail the test, and the empty body is reported at "body" itself, not at body.name.
  auto missing = post("/items/7", "", "application/json");
  ASSERT_EQ(missing.status, 422);
  auto items = json::parse(missing.body)["errors"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (Json{{"type", "missing"}, {"loc", {"query", "mode"}}, {"msg", "Field required"}}));
  EXPECT_EQ(items[1]["loc"], Json::array({"body"}));
}

// The trailing comma makes the text invalid. Only the kind of the position and of the parser's
// message is checked, not their values.
TEST_F(HttpBinding, InvalidJsonNamesThePosition) {
  auto reply = post("/object", "{\"a\": 1,}", "application/json");
  ASSERT_EQ(reply.status, 422);
  auto item = json::parse(reply.body)["errors"][0];
  EXPECT_EQ(item["type"], "json_invalid");
  EXPECT_EQ(item["msg"], "JSON decode error");
  ASSERT_EQ(item["loc"].size(), 2u);
  EXPECT_EQ(item["loc"][0], "body");
  EXPECT_TRUE(item["loc"][1].is_number_integer());
  EXPECT_TRUE(item["ctx"]["error"].is_string());
}

TEST_F(HttpBinding, BodyKinds) {
  struct Case {
    std::string target, body;
    int status;
    std::string reply;  // for 200; for 422 the first item's loc as JSON
  } cases[] = {
      {"/object", R"({"any":[1,{"b":null}]})", 200, R"({"any":[1,{"b":null}]})"},
      {"/object", "[1,2]", 422, R"(["body"])"},
      {"/optional", "", 200, R"({"name":"default"})"},
      {"/optional", R"({"name":"x"})", 200, R"({"name":"x"})"},
      {"/list", R"([{"name":"a"},{"name":"b"}])", 200, R"(["a","b"])"},
      {"/list", R"([{"name":"a"},{}])", 422, R"(["body",1,"name"])"},
      {"/list", R"({"name":"a"})", 422, R"(["body"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto reply = post(c.target, c.body, "application/json");
    ASSERT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 200) {
      // Compared as text, so member order and compact separators count too; the 422 branch
      // compares parsed JSON, where spacing does not matter.
      EXPECT_EQ(reply.body, c.reply);
    } else {
      EXPECT_EQ(json::parse(reply.body)["errors"][0]["loc"], json::parse(c.reply));
    }
  }
}

// Each tuple is name, file name, content. An empty file name makes a plain form field, without the
// filename parameter or a Content-Type line. The boundary XyZ is fixed here and must match the one
// in the request's content type, and no content may contain it.
std::string multipart(const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  std::string out;
  for (const auto& [name, filename, content] : parts) {
    out += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!filename.empty()) out += "; filename=\"" + filename + "\"\r\nContent-Type: image/png";
    // The blank line ends the part's headers. The final CRLF belongs to the next delimiter, not to
    // the content, so "PNG1" arrives as 4 bytes.
    out += "\r\n\r\n" + content + "\r\n";
  }
  return out + "--XyZ--\r\n";
}

TEST_F(HttpBinding, FormBodies) {
  const std::string type = "multipart/form-data; boundary=XyZ";
  auto ok = post("/upload", multipart({{"file", "a.png", "PNG1"}, {"file", "b.png", "P2"},
                                       {"note", "", "你好"}}), type);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json::parse(ok.body),
            (Json{{"files", {{{"name", "a.png"}, {"size", 4}}, {{"name", "b.png"}, {"size", 2}}}},
                  {"note", "你好"}}));

  // The part is well formed but named image, so the required file is missing; note has a default
  // and adds no second item.
  auto wrong = post("/upload", multipart({{"image", "a.png", "PNG"}}), type);
  ASSERT_EQ(wrong.status, 422);
  EXPECT_EQ(json::parse(wrong.body)["errors"][0]["loc"], Json::array({"body", "file"}));
  EXPECT_EQ(json::parse(wrong.body)["errors"][0]["type"], "missing");

  // 2 << 20 is 2097152 bytes, twice the 1024KB allowed for a part. The form itself is refused, so
  // the reply is a plain 400 with a detail, not a 422 with items.
  auto big = post("/upload", multipart({{"file", "a.png", "x"}, {"note", "", std::string(2 << 20, 'a')}}), type);
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, R"({"detail":"Part exceeded maximum size of 1024KB."})");
}

TEST(HttpRawRequest, AccessorsOfTheRawRequest) {
  http::Router r;
  // The :path form lets the parameter span slashes, so rest can hold "a b/c".
  r.post("/raw/{rest:path}", [](Request& q) {
    Json body = q.json();  // 400 when the body is not JSON
    auto cookies = q.cookies();
    return Response::json({{"method", q.method},
                           {"path", q.path},
                           {"rest", q.path_param("rest")},
                           {"target", q.target},
                           {"tags", q.query_values("tag")},
                           {"peer", q.peer_address},
                           {"session", cookies["session"]},
                           {"body", body}});
  });
  test::TestServer server(std::move(r));
  // Path and query decode differently: %20 becomes a space in path and rest, + becomes one in the
  // tag values, and target keeps the raw text. The quotes around the cookie value are dropped.
  auto reply = test::http_request(server.port(), "POST", "/raw/a%20b/c?tag=x&tag=y+z",
                                  {{"Cookie", "theme=dark; session=\"s1\""}}, R"({"k":[1]})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json::parse(reply.body),
            (Json{{"method", "POST"},
                  {"path", "/raw/a b/c"},
                  {"rest", "a b/c"},
                  {"target", "/raw/a%20b/c?tag=x&tag=y+z"},
                  {"tags", {"x", "y z"}},
                  {"peer", "127.0.0.1"},
                  {"session", "s1"},
                  {"body", {{"k", {1}}}}}));
  // Reading JSON straight from the request gives a fixed 400, unlike the binder's 422 with a
  // position.
  auto bad = test::http_request(server.port(), "POST", "/raw/x", {}, "{oops");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"detail":"There was an error parsing the body"})");
}

TEST(HttpBindingFormatter, PluggedFormatterWritesTheDetail) {
  test::TestServer server(binding_router(), test::test_server_config(), [](http::Server& s) {
    // The formatter receives the array of failure items and its result becomes the reply's detail;
    // one bad limit gives a count of 1.
    s.set_validation_formatter([](const Json& items) {
      return "请求参数不正确：" + std::to_string(items.size());
    });
  });
  auto reply = test::http_get(server.port(), "/query?limit=x");
  ASSERT_EQ(reply.status, 422);
  EXPECT_EQ(json::parse(reply.body)["detail"], "请求参数不正确：1");
}

}  // namespace
}  // namespace morvat
