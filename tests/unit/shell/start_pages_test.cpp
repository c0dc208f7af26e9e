/*
 * Checks how static pages get version tags on their script and style references, how those pages
 * are synced on disk, and how the splash page and the version text are produced. The StaticFolder
 * fixture gives each test a fresh folder whose files carry one fixed modification time, which
 * makes the expected tags predictable. The same fixed time also serves as evidence: a file that
 * still has it after a sync was not rewritten.
 */
#include "shell/start_pages.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "platform/window_facility.hpp"
#include "shell/version.hpp"
#include "support/temp_dir.hpp"

namespace morvat::shell {
namespace {

namespace fs = std::filesystem;

constexpr long long kTime = 1700000000;
// The tag for a file stamped kTime under version "1.0.0 RC2": the version with its space escaped
// as %20, a dot, then the file's modification time in seconds. It must change together with kTime.
const std::string kToken = "1.0.0%20RC2.1700000000";

void set_mtime(const fs::path& path, long long seconds) {
  utimbuf times{static_cast<time_t>(seconds), static_cast<time_t>(seconds)};
  // A failed ASSERT leaves only this helper; the calling test is marked failed but goes on.
  ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

long long mtime_of(const fs::path& path) {
  // Zeroed first, so a failing stat gives 0, which cannot pass for kTime.
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mtim.tv_sec;
}

class StaticFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // secret.js exists but lies outside static, so the "/static/../secret.js" case shows that the
    // lookup does not leave the folder; a missing file would give the same tag.
    for (const char* rel : {"static/js/app.js", "static/css/site.css", "static/help.html",
                            "secret.js"}) {
      set_mtime(dir.write(rel, "x"), kTime);
    }
  }
  fs::path static_dir() const { return dir / "static"; }
  test::TempDir dir;
};

TEST_F(StaticFolder, ReferencesGetTheVersionTag) {
  // The tag without a time, expected where no file is found inside the static folder: none.js, the
  // path through "..", and APP.JS, because file names keep their case even though the "/STATIC/"
  // prefix matches in capitals.
  const std::string bare = "1.0.0%20RC2";
  // Each input is paired with its exact output, so quotes, fragments and the original spelling are
  // checked too. "%61pp.js" is decoded to app.js to find the file, yet stays encoded in the page.
  // The spaced "src = " form and the image come back unchanged.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"(<script src="/static/js/app.js"></script>)",
       R"(<script src="/static/js/app.js?v=)" + kToken + R"("></script>)"},
      // An old tag goes with whatever followed it in the query.
      {"<link href='/static/css/site.css?v=old&x=1'>",
       "<link href='/static/css/site.css?v=" + kToken + "'>"},
      {R"(<a href="/static/help.html#top">)", R"(<a href="/static/help.html?v=)" + kToken + R"(#top">)"},
      {R"(<SCRIPT SRC="/STATIC/js/APP.JS">)", R"(<SCRIPT SRC="/STATIC/js/APP.JS?v=)" + bare + R"(">)"},
      {R"(<SCRIPT SRC="/STATIC/js/app.JS">)", R"(<SCRIPT SRC="/STATIC/js/app.JS?v=)" + bare + R"(">)"},
      {R"(<script src="/STATIC/js/app.js">)", R"(<script src="/STATIC/js/app.js?v=)" + kToken + R"(">)"},
      {R"(<script src = "/static/js/app.js">)", R"(<script src = "/static/js/app.js">)"},
      {R"(@import url("/static/css/site.css");)", R"(@import url("/static/css/site.css?v=)" + kToken + R"(");)"},
      {R"(<img src="/static/img/a.png?v=1">)", R"(<img src="/static/img/a.png?v=1">)"},
      {R"(<script src="/static/../secret.js">)", R"(<script src="/static/../secret.js?v=)" + bare + R"(">)"},
      {R"(<script src="/static/js/none.js">)", R"(<script src="/static/js/none.js?v=)" + bare + R"(">)"},
      {R"(<script src="/static/js/%61pp.js">)", R"(<script src="/static/js/%61pp.js?v=)" + kToken + R"(">)"},
      // A query of its own is kept: the tag joins it instead of starting a second one.
      {R"(<script src="/static/js/app.js?lang=zh">)", R"(<script src="/static/js/app.js?lang=zh&v=)" + kToken + R"(">)"},
      {R"(<script src="/static/js/app.js?lang=zh&v=old">)", R"(<script src="/static/js/app.js?lang=zh&v=)" + kToken + R"(">)"},
      // Only whole paths: a source map next to the script is not the script.
      {R"(<script src="/static/js/app.js.map">)", R"(<script src="/static/js/app.js.map">)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(versioned_static_html(c.in, static_dir(), "1.0.0 RC2"), c.out) << c.in;
  }
  // An empty version turns tagging off and returns the text as it came.
  EXPECT_EQ(versioned_static_html(cases[0].in, static_dir(), ""), cases[0].in);
}

TEST(SafeVersion, OnlyUnreservedCharactersStay) {
  EXPECT_EQ(safe_version("1.0.0 RC2"), "1.0.0%20RC2");
  // Escaping works on UTF-8 bytes, so the one letter β becomes the two escapes %CE%B2, and the
  // slash becomes %2F.
  EXPECT_EQ(safe_version("2.0/β~x_y-z"), "2.0%2F%CE%B2~x_y-z");
}

TEST_F(StaticFolder, SyncRewritesPagesOnceAndLeavesCurrentOnesAlone) {
  // Mixes what must change with what must not: a script and an image under /static/ with old tags,
  // then a foreign address and an API call whose v parameters have to survive. The CRLF line ends
  // come out as LF.
  const std::string page =
      "<script src=\"/static/js/app.js?v=0.9\"></script>\r\n"
      "<img src=\"/static/img/logo.png?v=0.9&w=2#f\">\r\n"
      "<a href=\"https://youtube.com/watch?v=abc123\">video</a>\r\n"
      "<script>fetch('/api/items?v=2')</script>\r\n";
  const fs::path index = dir.write("static/index.html", page);
  // Of these four, only UPPER.HTML is to be rewritten: its extension counts despite the capitals.
  // A name starting with a dot, a page in a sub-folder and a .txt file are passed over.
  const fs::path upper = dir.write("static/UPPER.HTML", R"(<link href="/static/css/site.css">)");
  const fs::path dotted = dir.write("static/._index.html", R"(<script src="/static/js/app.js">)");
  const fs::path nested = dir.write("static/sub/inner.html", R"(<script src="/static/js/app.js">)");
  const fs::path text = dir.write("static/notes.txt", R"(<script src="/static/js/app.js">)");
  ::chmod(index.c_str(), 0640);
  for (const fs::path& p : {upper, dotted, nested, text}) set_mtime(p, kTime);

  std::vector<std::string> printed;
  auto console = [&](std::string_view line) { printed.emplace_back(line); };
  sync_static_html_versions(static_dir(), "1.0.0 RC2", console);

  EXPECT_EQ(dir.read("static/index.html"),
            "<script src=\"/static/js/app.js?v=" + kToken + "\"></script>\n"
            "<img src=\"/static/img/logo.png?v=1.0.0%20RC2&w=2#f\">\n"
            "<a href=\"https://youtube.com/watch?v=abc123\">video</a>\n"
            "<script>fetch('/api/items?v=2')</script>\n");
  // The rewrite has to keep the 0640 mode set above.
  EXPECT_EQ(fs::status(index).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(dir.read("static/UPPER.HTML"), R"(<link href="/static/css/site.css?v=)" + kToken + R"(">)");
  for (const fs::path& p : {dotted, nested, text}) EXPECT_EQ(mtime_of(p), kTime) << p;
  EXPECT_TRUE(printed.empty());

  // A second start finds everything current and touches nothing.
  set_mtime(index, kTime);
  // The first sync rewrote both pages, so their times are put back to kTime; another write would
  // then show as a newer time.
  set_mtime(upper, kTime);
  sync_static_html_versions(static_dir(), "1.0.0 RC2", console);
  EXPECT_EQ(mtime_of(index), kTime);
  EXPECT_EQ(mtime_of(upper), kTime);

  // A page that is not UTF-8 is reported by name and the others go on.
  dir.write("static/broken.html", "\xff\xfe");
  sync_static_html_versions(static_dir(), "2.0", console);
  // ASSERT, because printed[0] below needs the element to exist.
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_TRUE(printed[0].starts_with("同步静态页面版本号失败(broken.html): ")) << printed[0];
  // The new version replaces the old tag, while the time part still comes from the untouched
  // app.js: "2.0" + "." + 1700000000.
  EXPECT_NE(dir.read("static/index.html").find("?v=2.0.1700000000"), std::string::npos);

  // A missing folder is reported on the console without a page name and does not throw.
  sync_static_html_versions(dir / "missing", "2.0", console);
  EXPECT_TRUE(printed.back().starts_with("同步静态页面版本号失败: ")) << printed.back();
}

TEST_F(StaticFolder, ADevelopmentBuildSyncsCopiesAndLeavesTheStaticFolderAlone) {
  const std::string page = R"(<script src="/static/js/app.js"></script>)";
  const fs::path index = dir.write("static/index.html", page);
  set_mtime(index, kTime);
  // No page in static has this name, so the sync removes the copy; notes.txt is not a page and
  // stays.
  dir.write("copies/gone.html", "an old copy");
  dir.write("copies/notes.txt", "kept");
  std::vector<std::string> printed;
  auto console = [&](std::string_view line) { printed.emplace_back(line); };
  sync_static_html_versions(static_dir(), "1.0.0 RC2", console, dir / "copies");

  EXPECT_EQ(dir.read("static/index.html"), page);
  EXPECT_EQ(mtime_of(index), kTime);
  EXPECT_EQ(dir.read("copies/index.html"), R"(<script src="/static/js/app.js?v=)" + kToken + R"("></script>)");
  EXPECT_FALSE(fs::exists(dir / "copies/gone.html"));
  EXPECT_TRUE(fs::exists(dir / "copies/notes.txt"));
  EXPECT_TRUE(printed.empty());

  Locations loc = Locations::under(dir / "base", dir / "user");
  EXPECT_EQ(static_page_copies_dir(loc, PackagingFlags{}), loc.data_dir / "static-pages");
  // compiled alone, with frozen false, is enough to get an empty path instead of a copies folder.
  EXPECT_EQ(static_page_copies_dir(loc, PackagingFlags{.frozen = false, .compiled = true}), fs::path());
}

TEST_F(StaticFolder, SplashPageCarriesTheVideoTimeAndTheBridgeName) {
  const std::string without = splash_page(static_dir());
  // Without the video file the time in its address falls back to 0.
  EXPECT_NE(without.find(R"(src="/static/images/Opening.mp4?v=0")"), std::string::npos);
  EXPECT_EQ(without.find("__OPENING_VIDEO_URL__"), std::string::npos);
  EXPECT_NE(without.find("window." + std::string(platform::SCRIPT_BRIDGE_NAME)), std::string::npos);

  set_mtime(dir.write("static/images/Opening.mp4", "video"), kTime);
  // The closing quote in the search text proves that nothing follows the time, not even a version.
  EXPECT_NE(splash_page(static_dir()).find("/static/images/Opening.mp4?v=1700000000\""),
            std::string::npos);
}

TEST(AppVersion, FirstNonEmptyLineOfTheVersionFile) {
  struct Case {
    // nullopt writes no file at all. That case, a file of blank lines and one that is not UTF-8
    // each fall back to "1.0.0 RC2"; otherwise the first line with text is taken, trimmed.
    std::optional<std::string> file;
    std::string expected;
  } cases[] = {
      {std::nullopt, "1.0.0 RC2"},
      {"\n\n  2.1.0  \nlater\n", "2.1.0"},
      {"   \n\t\n", "1.0.0 RC2"},
      {"\xff\xfe", "1.0.0 RC2"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    if (c.file) dir.write("VERSION", *c.file);
    EXPECT_EQ(current_app_version(dir.path()), c.expected);
  }
}

}  // namespace
}  // namespace morvat::shell
