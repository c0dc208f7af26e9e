// The provider settings routes over real sockets: who may save and read keys, what a save
// writes where (and what a refused save leaves untouched), the model lists it mirrors, and the
// stored ModelScope key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "support/app_fixture.hpp"
#include "support/file_faults.hpp"
#include "support/http_test_client.hpp"
#include "support/temp_dir.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;
using test::AppFixture;
using test::HttpReply;

// What one request gave back: the HTTP status and the reply body parsed as JSON.
struct Call {
  int status;
  Json body;
};

Call call(const AppFixture& f, std::string_view method, std::string_view target, const Json& body = nullptr,
          const test::HeaderPairs& headers = {}) {
  // The caller's headers are copied so that Content-Type can be added when there is a body. A null
  // body means that none is sent, so an empty array or object still goes out as JSON text, which
  // the tests of refused lists need.
  test::HeaderPairs h = headers;
  if (!body.is_null()) h.emplace_back("Content-Type", "application/json");
  const HttpReply r = f.request(method, target, h, body.is_null() ? "" : body.dump());
  Json parsed;
  // A reply that is not JSON is kept as a JSON string with the raw text, so the status can still
  // be checked and the text shows up in a failure message.
  try {
    parsed = json::parse(r.body);
  } catch (...) {
    parsed = r.body;
  }
  return {r.status, parsed};
}

// A file that cannot be read gives the same "" as an empty one, so snapshots can be taken before
// the first save has created anything.
std::string read_or_empty(const fs::path& p) { return files::read(p).value_or(""); }

// A snapshot of the contents of both files that a save writes. The defaulted comparison is over
// the full texts, so a single changed byte in either file makes two snapshots differ.
struct Files {
  std::string providers;
  std::string env;
  bool operator==(const Files&) const = default;
};

class ProviderSettings : public ::testing::Test {
 protected:
  // PATH names a folder that should not exist, so that looking up programs through it does not
  // find whatever the machine running the tests has installed.
  AppFixture f{{.env = {{"PATH", "/nonexistent"}}}};
  fs::path providers_file() const { return f.user_data_dir() / "data" / "api_providers.json"; }
  fs::path env_file() const { return f.user_data_dir() / "API" / ".env"; }
  Files files() const { return {read_or_empty(providers_file()), read_or_empty(env_file())}; }
  // Reads the value held by the running app, not the text of API/.env. The tests check both,
  // because a failed save could leave the two disagreeing. A setting that is cleared or was never
  // set is expected to read as "".
  std::string env(std::string_view name) { return f.app().env().value(name); }
  Call save(const Json& list, const test::HeaderPairs& headers = {}) { return call(f, "PUT", "/api/providers", list, headers); }
};

TEST_F(ProviderSettings, KeysAndSettingsAreWrittenAndReadFromThisMachineOnly) {
  // A second loopback address stands in for another machine: the request still crosses a real
  // socket, but its peer address is not the one the app accepts as local.
  const test::ClientOptions other{"127.0.0.2"};
  const std::string list = R"([{"id":"comfly","name":"C","api_key":"sk-other-machine"}])";
  const Files before = files();
  // From another machine of the network: the PUT and the token route are refused.
  HttpReply r = test::http_request(f.port(), "PUT", "/api/providers", {{"Content-Type", "application/json"}}, list, other);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(json::parse(r.body)["detail"], "仅限本机访问");
  EXPECT_EQ(test::http_request(f.port(), "GET", "/api/config/token", {}, {}, other).status, 403);
  // The other routes answer as they answer this machine.
  for (const char* target : {"/api/models", "/api/providers"}) {
    // The expected body is fetched from this machine at the same moment, so the check does not
    // depend on what the lists contain.
    EXPECT_EQ(test::http_request(f.port(), "GET", target, {}, {}, other).body, f.get(target).body) << target;
  }
  r = test::http_request(f.port(), "POST", "/api/providers/fetch-models", {{"Content-Type", "application/json"}},
                         R"({"protocol":"jimeng"})", other);
  EXPECT_EQ(r.status, 200);
  // The blank base_url is turned down with 400 and its own message, not 403, which shows that the
  // request got past the check of who is asking and reached the route, with no address to probe.
  r = test::http_request(f.port(), "POST", "/api/providers/probe-async", {{"Content-Type", "application/json"}},
                         R"({"base_url":" "})", other);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["detail"], "请先填写请求地址");

  // A page of another site, open in the user's browser, is refused too.
  const test::HeaderPairs evil = {{"Origin", "http://evil.example"}};
  // This request comes from the local address, so the Origin header alone is what gets it refused.
  EXPECT_EQ(save(json::parse(list), evil).status, 403);
  const Call token = call(f, "GET", "/api/config/token", nullptr, evil);
  EXPECT_EQ(token.status, 403);
  EXPECT_EQ(token.body["detail"], "Cross-origin request refused");
  // Without an Origin the Referer decides, so leaving out the first header does not open the
  // route.
  EXPECT_EQ(call(f, "GET", "/api/config/token", nullptr, {{"Referer", "http://evil.example/page"}}).status, 403);
  // The app's own origin is accepted: the header's value is compared, and its mere presence is not
  // a reason to refuse.
  EXPECT_EQ(call(f, "GET", "/api/config/token", nullptr, {{"Origin", f.origin()}}).status, 200);
  EXPECT_TRUE(files() == before);
  EXPECT_EQ(env("COMFLY_API_KEY"), "");
}

