/*
 * Covers the way from environment variables to the settings the program runs with. read_settings
 * turns an environment plus the upstream defaults into a settings value and a list of messages
 * about unusable input. SettingsStore hands out shared read-only snapshots and swaps in a new one
 * on reload, changing only part of the values. Config joins this to the folders and the API/.env
 * file, so its test follows a whole start-up and a later save.
 */
#include "core/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/config.hpp"
#include "support/temp_dir.hpp"

namespace morvat {
namespace {

using Names = std::vector<std::string>;

// Keeps the settings and drops the messages; tests that care about the messages call read_settings
// themselves.
Settings read(Environment::Variables vars) {
  return settings::read_settings(Environment(std::move(vars)), Upstreams{}).settings;
}

TEST(Settings, DefaultsWithNothingSet) {
  const Settings s = read({});
  EXPECT_EQ(s.chat_models, (Names{"gpt-4o-mini", "gemini-3.1-flash-image-preview-2k"}));
  EXPECT_EQ(s.image_models, (Names{"gpt-image-2", "nano-banana-pro"}));
  // An assertion, not an expectation, since front() on an empty list would be undefined. Size and
  // count together catch a default that is listed twice.
  ASSERT_EQ(s.video_models.size(), 25u);
  EXPECT_EQ(s.video_models.front(), "veo3-fast");
  EXPECT_EQ(std::count(s.video_models.begin(), s.video_models.end(), "veo3-fast"), 1);
  EXPECT_EQ(s.modelscope_chat_models, (Names{"Qwen/Qwen3-235B-A22B", "Qwen/Qwen3-VL-235B-A22B-Instruct",
                                             "MiniMax/MiniMax-M2.7:MiniMax"}));
  EXPECT_EQ(s.comfyui_instances, (Names{"127.0.0.1:8000", "127.0.0.1:8188"}));
  // The single address is the first entry of the instance list.
  EXPECT_EQ(s.comfyui_address, "127.0.0.1:8000");
  EXPECT_EQ(s.ai_base_url, "https://ai.comfly.chat");
  EXPECT_EQ(s.modelscope_default_image_model, "Tongyi-MAI/Z-Image-Turbo");
  EXPECT_EQ(s.image_task_timeout, 1800.0);
  EXPECT_EQ(s.jimeng_default_poll_seconds, 900);
  EXPECT_EQ(s.online_image_prompt_max_length, 20000);
  EXPECT_EQ(s.video_prompt_max_length, 4000);
}

// CHAT_MODELS replaces the defaults, while CHAT_MODEL only goes in front of them. In the first row
// the text splits into " b ", " ", "a", "b" with an ideographic space, and an empty piece;
// trimming and dropping blanks and repeats leaves b, a in order of first appearance, and "x" is
// not added.
TEST(Settings, ModelListRules) {
  struct Case {
    const char* name;
    Environment::Variables vars;
    Names chat_models;
  };
  const Case cases[] = {
      {"a set list replaces the defaults, trimmed and de-duplicated",
       {{"CHAT_MODELS", " b , ,a,b\u3000,"}, {"CHAT_MODEL", "x"}}, {"b", "a"}},
      {"the primary name is not repeated", {{"CHAT_MODEL", "gpt-4o-mini"}},
       {"gpt-4o-mini", "gemini-3.1-flash-image-preview-2k"}},
      {"the environment's CHAT_MODEL leads the defaults", {{"CHAT_MODEL", "m1"}},
       {"m1", "gpt-4o-mini", "gemini-3.1-flash-image-preview-2k"}},
      {"an empty CHAT_MODEL is dropped", {{"CHAT_MODEL", ""}},
       {"gpt-4o-mini", "gemini-3.1-flash-image-preview-2k"}},
      {"a list of blanks counts as none", {{"CHAT_MODELS", " , "}},
       {"gpt-4o-mini", "gemini-3.1-flash-image-preview-2k"}},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.vars).chat_models, c.chat_models) << c.name;

