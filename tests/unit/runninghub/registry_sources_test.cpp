// The registry read and the LLM model list against fake upstreams.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/text.hpp"
#include "providers/model_lists.hpp"
#include "runninghub/catalog.hpp"
#include "runninghub/credentials.hpp"
#include "runninghub/registry.hpp"
#include "runninghub/registry_sources.hpp"
#include "unit/runninghub/fixture.hpp"

namespace morvat::runninghub {
namespace {

using test::Fixture;

// The last four characters show up again in the masked form ••••••••1234 that a later test
// expects, so a new key value means changing that text too.
const Environment::Variables kKey = {{"RUNNINGHUB_API_KEY", "rh-secret-key-1234"}};
const std::string kHtml = "<!DOCTYPE html><html><head><title>login</title></head>" + std::string(300, 'x') + "</html>";

// The LLM lists on two paths of the fake: /a (first host) and /b (second host).
Fixture two_llm_hosts() {
  // The callback points the upstream addresses at paths of the fixture's own fake before the tests
  // use them, so each host's traffic can be told apart by path alone. The order of the two LLM
  // addresses is the order in which they are asked.
  return Fixture(kKey, [](Upstreams& u) {
    const std::string origin = u.runninghub_default_base_url;
    u.runninghub_llm_models_urls = {origin + "/a/v1/models", origin + "/b/v1/models"};
    u.runninghub_model_registry_url = origin + "/registry.json";
  });
}

// Each comparison adds 0 or 1, so this is a count of exact path matches over every request the
// fake has recorded so far, not since the last fetch.
std::size_t hits(const Fixture& f, const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : f.fake.requests()) n += r.path == path;
  return n;
}

TEST(RunningHubLlmList, FirstHostThatNamesModelsWins) {
  Fixture f = two_llm_hosts();
  // Four entries come down to three. The repeated b-model collapses into one, the blank id takes
  // index 0 as a null, and a-model sits ahead of b-model although it was sent later.
  f.answer("/a/v1/models", 200, R"({"data": [{"id": "b-model"}, "a-model", {"id": "b-model"}, {"id": "  "}]})");
  f.answer("/b/v1/models", 200, R"({"data": [{"id": "never"}]})");
  const LlmModelList list = fetch_runninghub_llm_models(f.ctx());
  // Comparing the whole object also proves that meta has no errors member when the first host
  // succeeds.
  EXPECT_EQ(list.meta, Json::parse(R"({"source": ")" + f.fake.url("/a/v1/models") + R"(", "count": 3})"));
  ASSERT_EQ(list.models.size(), 3u);
  EXPECT_TRUE(list.models[0].is_null());  // the blank id stays as a hole readers skip
  EXPECT_EQ(list.models[1]["name_en"], "a-model");
  EXPECT_EQ(list.models[2]["output_type"], "chat");
  EXPECT_EQ(hits(f, "/b/v1/models"), 0u);
  EXPECT_EQ(f.fake.last().header("authorization"), "Bearer rh-secret-key-1234");
}

TEST(RunningHubLlmList, FailuresBecomeErrorTexts) {
  Fixture f = two_llm_hosts();
  // The first host answers an HTML page quoting the key; the second an empty body.
  f.answer("/a/v1/models", 200, "<html><head></head>key rh-secret-key-1234 " + std::string(300, 'y'), "text/html");
  // An empty body with status 200 still counts as a failure of that host.
  f.answer("/b/v1/models", 200, "");
  LlmModelList list = fetch_runninghub_llm_models(f.ctx());
  // One text per failed host, in the order the hosts were asked.
  ASSERT_EQ(list.meta["errors"].size(), 2u);
  const std::string first = list.meta["errors"][0];
  // The status is good but the body is HTML, so the text quotes the address, the status and the
  // start of the body. The quote stops before the key, whose masked form is checked separately.
  EXPECT_EQ(first.rfind(f.fake.url("/a/v1/models") + ": HTTP 200 <html><head></head>key ", 0), 0u) << first;
  EXPECT_EQ(first.find("rh-secret-key-1234"), std::string::npos);
  // The quoted body is cut to 180 characters, counted as code points. A byte count would come out
  // too high, because the bullets of a masked key take several bytes each in UTF-8.
  EXPECT_EQ(text::cp_length(first), f.fake.url("/a/v1/models").size() + std::string(": HTTP 200 ").size() + 180);
  EXPECT_EQ(list.meta["errors"][1], f.fake.url("/b/v1/models") + ": empty");
  EXPECT_EQ(list.meta["source"], "");
  EXPECT_EQ(list.meta["count"], 0);

  f.answer("/a/v1/models", 200, "not json");
  // A well-formed answer that names no model gets the same "empty" text as a body with nothing in
  // it.
  f.answer("/b/v1/models", 200, R"({"data": []})");
  list = fetch_runninghub_llm_models(f.ctx());
  // Just the address prefix is pinned here; what follows it for unreadable JSON is left open.
  EXPECT_EQ(list.meta["errors"][0].get<std::string>().rfind(f.fake.url("/a/v1/models") + ": ", 0), 0u);
  EXPECT_EQ(list.meta["errors"][1], f.fake.url("/b/v1/models") + ": empty");
}

// A catalogue past the bounds of a model list (its bytes, its count, its values) is that source's failure;
// the next source is asked.
TEST(RunningHubLlmList, AListPastTheModelListBoundsIsASourcesFailure) {
  Fixture f = two_llm_hosts();
  std::string many = R"({"data": [)";
  // The loop runs up to and including the limit, giving one id too many. The ids m0, m1 and so on
  // are distinct, so removing duplicates cannot bring the list back under the bound.
  for (std::size_t i = 0; i <= providers::kModelListMaxModels; ++i) many += (i ? ",\"m" : "\"m") + std::to_string(i) + "\"";
  many += "]}";
  f.answer("/a/v1/models", 200, many);
  f.answer("/b/v1/models", 200, R"({"data": ["small"]})");
  LlmModelList list = fetch_runninghub_llm_models(f.ctx());
  EXPECT_EQ(list.meta["count"], 1);
  EXPECT_EQ(list.meta["source"], f.fake.url("/b/v1/models"));

  // One id as long as the whole byte limit, plus the JSON around it, puts the body past the limit.
  // The second host then answers an empty list, so both end up in errors and no model is left.
  f.answer("/a/v1/models", 200, R"({"data": [")" + std::string(providers::kModelListMaxBytes, 'x') + R"("]})");
  f.answer("/b/v1/models", 200, "[]");
  list = fetch_runninghub_llm_models(f.ctx());
  EXPECT_EQ(list.meta["count"], 0);
  EXPECT_EQ(list.meta["errors"].size(), 2u);

  // The list itself holds a single good model. The pad array carries one zero more than the
  // allowed number of values, which shows that the bound covers the whole document and not just
  // the data member.
  std::string tree = R"({"data": ["m"], "pad": [0)";
  for (std::size_t i = 0; i < providers::kModelListMaxValues; ++i) tree += ",0";
  f.answer("/a/v1/models", 200, tree + "]}");
  f.answer("/b/v1/models", 200, R"({"data": ["small"]})");
  list = fetch_runninghub_llm_models(f.ctx());
  EXPECT_EQ(list.meta["source"], f.fake.url("/b/v1/models"));
}

TEST(RunningHubLlmList, NoKeyAsksNoHost) {
  // A default fixture carries no key, so the call has to throw before the first request goes out.
  Fixture f;
  try {
    fetch_runninghub_llm_models(f.ctx());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), 400);
  }
  EXPECT_EQ(f.fake.request_count(), 0u);
}