TEST_F(ProviderSettings, SaveSplitsEntriesAndKeys) {
  const std::string key = "sk-custom-abcd1234";
  // The first entry carries input that has to be normalised or dropped. The id My-GW becomes
  // my-gw, and from it comes the setting name API_PROVIDER_MY_GW_KEY, in upper case with the dash
  // turned into an underscore. The spaces around the key go, and the wallet fields have no effect
  // on an entry that is not runninghub.
  const Call saved = save(Json::array({
      {{"id", "My-GW"}, {"name", "Mine"}, {"base_url", " https://gw.test/v1/ "}, {"api_key", " " + key + " "},
       {"clear_wallet_key", true}, {"wallet_api_key", "w-ignored"}},
      {{"id", "comfly"}, {"name", "Comfly"}, {"base_url", "https://c.test/"}, {"image_models", {"img-a", " img-b "}},
       {"chat_models", {"chat-a"}}},
  }));
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  const Json& mine = saved.body["providers"][0];
  EXPECT_EQ(mine["id"], "my-gw");
  EXPECT_EQ(mine["has_key"], true);
  // The preview is eight dots and the last four characters of the trimmed key, so
  // sk-custom-abcd1234 shows only 1234.
  EXPECT_EQ(mine["key_preview"], "••••••••1234");
  EXPECT_EQ(mine["key_env"], "API_PROVIDER_MY_GW_KEY");
  EXPECT_EQ(saved.body["providers"].size(), 2u);  // built-ins left out are not in the reply

  const std::string env_text = read_or_empty(env_file());
  EXPECT_NE(env_text.find("API_PROVIDER_MY_GW_KEY=" + key), std::string::npos);
  EXPECT_EQ(env_text.find("RUNNINGHUB_WALLET_API_KEY"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(env_file().c_str(), &st), 0);
  // The file holds keys in plain text, so its owner may read and write it and nobody else has any
  // access.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const std::string stored = read_or_empty(providers_file());
  // The list file may hold neither the key nor the names of the fields that exist only in a
  // request, so the search covers both a piece of the key and pieces of those names.
  for (const char* secret : {"sk-custom", "api_key", "wallet", "clear_"}) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
  }
  const Call all = call(f, "GET", "/api/providers");
  EXPECT_EQ(all.body.dump().find(key), std::string::npos);
  EXPECT_EQ(saved.body.dump().find(key), std::string::npos);
  EXPECT_EQ(all.body["providers"].size(), 6u);  // the four built-ins come back from their definitions

  // The comfly lists reach the model lists at once; emptied lists give the defaults back.
  const Json defaults = call(f, "GET", "/api/models").body;
  EXPECT_EQ(env("COMFLY_BASE_URL"), "https://c.test");
  EXPECT_EQ(env("IMAGE_MODELS"), "img-a,img-b");
  EXPECT_EQ(defaults["image_models"], Json::array({"img-a", "img-b"}));
  EXPECT_EQ(defaults["chat_models"], Json::array({"chat-a"}));
  ASSERT_EQ(save(Json::array({{{"id", "comfly"}, {"name", "Comfly"}}})).status, 200);
  const Json back = call(f, "GET", "/api/models").body;
  EXPECT_EQ(env("IMAGE_MODELS"), "");
  // The default names are not spelled out here: it is enough that the saved pair is gone and that
  // something has taken its place.
  EXPECT_NE(back["image_models"], Json::array({"img-a", "img-b"}));
  EXPECT_FALSE(back["image_models"].empty());
  EXPECT_EQ(std::string(back.begin().key()), "chat_models");
}

