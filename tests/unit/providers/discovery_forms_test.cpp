// Provider forms (protocol, key, Vertex record, model-list URL and headers, the Ark default
// catalog, where a saved key may go) and model-list parsing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "providers/form_resolution.hpp"
#include "providers/gemini.hpp"
#include "providers/gemini_endpoints.hpp"
#include "providers/model_lists.hpp"

namespace morvat::providers {
namespace {

using test::StoreFixture;
using Ids = std::vector<std::string>;

const ProviderOptions kOptions = ProviderOptions::from(Upstreams{});

TEST(ProviderForms, ProtocolFromPayload) {
  // The provider id decides first, then the base URL, then the protocol member. VolcEngine as the
  // id beats openai as the protocol, jimeng as the id beats a RunningHub address, and a RunningHub
  // address beats gemini. Ids and protocols are trimmed and lower-cased before they are compared;
  // the address matches in mixed case, and also when it stands in the query. A protocol that is
  // unknown, blank, null or missing ends as openai.
  const struct {
    Json form;
    std::string protocol;
  } cases[] = {
      {{{"provider_id", " VolcEngine "}, {"protocol", "openai"}}, "volcengine"},
      {{{"provider_id", "jimeng"}, {"base_url", "https://www.runninghub.cn"}}, "jimeng"},
      {{{"provider_id", "runninghub"}}, "runninghub"},
      {{{"base_url", "https://API.RunningHub.AI/x"}, {"protocol", "gemini"}}, "runninghub"},
      {{{"base_url", "https://x.test/?u=runninghub.cn"}}, "runninghub"},
      {{{"protocol", " Gemini-Vertex "}}, "gemini-vertex"},
      {{{"protocol", "apimart"}}, "apimart"},
      {{{"protocol", "grpc"}}, "openai"},
      {{{"protocol", ""}}, "openai"},
      {{{"protocol", "  "}}, "openai"},
      {{{"protocol", nullptr}}, "openai"},
      {Json::object(), "openai"},
  };
  for (const auto& c : cases) EXPECT_EQ(protocol_from_payload(c.form, kOptions), c.protocol) << c.form.dump();
}

TEST(ProviderForms, VertexRecord) {
  // Blank members count as missing: the id of three spaces becomes vertex-ai and the empty
  // publisher becomes google. The base URL loses its trailing slashes and the location is
  // lower-cased, while the project id is trimmed but keeps its case.
  const Json record = vertex_provider_from_payload(
      {{"provider_id", "   "}, {"base_url", "https://v.test/v1//"}, {"api_key", " typed "},
       {"vertex_project_id", " My-Proj "}, {"vertex_location", "EU-West4  "}, {"vertex_publisher", ""}});
  // Comparing the dumped text fixes the order of the members as well as their values.
  EXPECT_EQ(record.dump(),
            Json({{"id", "vertex-ai"}, {"name", "Google Cloud Vertex AI"}, {"base_url", "https://v.test/v1"},
                  {"protocol", "gemini-vertex"}, {"api_key", "typed"}, {"vertex_project_id", "My-Proj"},
                  {"vertex_location", "eu-west4"}, {"vertex_publisher", "google"}})
                .dump());
  // A key passed as the second argument is stored with its blanks, unlike the typed key above,
  // which is trimmed. A caller must pass it in its final form.
  EXPECT_EQ(vertex_provider_from_payload({{"provider_id", " MyVertex "}}, " tok ")["api_key"], " tok ");
  EXPECT_EQ(vertex_provider_from_payload({{"provider_id", " MyVertex "}})["id"], "myvertex");
  EXPECT_EQ(vertex_provider_from_payload(Json::object())["vertex_location"], "us-central1");
}

TEST(ProviderForms, KeyFromPayload) {
  // Both RunningHub variables are set so that their order shows: the wallet key must win. The
  // Comfly variable is set but empty, which must count as no key.
  StoreFixture f({{"RUNNINGHUB_WALLET_API_KEY", "wallet"},
                  {"RUNNINGHUB_API_KEY", "rh"},
                  {"API_PROVIDER_MY_VERTEX_KEY", "own"},
                  {"VERTEX_AI_ACCESS_TOKEN", "vtok"},
                  {"COMFLY_API_KEY", ""}});
  // The Ark key is not in the list above, so the volcengine case depends on this file being read.
  f.write_env_file("ARK_API_KEY=from-file\n");
  const Config& c = *f.config;
  // A typed key wins if anything is left after trimming. Otherwise the provider's own variable is
  // looked up, and after it the shared Vertex token or Ark key. The id in upper case, with its dot
  // turned into an underscore, gives the variable's name, so my.vertex finds
  // API_PROVIDER_MY_VERTEX_KEY. The id other has no such variable and reaches the token through
  // its gemini-vertex protocol.
  const struct {
    Json form;
    // A protocol passed by the caller outranks the one in the form: with gemini-vertex here, a
    // form that says openai still gets the Vertex token. An empty text leaves the choice to the
    // form.
    std::string protocol;
    std::string key;
    KeySource source;
  } cases[] = {
      {{{"api_key", " typed "}, {"provider_id", "runninghub"}}, "", "typed", KeySource::Form},
      {{{"api_key", "   "}, {"provider_id", "runninghub"}}, "", "wallet", KeySource::ProviderVariable},
      {{{"provider_id", "my.vertex"}, {"protocol", "gemini-vertex"}}, "", "own", KeySource::ProviderVariable},
      {{{"provider_id", "other"}, {"protocol", " Gemini-Vertex "}}, "", "vtok", KeySource::VertexToken},
      {{{"protocol", "openai"}}, "gemini-vertex", "vtok", KeySource::VertexToken},
      {{{"provider_id", "volcengine"}}, "", "from-file", KeySource::ArkKey},
      {{{"provider_id", "comfly"}, {"protocol", "openai"}}, "", "", KeySource::None},
      {Json::object(), "", "", KeySource::None},
  };
  for (const auto& c2 : cases) {
    const FormKey key = api_key_source_from_payload(c, c2.form, kOptions, c2.protocol);
    EXPECT_EQ(key.key, c2.key) << c2.form.dump();
    EXPECT_EQ(key.source, c2.source) << c2.form.dump();
  }
  // The id travels with the key because saved_key_may_go_to uses it to find the provider record
  // whose host the key belongs to.
  EXPECT_EQ(api_key_source_from_payload(c, {{"provider_id", "runninghub"}}, kOptions).provider_id, "runninghub");
}

TEST(ProviderForms, SavedKeysGoOnlyToTheirOwnHost) {
  // The record vx has no base URL, so its host follows from its location; vy names a local address
  // with a port of its own.
  const Json providers = Json::array({
      {{"id", "comfly"}, {"base_url", "https://gw.test/v1"}, {"protocol", "openai"}},
      {{"id", "volcengine"}, {"base_url", "https://ark.test/api/v3"}, {"protocol", "volcengine"}},
      {{"id", "vx"}, {"base_url", ""}, {"protocol", "gemini-vertex"}, {"vertex_location", "EU"}},
      {{"id", "vy"}, {"base_url", "http://127.0.0.1:9/v1"}, {"protocol", "gemini-vertex"}},
  });
  const FormKey comfly{"k", KeySource::ProviderVariable, "comfly"};
  // Shared keys carry no provider id. The Ark key is matched with the volcengine record, the
  // Vertex token with the gemini-vertex records and Google's regional hosts.
  const FormKey ark{"k", KeySource::ArkKey, {}};
  const FormKey vertex{"k", KeySource::VertexToken, {}};
  const FormKey vx{"k", KeySource::ProviderVariable, "vx"};
  // Scheme, host and port must match; the path does not count. Host case is ignored and 443 equals
  // the https default, so GW.test:443 passes, while http or port 8443 on the same host does not.
  // Text that is no URL is refused. Google's host must match to its end, so a longer name that
  // merely starts with it fails. Key vx may go to the eu host, which follows from its location EU,
  // but not to the us-central1 host that the shared token may reach.
  const struct {
    const FormKey* key;
    std::string url;
    bool allowed;
  } cases[] = {
      {&comfly, "https://gw.test/v1/models", true},
      {&comfly, "https://GW.test:443/other", true},
      {&comfly, "http://gw.test/v1/models", false},
      {&comfly, "https://gw.test:8443/v1/models", false},
      {&comfly, "https://evil.test/v1/models", false},
      {&comfly, "not a url", false},
      {&ark, "https://ark.test/api/v3/models", true},
      {&ark, "https://gw.test/v1/models", false},
      {&vertex, "http://127.0.0.1:9/v1/publishers/google/models", true},
      {&vertex, "https://us-central1-aiplatform.googleapis.com/v1/publishers/google/models", true},
      {&vertex, "http://us-central1-aiplatform.googleapis.com/x", false},
      {&vertex, "https://aiplatform.googleapis.com.evil.test/x", false},
      {&vx, "https://eu-aiplatform.googleapis.com/v1/publishers/google/models", true},
      {&vx, "https://us-central1-aiplatform.googleapis.com/v1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(saved_key_may_go_to(*c.key, c.url, providers), c.allowed) << c.url;
  // An id without a provider record has no host to compare with, so the answer is no. A key typed
  // into the form is not tied to a saved host.
  EXPECT_FALSE(saved_key_may_go_to({"k", KeySource::ProviderVariable, "nobody"}, "https://gw.test/v1", providers));
  EXPECT_TRUE(saved_key_may_go_to({"k", KeySource::Form, {}}, "https://anywhere.test", providers));
}

TEST(ProviderForms, ModelListUrlsAndHeaders) {
  // The version part is added only when the base does not already end in it, and each protocol has
  // its own: v1, v1beta, api/v3 or openapi/v2. That check is case-sensitive, so a base ending in
  // V1 still gets v1 appended. An empty RunningHub base falls back to the default from the
  // options.
  const struct {
    std::string base;
    std::string protocol;
    std::string url;
  } cases[] = {
      {"https://gw.test/v1", "openai", "https://gw.test/v1/models"},
      {"https://gw.test/V1", "openai", "https://gw.test/V1/v1/models"},
      {"https://gw.test", "apimart", "https://gw.test/v1/models"},
      {"https://g.test/v1beta", "gemini", "https://g.test/v1beta/models"},
      {"https://g.test", "google-generative-language", "https://g.test/v1beta/models"},
      {"https://ark.test/api/v3", "volcengine", "https://ark.test/api/v3/models"},
      {"https://ark.test", "volcengine", "https://ark.test/api/v3/models"},
      {"", "runninghub", "https://www.runninghub.cn/openapi/v2/models"},
      {"https://rh.test/openapi/v2/", "runninghub", "https://rh.test/openapi/v2/models"},
  };
  for (const auto& c : cases) EXPECT_EQ(upstream_models_url(c.base, c.protocol, kOptions), c.url) << c.base;
  // A Vertex list address depends on location and publisher, so it comes from
  // vertex_publisher_models_url, and this builder throws instead of guessing.
  EXPECT_THROW(upstream_models_url("https://v.test", "gemini-vertex", kOptions), std::invalid_argument);

  using H = http::HeaderList;
  // Gemini protocols carry the value in a header of their own, and the word Bearer is not stripped
  // from it. Under openai a value that already starts with Bearer is not given a second one, and
  // an empty value still produces an Authorization header.
  EXPECT_EQ(upstream_model_headers("Bearer abc", "gemini"),
            (H{{"x-goog-api-key", "Bearer abc"}, {"Accept", "application/json"}}));
  EXPECT_EQ(upstream_model_headers("Bearer abc", "openai"),
            (H{{"Authorization", "Bearer abc"}, {"Accept", "application/json"}}));
  EXPECT_EQ(upstream_model_headers("", "runninghub"), (H{{"Authorization", ""}, {"Accept", "application/json"}}));
}

TEST(ProviderForms, ArkDefaultCatalog) {
  const Json d = volcengine_default_model_payload();
  // The expected record borrows its model list from the result itself, so this shows that
  // video_models repeats all, plus the order of the members. The size and first id checked below
  // tie down the list's content.
  EXPECT_EQ(d.dump(),
            Json({{"ok", true}, {"protocol", "volcengine"}, {"status", 200},
                  {"message", "方舟任务接口可用，模型列表接口未返回模型，已使用默认 Seedance 模型。"}, {"model_count", 6},
                  {"image_models", Json::array()}, {"chat_models", Json::array()}, {"video_models", d["all"]},
                  {"all", d["all"]}, {"raw", nullptr}})
                .dump());
  EXPECT_EQ(d["all"].size(), 6u);
  EXPECT_EQ(d["all"][0], "doubao-seedance-2-0-260128");
  // The three arguments replace status, message and raw, so a caller can report the upstream's own
  // failure with the same catalog.
  const Json e = volcengine_default_model_payload(401, "m", {{"x", 1}});
  EXPECT_EQ(e["status"], 401);
  EXPECT_EQ(e["message"], "m");
  EXPECT_EQ(e["raw"]["x"], 1);
}

TEST(GeminiModels, IdsAndImageModels) {
  // The id is trimmed before the models/ prefix is removed, and the prefix is matched in lower
  // case only: Models/x stays whole. A null gives an empty id.
  EXPECT_EQ(gemini_model_id(Json("  models/gemini-2.5-flash-image ")), "gemini-2.5-flash-image");
  EXPECT_EQ(gemini_model_id(Json("Models/x")), "Models/x");
  EXPECT_EQ(gemini_model_id(Json()), "");
  const Json gen = Json::array({"generateContent"});
  // An imagen name is enough by itself, even as a bare string. A gemini id also needs
  // generateContent among its methods, so the same flash-image name is true with the list and
  // false without it. The word image may come from the description or display name, but a model
  // without a name is never counted.
  const struct {
    Json model;
    bool image;
  } cases[] = {
      {{{"name", "models/imagen-4"}}, true},
      {{{"name", "models/gemini-2.5-flash-image"}, {"supportedGenerationMethods", gen}}, true},
      {{{"name", "models/gemini-2.5-flash-image"}}, false},
      {{{"name", "gemini-x"}, {"description", "Makes an Image"}, {"supportedGenerationMethods", gen}}, true},
      {{{"name", "veo3"}, {"displayName", "Image thing"}}, true},
      {{{"displayName", "image"}}, false},
      {Json("gemini-2.5-flash-image"), false},
      {Json("my-imagen"), true},
      {Json(42), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_gemini_image_model(c.model), c.image) << c.model.dump();
}

TEST(VertexEndpoints, PublisherModelListNeedsNoProject) {
  EXPECT_EQ(vertex_publisher_models_url(Json::object()),
            "https://us-central1-aiplatform.googleapis.com/v1/publishers/google/models");
  // The publisher is trimmed and lower-cased, and its slash is percent-encoded so that it stays
  // one path segment: A/B becomes a%2Fb.
  EXPECT_EQ(vertex_publisher_models_url({{"base_url", " https://v.test/v1/ "}, {"vertex_publisher", " A/B "}}),
            "https://v.test/v1/publishers/a%2Fb/models");
  EXPECT_EQ(vertex_publisher_models_url({{"vertex_location", "EU"}}),
            "https://eu-aiplatform.googleapis.com/v1/publishers/google/models");
}

// ---- model lists ------------------------------------------------------------------------------

struct Expected {
  // The expected tables below fill these lists by position, so their order must not change.
  Ids image, chat, video, all;
};

void expect_catalog(const UpstreamModelCatalog& c, const Expected& e, const std::string& what) {
  EXPECT_EQ(c.image, e.image) << what;
  EXPECT_EQ(c.chat, e.chat) << what;
  EXPECT_EQ(c.video, e.video) << what;
  EXPECT_EQ(c.all, e.all) << what;
}

TEST(ModelLists, ParsesEveryShape) {
  const Json gen = Json::array({"generateContent"});
  // The members data, models and list are tried in that order. An empty list, null or an empty
  // object passes the turn on, but a data object with content ends the search with no models, as
  // does a bare array. An empty id falls back to name, the number 42 becomes "42", and items
  // without an id are skipped. The models/ prefix is removed under the Gemini protocols and kept
  // under openai.
  const struct {
    std::string what;
    Json body;
    std::string protocol;
    // Each list is free of duplicates and sorted by character code, not by number or ignoring
    // case: a blank sorts before A and A before a, and m10 comes before m9 because 1 is less than
    // 9.
    Expected expected;
  } cases[] = {
      {"data of objects", {{"data", {{{"id", "gpt-4o-mini"}}, {{"id", "nano-banana-pro"}}, {{"id", "sora-2"}}}}},
       "openai", {{"nano-banana-pro"}, {"gpt-4o-mini"}, {"sora-2"}, {"gpt-4o-mini", "nano-banana-pro", "sora-2"}}},
      {"models after empty data", {{"data", Json::array()}, {"models", {"b", "a", "b"}}}, "openai",
       {{}, {"a", "b"}, {}, {"a", "b"}}},
      {"list after null and {}", {{"data", nullptr}, {"models", Json::object()}, {"list", {{{"model", "m"}}}}},
       "openai", {{}, {"m"}, {}, {"m"}}},
      {"data not a list", {{"data", {{"x", 1}}}, {"models", {"a"}}}, "openai", {}},
      {"bare array", Json::array({{{"id", "a"}}}), "openai", {}},
      {"id fallbacks", {{"data", {{{"id", ""}, {"name", "qwen/qwen-plus"}}, {{"id", 42}}, 7, {{"x", "y"}}}}}, "openai",
       {{}, {"42", "qwen/qwen-plus"}, {}, {"42", "qwen/qwen-plus"}}},
      {"case and blanks kept", {{"data", {"abc", "Abc", " abc"}}}, "openai",
       {{}, {" abc", "Abc", "abc"}, {}, {" abc", "Abc", "abc"}}},
      {"digits compare one by one", {{"data", {"m9", "m10"}}}, "openai", {{}, {"m10", "m9"}, {}, {"m10", "m9"}}},
      {"prefix kept under openai", {{"data", {"models/gemini-pro"}}}, "openai",
       {{}, {"models/gemini-pro"}, {}, {"models/gemini-pro"}}},
      {"gemini description", {{"models", {{{"name", "models/gemini-x"}, {"displayName", "X Image"},
                                           {"supportedGenerationMethods", gen}}}}},
       "gemini", {{"gemini-x"}, {}, {}, {"gemini-x"}}},
      {"gemini without generateContent",
       {{"models", {{{"name", "models/gemini-x"}, {"displayName", "X Image"}}}}}, "gemini", {{}, {"gemini-x"}, {}, {"gemini-x"}}},
      {"imagen", {{"models", {{{"name", "models/imagen-4.0"}}}}}, "google-generative-language",
       {{"imagen-4.0"}, {}, {}, {"imagen-4.0"}}},
  };
  for (const auto& c : cases) expect_catalog(parse_upstream_models(c.body, c.protocol), c.expected, c.what);
}

TEST(ModelLists, AgnesDefaults) {
  const helpers::GatewayHosts hosts{"agnes-ai.com", "yuli-ai.com"};
  const UpstreamModelCatalog empty;
  // The host is recognised despite outer blanks and upper case. The default video model must land
  // in both video and all, since all is the union of the other lists.
  const UpstreamModelCatalog once = apply_agnes_model_defaults("  HTTPS://API.AGNES-AI.COM/v1 ", empty, hosts);
  expect_catalog(once, {{}, {}, {"agnes-video-v2.0"}, {"agnes-video-v2.0"}}, "added");
  // Feeding the first result back in must not add the model twice, so the defaults can be applied
  // again to a catalog that already has them.
  expect_catalog(apply_agnes_model_defaults("https://api.agnes-ai.com", once, hosts), {{}, {}, {"agnes-video-v2.0"}, {"agnes-video-v2.0"}},
                 "added once");
  UpstreamModelCatalog some;
  some.chat = {"c"};
  some.all = {"c"};
  expect_catalog(apply_agnes_model_defaults("https://gw.test", some, hosts), {{}, {"c"}, {}, {"c"}}, "other host");
  expect_catalog(some, {{}, {"c"}, {}, {"c"}}, "argument unchanged");
}

}  // namespace
}  // namespace morvat::providers
