// Request records bound over HTTP, and the readable 422 replies the server sends for them.
#include <string>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "http/binding.hpp"
#include "models/requests.hpp"
#include "models/validation_reply.hpp"
#include "support/http_test_client.hpp"
#include "support/test_server.hpp"

namespace morvat {
namespace {

using http::Binder;
using http::Request;
using http::Response;

// Routes shaped like the real ones: a record body, a list body, an optional body.
http::Router models_router(const models::Limits& limits) {
  http::Router r;
  // The handlers capture limits by value because they outlive this function's reference parameter.
  r.post("/t/online-image", [limits](Request& q) {
    Binder b(q);
    auto body = b.body<models::OnlineImageRequest>(
        models::validator<models::OnlineImageRequest>(limits));
    // The handler dereferences body right after this call without testing it, so finish() has to
    // come first: a failed binding must leave the handler here.
    b.finish();
    return Response::json(models::to_json(*body));
  });
  r.put("/t/providers", [limits](Request& q) {
    Binder b(q);
    auto list = b.body_list<models::ApiProviderPayload>(
        models::validator<models::ApiProviderPayload>(limits));
    b.finish();
    // Answering with just the ids, in list order, is enough to show that the entries arrived as
    // records.
    Json ids = Json::array();
    for (const auto& p : list) ids.push_back(p.id);
    return Response::json(ids);
  });
  r.post("/t/update", [limits](Request& q) {
    Binder b(q);
    auto body = b.optional_body<models::UpdateRequest>(
        models::validator<models::UpdateRequest>(limits));
    b.finish();
    // An absent body becomes a default-built record, so the reply shows the defaults.
    return Response::json(models::to_json(body.value_or(models::UpdateRequest{})));
  });
  r.post("/t/rollback", [limits](Request& q) {
    Binder b(q);
    // Uses body where the update route uses optional_body, so the same empty request is refused
    // here.
    auto body = b.body<models::RollbackRequest>(models::validator<models::RollbackRequest>(limits));
    b.finish();
    return Response::json(models::to_json(*body));
  });
  return r;
}

struct ModelsHttp : ::testing::Test {
  // The first limit is the longest prompt allowed. Ten characters keep the test bodies short:
  // "0123456789" passes and "01234567890" fails.
  test::TestServer server{models_router(models::Limits{10, 4000, 20000}),
                          test::test_server_config(), [](http::Server& s) {
                            // The readable "detail" lines expected below depend on this formatter
                            // being installed on the server.
                            s.set_validation_formatter(models::friendly_validation_error);
                          }};

