// The shell's routes in the assembled application: start pages with version tags, the splash
// page, the front-end caches and the preferences, including refusals and unusable folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "support/app_fixture.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

// Drives the assembled application through HTTP requests and checks the replies together with the
// files they leave on disk. GoogleTest builds a new fixture for each test, so every test starts
// with its own application, while the steps inside one test share it and build on what earlier
// steps stored. Tests plant pages under the program folder and caches or preferences under the
// local data folder, then read replies back through the same routes. Folders are made unusable by
// putting a plain file where the directory belongs. The configuration test builds its own
// application because it needs particular environment values.
struct ShellRoutes : ::testing::Test {
  test::AppFixture f;
  fs::path static_dir() const { return f.program_dir() / "static"; }
  fs::path app_data() const { return f.dir() / "scratch" / "localappdata" / "MorvatAI"; }

  // Takes the headers by value so that the content type can be appended after whatever the caller
  // passes, such as an Origin.
  test::HttpReply put(const std::string& target, const std::string& body,
                      test::HeaderPairs headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return f.request("PUT", target, headers, body);
  }
  // Sets access and modification time to a whole second, which makes version tags predictable. A
  // failed ASSERT here only leaves this helper; the calling test carries on.
  void touch(const fs::path& path, long long seconds) {
    utimbuf times{static_cast<time_t>(seconds), static_cast<time_t>(seconds)};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  }
};