TEST_F(ProviderSettings, RefusedSavesChangeNothing) {
  // A key is stored first so that a refused save has something it could damage.
  ASSERT_EQ(save(Json::array({{{"id", "comfly"}, {"name", "C"}, {"api_key", "sk-first-1111"}}})).status, 200);
  const Files before = files();
  // The first case has a valid entry with a key before the faulty one, so checking must finish
  // before anything is written; " COMFLY " counts as a duplicate only once trimmed and
  // lower-cased. The last three put a line break inside a value: in API/.env, sk-a followed by a
  // newline and EVIL=1 would read as a second setting. U+2028, the Unicode line separator, is
  // refused in the same way as \n and \r.
  const struct {
    Json list;
    std::string detail;
  } cases[] = {
      {Json::array({{{"id", "comfly"}, {"name", "a"}, {"api_key", "k1"}}, {{"id", " COMFLY "}, {"name", "b"}}}),
       "API 平台 ID 重复：comfly"},
      {Json::array(), "至少保留一个 API 平台"},
      {Json::array({{{"id", "a"}, {"name", "x"}}}), "API 平台 ID 不合法：a"},
      {Json::array({{{"id", "gw2"}, {"name", "网关"}, {"base_url", "ftp://x"}}}), "网关 的 Base URL 需要以 http:// 或 https:// 开头"},
      {Json::array({{{"id", "comfly"}, {"name", "C"}, {"api_key", "sk-a\nEVIL=1"}}}), "设置 COMFLY_API_KEY 的值不能包含换行符或 NUL 字符"},
      {Json::array({{{"id", "comfly"}, {"name", "C"}, {"base_url", "https://c.test/\rX=1"}}}),
       "设置 COMFLY_BASE_URL 的值不能包含换行符或 NUL 字符"},
      {Json::array({{{"id", "gw3"}, {"name", "G"}, {"api_key", "sk-a\u2028b"}}}),
       "设置 API_PROVIDER_GW3_KEY 的值不能包含换行符或 NUL 字符"},
  };
  for (const auto& c : cases) {
    const Call r = save(c.list);
    EXPECT_EQ(r.status, 400) << c.list.dump();
    EXPECT_EQ(r.body["detail"], c.detail) << c.list.dump();
    EXPECT_TRUE(files() == before) << c.list.dump();
    // The values in use are checked as well as the files, since a save could change one and not
    // the other.
    EXPECT_EQ(env("COMFLY_API_KEY"), "sk-first-1111");
    EXPECT_EQ(env("COMFLY_BASE_URL"), "");
  }
  // A body of the wrong shape, an object where a list belongs, gets 422, while a list that breaks
  // a rule gets 400.
  EXPECT_EQ(save(Json::object()).status, 422);
}