  // This list extends its defaults instead of replacing them. The first name is already a default
  // and "mine" comes twice, so one entry is added at the end.
  EXPECT_EQ(read({{"MODELSCOPE_CHAT_MODELS", "Qwen/Qwen3-235B-A22B, mine ,mine"}}).modelscope_chat_models,
            (Names{"Qwen/Qwen3-235B-A22B", "Qwen/Qwen3-VL-235B-A22B-Instruct",
                   "MiniMax/MiniMax-M2.7:MiniMax", "mine"}));
}

TEST(Settings, Conversions) {
  const Settings s = read({
      {"COMFLY_BASE_URL", " https://gw.example/v1// "},
      {"PUBLIC_BASE_URL", "  https://pub.example/ \t"},
      {"PUBLIC_MEDIA_BASE_URL", "https://media.example//"},
      {"COMFYUI_HISTORY_TIMEOUT", "2.9"},
      {"REQUEST_TIMEOUT", " 60.5 "},
      {"MAX_HISTORY_MESSAGES", " 12 "},
      {"SYSTEM_PROMPT", "  keep blanks  "},
      {"COMFLY_API_KEY", " sk "},
  });
  EXPECT_EQ(s.ai_base_url, " https://gw.example/v1// ");  // only trailing "/" go, blanks stay
  // Unlike the base URL above, the public addresses lose surrounding blanks first, so the slash
  // becomes the last character and is removed.
  EXPECT_EQ(s.public_base_url, "https://pub.example");
  EXPECT_EQ(s.public_media_base_url, "https://media.example");
  // A whole-number setting accepts a fraction here and cuts it off: 2.9 gives 2. The request
  // timeout is a floating-point value and keeps its 60.5.
  EXPECT_EQ(s.comfyui_history_timeout, 2);
  EXPECT_EQ(s.ai_request_timeout, 60.5);
  EXPECT_EQ(s.image_task_timeout, 60.5);   // follows REQUEST_TIMEOUT unless set itself
  EXPECT_EQ(s.max_history_messages, 12);
  // Free text and keys are taken exactly as given, blanks included.
  EXPECT_EQ(s.system_prompt, "  keep blanks  ");
  EXPECT_EQ(s.ai_api_key, " sk ");
  EXPECT_EQ(read({{"COMFLY_BASE_URL", "https://gw.example//"}}).ai_base_url, "https://gw.example");
}

// Whole numbers are limited to 1 through 3600, so "0" gives 1 and "99999" gives 3600. Text that is
// no whole number, including "2.5" and the empty string, gives the default 900 rather than a
// limit.
TEST(Settings, JimengPollSecondsIsClamped) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"0", 1}, {"-5", 1}, {"99999", 3600}, {" 120 ", 120}, {"2.5", 900}, {"soon", 900}, {"", 900}};
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(read({{"JIMENG_POLL_SECONDS", text}}).jimeng_default_poll_seconds, expected) << text;
  }
}

TEST(Settings, BadNumbersAreReportedAndDefaulted) {
  // "nan" and "inf" are texts that number parsers commonly accept, yet they must not become a
  // timeout. "1e3" is refused for a length, which has to be written in plain digits.
  const auto result = settings::read_settings(
      Environment({{"IMAGE_POLL_INTERVAL", "fast"}, {"VIDEO_POLL_TIMEOUT", "nan"},
                   {"LLM_MESSAGE_MAX_LENGTH", "1e3"}, {"COMFYUI_HISTORY_TIMEOUT", "inf"}}),
      Upstreams{});
  EXPECT_EQ(result.settings.image_poll_interval, 2.0);
  EXPECT_EQ(result.settings.video_poll_timeout, 1800.0);
  EXPECT_EQ(result.settings.llm_message_max_length, 20000);
  EXPECT_EQ(result.settings.comfyui_history_timeout, 1800);
  // One message for each bad variable; the size is asserted before the first one is indexed.
  ASSERT_EQ(result.messages.size(), 4u);
  EXPECT_NE(result.messages[0].find("IMAGE_POLL_INTERVAL"), std::string::npos);
}

TEST(Settings, ComfyInstancesFallBackToOneAddress) {
  // A variable that is set but names no address gives a single instance, whereas an unset variable
  // gives the two defaults checked above.
  for (const char* value : {"", " , ", ","}) {
    const Settings s = read({{"COMFYUI_INSTANCES", value}});
    EXPECT_EQ(s.comfyui_instances, (Names{"127.0.0.1:8000"})) << value;
  }
  const Settings two = read({{"COMFYUI_INSTANCES", " 10.0.0.2:8188 , 10.0.0.3:8000 ,"}});
  EXPECT_EQ(two.comfyui_instances, (Names{"10.0.0.2:8188", "10.0.0.3:8000"}));
  EXPECT_EQ(two.comfyui_address, "10.0.0.2:8188");
  // An empty replacement list falls back the same way, and the single address changes along with
  // the list.
  const Settings replaced = settings::with_comfyui_instances(two, {});
  EXPECT_EQ(replaced.comfyui_instances, (Names{"127.0.0.1:8000"}));
  EXPECT_EQ(replaced.comfyui_address, "127.0.0.1:8000");
}

