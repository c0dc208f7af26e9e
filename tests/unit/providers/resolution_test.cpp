/*
 * Checks how a provider entry, a JSON object, leads to the protocol, URLs, headers, model and
 * platform that a request uses. The first tests work on literal entries, while those built on
 * Lookup can save a provider list through the store and change keys in the environment between
 * checks, so the order of their steps matters. Refusals are compared as one string of status and
 * text. Many cases are near misses, such as another letter case or a missing key, which mark where
 * a rule stops.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/config.hpp"
#include "fixture.hpp"
#include "http/error.hpp"
#include "providers/chat.hpp"
#include "providers/entries.hpp"
#include "providers/gemini.hpp"
#include "providers/gemini_endpoints.hpp"
#include "providers/lookup.hpp"
#include "providers/protocols.hpp"

namespace morvat::providers {
namespace {

using test::StoreFixture;

// Runs the call and gives the status and detail of an http::Error as one string, such as "400
// ...". The detail must be a JSON string. Other exceptions pass through and fail the test, and
// "(no error)" stands for a call that did not throw.
template <class F>
std::string detail_of(F&& call) {
  try {
    call();
  } catch (const http::Error& e) {
    return std::to_string(e.status()) + " " + e.detail().get<std::string>();
  }
  return "(no error)";
}

// ---- Protocols, URLs and headers ----------------------------------------------------------------------

TEST(Protocols, EffectiveProtocolAndImageMode) {
  const ProviderOptions options = ProviderOptions::from(Upstreams{});
  const Json gemini = {{"id", "g"}, {"protocol", "google-generative-language"}, {"model_protocols", {{"m1", " OpenAI "}}}};
  const Json volc = {{"id", " VolcEngine "}, {"protocol", "volcengine"}, {"model_protocols", {{"m1", "openai"}}}};
  // A model's own protocol overrides the entry's. The model name is trimmed but keeps its case, so
  // "M1" misses the entry for "m1", while the protocol value " OpenAI " is trimmed and lowered.
  // The volcengine entry ignores the override, "gemini-vertex" is not accepted as one, and a
  // model_protocols that is a list is skipped. Without any protocol the answer is "openai".
  const struct {
    Json provider;
    std::string model;
    std::string protocol;
  } cases[] = {
      {gemini, "m1", "openai"},
      {gemini, " m1 ", "openai"},
      {gemini, "M1", "google-generative-language"},
      {gemini, "other", "google-generative-language"},
      {volc, "m1", "volcengine"},
      {{{"protocol", "openai"}, {"model_protocols", {{"m", "gemini-vertex"}}}}, "m", "openai"},
      {{{"protocol", "apimart"}, {"model_protocols", {"m", "gemini"}}}, "m", "apimart"},
      {{{"id", "x"}}, "", "openai"},
      {Json(), "", "openai"},
  };
  for (const auto& c : cases) EXPECT_EQ(effective_protocol(c.provider, c.model), c.protocol) << c.provider.dump();

  const std::string agnes = "https://api.agnes-ai.com/v1";
  // The gemini protocol decides before the host is looked at, but gemini-vertex does not, so there
  // the host selects JSON. A model name alone can select JSON as well, even with a null provider,
  // and an unknown mode becomes "openai".
  EXPECT_EQ(effective_image_request_mode(options, {{"protocol", "gemini"}, {"base_url", agnes}}), "gemini-native");
  EXPECT_EQ(effective_image_request_mode(options, {{"protocol", "gemini-vertex"}, {"base_url", agnes}}), "openai-json");
  EXPECT_EQ(effective_image_request_mode(options, {{"image_request_mode", "openai-json"}}), "openai-json");
  EXPECT_EQ(effective_image_request_mode(options, Json(), "agnes-image-1"), "openai-json");
  EXPECT_EQ(effective_image_request_mode(options, {{"image_request_mode", "weird"}}), "openai");
}

TEST(Protocols, FamiliesAndJsonGateways) {
  // The host is matched without regard to case and outweighs the declared protocol.
  const Json apimart = {{"protocol", "openai"}, {"base_url", "https://API.APIMART.AI/v1"}};
  EXPECT_TRUE(is_apimart_provider(apimart));
  EXPECT_EQ(avatar_platform_for_provider(apimart), "apimart");
  EXPECT_EQ(avatar_platform_for_provider({{"protocol", "volcengine"}}), "volcengine");
  EXPECT_EQ(avatar_platform_for_provider({{"protocol", "openai"}, {"base_url", "https://gw.example"}}), "");
  EXPECT_FALSE(provider_supports_avatar({{"protocol", "openai"}}));
  EXPECT_TRUE(provider_supports_avatar({{"protocol", "volcengine"}}));
  // A jimeng entry is recognised by its id even with another protocol, but the id "volcengine"
  // does not outweigh "openai". Code that tests for a family cannot assume that the same field
  // decides for each one.
  EXPECT_TRUE(is_jimeng_provider({{"id", "jimeng"}, {"protocol", "openai"}}));
  EXPECT_FALSE(is_volcengine_provider({{"id", "volcengine"}, {"protocol", "openai"}}));
  EXPECT_TRUE(is_runninghub_provider({{"id", " RunningHub "}}));
  EXPECT_TRUE(is_gemini_provider({{"protocol", "Gemini"}}));

  EXPECT_FALSE(provider_requires_json_image_generation(Json()));
  // Listing gpt-image-2 is not enough on an ordinary gateway. The JSON form is chosen by a base
  // that is itself a draw/completions address, by the name, or by this model on a matching host,
  // as the next three cases show.
  EXPECT_FALSE(provider_requires_json_image_generation({{"base_url", "https://gw.example"}, {"image_models", {"gpt-image-2"}}}));
  EXPECT_TRUE(provider_requires_json_image_generation({{"base_url", "https://gw.example/v1/draw/completions"}}));
  EXPECT_TRUE(provider_requires_json_image_generation({{"name", " GRSAI "}}));
  EXPECT_TRUE(provider_requires_json_image_generation({{"base_url", "https://x.grsai.net"}, {"image_models", {" GPT-Image-2 "}}}));
}

TEST(Protocols, EndpointUrls) {
  Settings settings;
  settings.ai_base_url = "https://default.example/v1";
  const std::string gen = "/v1/images/generations";
  const std::string edits = "/v1/images/edits";
  const std::string content = "/v1beta/models/m:generateContent";
  // A version at the end of the base is joined with the same version at the start of the path: /v1
  // and /v1/images give one /v1. The match is exact, so /V1 and /v1beta do not count as /v1. A
  // base ending in draw/completions, in any case, is used as the whole image address but not for
  // content paths. An empty base takes the default of the settings.
  const struct {
    std::string base;
    std::string override_path;
    std::string path;
    std::string url;
  } cases[] = {
      {"https://a.example/v1", "", gen, "https://a.example/v1/images/generations"},
      {"https://a.example/v1/", "", edits, "https://a.example/v1/images/edits"},
      {"https://a.example/api/v3", "", "/api/v3/images/generations", "https://a.example/api/v3/images/generations"},
      {"https://a.example/v1beta", "", content, "https://a.example/v1beta/models/m:generateContent"},
      {"https://a.example/v1", "", content, "https://a.example/v1/v1beta/models/m:generateContent"},
      {"https://a.example/V1", "", gen, "https://a.example/V1/v1/images/generations"},
      {"https://a.example", "", gen, "https://a.example/v1/images/generations"},
      {"https://a.example/DRAW/Completions/", "", edits, "https://a.example/DRAW/Completions"},
      {"https://a.example/draw/completions", "", content, "https://a.example/draw/completions/v1beta/models/m:generateContent"},
      {"https://a.example/v1", "https://o.example/edit//", gen, "https://o.example/edit"},
      {"https://a.example:8443/x/v1", "/v2/images/edits", gen, "https://a.example:8443/v2/images/edits"},
      {"a.example/v1", "/v2/images/edits", gen, "/v2/images/edits"},
      {"", "", gen, "https://default.example/v1/images/generations"},
  };
  for (const auto& c : cases) {
    // An empty override counts as none. A full URL replaces everything and loses its trailing
    // slashes, while a path keeps only scheme, host and port of the base, so /x/v1 disappears. If
    // the base has no scheme, the override path comes back alone.
    const Json provider = {{"base_url", c.base}, {"image_edit_endpoint", c.override_path}};
    EXPECT_EQ(provider_endpoint_url(settings, provider, "image_edit_endpoint", c.path), c.url) << c.base << " " << c.path;
  }

  const ProviderOptions options = ProviderOptions::from(Upstreams{});
  // The base already ends in /openapi/v2 and a slash, and neither may be doubled. A full URL given
  // as the path is returned unchanged.
  const Json rh = {{"base_url", "https://rh.example/openapi/v2/"}};
  EXPECT_EQ(runninghub_openapi_url(options, rh, "/query"), "https://rh.example/openapi/v2/query");
  EXPECT_EQ(runninghub_openapi_url(options, rh, ""), "https://rh.example/openapi/v2");
  EXPECT_EQ(runninghub_openapi_url(options, rh, "https://x.example/y"), "https://x.example/y");
  EXPECT_EQ(runninghub_openapi_base_url(options), Upstreams{}.runninghub_default_base_url + "/openapi/v2");
  // The plain endpoint function adds no /openapi/v2 to the default base, unlike the openapi one
  // above.
  EXPECT_EQ(runninghub_endpoint_url(options, Json(), "/task/openapi/create"),
            Upstreams{}.runninghub_default_base_url + "/task/openapi/create");
}

TEST(Protocols, RequestHeaders) {
  // The stored key has the prefix and two blanks, and the header must still come out with one
  // "Bearer" and one blank.
  StoreFixture f({{"COMFLY_API_KEY", "Bearer  sk-gw"}, {"API_PROVIDER_G_KEY", "Bearer g-key"}});
  f.write_env_file("API_PROVIDER_LATE_KEY=late-key\n");
  const Config& config = *f.config;
  using H = http::HeaderList;
  EXPECT_EQ(api_headers(config), (H{{"Accept", "application/json"}, {"Authorization", "Bearer sk-gw"},
                                    {"Content-Type", "application/json"}}));
  EXPECT_EQ(api_headers(config, false), (H{{"Accept", "application/json"}, {"Authorization", "Bearer sk-gw"}}));
  const Json gemini = {{"id", "g"}, {"protocol", "gemini"}, {"model_protocols", {{"m1", "openai"}}}};
  // Position 1 is the header that carries the key. Model m2 follows the entry's gemini protocol,
  // while m1 is overridden to openai and so moves the key to Authorization.
  EXPECT_EQ(api_headers(config, true, gemini, "m2")[1], (std::pair<std::string, std::string>{"x-goog-api-key", "Bearer g-key"}));
  EXPECT_EQ(api_headers(config, true, gemini, "m1")[1], (std::pair<std::string, std::string>{"Authorization", "Bearer g-key"}));
  EXPECT_EQ(api_headers(config, false, {{"id", "late"}})[1].second, "Bearer late-key");  // only in API/.env
  // The message names the platform by its name, or by its id if it has none, as the next check
  // shows.
  EXPECT_EQ(detail_of([&] { api_headers(config, true, {{"id", "none"}, {"name", "无钥"}}); }),
            "400 未配置 无钥 的 API Key，请在 API 平台管理中填写。");
  EXPECT_EQ(detail_of([&] { api_headers(config, true, {{"id", "none"}}); }), "400 未配置 none 的 API Key，请在 API 平台管理中填写。");
  // This fails although API_PROVIDER_G_KEY is set, so a platform key does not serve as a
  // credential for gemini-vertex.
  EXPECT_EQ(detail_of([&] { api_headers(config, true, {{"id", "g"}, {"protocol", "gemini-vertex"}}); }),
            "400 未配置 g 的 API Key，请在 API 平台管理中填写。");

  // With no provider given and no keys at all, the message points to the general key and not to a
  // platform.
  StoreFixture bare;
  EXPECT_EQ(detail_of([&] { api_headers(*bare.config); }), "400 未配置 COMFLY_API_KEY，请在 API/.env 中填写。");
}

TEST(Gemini, VertexRootAndInlineImages) {
  // Without a location us-central1 stands both in the host and in the path, and the blank in the
  // project id is percent-encoded. A base of its own replaces the host and its /v1 is not
  // repeated, so the location, lowered from "EU", appears only in the path.
  EXPECT_EQ(vertex_api_root({{"vertex_project_id", "p 1"}}),
            "https://us-central1-aiplatform.googleapis.com/v1/projects/p%201/locations/us-central1/publishers/google/models");
  EXPECT_EQ(vertex_api_root({{"vertex_project_id", "p"}, {"base_url", "https://v.example/v1/"}, {"vertex_location", "EU"}}),
            "https://v.example/v1/projects/p/locations/eu/publishers/google/models");
  EXPECT_EQ(detail_of([] { vertex_api_root({{"vertex_project_id", " "}}); }), "400 Vertex AI 未配置 Google Cloud Project ID");

  // The search has to step over a candidate that is a number, a part with text and an inline_data
  // with empty data before it finds the image. Both spellings, inline_data and inlineData, are
  // read, and mime_type is accepted inside the second.
  const Json answer = {{"candidates", {5, {{"content", {{"parts", {{{"text", "x"}}, {{"inline_data", {{"data", ""}}}},
                                                               {{"inlineData", {{"data", "QUJD"}, {"mime_type", "image/webp"}}}}}}}}}}}};
  EXPECT_EQ(extract_gemini_inline_image(answer), Json({{"type", "b64"}, {"value", "QUJD"}, {"mime_type", "image/webp"}}));
  EXPECT_FALSE(extract_gemini_inline_image({{"candidates", {}}}).has_value());
  EXPECT_TRUE(is_gemini_native_protocol(" Gemini "));
  EXPECT_FALSE(is_gemini_native_protocol(Json("gemini-vertex")));
}

// ---- Lookups and image platforms ----------------------------------------------------------------------

struct Lookup : ::testing::Test {
  // The two odd keys serve the credential checks: a runninghub wallet key is enough on its own,
  // while a volcengine access key id is not.
  StoreFixture f{{{"API_PROVIDER_GW_KEY", "gw-key"}, {"RUNNINGHUB_WALLET_API_KEY", "wallet"}, {"COMFLY_BASE_URL", ""},
                  {"VOLCENGINE_ACCESS_KEY_ID", "ak"}}};
  // Short literals are brought into the store's form first, so a test names only the fields that
  // matter. The store can return more than was saved: modelscope is found in a later test that
  // never saved it.
  void save(const Json& raw_entries) {
    Json entries = Json::array();
    for (const Json& raw : raw_entries) entries.push_back(normalize_provider(raw, f.store->options()));
    f.store->save_api_providers(entries);
  }
};

TEST_F(Lookup, PrimaryRule) {
  // The first enabled entry marked primary wins, so "b" comes before "c" and a disabled primary is
  // passed over. Without a mark modelscope yields to another enabled platform. If it is the only
  // enabled one, the first entry of the list is taken, even a disabled one, and an empty list
  // still gives "modelscope".
  const struct {
    Json list;
    std::string primary;
  } cases[] = {
      {Json::array({{{"id", "modelscope"}}, {{"id", "runninghub"}}}), "runninghub"},
      {Json::array({{{"id", "a"}}, {{"id", "b"}, {"primary", true}}, {{"id", "c"}, {"primary", true}}}), "b"},
      {Json::array({{{"id", "a"}, {"primary", true}, {"enabled", false}}, {{"id", "b"}}}), "b"},
      {Json::array({{{"id", "off"}, {"enabled", false}}, {{"id", "modelscope"}}}), "off"},
      {Json::array(), "modelscope"},
  };
  for (const auto& c : cases) EXPECT_EQ(get_primary_provider_id(c.list), c.primary) << c.list.dump();
}

TEST_F(Lookup, LenientAndExactLookups) {
  save(Json::array({{{"id", "gw"}, {"name", "网关"}}, {{"id", "off"}, {"name", "停用"}, {"enabled", false}}}));
  // Ids are trimmed and compared without regard to case.
  EXPECT_EQ(get_api_provider(*f.store, "  GW ")["id"], "gw");
  EXPECT_EQ(get_api_provider(*f.store, "nobody")["id"], "gw");  // the primary platform
  EXPECT_EQ(get_api_provider(*f.store)["id"], "gw");
  // An unknown id falls back to the primary platform, but one that exists and is disabled is
  // refused, so a request does not move to another platform unnoticed.
  EXPECT_EQ(detail_of([&] { get_api_provider(*f.store, "off"); }), "400 API 平台已禁用：停用");
  // The exact lookup has no fallback, so an empty id is an error here although the lenient lookup
  // accepts it.
  EXPECT_EQ(detail_of([&] { get_api_provider_exact(*f.store, ""); }),
            "400 未找到 API 平台：(empty)。新增平台未保存时请使用当前表单拉取模型。");
  EXPECT_EQ(get_api_provider_exact(*f.store, "Modelscope")["id"], "modelscope");

  // Only "modelscope" enabled, a disabled entry first: that entry is the primary one and refused.
  save(Json::array({{{"id", "off"}, {"name", "停用"}, {"enabled", false}}, {{"id", "runninghub"}, {"enabled", false}},
                    {{"id", "gemini-native"}, {"enabled", false}}, {{"id", "volcengine"}, {"enabled", false}}}));
  EXPECT_EQ(detail_of([&] { get_api_provider(*f.store, ""); }), "400 API 平台已禁用：停用");
}

TEST_F(Lookup, ModelsAndCredentials) {
  const Json gw = {{"id", "gw"}, {"image_models", {"img-1"}}};
  // The whole name must match apart from blanks and case, so "img" does not find "img-1". An empty
  // model asks whether the platform has any image model at all.
  EXPECT_TRUE(provider_supports_image_model(gw, "  IMG-1 "));
  EXPECT_FALSE(provider_supports_image_model(gw, "img"));
  EXPECT_TRUE(provider_supports_image_model(gw, ""));
  EXPECT_FALSE(provider_supports_image_model({{"id", "x"}}, ""));

  const Config& config = *f.config;
  EXPECT_TRUE(provider_has_image_credentials(config, gw));
  EXPECT_TRUE(provider_has_image_credentials(config, {{"id", "runninghub"}}));  // the wallet key alone
  EXPECT_FALSE(provider_has_image_credentials(config, {{"id", "volcengine"}, {"protocol", "volcengine"}}));  // access key alone
  EXPECT_FALSE(provider_has_image_credentials(config, {{"id", "jimeng"}}));
  EXPECT_FALSE(provider_has_image_credentials(config, Json()));
}

TEST_F(Lookup, ImagePlatformResolution) {
  // These changes come after the configuration was built, so the lookups must read the environment
  // at each call. The empty value takes away comfly's key.
  f.config->env().set("COMFLY_API_KEY", "");
  f.config->env().set("API_PROVIDER_PRIME_KEY", "p");
  f.config->env().set("API_PROVIDER_LATER_KEY", "l");
  // prime stands after gw but is marked primary, so the checks can tell the primary rule from
  // plain list order.
  save(Json::array({{{"id", "comfly"}, {"image_models", {"img-1"}}},
                    {{"id", "gw"}, {"image_models", {"img-1"}}},
                    {{"id", "prime"}, {"primary", true}, {"image_models", {"img-1", "only"}}},
                    {{"id", "later"}, {"image_models", {"img-1"}}}}));
  // The wished platform offers the model but cannot be used, so the choice goes to the primary one
  // and not to gw, the next in the list.
  EXPECT_EQ(resolve_image_provider(*f.store, "comfly", "img-1")["id"], "prime");  // comfly has no key
  EXPECT_EQ(resolve_image_provider(*f.store, "GW", "img-1")["id"], "gw");
  EXPECT_EQ(resolve_image_provider(*f.store, "", "")["id"], "prime");
  EXPECT_EQ(detail_of([&] { resolve_image_provider(*f.store, "", "nothing"); }),
            "400 未找到已启用且已配置密钥、可运行图像模型 nothing 的 API 平台。");

  const Json gw = get_api_provider_exact(*f.store, "gw");
  // The platform passed in is left out of its own fallback. That is why "only", which just prime
  // offers, has no fallback in the next check.
  EXPECT_EQ(resolve_image_provider_fallback(*f.store, gw, "img-1").value()["id"], "prime");
  EXPECT_EQ(resolve_image_provider_fallback(*f.store, get_api_provider_exact(*f.store, "prime"), "only"), std::nullopt);
  // With a null entry the result is gw and not the primary platform.
  EXPECT_EQ(resolve_image_provider_fallback(*f.store, Json(), "img-1").value()["id"], "gw");

  const Json route = {{"remote_fallback_route", {{"provider", "later"}}}};
  // The route names no model, so the platform's first image model is used.
  EXPECT_EQ(remote_fallback_provider(*f.store, route).value().second, "img-1");
  // provider_id and model_id are read as well, but an unknown platform gives no result, with no
  // fallback to the primary one. A route that is a plain string is ignored.
  EXPECT_EQ(remote_fallback_provider(*f.store, {{"remote_fallback_route", {{"provider_id", "x"}, {"model_id", "zzz"}}}}),
            std::nullopt);
  EXPECT_EQ(remote_fallback_provider(*f.store, {{"remote_fallback_route", "later"}}), std::nullopt);

  // The new list replaces the old one, and gw now has no image models. Since no model was asked
  // for either, the message uses a general phrase in its place.
  save(Json::array({{{"id", "gw"}}}));
  EXPECT_EQ(detail_of([&] { resolve_image_provider(*f.store); }),
            "400 未找到已启用且已配置密钥、可运行图像模型 默认图像模型 的 API 平台。");
}

TEST(RemoteFallbackPolicy, StatusesAndRegions) {
  const Json both = {{"remote_retry_policy", {{"http_statuses", {429, "503"}}}}};
  const Json bad = {{"remote_fallback_policy", {{"statuses", {429, "x"}}, {"regionUnsupported", true}}}};
  // Statuses may be numbers or numeric strings, so "503" allows 503. One bad entry voids the whole
  // list: with {429, "x"} even 429 is refused. The region rule works apart from the list, needs
  // its flag and matches its phrase in any case. Status 0 matches no list, and a policy that is
  // not an object allows nothing.
  const struct {
    Json params;
    int status;
    std::string text;
    bool allowed;
  } cases[] = {
      {both, 429, "", true},
      {both, 503, "", true},
      {both, 500, "", false},
      {both, 0, "", false},
      {bad, 429, "", false},
      {bad, 0, "User Location Is Not Supported", true},
      {both, 0, "region unsupported", false},
      {Json(), 0, "user location is not supported", false},
      {{{"remote_retry_policy", "yes"}}, 429, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remote_fallback_policy_allows(c.params, c.status, c.text), c.allowed) << c.params.dump() << c.status;
  }
}

TEST_F(Lookup, ModelScopeKeyAndRoots) {
  // A key passed in comes before the environment. The prefix is removed in any letter case along
  // with extra blanks, and with no key at all the result is empty, not an error.
  EXPECT_EQ(modelscope_api_key(*f.config, " Bearer   ms-1 "), "ms-1");
  EXPECT_EQ(modelscope_api_key(*f.config), "");
  f.config->env().set("MODELSCOPE_API_KEY", "bearer env-ms");
  EXPECT_EQ(modelscope_api_key(*f.config), "env-ms");
  // /v1 is added only if the base does not already end in it, after the trailing slash is dropped.
  EXPECT_EQ(modelscope_api_root(*f.store, {{"base_url", "https://ms.example/api/"}}), "https://ms.example/api/v1");
  EXPECT_EQ(modelscope_api_root(*f.store, {{"base_url", "https://ms.example/v1/"}}), "https://ms.example/v1");
  EXPECT_EQ(modelscope_api_root(*f.store), Upstreams{}.modelscope_chat_base_url);
  EXPECT_EQ(modelscope_image_api_root(f.store->options()), Upstreams{}.modelscope_chat_base_url);
}

// ---- Chat platforms -----------------------------------------------------------------------------------

struct Chat : Lookup {};

TEST_F(Chat, ModelScopePath) {
  EXPECT_EQ(detail_of([&] { resolve_chat_provider(*f.store, "modelscope", "", ""); }),
            "400 未配置 ModelScope API Key，请在 API 设置中填写。");
  f.config->env().set("MODELSCOPE_API_KEY", "ms-key");
  // This path sends two headers and no Accept. The last argument is the model meant for
  // ModelScope: it wins over the general model, and the built-in default applies when both are
  // empty.
  const ChatTarget t = resolve_chat_provider(*f.store, "modelscope", " asked ", "");
  EXPECT_EQ(t.base_url, Upstreams{}.modelscope_chat_base_url);
  EXPECT_EQ(t.headers, (http::HeaderList{{"Authorization", "Bearer ms-key"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(t.model, "asked");
  EXPECT_EQ(resolve_chat_provider(*f.store, "modelscope", "", "").model, "Qwen/Qwen3-235B-A22B");
  EXPECT_EQ(resolve_chat_provider(*f.store, "modelscope", "a", "ms").model, "ms");

  // The special path needs the exact lower-case id. Written with capitals the platform is still
  // found, but through the general path, which sends Accept first and ignores the last argument.
  const ChatTarget general = resolve_chat_provider(*f.store, "ModelScope", "", "ms");
  EXPECT_EQ(general.headers.front().first, "Accept");
  EXPECT_EQ(general.model, "Qwen/Qwen3-235B-A22B");
}

TEST_F(Chat, GeneralPathByProtocol) {
  f.config->env().set("API_PROVIDER_GEM_KEY", "gem-key");
  f.config->env().set("ARK_API_KEY", "ark-key");
  f.config->env().set("RUNNINGHUB_API_KEY", "rh-key");
  // This is the key of the platform whose id is "api", formed like the others as API_PROVIDER_,
  // the id in capitals and _KEY.
  f.config->env().set("API_PROVIDER_API_KEY", "k");
  save(Json::array({
      {{"id", "gw"}, {"base_url", "https://gw.example/v1/"}, {"chat_models", {"vision-1", "text-1"}},
       {"model_protocols", {{"gem-model", "gemini"}}}, {"primary", true}},
      {{"id", "api"}, {"base_url", "https://api.example/api"}},
      {{"id", "gem"}, {"protocol", "gemini"}, {"base_url", "https://gem.example"}},
      {{"id", "volcengine"}, {"base_url", "https://ark.example/api/v3"}, {"chat_models", {"doubao-vision-1", "ep-123"}}},
      {{"id", "runninghub"}, {"base_url", "https://rh.example"}},
      {{"id", "vx"}, {"protocol", "gemini-vertex"}},
      {{"id", "nobase"}, {"name", "无地址"}},
  }));
  // An empty platform means the primary one, and an empty model the preferred chat model, which
  // for volcengine skips the vision model and takes ep-123. The override for gem-model changes
  // both header and address, so /v1beta follows the /v1 of the base. A base ending in /api gets
  // /v1 added, while one ending in /api/v3 stays as it is. The runninghub entry's own base is not
  // used for chat.
  const struct {
    std::string provider;
    std::string model;
    std::string base;
    std::string model_sent;
    std::string auth_header;
  } cases[] = {
      {"", "", "https://gw.example/v1", "vision-1", "Authorization"},
      {"gw", " m ", "https://gw.example/v1", "m", "Authorization"},
      {"gw", "gem-model", "https://gw.example/v1/v1beta", "gem-model", "x-goog-api-key"},
      {"api", "m", "https://api.example/api/v1", "m", "Authorization"},
      {"gem", "g", "https://gem.example/v1beta", "g", "x-goog-api-key"},
      {"volcengine", "", "https://ark.example/api/v3", "ep-123", "Authorization"},
      {"runninghub", "r", Upstreams{}.runninghub_llm_base_url, "r", "Authorization"},
  };
  for (const auto& c : cases) {
    const ChatTarget t = resolve_chat_provider(*f.store, c.provider, c.model, "ignored");
    EXPECT_EQ(t.base_url, c.base) << c.provider << c.model;
    EXPECT_EQ(t.model, c.model_sent) << c.provider << c.model;
    // An assertion and not an expectation, because headers[1] is read next and must exist.
    ASSERT_EQ(t.headers.size(), 3u);
    EXPECT_EQ(t.headers[1].first, c.auth_header) << c.provider << c.model;
  }
  EXPECT_EQ(resolve_chat_provider(*f.store, "runninghub", "r", "").headers[1].second, "Bearer rh-key");
  EXPECT_EQ(detail_of([&] { resolve_chat_provider(*f.store, "vx", "m", ""); }), "400 Vertex AI 未配置 Google Cloud Project ID");
  EXPECT_EQ(detail_of([&] { resolve_chat_provider(*f.store, "nobase", "m", ""); }), "400 无地址 未配置 Base URL");
  // Blanks alone are refused, although an empty model selects the default. A tab inside the name
  // is refused too, and the message repeats the name as given.
  EXPECT_EQ(detail_of([&] { resolve_chat_provider(*f.store, "gw", "   ", ""); }), "400 模型名称不能为空");
  EXPECT_EQ(detail_of([&] { resolve_chat_provider(*f.store, "api", "a\tb", ""); }), "400 模型名称不合法：a\tb");
}

TEST(PreferredChatModel, Defaults) {
  // Only the volcengine protocol passes over a doubao vision model for a later entry, while an
  // openai entry keeps its first model even if that is a vision one. If the list is empty, or
  // holds just blanks and nulls, the given default is used.
  const struct {
    Json provider;
    std::string model;
  } cases[] = {
      {{{"protocol", "volcengine"}, {"chat_models", {"doubao-vision-pro", "ep-1"}}}, "ep-1"},
      {{{"protocol", "volcengine"}, {"chat_models", {"doubao-vision-pro", "doubao-pro"}}}, "doubao-pro"},
      {{{"protocol", "volcengine"}, {"chat_models", {"qwen-vl-max", "doubao-vision-pro"}}}, "qwen-vl-max"},
      {{{"protocol", "openai"}, {"chat_models", {"gpt-4o-vision", "gpt-4o"}}}, "gpt-4o-vision"},
      {{{"chat_models", Json::array()}}, "default-chat"},
      {{{"chat_models", {" ", nullptr}}}, "default-chat"},
  };
  for (const auto& c : cases) EXPECT_EQ(preferred_chat_model(c.provider, "default-chat"), c.model) << c.provider.dump();
}

}  // namespace
}  // namespace morvat::providers