  test::HttpReply send(const char* method, const char* target, const std::string& body,
                       const char* content_type = "application/json") {
    test::HeaderPairs h;
    // An empty content type sends no header at all, which is how the tests leave a body out
    // completely.
    if (*content_type) h.emplace_back("Content-Type", content_type);
    return test::http_request(server.port(), method, target, h, body);
  }
};

TEST_F(ModelsHttp, ValidBodiesReachTheHandlerWithDefaults) {
  // The prompt has exactly the ten characters allowed, and "extra" is a field the record does not
  // know; it is dropped, not refused.
  auto r = send("POST", "/t/online-image", R"({"prompt":"0123456789","extra":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json out = json::parse(r.body);
  EXPECT_EQ(out["prompt"], "0123456789");
  EXPECT_EQ(out["provider_id"], "comfly");
  EXPECT_FALSE(out.contains("extra"));

  // The update body may be left out; the list body takes an array of records.
  r = send("POST", "/t/update", "", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body),
            json::parse(R"({"auto_restart":false,"restart_delay":3,"source":"github",
                            "fallback":true,"allow_downgrade":false})"));
  r = send("PUT", "/t/providers", R"([{"id":"a","api_key":null},{"id":"b"}])");
  ASSERT_EQ(r.status, 200) << r.body;
  // The null api_key passes as no value, whereas a number in the same field is refused in the
  // table below.
  EXPECT_EQ(json::parse(r.body), Json::array({"a", "b"}));
}

TEST_F(ModelsHttp, FailuresAnswer422WithOneReadableLineEach) {
  struct Case {
    const char* what;
    const char* method;
    const char* target;
    std::string body;
    const char* content_type;
    // One line for each error, joined by line breaks. A line normally starts with a label taken
    // from the last part of the location, so body, reference_images, 0, url gives "url". The
    // prompt has its own label, and a location of just "body" is called the request parameters.
    std::string detail;
    const char* locs;  // the "loc" of every error item, in order
  };
  // A JSON syntax error is located by its offset in the text. In {prompt the parser fails at 1,
  // just after the brace. In {"prompt":1e400} the number starts at 10, after one brace, eight
  // characters of quoted key and a colon. A body sent as text/plain is not parsed, so even valid
  // JSON fails as "not a dictionary". A bad list entry has its index in the location, counted from
  // 0.
  const Case table[] = {
      {"a prompt one over its limit", "POST", "/t/online-image", R"({"prompt":"01234567890"})",
       "application/json",
       "提示词过长：当前内容超过后端上限 10 个字符。请拆分为多个提示词节点，或先用 LLM "
       "节点压缩后再生成。",
       R"([["body","prompt"]])"},
      {"two failures, two lines", "POST", "/t/online-image",
       R"({"prompt":"","reference_images":[{"url":1}]})", "application/json",
       "提示词格式不正确：String should have at least 1 character\n"
       "url格式不正确：Input should be a valid string",
       R"([["body","prompt"],["body","reference_images",0,"url"]])"},
      {"an array for an object body", "POST", "/t/online-image", "[]", "application/json",
       "请求参数格式不正确：Input should be a valid dictionary or instance of OnlineImageRequest",
       R"([["body"]])"},
      {"text that is not JSON", "POST", "/t/online-image", "{prompt", "application/json",
       "1格式不正确：JSON decode error", R"([["body",1]])"},
      {"a number too large for a double", "POST", "/t/online-image", R"({"prompt":1e400})",
       "application/json", "10格式不正确：JSON decode error", R"([["body",10]])"},
      {"JSON sent as plain text", "POST", "/t/online-image", R"({"prompt":"p"})", "text/plain",
       "请求参数格式不正确：Input should be a valid dictionary or instance of OnlineImageRequest",
       R"([["body"]])"},
      {"an object for the provider list", "PUT", "/t/providers", R"({"id":"a"})",
       "application/json", "请求参数格式不正确：Input should be a valid list", R"([["body"]])"},
      {"a bad entry of the provider list", "PUT", "/t/providers",
       R"([{"id":"a"},{"id":"b","api_key":3}])", "application/json",
       "api_key格式不正确：Input should be a valid string", R"([["body",1,"api_key"]])"},
      {"the rollback body may not be left out", "POST", "/t/rollback", "", "",
       "请求参数格式不正确：Field required", R"([["body"]])"},
      {"a present update body is validated", "POST", "/t/update", R"({"restart_delay":"soon"})",
       "application/json",
       "restart_delay格式不正确：Input should be a valid integer, unable to parse string as an "
       "integer",
       R"([["body","restart_delay"]])"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.what);
    auto r = send(c.method, c.target, c.body, c.content_type);
    ASSERT_EQ(r.status, 422) << r.body;
    Json reply = json::parse(r.body);
    // "detail" must be the first key of the reply, not merely present.
    EXPECT_EQ(reply.begin().key(), "detail");
    EXPECT_EQ(reply["detail"], c.detail);
    // Comparing the whole list of locations also catches a missing error, an extra one or a
    // changed order.
    Json locs = Json::array();
    for (const auto& e : reply["errors"]) locs.push_back(e["loc"]);
    EXPECT_EQ(locs, json::parse(c.locs));
  }
}

TEST_F(ModelsHttp, RejectedValuesAreNotEchoed) {
  // The value is text that cannot be read as a boolean, so validation has to refuse it and might
  // be tempted to quote it.
  auto r = send("PUT", "/t/providers", R"([{"id":"a","enabled":"sk-secret-value"}])");
  ASSERT_EQ(r.status, 422);
  // Searches the complete reply, so the value may not turn up in the readable line or in the error
  // items.
  EXPECT_EQ(r.body.find("sk-secret-value"), std::string::npos) << r.body;
  Json item = json::parse(r.body)["errors"][0];
  // Shows that the refusal is about this very value, so the absence checked above means something.
  EXPECT_EQ(item["type"], "bool_parsing");
  EXPECT_FALSE(item.contains("input"));
}

}  // namespace
}  // namespace morvat