TEST(Settings, ReloadReplacesOnlyTheProviderValues) {
  Environment env({{"COMFLY_API_KEY", "old"}, {"SYSTEM_PROMPT", "start"}, {"CHAT_MODEL", "c1"}});
  SettingsStore store(settings::read_settings(env, Upstreams{}).settings);
  // Taken before the reload, this pointer keeps the old snapshot alive while the store moves on to
  // a new one.
  const std::shared_ptr<const Settings> before = store.get();

  env.set_all({{"COMFLY_API_KEY", "new"}, {"SYSTEM_PROMPT", "changed"}, {"REQUEST_TIMEOUT", "5"},
               {"COMFLY_BASE_URL", "http://gw/"}, {"MODELSCOPE_API_KEY", "ms"},
               {"IMAGE_MODELS", "i1,i2"}, {"CHAT_MODEL", "c2"}, {"MODELSCOPE_CHAT_MODELS", "extra"}});
  store.reload_env_globals(env, Upstreams{});
  const std::shared_ptr<const Settings> after = store.get();

  EXPECT_EQ(after->ai_api_key, "new");
  EXPECT_EQ(after->ai_base_url, "http://gw");
  EXPECT_EQ(after->modelscope_api_key, "ms");
  EXPECT_EQ(after->image_models, (Names{"i1", "i2"}));
  EXPECT_EQ(after->chat_models.front(), "c2");
  EXPECT_EQ(after->modelscope_chat_models.back(), "extra");
  // From here on the values belong to start-up and survive the reload. `chat_model` stays "c1"
  // although the reloaded list now starts with "c2", and the timeout keeps its default despite
  // REQUEST_TIMEOUT=5.
  EXPECT_EQ(after->system_prompt, "start");
  EXPECT_EQ(after->chat_model, "c1");
  EXPECT_EQ(after->ai_request_timeout, 1800.0);
  // A reader that kept the old snapshot still sees it whole.
  EXPECT_EQ(before->ai_api_key, "old");
  EXPECT_EQ(before->chat_models.front(), "c1");
}

TEST(Settings, NoVariableGivesTheUpstreamDefault) {
  const auto s = settings::read_settings(Environment(), Upstreams::pointed_at("http://127.0.0.1:9"));
  EXPECT_EQ(s.settings.ai_base_url, "http://127.0.0.1:9");
}

// Start-up on a temporary folder, the way the App does it.
TEST(ConfigStartup, CreatesFilesAndLoadsThemWithoutOverridingTheEnvironment) {
  test::TempDir dir;
  {
    // First start in an empty folder. The block ends this Config before the file is rewritten and
    // a second start reads it.
    Config config(Locations::under(dir.path(), dir.path()), Environment());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "data"));
    EXPECT_EQ(dir.read("API/.env"), "");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "API" / ".env").c_str(), &st), 0);
    // The mask removes the file-type bits, leaving the permissions: read and write for the owner
    // only, as the file holds API keys.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(config.startup_messages().empty());
  }

  dir.write("API/.env", "CHAT_MODEL=from-file\nREQUEST_TIMEOUT=42\nSYSTEM_PROMPT=file\n"
                        "LLM_MESSAGE_MAX_LENGTH=100\n");
  Config config(Locations::under(dir.path(), dir.path()),
                Environment(Environment::Variables{{"SYSTEM_PROMPT", "from-shell"}}));
  // The 21 characters are the first line with its line break; a start must not rewrite a file that
  // already exists.
  EXPECT_EQ(dir.read("API/.env").substr(0, 21), "CHAT_MODEL=from-file\n");  // untouched
  const auto s = config.settings();
  EXPECT_EQ(s->chat_model, "from-file");
  EXPECT_EQ(s->chat_models.front(), "from-file");
  EXPECT_EQ(s->ai_request_timeout, 42.0);
  EXPECT_EQ(s->llm_message_max_length, 100);
  // A variable already present in the environment wins over the same name in the file.
  EXPECT_EQ(s->system_prompt, "from-shell");

  // A provider save: the file and environment first, then the reload.
  config.update_env_values({{"COMFLY_API_KEY", "sk-new"}, {"REQUEST_TIMEOUT", "7"}});
  config.reload_env_globals();
  EXPECT_EQ(config.settings()->ai_api_key, "sk-new");
  // The save did include REQUEST_TIMEOUT=7, but the reload leaves this value as it was at
  // start-up.
  EXPECT_EQ(config.settings()->ai_request_timeout, 42.0);
  EXPECT_EQ(config.read_api_env_value("COMFLY_API_KEY"), "sk-new");
}

}  // namespace
}  // namespace morvat
