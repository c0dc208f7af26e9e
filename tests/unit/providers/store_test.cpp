/*
 * Exercises the provider store from file bytes to the JSON that callers get: loading, merging with
 * the built-ins, saving with backups, the masked public view and the RunningHub definition in the
 * program folder. The tests write raw text through a StoreFixture, call the store, then compare
 * the resulting JSON, the console lines gathered in `lines` and what is left in the data folder.
 * Merged lists keep the user's entries first and append the missing built-ins in a fixed order, so
 * many checks go by position. Storage failures are injected for the lifetime of a scoped object,
 * and the state of the files is checked after it has ended.
 */
#include "providers/store.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>

#include "core/json.hpp"
#include "fixture.hpp"
#include "support/file_faults.hpp"
#include "providers/builtins.hpp"
#include "providers/entries.hpp"
#include "providers/static_runninghub.hpp"

namespace morvat::providers {
namespace {

namespace fs = std::filesystem;
using test::ids_of;
using test::StoreFixture;

// The order matters as well as the names: with no user entries, index 1 is runninghub and index 3
// is volcengine, and later tests rely on that.
const std::vector<std::string> kBuiltinIds = {"modelscope", "runninghub", "gemini-native", "volcengine"};

// ---- Loading and saving -----------------------------------------------------------------------------

TEST(ProviderStore, FilesThatGiveTheMergedBuiltins) {
  // A null pointer stands for no file at all. The other texts are valid JSON that holds no
  // provider object, which counts as an empty configuration and not as a failure.
  const char* contents[] = {nullptr, "[]", "{\"a\": 1}", "\"text\"", "[1, \"x\"]"};
  for (const char* content : contents) {
    StoreFixture f;
    if (content != nullptr) f.write_providers(content);
    const Json loaded = f.store->load_api_providers();
    // The expected value is the defaults after a merge. The bare defaults are the answer to a
    // failed load, which is tested separately below.
    EXPECT_EQ(loaded, f.store->merge_default_api_providers(f.store->default_api_providers())) << (content ? content : "(no file)");
    EXPECT_EQ(ids_of(loaded), kBuiltinIds);
    EXPECT_EQ(loaded[3]["volcengine_project_name"], "default");
    EXPECT_EQ(loaded[3]["volcengine_region"], "cn-beijing");
    EXPECT_TRUE(f.lines.empty());
    EXPECT_EQ(fs::exists(f.store->file()), content != nullptr);  // a load never writes
  }
}

TEST(ProviderStore, OneValidEntryAndANumber) {
  StoreFixture f;
  // The stray 5 is skipped without spoiling its neighbour, and the trailing slash of the base URL
  // is dropped.
  f.write_providers(R"([{"id": "comfly", "base_url": "https://gw.example/"}, 5])");
  const Json loaded = f.store->load_api_providers();
  EXPECT_EQ(ids_of(loaded), (std::vector<std::string>{"comfly", "modelscope", "runninghub", "gemini-native", "volcengine"}));
  EXPECT_EQ(loaded[0]["base_url"], "https://gw.example");
}

// A load that fails returns the defaults without the merge step. One refused entry is enough to
// reject the whole file, so the valid "comfly" is not shown either.
TEST(ProviderStore, FilesThatFailGiveTheBareBuiltinsAndAConsoleLine) {
  const char* contents[] = {
      R"([{"id": "comfly"}, {"id": "x"}])",  // the second id is refused
      "",                                   // zero bytes: no JSON
      "[{\"id\": \"gw\",",                  // cut short
      "42",                                 // cannot be walked
      "\xEF\xBB\xBF\xEF\xBB\xBF[]",         // a second byte-order mark is no JSON
  };
  for (const char* content : contents) {
    StoreFixture f;
    f.write_providers(content);
    // Loading twice shows that a failure is reported each time: the same unusable bytes must give
    // two console lines, not one.
    for (int call = 0; call < 2; ++call) {
      EXPECT_EQ(f.store->load_api_providers(), f.store->default_api_providers()) << content;
    }
    ASSERT_EQ(f.lines.size(), 2u) << content;
    // Finding the prefix at position 0 means "starts with"; the rest of the line is left open
    // because it depends on the error.
    EXPECT_EQ(f.lines[0].rfind("加载 API 平台配置失败: ", 0), 0u) << f.lines[0];
    EXPECT_EQ(f.read_providers(), content);  // the file keeps the user's entries
  }
}

TEST(ProviderStore, AHeldLoadAnswersItsFirstListOnItsThreadUntilItEnds) {
  StoreFixture f;
  f.write_providers(R"([{"id": "one", "base_url": "https://a.example"}])");
  {
    // The guard works by scope. The first load made under it fixes the list for this thread,
    // whatever happens to the file afterwards.
    const ProviderStore::HeldLoad held(*f.store);
    EXPECT_EQ(ids_of(f.store->load_api_providers())[0], "one");
    // The file now says "two", so an answer of "one" can only come from the held list.
    f.write_providers(R"([{"id": "two", "base_url": "https://a.example"}])");
    EXPECT_EQ(ids_of(f.store->load_api_providers())[0], "one");
    {
      const ProviderStore::HeldLoad inner(*f.store);  // shares the outer one's list
      EXPECT_EQ(ids_of(f.store->load_api_providers())[0], "one");
    }
    // The inner guard has ended here. Its end must not release the list, which belongs to the
    // outer guard.
    EXPECT_EQ(ids_of(f.store->load_api_providers())[0], "one");
    // Another thread, and an update, read the file.
    std::string other;
    // Joining at once makes it safe to read `other` on the next line, and the outer guard is still
    // in force while the thread loads.
    std::thread([&] { other = ids_of(f.store->load_api_providers())[0]; }).join();
    EXPECT_EQ(other, "two");
    // An update writes back what its function returns, so starting from the held list would put
    // "one" over the newer "two".
    EXPECT_EQ(ids_of(f.store->update([](const Json& list) { return list; }))[0], "two");
  }
  EXPECT_EQ(ids_of(f.store->load_api_providers())[0], "two");
  // The entries kept for the last bytes never stand in for other bytes, a refused file's included.
  f.write_providers(R"([{"id": "x"}])");
  // The id "x" is refused, so this load falls back to the built-ins instead of reusing the entries
  // of the previous good file.
  EXPECT_EQ(ids_of(f.store->load_api_providers()), kBuiltinIds);
  // A good file after the refused one is read afresh, so the refusal does not stick either.
  f.write_providers(R"([{"id": "two", "base_url": "https://a.example"}])");
  EXPECT_EQ(ids_of(f.store->load_api_providers())[0], "two");
}

TEST(ProviderStore, SaveWritesIndentTwoWithChineseKept) {
  StoreFixture f;
  f.store->save_api_providers(Json::array());
  EXPECT_EQ(f.read_providers(), "[]");
  f.store->save_api_providers(Json::array({{{"id", "gw"}, {"name", "网关"}, {"enabled", true}}}));
  // The exact text pins three things: keys stay in insertion order, Chinese is written as plain
  // UTF-8 rather than escapes, and no newline follows the closing bracket.
  EXPECT_EQ(f.read_providers(), "[\n  {\n    \"id\": \"gw\",\n    \"name\": \"网关\",\n    \"enabled\": true\n  }\n]");
  EXPECT_EQ(f.store->load_api_providers()[0]["name"], "网关");
}

TEST(ProviderStore, AFailedSaveLeavesTheOldFileWhole) {
  StoreFixture f;
  const Json entries = Json::array({normalize_provider({{"id", "gw"}}, f.store->options())});
  f.store->save_api_providers(entries);
  const std::string before = f.read_providers();
  Json broken = entries;
  // JSON has no way to write NaN, so this list cannot be saved. The failure has to come before the
  // old file is replaced.
  broken[0]["ms_loras"] = Json::array({{{"strength", std::numeric_limits<double>::quiet_NaN()}}});
  EXPECT_THROW(f.store->save_api_providers(broken), std::exception);
  EXPECT_EQ(f.read_providers(), before);
  EXPECT_EQ(ids_of(f.store->load_api_providers())[0], "gw");
}

TEST(ProviderStore, ASaveAfterAFailedLoadKeepsABackup) {
  StoreFixture f;
  const std::string refused = R"([{"id": "comfly"}, {"id": "x"}])";
  f.write_providers(refused);
  const Json shown = f.store->load_api_providers();  // bare built-ins: the user's entries vanish
  // This writes the built-ins over a file that still held "comfly". Without the backup that entry
  // would be lost for good.
  f.store->save_api_providers(shown);
  std::vector<fs::path> backups;
  // The end of the backup's name is not fixed, so the folder is searched by prefix.
  for (const auto& item : fs::directory_iterator(f.locations().data_dir)) {
    if (item.path().filename().string().rfind("api_providers.json.bak-", 0) == 0) backups.push_back(item.path());
  }
  ASSERT_EQ(backups.size(), 1u);
  // The fixture reads paths relative to its own folder, so the absolute path is converted first.
  // The copy must match the refused bytes exactly.
  EXPECT_EQ(f.dir.read(fs::relative(backups[0], f.dir.path())), refused);

  // A save after a good load keeps no further copy.
  f.store->load_api_providers();
  f.store->save_api_providers(shown);
  std::size_t count = 0;
  // The comparison adds 1 for each path that is not the provider file. The one expected is the
  // backup from the first save.
  for (const auto& item : fs::directory_iterator(f.locations().data_dir)) count += item.path() != f.store->file();
  EXPECT_EQ(count, 1u);
}

// The copy of an unusable file is read whole before the save; when the storage fails to give it,
// the save fails and the file stays where it is (it is never renamed away).
TEST(ProviderStore, ASaveThatCannotCopyTheUnusableFileWritesNothing) {
  StoreFixture f;
  const std::string refused = R"([{"id": "comfly"}, {"id": "x"}])";
  f.write_providers(refused);
  const Json shown = f.store->load_api_providers();
  // The two faults hit different steps: the file cannot be opened, or it opens but its bytes
  // cannot be read.
  for (const morvat::test::FileFault& fault :
       {morvat::test::FileFault{.call = morvat::test::FileCall::Open, .path_part = "/api_providers.json", .error = EMFILE},
        morvat::test::FileFault{.call = morvat::test::FileCall::Read, .path_part = "/api_providers.json", .error = EIO}}) {
    // The fault lasts until the end of the loop body, so the checks after the loop read the real
    // file again.
    morvat::test::FailingFileCalls failing(fault);
    EXPECT_THROW(f.store->save_api_providers(shown), std::system_error);
    EXPECT_THROW(f.store->update([](const Json& list) { return list; }), std::system_error);
    // A storage error is thrown, unlike unusable content, which gives the built-ins. Otherwise a
    // passing read error would look like an empty configuration, and a later save could overwrite
    // good entries.
    EXPECT_THROW(f.store->load_api_providers(), std::system_error);
  }
  EXPECT_EQ(f.read_providers(), refused);
  // Zero other files means that neither a backup nor a half-written temporary file was left
  // behind.
  std::size_t others = 0;
  for (const auto& item : fs::directory_iterator(f.locations().data_dir)) others += item.path() != f.store->file();
  EXPECT_EQ(others, 0u);
}

// A save after a failed load that then cannot be written takes its copy of the unusable file
// back: the file and the folder are as they were, and the next save keeps the copy again.
TEST(ProviderStore, ASaveThatCannotBeWrittenLeavesNoCopyBehind) {
  StoreFixture f;
  const std::string refused = R"([{"id": "comfly"}, {"id": "x"}])";
  f.write_providers(refused);
  const Json shown = f.store->load_api_providers();
  // Counts everything beside the provider file, so leftover temporary files show up as well as
  // backups.
  const auto others = [&f] {
    std::size_t n = 0;
    for (const auto& item : fs::directory_iterator(f.locations().data_dir)) n += item.path() != f.store->file();
    return n;
  };
  // The path part names the temporary file, with a dot before the name and another after it. A
  // save fills that file and then renames it into place; the faults stop it once at each of these
  // steps.
  for (const morvat::test::FileFault& fault :
       {morvat::test::FileFault{.call = morvat::test::FileCall::Write, .path_part = "/.api_providers.json.", .error = ENOSPC},
        morvat::test::FileFault{.call = morvat::test::FileCall::Rename, .path_part = "/.api_providers.json.", .error = EIO}}) {
    {
      morvat::test::FailingFileCalls failing(fault);
      EXPECT_THROW(f.store->update([](const Json& list) { return list; }), std::system_error);
      EXPECT_THROW(f.store->save_api_providers(shown), std::system_error);
      // One failure for each of the two calls proves that both got as far as the faulty step and
      // did not throw earlier for some other reason.
      EXPECT_EQ(failing.failed(), 2);
    }
    EXPECT_EQ(f.read_providers(), refused);
    EXPECT_EQ(others(), 0u);
  }
  // No load comes between the failed saves and this one, so the store must still know that the
  // file is unusable, or it would overwrite it without a copy.
  f.store->save_api_providers(shown);
  EXPECT_EQ(others(), 1u);
}

// ---- Public view --------------------------------------------------------------------------------------

TEST(ProviderPublicView, KeysAreShownMaskedWithTheirVariables) {
  StoreFixture f({{"API_PROVIDER_MY_API_KEY", "sk-abcdefghij"}, {"COMFLY_API_KEY", "abc"},
                  {"VERTEX_AI_ACCESS_TOKEN", "env-token-0000"}, {"RUNNINGHUB_WALLET_API_KEY", "wallet-9999"}});
  // VERTEX_AI_ACCESS_TOKEN is set both in the environment and in this file. The expected preview
  // ends in 1234, so the file's value wins.
  f.write_env_file("VERTEX_AI_ACCESS_TOKEN=file-token-1234\nVOLCENGINE_ACCESS_KEY_ID=ak-5678\n");
  // A preview is eight dots and the last four characters, so "sk-abcdefghij" ends in "ghij". The
  // dots do not reveal the length, and a key as short as "abc" shows dots alone. The variable
  // usually comes from the id, as "other" gives API_PROVIDER_OTHER_KEY, but "comfly" has a name of
  // its own and the gemini-vertex entry is matched by protocol.
  const struct {
    Json entry;
    bool has_key;
    std::string preview;
    std::string env;
  } cases[] = {
      {{{"id", "my-api"}}, true, "••••••••ghij", "API_PROVIDER_MY_API_KEY"},
      {{{"id", "comfly"}}, true, "••••••••", "COMFLY_API_KEY"},
      {{{"id", "other"}}, false, "", "API_PROVIDER_OTHER_KEY"},
      {{{"id", "vx"}, {"protocol", "gemini-vertex"}}, true, "••••••••1234", "VERTEX_AI_ACCESS_TOKEN"},
  };
  for (const auto& c : cases) {
    const Json shown = f.store->public_provider(c.entry);
    EXPECT_EQ(shown["has_key"], c.has_key) << c.entry.dump();
    EXPECT_EQ(shown["key_preview"], c.preview) << c.entry.dump();
    EXPECT_EQ(shown["key_env"], c.env) << c.entry.dump();
    // The wallet and Volcengine fields must be absent for other providers, not merely false.
    EXPECT_FALSE(shown.contains("has_wallet_key"));
    EXPECT_FALSE(shown.contains("has_volcengine_access_key"));
  }

  const Json volc_in = {{"id", "volcengine"}, {"volcengine_project_name", ""}, {"volcengine_region", ""}, {"x", 1}};
  const Json volc = f.store->public_provider(volc_in);
  // Comparing the dumped text also fixes the order: the entry's own fields come first, the unknown
  // "x" among them, and the key fields follow. Blank project and region show their defaults.
  EXPECT_EQ(volc.dump(),
            R"({"id":"volcengine","volcengine_project_name":"default","volcengine_region":"cn-beijing","x":1,)"
            R"("has_key":false,"key_preview":"","key_env":"ARK_API_KEY","has_volcengine_access_key":true,)"
            R"("volcengine_access_key_preview":"••••••••5678","volcengine_access_key_env":"VOLCENGINE_ACCESS_KEY_ID",)"
            R"("has_volcengine_secret_key":false,"volcengine_secret_key_preview":"",)"
            R"("volcengine_secret_key_env":"VOLCENGINE_SECRET_ACCESS_KEY"})");
  // The defaults are filled into a copy; the caller's entry keeps its blank region.
  EXPECT_EQ(volc_in["volcengine_region"], "");

  // A completion step that throws must not break the view. The entry's own workflows are shown,
  // and the wallet fields are still added.
  f.completion = [](const Json&) -> Json { throw std::runtime_error("store unreadable"); };
  const Json rh = f.store->public_provider({{"id", "runninghub"}, {"rh_workflows", {{{"id", "w"}}}}});
  EXPECT_EQ(rh["rh_workflows"], Json::array({{{"id", "w"}}}));
  EXPECT_EQ(rh["has_wallet_key"], true);
  EXPECT_EQ(rh["wallet_key_preview"], "••••••••9999");
  EXPECT_EQ(rh["wallet_key_env"], "RUNNINGHUB_WALLET_API_KEY");

  // When completion succeeds its result is what is shown, here an emptied workflow list in place
  // of the saved one.
  f.completion = [](const Json& p) { Json c = p; c["rh_workflows"] = Json::array(); return c; };
  EXPECT_EQ(f.store->public_provider({{"id", "runninghub"}, {"rh_workflows", {1}}})["rh_workflows"], Json::array());
  EXPECT_EQ(ids_of(f.store->public_api_providers()), kBuiltinIds);
}

// ---- Merge on load ------------------------------------------------------------------------------------

struct Merge : ::testing::Test {
  StoreFixture f;
  // Each raw entry is normalized before the merge, so these tests cover the two steps together.
  // Tests that need the merge alone call it directly.
  Json merged(const Json& raw_entries) {
    Json entries = Json::array();
    for (const Json& raw : raw_entries) entries.push_back(normalize_provider(raw, f.store->options()));
    return f.store->merge_default_api_providers(entries);
  }
  // Returns a reference into `list`, so the list has to outlive its use. An unknown id gives a
  // null value with static storage, which keeps that reference valid too.
  static const Json& find(const Json& list, std::string_view id) {
    for (const Json& e : list) {
      if (e["id"] == id) return e;
    }
    static const Json none;
    return none;
  }
};

TEST_F(Merge, OrderAndBuiltins) {
  const Json list = merged(Json::array({{{"id", "comfly"}}}));
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"comfly", "modelscope", "runninghub", "gemini-native", "volcengine"}));
  // Comparing dumps checks the key order as well as the values: a built-in that the user never
  // saved comes through unchanged.
  EXPECT_EQ(find(list, "modelscope").dump(), f.store->default_api_providers()[0].dump());
}

TEST_F(Merge, ModelScopeUpgrade) {
  // Version 2 is behind the current 3, so this entry is upgraded: default models come first in
  // their own order, the user's "mine" goes last, and "Qwen/Qwen-Image-2512", present in both
  // lists, appears once. The user's disabled state survives.
  const Json old = merged(Json::array({{{"id", "modelscope"}, {"ms_defaults_version", 2},
                                        {"image_models", {"Qwen/Qwen-Image-2512", "mine"}},
                                        {"ms_loras", {{{"id", "MorvatAI/film"}, {"target_model", "Tongyi-MAI/Z-Image-Turbo"}, {"strength", 1.5}}}},
                                        {"enabled", false}}}));
  const Json& ms = find(old, "modelscope");
  EXPECT_EQ(ms["image_models"], Json({"Tongyi-MAI/Z-Image-Turbo", "Qwen/Qwen-Image-2512", "Qwen/Qwen-Image-Edit-2511",
                                      "black-forest-labs/FLUX.2-klein-9B", "mine"}));
  EXPECT_EQ(ms["chat_models"], Json({"Qwen/Qwen3-235B-A22B", "Qwen/Qwen3-VL-235B-A22B-Instruct", "MiniMax/MiniMax-M2.7:MiniMax"}));
  ASSERT_EQ(ms["ms_loras"].size(), 3u);
  EXPECT_EQ(ms["ms_loras"][0]["strength"], 0.8);  // the default replaces the saved copy
  EXPECT_EQ(ms["ms_defaults_version"], 3);
  EXPECT_EQ(ms["enabled"], false);
  EXPECT_EQ(ms["base_url"], Upstreams{}.modelscope_chat_base_url);

  // An entry already at version 3 keeps its empty model list, since the user may have cleared it
  // on purpose. Only the missing base URL is filled in.
  const Json current = merged(Json::array({{{"id", "modelscope"}, {"ms_defaults_version", 3}}}));
  EXPECT_EQ(find(current, "modelscope")["image_models"], Json::array());
  EXPECT_EQ(find(current, "modelscope")["base_url"], Upstreams{}.modelscope_chat_base_url);
}

TEST_F(Merge, RunningHubGeminiAndVolcanoEngine) {
  const Json list = merged(Json::array({
      {{"id", "gemini-native"}, {"protocol", "openai"}, {"image_request_mode", "openai-json"}, {"base_url", "https://g.example"}},
      {{"id", "volcengine"}, {"volcengine_project_name", "   "}},
  }));
  // The saved "openai" protocol and "openai-json" mode do not survive: the merge sets both for
  // this id, and fills the empty model list.
  const Json& gemini = find(list, "gemini-native");
  EXPECT_EQ(gemini["protocol"], "google-generative-language");
  EXPECT_EQ(gemini["image_request_mode"], "gemini-native");
  EXPECT_EQ(gemini["image_models"], Json({"gemini-2.5-flash-image", "gemini-3-pro-image"}));
  EXPECT_EQ(find(list, "volcengine")["volcengine_project_name"], "default");

  // The protocol is changed after normalizing, so the merge alone decides. It turns "openai" back
  // into "runninghub" but accepts "apimart" as a deliberate choice.
  Json raw_rh = normalize_provider({{"id", "runninghub"}}, f.store->options());
  raw_rh["protocol"] = "openai";
  EXPECT_EQ(find(f.store->merge_default_api_providers(Json::array({raw_rh})), "runninghub")["protocol"], "runninghub");
  raw_rh["protocol"] = "apimart";
  EXPECT_EQ(find(f.store->merge_default_api_providers(Json::array({raw_rh})), "runninghub")["protocol"], "apimart");
}

TEST_F(Merge, LegacyVolcanoEngineEntry) {
  // An entry with another id but the Volcengine protocol, in whatever letter case, lends its base
  // URL and video models to the built-in that is appended. The name is not taken over, and the old
  // entry stays in its place.
  const Json list = merged(Json::array({{{"id", "ark"}, {"protocol", "VolcEngine"}, {"base_url", "https://ark.example/api/v3"},
                                          {"video_models", {"my-video"}}}}));
  ASSERT_EQ(ids_of(list).back(), "volcengine");
  EXPECT_EQ(list.back()["base_url"], "https://ark.example/api/v3");
  EXPECT_EQ(list.back()["video_models"], Json({"my-video"}));
  EXPECT_EQ(list.back()["name"], "火山引擎");
  EXPECT_EQ(list[0]["id"], "ark");
  EXPECT_EQ(list[0]["name"], "ark");

  // With no models to lend, the appended built-in keeps its own six.
  const Json bare = merged(Json::array({{{"id", "ark"}, {"protocol", "volcengine"}}}));
  EXPECT_EQ(bare.back()["video_models"].size(), 6u);
}

TEST_F(Merge, JimengEntriesCarryTheCurrentModels) {
  const Json list = merged(Json::array({
      {{"id", "my-jm"}, {"protocol", "jimeng"}, {"base_url", "https://jm.example"},
       {"image_models", {"jimeng-image-4k", "4.0", "mine"}}},
      {{"id", "jimeng"}, {"video_models", {"jimeng-video-720p"}}},
  }));
  EXPECT_EQ(list[0]["protocol"], "jimeng");
  EXPECT_EQ(list[0]["base_url"], "");
  // The outdated "jimeng-image-4k" is dropped, "4.0" and "mine" keep their order, and the six
  // current models not yet listed follow. That makes eight, against seven for the entry below that
  // names no image model.
  EXPECT_EQ(list[0]["image_models"], Json({"4.0", "mine", "5.0", "4.6", "4.5", "4.1", "3.1", "3.0"}));
  EXPECT_EQ(list[0]["video_models"], Json({"seedance2.0_vip", "seedance2.0fast_vip", "seedance2.0", "seedance2.0fast",
                                           "3.5pro", "3.0pro", "3.0", "3.0fast"}));
  // This entry sets no protocol, so its id alone is enough to get the current lists. Its one
  // outdated video model is replaced by the eight current ones.
  EXPECT_EQ(list[1]["video_models"].size(), 8u);
  EXPECT_EQ(list[1]["image_models"].size(), 7u);
}

// ---- The RunningHub definition of the program folder ------------------------------------------------

void touch_at(const fs::path& path, std::int64_t seconds) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary and closes at the end of this statement. The time has to be set
  // after that, because a later flush would change it again.
  std::ofstream(path) << "jpg";
  // The epoch of the file clock is not the Unix one everywhere, so the seconds are converted
  // through the system clock.
  fs::last_write_time(path, std::chrono::file_clock::from_sys(
                                std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

TEST(StaticRunningHub, DefinitionShapes) {
  // `found` and `line` are separate because a definition can be absent without an error. In a list
  // the id is trimmed and matched in any letter case, while a top-level object needs the exact
  // "runninghub", so "RunningHub" there finds nothing and stays quiet. A top-level match also
  // beats the inner `providers` list.
  const struct {
    const char* text;
    bool found;
    bool line;
  } cases[] = {
      {R"([{"id": "other"}, {"id": " RunningHub ", "name": "RH static"}])", true, false},
      {R"({"id": "runninghub", "name": "RH static", "providers": [{"id": "runninghub", "name": "inner"}]})", true, false},
      {R"({"providers": [{"id": "runninghub", "name": "RH static"}]})", true, false},
      {R"({"id": "RunningHub", "name": "mixed"})", false, false},
      {R"([{"id": "runninghub",)", false, true},
      {"\xEF\xBB\xBF[{\"id\": \"runninghub\"}]", false, true},
      {R"({"providers": 5})", false, true},
      {R"([{"id": "runninghub", "rh_apps": 7}])", false, true},
  };
  for (const auto& c : cases) {
    StoreFixture f;
    f.write_definition(c.text);
    const auto provider = f.store->load_static_runninghub_provider();
    EXPECT_EQ(provider.has_value(), c.found) << c.text;
    if (provider) {
      EXPECT_EQ((*provider)["name"], "RH static") << c.text;
    }
    EXPECT_EQ(f.lines.size(), c.line ? 1u : 0u) << c.text;
    if (c.line) {
      EXPECT_EQ(f.lines[0].rfind("加载 static RunningHub 配置失败: ", 0), 0u);
    }
  }
  // A missing definition file is normal and prints nothing.
  StoreFixture missing;
  EXPECT_FALSE(missing.store->load_static_runninghub_provider().has_value());
  EXPECT_TRUE(missing.lines.empty());
}

TEST(StaticRunningHub, Thumbnails) {
  StoreFixture f;
  const auto& files = f.store->static_files();
  const fs::path rh = f.locations().static_runninghub_dir;
  touch_at(rh / "thumbnails" / "app-123.jpg", 1700000000);
  // The file's modification time becomes the `v` value, so a changed picture gets a new address
  // and browsers do not show a stale one.
  EXPECT_EQ(static_runninghub_thumbnail_url(files, "123", "app"), "/static/runninghub/thumbnails/app-123.jpg?v=1700000000");

  touch_at(rh / "thumbnails" / "456.jpg", 1);
  touch_at(rh / "app-456.jpg", 1700000001);  // the prefixed name beats the bare one
  EXPECT_EQ(static_runninghub_thumbnail_url(files, "456", "app"), "/static/runninghub/app-456.jpg?v=1700000001");
  // Dots and spaces are stripped from the id, so " 4.5 6 " becomes "456", and an unknown kind is
  // looked up as an app.
  EXPECT_EQ(static_runninghub_thumbnail_url(files, " 4.5 6 ", "other"), "/static/runninghub/app-456.jpg?v=1700000001");
  // There is no picture with a workflow prefix, so the bare name is used; the one with the app
  // prefix must not be borrowed.
  EXPECT_EQ(static_runninghub_thumbnail_url(files, "456", "workflow"), "/static/runninghub/thumbnails/456.jpg?v=1");
  // Nothing is left of this id after stripping, so there is no name to look for.
  EXPECT_EQ(static_runninghub_thumbnail_url(files, " . ", "app"), "");

  // Neither a PNG nor a folder that merely has a fitting name counts as a picture.
  touch_at(rh / "thumbnails" / "app-789.png", 1);
  fs::create_directories(rh / "thumbnails" / "app-790.jpg");
  EXPECT_EQ(static_runninghub_thumbnail_url(files, "789", "app"), "");
  EXPECT_EQ(static_runninghub_thumbnail_url(files, "790", "app"), "");

  // A picture folder that leads out of the RunningHub folder is not followed.
  touch_at(f.dir / "elsewhere" / "app-999.jpg", 5);
  // The real folder has to go first, since a link cannot be created over an existing path.
  fs::remove_all(rh / "thumbnails");
  fs::create_directory_symlink(f.dir / "elsewhere", rh / "thumbnails");
  EXPECT_EQ(static_runninghub_thumbnail_url(files, "999", "app"), "");

  // Three entries give two, because the repeated "456" is dropped and the first one stays. Its own
  // thumbnail beats the picture on disk, and "456x" does not pick up the picture of "456".
  const Json entries = apply_runninghub_system_thumbnails(
      files, Json::array({{{"appId", "456"}, {"thumbnail", "mine.png"}}, {{"appId", "456x"}}, {{"appId", "456"}}}), "app");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["thumbnail"], "mine.png");
  EXPECT_EQ(entries[1]["thumbnail"], "");
}

TEST(StaticRunningHub, SystemAndUserEntries) {
  StoreFixture f;
  const auto& files = f.store->static_files();
  const Json system = Json::array({{{"appId", "s1"}, {"title", "S1"}}, {{"appId", "s2"}, {"title", "S2"}},
                                   {{"appId", "s3"}, {"title", "S3"}}});
  const Json user = Json::array({{{"appId", "s2"}, {"title", "changed"}, {"enabled", false}}, {{"appId", "u1"}},
                                  {{"appId", "s1"}, {"hidden", true}}, {{"appId", "u2"}, {"hidden", true}},
                                  {{"appId", "u1"}, {"title", "repeat"}}});
  // Hidden s1 and u2 disappear. For s2 the system title stays while the user's disabled state
  // applies. The first u1 beats its repeat, so it gets a generated title and not "repeat". System
  // entries come before the user's own.
  const Json merged = merge_runninghub_system_entries(files, system, user, "app");
  ASSERT_EQ(ids_of(merged), (std::vector<std::string>{"s2", "s3", "u1"}));
  EXPECT_EQ(merged[0]["title"], "S2");
  EXPECT_EQ(merged[0]["enabled"], false);
  EXPECT_EQ(merged[2]["title"], "AI 应用 u1");

  const Json on = {{"id", "s"}, {"enabled", true}};
  // An explicit null counts as switched off, while a missing key leaves the system value alone. A
  // system value that is no object gives way to the user's entry.
  EXPECT_EQ(merge_runninghub_entry_overlay(on, {{"id", "s"}, {"enabled", nullptr}})["enabled"], false);
  EXPECT_EQ(merge_runninghub_entry_overlay(on, {{"id", "s"}})["enabled"], true);
  EXPECT_EQ(merge_runninghub_entry_overlay("x", on), on);
}

TEST(StaticRunningHub, RemovedSystemEntriesStayRemoved) {
  StoreFixture f;
  f.write_definition(R"([{"id": "runninghub", "rh_apps": [{"appId": "a1", "title": "One"}, {"appId": "a2", "title": "Two"}],
                          "rh_workflows": [{"workflowId": "w1", "title": "Flow"}]}])");
  Json shown = f.store->load_api_providers();
  // This refers into `shown`, which therefore has to stay alive and unchanged to the end of the
  // test.
  const Json& rh = shown[1];
  ASSERT_EQ(rh["id"], "runninghub");
  // Without a provider file the built-in apps count as the user's own, after the system ones.
  EXPECT_EQ(ids_of(rh["rh_apps"]), (std::vector<std::string>{"a1", "a2", "2058517022748798977", "1997622492837646338"}));

  // The page sends the list without a2; the save keeps a tombstone of it.
  Json sent = rh;
  sent["rh_apps"] = Json::array({rh["rh_apps"][0], {{"appId", "own"}, {"title", "Mine"}}});
  const Json saved = f.store->preserve_runninghub_hidden_overrides(normalize_provider(sent, f.store->options()));
  // Only a2 gets a tombstone. The two built-in apps were left out as well, but they are not in the
  // definition, so nothing would bring them back once the list is saved.
  ASSERT_EQ(ids_of(saved["rh_apps"]), (std::vector<std::string>{"a1", "own", "a2"}));
  EXPECT_EQ(saved["rh_apps"][2]["enabled"], false);
  EXPECT_EQ(saved["rh_apps"][2]["hidden"], true);
  EXPECT_EQ(saved["rh_apps"][2]["title"], "Two");
  EXPECT_EQ(ids_of(saved["rh_workflows"]), ids_of(rh["rh_workflows"]));  // nothing removed there
  f.store->save_api_providers(Json::array({saved}));

  const Json reloaded = f.store->load_api_providers();
  // The definition still lists a2; the saved tombstone is what keeps it out. The tombstone itself
  // is not shown.
  EXPECT_EQ(ids_of(reloaded[0]["rh_apps"]), (std::vector<std::string>{"a1", "own"}));

  EXPECT_EQ(f.store->preserve_runninghub_hidden_overrides({{"id", "gw"}}), Json({{"id", "gw"}}));
  fs::remove(f.locations().static_runninghub_api_providers_file);
  // Without a definition there are no system entries to hide, so the list comes back as it was
  // sent.
  EXPECT_EQ(f.store->preserve_runninghub_hidden_overrides(sent), sent);
}

}  // namespace
}  // namespace morvat::providers