TEST_F(ShellRoutes, StartPagesAndSplash) {
  // The query is given on purpose: the redirect target must come back without it.
  const auto root = f.get("/?x=1");
  EXPECT_EQ(root.status, 307);
  EXPECT_EQ(root.headers.get("location"), "/img2img-lite");

  // Blanks and line breaks around the version must be trimmed while the inner blank is kept and
  // percent-encoded, so this file yields "2.0%20beta".
  f.dir().write(f.program_dir() / "VERSION", "\n 2.0 beta \n");
  f.dir().write(static_dir() / "js" / "app.js", "");
  // The modification time is the second half of the tag: version "2.0%20beta", a dot, then
  // 1700000000.
  touch(static_dir() / "js" / "app.js", 1700000000);
  // The page ends in CRLF, but the expected reply ends in a bare LF, so line endings are
  // normalised on the way out.
  f.dir().write(static_dir() / "img2img-lite.html", "<script src=\"/static/js/app.js\"></script>\r\n");
  const auto page = f.get("/img2img-lite?fresh=1&t=5");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<script src=\"/static/js/app.js?v=2.0%20beta.1700000000\"></script>\n");
  EXPECT_EQ(page.headers.get("cache-control"), "no-cache");
  EXPECT_EQ(page.headers.get("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(f.get("/builtin-prompts").status, 500);  // no such page in this program folder
  // A development build serves the pages under /static from its tagged copies, which live
  // outside the checkout's static folder.
  f.dir().write(f.app().locations().data_dir / "static-pages" / "img2img-lite.html", "tagged copy");
  // The static folder still holds its own img2img-lite.html with the script tag, so this body
  // proves that the tagged copy wins.
  EXPECT_EQ(f.get("/static/img2img-lite.html").body, "tagged copy");
  EXPECT_EQ(f.get("/static/js/app.js").status, 200);

  const auto splash = f.get("/__splash");
  EXPECT_EQ(splash.status, 200);
  EXPECT_EQ(splash.headers.get("content-type"), "text/html; charset=utf-8");
  // The film does not exist yet, which gives version 0. The closing quote in the searched text
  // makes sure that the tag ends there.
  EXPECT_NE(splash.body.find("/static/images/Opening.mp4?v=0\""), std::string::npos);
  f.dir().write(static_dir() / "images" / "Opening.mp4", "video");
  touch(static_dir() / "images" / "Opening.mp4", 1700000001);
  EXPECT_NE(f.get("/__splash").body.find("Opening.mp4?v=1700000001\""), std::string::npos);
}

TEST_F(ShellRoutes, CachesAndPreferences) {
  // Taken before any PUT, because the step table changes the stored support configuration and the
  // defaults are compared afterwards.
  const Json support_defaults = Json::parse(f.get("/api/support-config-cache").body);
  // The rows run in order against one application, so moving one changes what later ones see. The
  // 404 rows must precede the first accepted PUT of their cache, and the GET after the three
  // refused remote configurations must still show version "7". A blank "status" is not replaced by
  // a valid "publish_status", whereas "publish_status" alone gets as far as the format check.
  struct Step {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* reply;  // the whole JSON reply ("" = not checked)
  } steps[] = {
      {"PUT", "/api/support-config-cache", R"({"support_help_enabled": null, "other": 1})", 200, ""},
      {"GET", "/api/remote-config-cache", "", 404, R"({"error":"remote config cache unavailable"})"},
      {"PUT", "/api/remote-config-cache",
       R"({"status": " published ", "config_manifest_version": 7, "configs": {}, "timeouts": [], "retry_policy": {}, "updated_at": "u"})",
       200, R"({"config_manifest_version":"7","configs":{},"status":"PUBLISHED","published_at":"u","retry_policy":{}})"},
      {"PUT", "/api/remote-config-cache", R"({"status": "  ", "publish_status": "PUBLISHED", "config_manifest_version": "1", "configs": {}})",
       400, R"({"detail":"Remote Config 不是 PUBLISHED 配置"})"},
      {"PUT", "/api/remote-config-cache", R"({"publish_status": "published", "config_manifest_version": " ", "configs": {}})",
       400, R"({"detail":"Remote Config 格式无效"})"},
      {"PUT", "/api/remote-config-cache", R"({"status": "PUBLISHED", "manifest_version": "2", "configs": []})",
       400, R"({"detail":"Remote Config 格式无效"})"},
      {"GET", "/api/remote-config-cache", "", 200,
       R"({"config_manifest_version":"7","configs":{},"status":"PUBLISHED","published_at":"u","retry_policy":{}})"},
      {"GET", "/api/help-center-cache", "", 404, R"({"error":"help cache unavailable"})"},
      {"PUT", "/api/help-center-cache", R"({"title": " ", "content_format": "html", "faq": {}, "status": "DRAFT"})", 200,
       R"({"version":"1.0","title":" ","client_version":"Morvat 1.0.0 RC2","updated_at":"","content_format":"markdown","status":"DRAFT","content":"","faq":[]})"},
      {"GET", "/api/help-center-cache", "", 200, ""},
      {"GET", "/api/user-preferences", "", 200, R"({"theme":null})"},
      {"PUT", "/api/user-preferences", R"({"theme": " Studio-Gray "})", 200, R"({"theme":"studio-gray"})"},
      {"PUT", "/api/user-preferences", R"({"theme": "dark"})", 400, R"({"detail":"不支持的主题偏好"})"},
      {"PUT", "/api/user-preferences", R"({"theme": null})", 400, R"({"detail":"不支持的主题偏好"})"},
      {"PUT", "/api/user-preferences", "[]", 422, ""},
      {"PUT", "/api/user-preferences", "not json", 422, ""},
      {"GET", "/api/user-preferences", "", 200, R"({"theme":"studio-gray"})"},
  };
  for (const Step& s : steps) {
    const auto r = std::string(s.method) == "PUT" ? put(s.path, s.body) : f.get(s.path);
    EXPECT_EQ(r.status, s.status) << s.method << " " << s.path << " " << s.body << ": " << r.body;
    // Looks at the first character: an empty expected reply skips the body comparison, and the
    // status is still checked.
    if (*s.reply) {
      EXPECT_EQ(r.body, s.reply) << s.method << " " << s.path << " " << s.body;
    }
  }
  // The first row sent an explicit null, an unknown key and no hours: the null is kept, the
  // unknown key dropped, and the hours filled from the defaults.
  Json support = Json::parse(f.get("/api/support-config-cache").body);
  EXPECT_TRUE(support["support_help_enabled"].is_null());
  EXPECT_EQ(support["support_hours"], support_defaults["support_hours"]);
  EXPECT_FALSE(support.contains("other"));
  // The stored document is the normalised one: "html" became "markdown" and the object given as
  // "faq" became an empty list, while the blank title stayed as sent.
  EXPECT_EQ(f.get("/api/help-center-cache").body,
            R"({"version":"1.0","title":" ","client_version":"Morvat 1.0.0 RC2","updated_at":"","content_format":"markdown","status":"DRAFT","content":"","faq":[]})");

  // Stored as the front end's files: indent 2, non-ASCII kept, other keys kept on a save.
  const fs::path prefs = app_data() / "preferences" / "user_preferences.json";
  // A PUT lowercases its theme, but a stored theme is not lowercased on reading: "AURORA-LIGHT" in
  // the file reads as null.
  f.dir().write(prefs, "{\n  \"layout\": \"紧凑\",\n  \"theme\": \"AURORA-LIGHT\"\n}");
  EXPECT_EQ(f.get("/api/user-preferences").body, R"({"theme":null})");
  EXPECT_EQ(put("/api/user-preferences", R"({"theme": "aurora-light"})").status, 200);
  EXPECT_EQ(f.dir().read(prefs), "{\n  \"layout\": \"紧凑\",\n  \"theme\": \"aurora-light\"\n}");
  EXPECT_FALSE(fs::exists(app_data() / "preferences" / ".write-probe"));
  // A read after the folder has become unusable still answers 503.
  fs::remove_all(app_data() / "preferences");
  f.dir().write(app_data() / "preferences", "in the way");
  // Reads succeeded earlier in this same application, so the folder's state must be looked at
  // again and not remembered.
  EXPECT_EQ(f.get("/api/user-preferences").status, 503);
}

// Values the support configuration keeps as received keep every digit of an integer beyond 64
// bits, on disk and in the reply.
TEST_F(ShellRoutes, SupportConfigKeepsIntegersBeyond64Bits) {
  // These values have 24 digits; the largest unsigned 64-bit integer has 20, and a double would
  // round them.
  const auto reply = put("/api/support-config-cache",
                         R"({"support_qq": 123456789012345678901234, "support_hours": -123456789012345678901234})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The trailing comma in the expected prefix shows that further keys follow the two that were
  // sent.
  EXPECT_TRUE(reply.body.starts_with(
      R"({"support_qq":123456789012345678901234,"support_hours":-123456789012345678901234,)"))
      << reply.body;
  EXPECT_TRUE(f.dir().read(app_data() / "config" / "support_config.json")
                  .starts_with("{\n  \"support_qq\": 123456789012345678901234,\n"
                               "  \"support_hours\": -123456789012345678901234,\n"));
  EXPECT_EQ(f.get("/api/support-config-cache").body, reply.body);
}

// The client configuration as the running program answers it: the settings of the moment, the
// configured platforms in their public view, and no key anywhere.
TEST(ShellConfigRoute, AnswersTheSettingsWithoutAnyKey) {
  test::AppFixture f({.env = {{"COMFLY_API_KEY", "sk-app-secret-1"},
                              {"MODELSCOPE_API_KEY", "ms-app-secret-2"},
                              {"CHAT_MODELS", "m1,gpt-5.5"}}});
  const auto reply = f.get("/api/config");
  ASSERT_EQ(reply.status, 200);
  const Json c = Json::parse(reply.body);
  // The exact count makes an added or dropped field fail here.
  ASSERT_EQ(c.size(), 14u);
  // Checks the order of the fields as well, since the first key is read by position.
  EXPECT_EQ(c.begin().key(), "base_url");
  // The configured list is "m1,gpt-5.5", so the answer is not simply its first entry.
  EXPECT_EQ(c["chat_model"], "gpt-5.5");
  EXPECT_EQ(c["has_api_key"], true);
  EXPECT_EQ(c["has_ms_key"], true);
  EXPECT_EQ(c["developer_tools_enabled"], true);
  EXPECT_EQ(c["vrtn_base_url"], f.app().upstreams().vrtn_base_url);
  ASSERT_TRUE(c["api_providers"].is_array());
  EXPECT_FALSE(c["api_providers"].empty());
  // Searches the raw text and not single fields, so a key nested inside a platform entry would be
  // found too.
  EXPECT_EQ(reply.body.find("sk-app-secret-1"), std::string::npos);
  EXPECT_EQ(reply.body.find("ms-app-secret-2"), std::string::npos);

  // Read at each request: a changed environment shows at once.
  f.app().env().set("VRTN_BASE_URL", "https://cloud.example/api/v1/");
  // The value was set with a trailing slash, which the answer leaves out.
  EXPECT_EQ(Json::parse(f.get("/api/config").body)["vrtn_base_url"], "https://cloud.example/api/v1");
}

TEST_F(ShellRoutes, CrossOriginWritesAreRefused) {
  for (const char* path : {"/api/support-config-cache", "/api/remote-config-cache",
                           "/api/help-center-cache", "/api/user-preferences"}) {
    // The theme is a valid one, so for the preferences only the foreign Origin can be the cause of
    // the refusal.
    const auto r = put(path, R"({"theme": "studio-gray"})", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(r.status, 403) << path;
  }
  // A 403 alone would not show that the write was stopped; the absent file does.
  EXPECT_FALSE(fs::exists(app_data() / "preferences" / "user_preferences.json"));
  // Same route and body with the application's own origin: this must pass, or the refusals above
  // would prove little.
  EXPECT_EQ(put("/api/user-preferences", R"({"theme": "studio-gray"})", {{"Origin", f.origin()}}).status,
            200);
}

TEST_F(ShellRoutes, UnusableFoldersAnswer503) {
  // Files standing where the folders should be (tests run as root: permissions would not stop it).
  f.dir().write(app_data() / "config", "in the way");
  f.dir().write(app_data() / "help", "in the way");
  f.dir().write(app_data() / "preferences", "in the way");
  // Reads differ by route: preferences report the unusable folder with 503, while the remote and
  // help caches answer 404 as if nothing had been stored.
  struct Step {
    const char* method;
    const char* path;
    int status;
    const char* reply;
  } steps[] = {
      {"PUT", "/api/support-config-cache", 503, R"({"detail":"Support Config 本地缓存不可用"})"},
      {"PUT", "/api/remote-config-cache", 503, R"({"detail":"Remote Config 本地缓存不可用"})"},
      {"PUT", "/api/help-center-cache", 503, R"({"detail":"Help Center 本地缓存不可用"})"},
      {"PUT", "/api/user-preferences", 503, R"({"detail":"本地偏好存储不可用"})"},
      {"GET", "/api/user-preferences", 503, R"({"detail":"本地偏好存储不可用"})"},
      {"GET", "/api/remote-config-cache", 404, R"({"error":"remote config cache unavailable"})"},
      {"GET", "/api/help-center-cache", 404, R"({"error":"help cache unavailable"})"},
  };
  // One body meets the checks of both the remote configuration and the preferences, so a 503 comes
  // from the folder and not from a refused value.
  const char* body =
      R"({"status": "PUBLISHED", "config_manifest_version": "1", "configs": {}, "theme": "studio-gray"})";
  for (const Step& s : steps) {
    const auto r = std::string(s.method) == "PUT" ? put(s.path, body) : f.get(s.path);
    EXPECT_EQ(r.status, s.status) << s.method << " " << s.path;
    EXPECT_EQ(r.body, s.reply) << s.method << " " << s.path;
  }
  // The support configuration still answers 200 with its default hours, although its folder cannot
  // be used.
  const auto support = f.get("/api/support-config-cache");
  EXPECT_EQ(support.status, 200);
  EXPECT_EQ(Json::parse(support.body)["support_hours"], "工作日 09:00 - 18:00");
}

}  // namespace
}  // namespace morvat
