/*
 * Examines the JSON configuration handed to the client and the switch for the developer tools. A
 * helper builds the sources from plain values, runs client_config and returns the document,
 * collecting the printed lines if asked. The tests then look at the member order, the choice of
 * the preselected model, the debug list of providers and the absence of secrets.
 */
#include "shell/client_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvat::shell {
namespace {

// Every argument after the settings defaults to "nothing there", so a test names only what it is
// about. The two callbacks capture the parameters by reference, which is enough because they are
// used before this function returns.
Json config_for(Settings settings, Environment::Variables vars = {}, Json providers = Json::array(),
                std::string ms_key = "", bool packaged = false,
                std::vector<std::string>* printed = nullptr) {
  Environment env(std::move(vars));
  ClientConfigSources sources{.settings = settings,
                              .env = env,
                              .public_api_providers = [&] { return providers; },
                              .modelscope_api_key = [&] { return ms_key; },
                              .packaged = packaged,
                              .default_vrtn_base_url = "https://cloud.default/api/v1/"};
  return client_config(sources, [&](std::string_view line) {
    // Without a collector the printed lines are discarded.
    if (printed) printed->emplace_back(line);
  });
}

TEST(ClientConfig, FourteenMembersInOrderAndNoKey) {
  Settings s;
  s.ai_base_url = "https://gw.example/v1";
  s.ai_api_key = "sk-live-secret-1234";
  s.chat_models = {"gpt-4o-mini"};
  s.image_models = {"gpt-image-2"};
  s.video_models = {"veo"};
  s.comfyui_instances = {"127.0.0.1:8188"};
  s.modelscope_chat_models = {"qwen"};
  const Json c = config_for(s, {{"VRTN_BASE_URL", "https://cloud.example/api/v1//"}},
                            Json::array(), "ms-secret-5678");
  std::vector<std::string> keys;
  // Walks the members in the order the document holds them, so moving one fails the test as much
  // as losing one.
  for (const auto& item : c.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "base_url", "vrtn_base_url", "chat_model", "image_model", "chat_models",
                      "image_models", "video_models", "comfy_instances", "api_providers",
                      "model_registry_debug", "has_api_key", "ms_chat_models", "has_ms_key",
                      "developer_tools_enabled"}));
  EXPECT_EQ(c["vrtn_base_url"], "https://cloud.example/api/v1");
  EXPECT_EQ(c["has_api_key"], true);
  EXPECT_EQ(c["has_ms_key"], true);
  // Searching the whole serialised text finds a key in any member, however deeply nested; only the
  // has_... flags may tell that one exists.
  const std::string text = c.dump();
  EXPECT_EQ(text.find("sk-live-secret-1234"), std::string::npos);
  EXPECT_EQ(text.find("ms-secret-5678"), std::string::npos);

  s.ai_api_key.clear();
  const Json none = config_for(s);
  EXPECT_EQ(none["has_api_key"], false);
  EXPECT_EQ(none["has_ms_key"], false);
  // Trailing slashes are removed from the default address as well.
  EXPECT_EQ(none["vrtn_base_url"], "https://cloud.default/api/v1");
  // A variable that is set but empty overrides the default, unlike one that is not set.
  EXPECT_EQ(config_for(s, {{"VRTN_BASE_URL", ""}})["vrtn_base_url"], "");
}

TEST(ClientConfig, PreselectedChatModel) {
  struct Case {
    std::vector<std::string> models;
    std::string expected;
  } cases[] = {
      {{"gpt-4o-mini", "gpt-5.5"}, "gpt-5.5"},
      {{"gpt-4o-mini", "GPT-5.5"}, "gpt-4o-mini"},
      {{}, "default-chat"},
  };
  for (const Case& c : cases) {
    Settings s;
    s.chat_model = "default-chat";
    s.chat_models = c.models;
    EXPECT_EQ(config_for(s)["chat_model"], c.expected);
  }
}

TEST(ClientConfig, ModelRegistryDebugListsGeminiNativeOnly) {
  const Json providers = Json::parse(R"([
    {"id": "gemini-native"},
    {"id": "modelscope", "image_models": ["m"]},
    {"id": "gemini-native", "image_models": ["imagen-4", "gemini-2.5-flash-image"]}
  ])");
  std::vector<std::string> printed;
  // Two providers share an id and get an entry each, without merging. A missing image_models
  // becomes an empty list, and the modelscope provider is left out although it has models.
  const Json c = config_for(Settings{}, {}, providers, "", false, &printed);
  EXPECT_EQ(c["api_providers"], providers);
  EXPECT_EQ(c["model_registry_debug"], Json::parse(R"([
    {"provider": "gemini-native", "available_image_models": []},
    {"provider": "gemini-native", "available_image_models": ["imagen-4", "gemini-2.5-flash-image"]}
  ])"));
  // One printed line for each listed provider, with the models in single quotes, unlike JSON.
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed[1],
            "provider: gemini-native available_image_models: ['imagen-4', 'gemini-2.5-flash-image']");
  // Without providers the member is an empty array, not null.
  EXPECT_EQ(config_for(Settings{})["model_registry_debug"], Json::array());
}

TEST(DeveloperTools, SwitchedOffOnlyByName) {
  struct Case {
    std::optional<std::string> value;
    bool packaged;
    bool expected;
  } cases[] = {
      {std::nullopt, false, true}, {" Off ", false, false}, {"2", false, true},
      {"", false, true},           {"NO", false, false},    {"0", false, false},
      {"yes", false, true},        {"1", true, false},      {std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    Environment env;
    // An absent value leaves the variable unset, which is a different case from setting it to an
    // empty string.
    if (c.value) env.set("TVK_DEVELOPER_TOOLS", *c.value);
    EXPECT_EQ(developer_tools_enabled(env, c.packaged), c.expected)
        << c.value.value_or("<unset>") << " packaged=" << c.packaged;
  }
}

}  // namespace
}  // namespace morvat::shell