TEST_F(ProviderSettings, ASaveThatCannotBeWrittenLeavesEverythingAsItWas) {
  ASSERT_EQ(save(Json::array({{{"id", "comfly"}, {"name", "C"}, {"api_key", "sk-first-1111"},
                               {"image_models", {"img-a"}}}})).status, 200);
  // Names are compared as well as contents, so a temporary file or a backup left behind by a
  // failed save is noticed.
  const auto listing = [this] { return test::entries_below(f.user_data_dir()); };
  const Files before = files();
  const std::set<std::string> names = listing();
  const std::string providers = f.get("/api/providers").body;
  const std::string models = f.get("/api/models").body;
  // This save both replaces an existing key and adds a new one, so undoing it has to restore the
  // first and remove the second.
  const Json changed = Json::array({{{"id", "comfly"}, {"name", "C2"}, {"api_key", "sk-second-2222"},
                                     {"image_models", {"img-b"}}},
                                    {{"id", "gw9"}, {"name", "G"}, {"api_key", "sk-gw9-3333"}}});
  // Each step of the save failing in turn: the keys (API/.env), then the list.
  const struct {
    // A full disk is answered with 507 and other write errors with 500. In the three cases about
    // the list, the keys have already gone into place when the fault strikes, so the save has to
    // put the earlier API/.env back.
    const char* name;
    test::FileFault fault;
    int status;
  } cases[] = {
      {"API/.env finds a full disk", {.call = test::FileCall::Write, .path_part = "/API/", .error = ENOSPC}, 507},
      {"API/.env cannot be renamed into place", {.call = test::FileCall::Rename, .path_part = "/API/", .error = EIO}, 500},
      {"the list finds a full disk", {.call = test::FileCall::Write, .path_part = "api_providers", .error = ENOSPC}, 507},
      {"the list cannot be created", {.call = test::FileCall::Open, .path_part = "/.api_providers.json.", .error = EIO}, 500},
      {"the list cannot be renamed into place", {.call = test::FileCall::Rename, .path_part = "api_providers", .error = EIO}, 500},
  };
  for (const auto& c : cases) {
    Call r;
    {
      // The fault lasts as long as this object, so the block must close before the checks below
      // read files through the same calls.
      test::FailingFileCalls failing(c.fault);
      r = save(changed);
      // Confirms that the case met its fault; otherwise a path_part that matched nothing would
      // test an ordinary save.
      EXPECT_GE(failing.failed(), 1) << c.name;
    }
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_TRUE(r.body["detail"].is_string() && !r.body["detail"].get<std::string>().empty()) << c.name;
    EXPECT_TRUE(files() == before) << c.name;
    EXPECT_EQ(listing(), names) << c.name;
    EXPECT_EQ(env("COMFLY_API_KEY"), "sk-first-1111") << c.name;
    EXPECT_EQ(env("API_PROVIDER_GW9_KEY"), "") << c.name;
    EXPECT_EQ(f.get("/api/providers").body, providers) << c.name;
    EXPECT_EQ(f.get("/api/models").body, models) << c.name;
  }
  // With room again the same save goes through whole.
  ASSERT_EQ(save(changed).status, 200);
  EXPECT_EQ(env("API_PROVIDER_GW9_KEY"), "sk-gw9-3333");
  EXPECT_NE(read_or_empty(providers_file()).find("gw9"), std::string::npos);
  // Both files existed already, so the new provider adds text to them and no new names.
  EXPECT_EQ(listing(), names);
}

// The list cannot be renamed into place and API/.env cannot be put back either: the answer says
// the save is half done, and the next start puts API/.env back, so both files and the keys in use
// are as they were; with room again the same save goes through whole. A save made before that
// start starts from the keys last answered, and the start after it keeps what it saved.
TEST_F(ProviderSettings, ASaveHalfDoneIsSaidSoAndTheNextStartPutsTheKeysBack) {
  ASSERT_EQ(save(Json::array({{{"id", "comfly"}, {"name", "C"}, {"api_key", "sk-first-1111"}}})).status, 200);
  // The two folders of the save (a start makes folders of its own elsewhere).
  const auto listing = [this] {
    std::set<std::string> names = test::entries_below(f.user_data_dir() / "API");
    names.merge(test::entries_below(f.user_data_dir() / "data"));
    return names;
  };
  const Files before = files();
  const std::set<std::string> names = listing();
  const Json changed = Json::array({{{"id", "comfly"}, {"name", "C2"}, {"api_key", "sk-second-2222"}}});
  // Each round ends with a restart that restores the starting state, which is why before and names
  // can serve both.
  for (const bool links : {true, false}) {
    SCOPED_TRACE(links ? "API/.env kept by a second name" : "API/.env kept by a copy");
    Call r;
    {
      // skip counts the matching renames let through before the fault strikes. With a link, the
      // first rename under /API/ puts the new keys into place and the second, putting the old ones
      // back, fails. With a copy, the copy is itself renamed first, so the new keys are the second
      // rename and putting back is the third.
      std::vector<test::FileFault> faults = {
          {.call = test::FileCall::Rename, .path_part = "api_providers", .error = EIO},
          // The keys go into place (after the copy, where there is one); putting them back fails
          // once.
          {.call = test::FileCall::Rename, .path_part = "/API/", .error = EIO, .skip = links ? 1 : 2, .times = 1}};
      // Refusing hard links forces the save to keep the earlier API/.env as a copy.
      if (!links) faults.push_back({.call = test::FileCall::Link, .path_part = "/API/", .error = EPERM});
      test::FailingFileCalls failing(faults);
      r = save(changed);
    }
    EXPECT_EQ(r.status, 500) << r.body;
    const std::string detail = r.body["detail"];
    EXPECT_TRUE(detail.starts_with("保存未完成：.env ")) << detail;
    EXPECT_TRUE(detail.ends_with("下次启动时恢复")) << detail;
    // The running app goes on using the old key even though API/.env could not be put back.
    EXPECT_EQ(env("COMFLY_API_KEY"), "sk-first-1111");
    EXPECT_EQ(read_or_empty(providers_file()), before.providers);
    // The faults are gone by now, so the start can finish putting the file back.
    f.restart();
    EXPECT_TRUE(files() == before);
    EXPECT_EQ(listing(), names);
    EXPECT_EQ(env("COMFLY_API_KEY"), "sk-first-1111");
  }
  {
    SCOPED_TRACE("another provider added before the next start");
    {
      test::FailingFileCalls failing(std::vector<test::FileFault>{
          {.call = test::FileCall::Rename, .path_part = "api_providers", .error = EIO},
          {.call = test::FileCall::Rename, .path_part = "/API/", .error = EIO, .skip = 1, .times = 1}});
      ASSERT_EQ(save(changed).status, 500);
    }
    // A blank key means that the stored one stays. Here that has to be sk-first-1111, the key last
    // answered, and not sk-second-2222 from the save that was left half done.
    const Json added = Json::array({{{"id", "comfly"}, {"name", "C"}, {"api_key", "   "}},
                                    {{"id", "gw9"}, {"name", "G"}, {"api_key", "sk-gw9-3333"}}});
    ASSERT_EQ(save(added).status, 200);
    EXPECT_EQ(read_or_empty(env_file()).find("sk-second"), std::string::npos);
    // The start must not put back the older API/.env over the save that succeeded since, or the
    // gw9 key would be lost.
    f.restart();
    EXPECT_EQ(env("COMFLY_API_KEY"), "sk-first-1111");
    EXPECT_EQ(env("API_PROVIDER_GW9_KEY"), "sk-gw9-3333");
    EXPECT_EQ(listing(), names);
  }
  {
    SCOPED_TRACE("putting API/.env back fails at every try of the save");
    {
      // No times is given here, so after the first rename under /API/ each later one fails for as
      // long as the faults last.
      test::FailingFileCalls failing(std::vector<test::FileFault>{
          {.call = test::FileCall::Rename, .path_part = "api_providers", .error = EIO},
          {.call = test::FileCall::Rename, .path_part = "/API/", .error = EIO, .skip = 1}});
      const Call r = save(changed);
      EXPECT_EQ(r.status, 500);
      EXPECT_TRUE(r.body["detail"].get<std::string>().ends_with("下次启动时恢复")) << r.body;
    }
    // The run held the earlier keys and put them back at its end.
    f.restart();
    EXPECT_EQ(env("COMFLY_API_KEY"), "sk-first-1111");
    EXPECT_EQ(listing(), names);
  }
  ASSERT_EQ(save(changed).status, 200);
  EXPECT_EQ(env("COMFLY_API_KEY"), "sk-second-2222");
}

