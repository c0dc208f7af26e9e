/*
 * Pins down how provider ids map to environment variable names, where the value of a key is looked
 * up, and how keys and endpoint overrides are cleaned or refused. Most tests walk a table of
 * inputs and expected results, printing the input on failure so that a broken row names itself.
 * The lookup test instead runs against a real Config on a temporary folder, where the order of
 * start(), the file write and the environment change decides which source answers.
 */
#include "core/keys.hpp"

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "http/error.hpp"
#include "support/temp_dir.hpp"

namespace morvat::keys {
namespace {

TEST(Keys, VariableNames) {
  // An empty id leaves the underscores of prefix and suffix side by side. "my-gw.v2 x" is
  // upper-cased, with "-", "." and the space each turned into "_".
  const std::pair<const char*, const char*> cases[] = {
      {"comfly", "COMFLY_API_KEY"},
      {"modelscope", "MODELSCOPE_API_KEY"},
      {"runninghub", "RUNNINGHUB_API_KEY"},
      {"volcengine", "ARK_API_KEY"},
      {"gemini-vertex", "VERTEX_AI_ACCESS_TOKEN"},
      {"Comfly", "API_PROVIDER_COMFLY_KEY"},          // fixed ids match exactly
      {"", "API_PROVIDER__KEY"},
      {"my-gw.v2 x", "API_PROVIDER_MY_GW_V2_X_KEY"},
      {"网关a", "API_PROVIDER___A_KEY"},              // one "_" per character, not per byte
      {"é1", "API_PROVIDER__1_KEY"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(provider_key_env(id), name) << id;
  EXPECT_EQ(runninghub_wallet_key_env(), "RUNNINGHUB_WALLET_API_KEY");
  EXPECT_EQ(volcengine_access_key_env(), "VOLCENGINE_ACCESS_KEY_ID");
  EXPECT_EQ(volcengine_secret_key_env(), "VOLCENGINE_SECRET_ACCESS_KEY");
}

struct KeyLookup : ::testing::Test {
  test::TempDir dir;
  // Null until start() runs. Declared after dir, so it is destroyed before the folder it was built
  // on.
  std::unique_ptr<Config> config;

  // Starts on an empty settings file; lines written afterwards reach only the direct lookup, as
  // lines added by hand while the program runs do.
  void start(Environment::Variables vars) {
    config = std::make_unique<Config>(Locations::under(dir.path(), dir.path()), Environment(vars));
  }
};

TEST_F(KeyLookup, EnvironmentThenFileThenModelScopeSetting) {
  start({{"COMFLY_API_KEY", "  env-key "}, {"ARK_API_KEY", ""},
             {"MODELSCOPE_API_KEY", "ms-setting"}});
  dir.write("API/.env",
            "COMFLY_API_KEY=file-key\nARK_API_KEY= \"ark-file\" \nAPI_PROVIDER_MY_GW_KEY=gw\n"
            "RUNNINGHUB_WALLET_API_KEY=wallet\n");
  // Blanked only after Config was built with it, and the file has no such line, so "ms-setting"
  // below can only be what Config took in at construction.
  config->env().set("MODELSCOPE_API_KEY", "");

  EXPECT_EQ(provider_env_key_value(*config, "comfly"), "  env-key ");     // untrimmed
  // The lookup trims and lower-cases the id before choosing the variable; taken as written, it
  // would ask for API_PROVIDER__VOLCENGINE__KEY.
  EXPECT_EQ(provider_env_key_value(*config, " VolcEngine "), "ark-file");  // empty env: file
  EXPECT_EQ(provider_env_key_value(*config, "My-Gw"), "gw");
  EXPECT_EQ(provider_env_key_value(*config, "modelscope"), "ms-setting");
  // The file holds a wallet key, yet the ordinary key stays empty: one does not stand in for the
  // other.
  EXPECT_EQ(provider_env_key_value(*config, "runninghub"), "");
  EXPECT_EQ(runninghub_wallet_key_value(*config), "wallet");
  EXPECT_EQ(volcengine_access_key_value(*config), "");

  // An explicit key wins and is trimmed; a blank one counts as not given and falls back to the
  // lookup.
  EXPECT_EQ(volcengine_provider_api_key(*config, "  explicit "), "explicit");
  EXPECT_EQ(volcengine_provider_api_key(*config, " \t"), "ark-file");
}

TEST(Keys, StripSchemeAndBearer) {
  const std::pair<const char*, const char*> cases[] = {
      {"sk-1", "Bearer sk-1"},
      {"  Bearer sk-1 ", "Bearer sk-1"},
      {"bearer\t \tsk-1", "Bearer sk-1"},
      {"BEARER\u3000sk-1", "Bearer sk-1"},
      {"Bearer", "Bearer Bearer"},             // the word must be followed by white space
      {"Bearer Bearer sk", "Bearer Bearer sk"},  // only the first goes
      {"Bearer: sk", "Bearer Bearer: sk"},
      {"Bearer ", "Bearer Bearer"},            // trimmed first, so the word stands alone
      {"", ""},
      {"   ", ""},
  };
  for (const auto& [value, header] : cases) EXPECT_EQ(bearer_auth_value(value), header) << value;
  EXPECT_EQ(strip_auth_scheme("Token  abc", "token"), "abc");
  EXPECT_EQ(strip_auth_scheme("a.c xyz", "a.c"), "xyz");
  EXPECT_EQ(strip_auth_scheme("abc xyz", "a.c"), "abc xyz");  // taken literally, not a pattern
  // JSON null counts as no key, so no bare "Bearer" comes out, while a number is taken as its
  // text.
  EXPECT_EQ(bearer_auth_value(Json(nullptr)), "");
  EXPECT_EQ(bearer_auth_value(Json(123)), "Bearer 123");
}

TEST(Keys, MaskSecret) {
  // The mask is eight dots whatever the length. The last four characters follow only when the key
  // is longer than four, so "abcd" is not shown whole.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"a", "••••••••"},
      {"abcd", "••••••••"},
      {"abcde", "••••••••bcde"},
      {"sk-密钥一二三四", "••••••••一二三四"},   // characters, not bytes
  };
  for (const auto& [key, masked] : cases) EXPECT_EQ(mask_secret(key), masked) << key;
}

TEST(Keys, EndpointOverrides) {
  const std::string label = "文生图端口";
  const std::string invalid = label + " 不合法，请填写类似 /v1/images/edits 的路径";
  const std::string needs_path = label + " 需要以 /v1/... 开头，或填写完整 http(s) 地址";
  // One slash plus 299 letters makes 300 characters, the longest value accepted; the row with one
  // more is refused.
  const std::string path300 = "/" + std::string(299, 'a');
  struct Case {
    std::string value;
    std::string stored;   // empty with `error` set: refused
    std::string error;
  };
  const Case cases[] = {
      {"", "", ""},
      {"   ", "", ""},
      {" /v1/images/generations ", "/v1/images/generations", ""},
      {"/custom/path/", "/custom/path/", ""},                 // a path keeps its slash
      {"https://gw.example/v1/edits//", "https://gw.example/v1/edits", ""},
      {"HTTP://GW.example/x", "HTTP://GW.example/x", ""},
      {path300, path300, ""},
      {path300 + "a", "", invalid},
      {"https://gw.example/a b", "", invalid},
      {"/a\u3000b", "", invalid},
      {"http://", "", invalid},                              // no host: not stored as "http:"
      {"https:///v1", "", invalid},
      {"gw.example/v1", "", needs_path},
      {"ftp://gw.example", "", needs_path},
  };
  for (const Case& c : cases) {
    // The error decides the branch, because an empty stored value is also the right result for
    // blank input.
    if (c.error.empty()) {
      EXPECT_EQ(normalize_endpoint_override(c.value, label), c.stored) << c.value;
      continue;
    }
    try {
      normalize_endpoint_override(c.value, label);
      // Non-fatal, so the remaining rows still run after a wrongly accepted value.
      ADD_FAILURE() << "accepted " << c.value;
    } catch (const http::Error& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(e.detail(), c.error) << c.value;
    }
  }
  EXPECT_EQ(normalize_endpoint_override(Json(nullptr), label), "");
}

}  // namespace
}  // namespace morvat::keys
