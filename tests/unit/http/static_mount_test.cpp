/*
 * Checks how resolve_mount turns a request's remaining path into a file, a redirect, a 404 page or
 * a refusal, and how is_active_content sorts file names. The mount tests run against a real
 * directory tree, since links, a FIFO and permission bits matter to the result. The fixture builds
 * that tree before each test, and the test then passes a root, the HTML flag and a path, and
 * compares the kind of the answer. The name check needs no files and runs from a plain table.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "http/static_mount.hpp"
#include "support/temp_dir.hpp"

namespace morvat::http {
namespace {

namespace fs = std::filesystem;

class StaticMount : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("root/a.txt", "a");
    dir_.write("root/sub/index.html", "<p>sub</p>");
    dir_.write("root/sub/deeper/b.css", "b");
    dir_.write("root/404.html", "<p>missing</p>");
    fs::create_directories(dir_ / "root/empty");
    // Lies beside root, so one ".." from root reaches an existing file; a NotFound for it means
    // the path was refused, not that nothing was there.
    dir_.write("outside/secret.txt", "secret");
    fs::create_symlink(dir_ / "outside/secret.txt", dir_ / "root/link_out");
    fs::create_symlink(dir_ / "outside", dir_ / "root/folder_out");
    // A link whose target stays below root is served, so links are judged by where they lead and
    // not refused as such.
    fs::create_symlink(dir_ / "root/a.txt", dir_ / "root/link_in");
    // An entry that exists but is no regular file. A plain blocking open for reading would wait on
    // it until a writer came.
    ASSERT_EQ(::mkfifo((dir_ / "root/fifo").c_str(), 0600), 0);
  }
  fs::path root() const { return dir_ / "root"; }

  test::TempDir dir_;
};

TEST_F(StaticMount, ResolvesInsideTheRootOnly) {
  const struct {
    bool html;
    // A std::string and not a C string, so that the "a.txt\0.png" row keeps its ten bytes; cut at
    // the NUL it would name the existing a.txt.
    std::string rest;
    MountKind kind;
    const char* file;   // expected path below root for File and Page404
  } cases[] = {
      {false, "a.txt", MountKind::File, "a.txt"},
      {false, "sub/deeper/b.css", MountKind::File, "sub/deeper/b.css"},
      {false, "link_in", MountKind::File, "a.txt"},
      {false, "missing.png", MountKind::NotFound, nullptr},
      {false, "sub", MountKind::NotFound, nullptr},       // folders are not served
      {false, "sub/", MountKind::NotFound, nullptr},
      {false, "", MountKind::NotFound, nullptr},
      {false, "../outside/secret.txt", MountKind::NotFound, nullptr},
      {false, "sub/../../outside/secret.txt", MountKind::NotFound, nullptr},
      {false, "link_out", MountKind::NotFound, nullptr},
      {false, "folder_out/secret.txt", MountKind::NotFound, nullptr},
      {false, "/etc/passwd", MountKind::NotFound, nullptr},
      {false, std::string("a.txt\0.png", 10), MountKind::NotFound, nullptr},
      {false, "fifo", MountKind::NotFound, nullptr},
      {false, "404.html", MountKind::File, "404.html"},
      {true, "sub", MountKind::Redirect, nullptr},
      {true, "sub/", MountKind::File, "sub/index.html"},
      {true, "sub/deeper", MountKind::Page404, "404.html"},    // folder without index.html
      {true, "empty/", MountKind::Page404, "404.html"},
      {true, "", MountKind::Page404, "404.html"},              // top folder without index.html
      {true, "missing.png", MountKind::Page404, "404.html"},
      {true, "../outside/secret.txt", MountKind::Page404, "404.html"},
      {true, "a.txt", MountKind::File, "a.txt"},
  };
  for (const auto& c : cases) {
    const MountResult r = resolve_mount({root(), c.html}, c.rest);
    EXPECT_EQ(r.kind, c.kind) << (c.html ? "html " : "") << c.rest;
    if (c.file) {
      // Compares file identity, not spelling: link_in passes whether the result names the link or
      // a.txt.
      EXPECT_TRUE(fs::equivalent(r.path, root() / c.file)) << c.rest << " -> " << r.path;
    }
  }
}

TEST_F(StaticMount, HtmlModeWithout404PageIsNotFound) {
  // The 404 page must lie in the mount's own top folder.
  const MountConfig sub{root() / "sub", true};
  // root has a 404.html, but the mount starts at sub, so the parent's page is not borrowed. The
  // empty path still finds sub/index.html.
  EXPECT_EQ(resolve_mount(sub, "missing").kind, MountKind::NotFound);
  EXPECT_EQ(resolve_mount(sub, "").kind, MountKind::File);
  EXPECT_EQ(resolve_mount(sub, "deeper").kind, MountKind::NotFound);
}

TEST_F(StaticMount, FilesAddedLaterAreFound) {
  // Asks for the same path before and after the file exists, so a remembered miss would fail here.
  EXPECT_EQ(resolve_mount({root(), false}, "new.txt").kind, MountKind::NotFound);
  dir_.write("root/new.txt", "n");
  EXPECT_EQ(resolve_mount({root(), false}, "new.txt").kind, MountKind::File);
}

TEST_F(StaticMount, UnreadableFileIsForbidden) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  fs::permissions(root() / "a.txt", fs::perms::none);
  // EXPECT and not ASSERT, so that the permissions are restored even when the check fails.
  EXPECT_EQ(resolve_mount({root(), false}, "a.txt").kind, MountKind::Forbidden);
  fs::permissions(root() / "a.txt", fs::perms::owner_all);
}

// Case is ignored and the last extension decides: PAGE.HTM is active, a.html.png is not.
TEST(ActiveContent, DocumentsAndScriptsAreActive) {
  const struct {
    const char* name;
    bool active;
  } cases[] = {
      {"page.html", true}, {"PAGE.HTM", true},  {"x.xhtml", true},  {"icon.svg", true},
      {"feed.xml", true},  {"style.xsl", true}, {"app.js", true},   {"mod.mjs", true},
      {"a.mhtml", true},   {"a.png", false},    {"a.mp4", false},   {"a.txt", false},
      {"a.css", false},    {"a.json", false},   {"noext", false},   {"a.html.png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_active_content(c.name), c.active) << c.name;
}

}  // namespace
}  // namespace morvat::http