TEST(RunningHubRegistrySources, OpenApiWinsAndChatModelsMerge) {
  Fixture f = two_llm_hosts();
  f.answer("/openapi/v2/models", 200,
           R"({"data": {"list": [{"name_en": "img", "output_type": "image"}, {"name_en": "img", "output_type": "image"},
                                 {"name_en": "qwen/qwen-plus", "output_type": "chat"}]}})");
  f.answer("/a/v1/models", 200, R"({"data": [{"id": "qwen/qwen-plus"}, {"id": "zz/chat"}]})");
  // A 500 here would leave a text in errors if this source were asked. The empty errors array and
  // the zero hits below show that a good OpenAPI answer ends the search.
  f.fake.get("/registry.json", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  const RegistryRead read = fetch_runninghub_model_registry(f.ctx());
  EXPECT_EQ(read.models.size(), 4u);  // both "img" records stay; qwen/qwen-plus only once
  // Chat models the first source did not name are appended after its records: three records at
  // indexes 0 to 2, then zz/chat at 3.
  EXPECT_EQ(read.models[3]["name_en"], "zz/chat");
  // Comparing dumped text pins the order of the members as well as their values. The counts are
  // taken before merging, so 3 and 2 stand beside four merged models.
  EXPECT_EQ(read.meta.dump(), R"({"source":"openapi","openapi_count":3,"llm_count":2,"llm_source":")" +
                                  f.fake.url("/a/v1/models") + R"(","errors":[]})");
  EXPECT_EQ(hits(f, "/registry.json"), 0u);
}

