// The start-up repair of doubled extensions in the local upload tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "libraries/local_asset_tidy.hpp"
#include "support/temp_dir.hpp"

namespace morvat::libraries {
namespace {

namespace fs = std::filesystem;

// The upload root is only named here, not created, so a test can run the repair on a missing
// folder; put() creates files beneath it.
struct Repair : ::testing::Test {
  test::TempDir dir;
  fs::path root = dir / "uploads";
  std::vector<std::string> lines;
  void run() {
    migrate_double_extension_uploads(root, [this](std::string_view l) { lines.emplace_back(l); });
  }
  void put(const std::string& rel, std::string_view data = "x") { dir.write("uploads/" + rel, data); }
  // Asks about the entry itself without following it, so a dangling link would count as present.
  bool has(const std::string& rel) { return fs::exists(fs::symlink_status(root / rel)); }
};

TEST_F(Repair, RenamesOneCopyAndCarriesSidecars) {
  put("photo.png.png");
  put("photo.png.txt", "cap");
  put("photo.png.classification.json", "{}");
  put("a/photo.PNG.png");
  // The shorter name is already taken, so neither file may change.
  put("b/photo.png.png");
  put("b/photo.png", "kept");
  put("clip.mp4.mp4");
  put("song.mp3.mp3");
  put("notes.txt.txt");
  put("archive.gz.gz");
  put("mixed.png.jpg");
  put("three.jpg.jpg.jpg");
  put(".hidden/x.webp.webp");
  // The picture is renamed, but its caption stays behind because c/pic.txt already exists and must
  // not be overwritten.
  put("c/pic.gif.gif");
  put("c/pic.gif.txt", "old");
  put("c/pic.txt", "present");
  run();
  // Six are photo, a/photo, clip, three, .hidden/x and c/pic. Carried sidecars are not counted;
  // audio, text, archives and mixed extensions are left alone.
  EXPECT_EQ(lines, (std::vector<std::string>{"修复双重扩展名素材: 6 个"}));
  for (const char* now : {"photo.png", "photo.txt", "photo.classification.json", "a/photo.PNG", "b/photo.png.png",
                          "clip.mp4", "song.mp3.mp3", "notes.txt.txt", "archive.gz.gz", "mixed.png.jpg",
                          "three.jpg.jpg", ".hidden/x.webp", "c/pic.gif", "c/pic.gif.txt"}) {
    EXPECT_TRUE(has(now)) << now;
  }
  EXPECT_EQ(dir.read("uploads/photo.txt"), "cap");
  EXPECT_EQ(dir.read("uploads/b/photo.png"), "kept");
  EXPECT_EQ(dir.read("uploads/c/pic.txt"), "present");

  lines.clear();
  run();  // one more copy of the triple, nothing else
  // Each run removes one extension, so three.jpg.jpg.jpg needs two runs to reach three.jpg.
  EXPECT_EQ(lines, (std::vector<std::string>{"修复双重扩展名素材: 1 个"}));
  EXPECT_TRUE(has("three.jpg"));
  lines.clear();
  run();
  EXPECT_TRUE(lines.empty());
}

TEST_F(Repair, NothingToDo) {
  // A missing root, an empty root and a tree without doubled names each finish without an error or
  // a console line.
  run();  // no root
  fs::create_directories(root);
  run();
  put("fine.png");
  run();
  EXPECT_TRUE(lines.empty());
}

TEST_F(Repair, LinksToFoldersAreNotEntered) {
  test::TempDir outside;
  outside.write("far.png.png", "f");
  fs::create_directories(root);
  // The linked folder holds a name that would be repaired if the walk followed links, so its
  // survival shows that the repair stays inside the root.
  fs::create_directory_symlink(outside.path(), root / "out");
  run();
  EXPECT_TRUE(fs::exists(outside / "far.png.png"));
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace morvat::libraries