TEST_F(ProviderSettings, KeyRulesOfOneSave) {
  ASSERT_EQ(save(Json::array({{{"id", "keep"}, {"name", "K"}, {"api_key", "sk-kept-0001"}},
                              {{"id", "gone"}, {"name", "G"}, {"api_key", "sk-gone-0002"}}})).status, 200);
  // Both vertex entries share the single setting VERTEX_AI_ACCESS_TOKEN, and the token kept is
  // that of vx-two, which is primary and also the later one. The runninghub and volcengine entries
  // each carry a field belonging to the other, which must be dropped.
  const Call r = save(Json::array({
      {{"id", "keep"}, {"name", "K"}, {"api_key", "   "}},                                           // blank: unchanged
      {{"id", "gone"}, {"name", "G"}, {"api_key", "sk-new-0003"}, {"clear_key", true}, {"primary", true}},  // clear wins
      {{"id", "vx-one"}, {"name", "V1"}, {"protocol", "gemini-vertex"}, {"api_key", "tok-first"}},
      {{"id", "vx-two"}, {"name", "V2"}, {"protocol", "gemini-vertex"}, {"api_key", "tok-second"}, {"primary", true}},
      {{"id", "runninghub"}, {"name", "RH"}, {"wallet_api_key", "wal-1"}, {"volcengine_access_key_id", "ak-ignored"}},
      {{"id", "volcengine"}, {"name", "V"}, {"volcengine_access_key_id", "ak-1"}, {"volcengine_secret_access_key", "sk-2"},
       {"wallet_api_key", "wal-ignored"}},
  }));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(env("API_PROVIDER_KEEP_KEY"), "sk-kept-0001");
  EXPECT_EQ(env("API_PROVIDER_GONE_KEY"), "");
  EXPECT_EQ(env("VERTEX_AI_ACCESS_TOKEN"), "tok-second");
  EXPECT_EQ(env("API_PROVIDER_VX_ONE_KEY"), "");
  EXPECT_EQ(env("RUNNINGHUB_WALLET_API_KEY"), "wal-1");
  EXPECT_EQ(env("VOLCENGINE_ACCESS_KEY_ID"), "ak-1");
  EXPECT_EQ(env("VOLCENGINE_SECRET_ACCESS_KEY"), "sk-2");
  const std::string env_text = read_or_empty(env_file());
  // Both misplaced values end in "ignored", so one search covers the two of them.
  EXPECT_EQ(env_text.find("ignored"), std::string::npos);
  // Clearing a key keeps its name in the file with an empty value; the old value must be gone.
  EXPECT_NE(env_text.find("API_PROVIDER_GONE_KEY="), std::string::npos);
  EXPECT_EQ(env_text.find("sk-gone"), std::string::npos);
  const Json stored = json::parse(read_or_empty(providers_file()));
  std::vector<bool> primary;
  for (const Json& e : stored) primary.push_back(e["primary"].get<bool>());
  // Entries 1 and 3 both ask to be primary; only the later one, vx-two, keeps the mark, so the
  // stored list has a single primary.
  EXPECT_EQ(primary, (std::vector<bool>{false, false, false, true, false, false}));
  // The request gave no protocol for these two; it is filled in from the id.
  EXPECT_EQ(stored[4]["protocol"], "runninghub");
  EXPECT_EQ(stored[5]["protocol"], "volcengine");
  EXPECT_EQ(r.body["providers"][3]["key_env"], "VERTEX_AI_ACCESS_TOKEN");
}