TEST(RunningHubRegistrySources, GithubThenLocalThenLlmThenFallback) {
  Fixture f = two_llm_hosts();
  f.answer("/openapi/v2/models", 401, R"({"msg": "bad key rh-secret-key-1234"})");
  // The handler turns a request with an Authorization header into a 403, so the source can become
  // "github" only if the key was left off.
  f.fake.get("/registry.json", [](const httplib::Request& req, httplib::Response& res) {
    // The public file never gets a key.
    res.status = req.has_header("Authorization") ? 403 : 200;
    res.set_content(R"({"models": [{"name_en": "gh", "output_type": "video"}]})", "application/json");
  });
  f.answer("/a/v1/models", 404, "");
  f.answer("/b/v1/models", 404, "");
  RegistryRead read = fetch_runninghub_model_registry(f.ctx());
  EXPECT_EQ(read.meta["source"], "github");
  // Upstream text is quoted with the key masked: eight bullets, then its last four characters.
  EXPECT_EQ(read.meta["errors"][0], R"(openapi: HTTP 401 {"msg": "bad key ••••••••1234"})");
  EXPECT_EQ(read.meta["errors"].size(), 3u);  // openapi + both LLM hosts
  for (const auto& r : f.fake.requests()) {
    if (r.path == "/registry.json") {
      EXPECT_EQ(r.header("accept"), "application/json");
    }
  }

  // From here each step takes away the source that won before, so the next one in line has to
  // answer. The fixture is shared, and answers set earlier stay in force unless replaced.
  f.answer("/registry.json", 200, kHtml, "text/html");
  f.dir.write("program/static/runninghub/models_registry.json", R"([{"name_en": "local-model"}])");
  read = fetch_runninghub_model_registry(f.ctx());
  EXPECT_EQ(read.meta["source"], "local");
  // A page served with status 200 is still a failed read. Its text comes second, after the openapi
  // one.
  EXPECT_EQ(read.meta["errors"][1].get<std::string>().rfind("github: HTTP 200 <!DOCTYPE html>", 0), 0u);

  // With the local copy gone, the chat list is the last source left before the built-in records.
  std::filesystem::remove(f.dir / "program/static/runninghub/models_registry.json");
  f.answer("/a/v1/models", 200, R"({"data": ["chat-only"]})");
  read = fetch_runninghub_model_registry(f.ctx());
  EXPECT_EQ(read.meta["source"], "llm");
  EXPECT_EQ(read.meta["openapi_count"], 0);
  EXPECT_EQ(read.meta["errors"].size(), 2u);  // no text for the missing local copy

  // The first LLM host now names nothing and the second still answers 404, so no source has a
  // model and the built-in records are returned.
  f.answer("/a/v1/models", 200, "[]");
  read = fetch_runninghub_model_registry(f.ctx());
  EXPECT_EQ(read.meta["source"], "fallback");
  EXPECT_EQ(read.models, runninghub_registry_fallback());
  try {
    // With the last argument false the same situation throws a 502 instead of returning the
    // built-in records.
    fetch_runninghub_model_registry(f.ctx(), Json(), false);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), 502);
    const std::string detail = e.detail();
    EXPECT_EQ(detail.rfind("拉取 RunningHub 模型注册表失败：openapi: HTTP 401 ", 0), 0u) << detail;
    // The texts are joined with "; " in the order the sources were asked.
    EXPECT_NE(detail.find("; github: HTTP 200 <!DOCTYPE html>"), std::string::npos);
    EXPECT_EQ(detail.find("v1/models"), std::string::npos);  // the LLM texts stay out
  }
}

TEST(RunningHubCatalog, PayloadAndDefinitionOverTheRead) {
  Fixture f = two_llm_hosts();
  // The endpoint has slashes at both ends on purpose; the lookup below has to match it without
  // them.
  f.answer("/openapi/v2/models", 200, R"([{"name_en": "gh/model", "endpoint": "/acme/run/", "output_type": "image"}])");
  f.answer("/a/v1/models", 500, "down");
  f.answer("/b/v1/models", 500, "down");
  const Json payload = runninghub_models_payload(f.ctx());
  EXPECT_EQ(payload["message"], "RunningHub 模型列表来自 openapi");
  EXPECT_EQ(payload["raw"]["registry_count"], 1);
  // The message and counts come first for readers of the raw part, so the position of this key is
  // part of what is tested.
  EXPECT_EQ(payload["raw"].begin().key(), "registry_count");
  EXPECT_EQ(payload["raw"]["errors"].size(), 2u);
  // The id asked for is neither the name nor the endpoint as written. Dropping openapi/v2/ from
  // one and the outer slashes from the other leaves acme/run on both sides.
  EXPECT_EQ(runninghub_model_definition(f.ctx(), Json(), Json("openapi/v2/acme/run"))["name_en"], "gh/model");

  f.answer("/openapi/v2/models", 200, "[]");
  // An object without any known list member counts as no models, which leads to the built-in
  // records.
  f.answer("/registry.json", 200, "{}");
  const Json fallback = runninghub_models_payload(f.ctx());
  EXPECT_EQ(fallback["message"], "RunningHub 模型接口未返回完整列表，当前显示内置兜底模型。");
  EXPECT_EQ(fallback["raw"]["registry_count"], 8);
  // Eight built-in image and video records plus the four built-in chat models.
  EXPECT_EQ(fallback["total"], 12);
}

TEST(RunningHubRegistrySources, ForeignBaseUrlWithoutKeySendsNothing) {
  // The environment does hold a key here. The record names another base address and has a blank
  // key of its own, and the environment key must not be lent to that address.
  Fixture f(kKey);
  morvat::test::FakeUpstream foreign;
  const Json record = {{"id", "runninghub"}, {"base_url", foreign.url("")}, {"api_key", ""}};
  try {
    runninghub_models_payload(f.ctx(), record);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.detail(), kMissingKeyDetail);
  }
  // Neither side sees a request, so the refusal comes before any source is asked.
  EXPECT_EQ(foreign.request_count(), 0u);
  EXPECT_EQ(f.fake.request_count(), 0u);
}

}  // namespace
}  // namespace morvat::runninghub