TEST_F(ProviderSettings, ModelScopeIsStoredAsSent) {
  const Json ms = {{"id", "modelscope"}, {"name", "ModelScope"}, {"ms_defaults_version", 0},
                   {"image_models", {"only/mine"}}, {"chat_models", {"chat/mine"}}, {"ms_loras", Json::array()}};
  ASSERT_EQ(save(Json::array({ms})).status, 200);
  const Json stored = json::parse(read_or_empty(providers_file()));
  // The version sent, 0, is replaced by 3, but this must not bring default models into the lists:
  // they come back below exactly as sent, and the empty ms_loras stays empty.
  EXPECT_EQ(stored[0]["ms_defaults_version"], 3);
  const Call all = call(f, "GET", "/api/providers");
  const Json& entry = all.body["providers"][0];
  EXPECT_EQ(entry["id"], "modelscope");
  EXPECT_EQ(entry["image_models"], Json::array({"only/mine"}));
  EXPECT_EQ(entry["chat_models"], Json::array({"chat/mine"}));
  EXPECT_EQ(entry["ms_loras"], Json::array());
  EXPECT_EQ(env("MODELSCOPE_CHAT_MODELS"), "chat/mine");
}

TEST_F(ProviderSettings, StoredModelScopeKeyIsMasked) {
  const fs::path global = f.user_data_dir() / "global_config.json";
  Call r = call(f, "GET", "/api/config/token");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Json({{"token", ""}}));
  // The file is written while the app runs and no restart follows, so the next request has to pick
  // up its new contents.
  files::write_atomic(global, R"({"modelscope_token": "ms-global-5678"})");
  const HttpReply raw = f.get("/api/config/token");
  EXPECT_EQ(json::parse(raw.body), Json({{"token", "••••••••5678"}}));
  // Even the masked reply must not be kept by a browser or proxy cache.
  EXPECT_EQ(raw.headers.get("cache-control"), "no-store");
  ASSERT_EQ(save(Json::array({{{"id", "modelscope"}, {"name", "MS"}, {"api_key", "Bearer ms-env-9999"}}})).status, 200);
  // The file still holds the key ending in 5678, so the saved key takes precedence over it.
  EXPECT_EQ(call(f, "GET", "/api/config/token").body, Json({{"token", "••••••••9999"}}));
  // With the saved key cleared, the route depends on the file again, so the broken contents
  // written next come to light.
  ASSERT_EQ(save(Json::array({{{"id", "modelscope"}, {"name", "MS"}, {"clear_key", true}}})).status, 200);
  files::write_atomic(global, "[1]");
  EXPECT_EQ(call(f, "GET", "/api/config/token").status, 500);
  fs::remove(global);
  // A folder in the file's place exists but cannot be read as a file. That is an error, unlike the
  // missing file at the start of the test, which gave an empty token. The file has to be removed
  // first, as a folder cannot be created over it.
  fs::create_directory(global);
  EXPECT_EQ(call(f, "GET", "/api/config/token").status, 500);
}

}  // namespace
}  // namespace morvat
