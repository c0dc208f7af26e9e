// The asset library's files and its record agree after any fault: a category folder on another
// file system (a second disk), a put-in-place that fails, and every item the library lists is
// served at its URL, with no copy left that no item names.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "media/image.hpp"
#include "support/app_fixture.hpp"
#include "support/file_faults.hpp"
#include "support/temp_dir.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

// A mount namespace of this test's own, made before the application's threads start (they share
// it), so a file system mounted here is seen by the application and by no other process.
struct PrivateMounts {
  std::string unavailable;
  PrivateMounts() {
    if (::unshare(CLONE_NEWNS) != 0) {
      unavailable = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      unavailable = std::string("making mounts private: ") + std::strerror(errno);
    }
  }
};

struct LibraryFiles : ::testing::Test {
  PrivateMounts mounts;  // before the application
  test::AppFixture f;
  const Locations loc = f.app().locations();  // the same folders after a restart
  std::vector<fs::path> mounted;

  ~LibraryFiles() override {
    for (auto it = mounted.rbegin(); it != mounted.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  // A tmpfs over the (empty) folder; false when no mount can be made here.
  bool second_disk(const fs::path& folder) {
    if (!mounts.unavailable.empty()) return false;
    fs::create_directories(folder);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16m") != 0) {
      mounts.unavailable = std::string("mount tmpfs: ") + std::strerror(errno);
      return false;
    }
    mounted.push_back(folder);
    return true;
  }
  test::HttpReply send(const std::string& method, const std::string& target, const Json& body = nullptr) {
    if (body.is_null()) return f.request(method, target);
    return f.request(method, target, {{"Content-Type", "application/json"}, {"Origin", f.origin()}}, body.dump());
  }
  Json ok(const test::HttpReply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.body.empty() ? Json() : json::parse(reply.body);
  }
  void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    files::write_atomic(path, bytes);
  }
  // Every item of every library, by URL, and whether the URL serves a file.
  std::vector<std::string> unserved() {
    std::vector<std::string> out;
    const Json doc = ok(send("GET", "/api/asset-library"))["library"];
    for (const Json& library : doc["libraries"]) {
      for (const Json& c : library["categories"]) {
        for (const Json& item : c["items"]) {
          const std::string url = item.value("url", "");
          if (url.starts_with("/assets/") && f.get(url).status != 200) out.push_back(url);
        }
      }
    }
    return out;
  }
  std::set<std::string> pending() const { return test::entries_below(loc.asset_library_dir / ".pending"); }
};

dev_t device_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

TEST_F(LibraryFiles, ACategoryFolderOnAnotherDiskServesEveryItem) {
  const fs::path characters = loc.asset_library_dir / "角色";
  if (!second_disk(characters)) GTEST_SKIP() << "no mount can be made here: " << mounts.unavailable;
  ASSERT_NE(device_of(characters), device_of(loc.asset_library_dir));
  const std::string png = media::encode_png(media::make_image("RGB", 6, 4, 90));
  put(loc.output_input_dir / "p.png", png);
  put(f.program_dir() / "media/s.png", png);

  // Add, batch, shared import, crop, move: each answered item is served from the other disk.
  const Json added = ok(send("POST", "/api/asset-library/items", {{"url", "/assets/input/p.png"}, {"category_id", "characters"}}))["item"];
  ok(send("POST", "/api/asset-library/items/batch",
          {{"category_id", "characters"}, {"items", {{{"url", "/assets/input/p.png"}}, {{"url", "/assets/input/p.png"}}}}}));
  const std::string folder = ok(send("POST", "/api/shared-folders", {{"path", "media"}}))["folder"]["id"];
  ok(send("POST", "/api/shared-folders/import", {{"folder_id", folder}, {"category_id", "characters"}, {"paths", {"s.png"}}}));
  ok(send("POST", "/api/asset-library/items/crop", {{"ids", {added["id"]}}, {"target_category_id", "characters"}}));
  ok(send("POST", "/api/asset-library/items/move", {{"ids", {added["id"]}}, {"target_category_id", "scenes"}}));
  const Json doc = ok(send("GET", "/api/asset-library"))["library"];
  std::size_t on_disk = 0;
  for (const Json& c : doc["libraries"][0]["categories"]) {
    for (const Json& item : c["items"]) {
      const fs::path file = loc.assets_dir / fs::path(text::percent_decode(item["url"].get<std::string>().substr(8)));
      on_disk += device_of(file) == device_of(characters);
    }
  }
  EXPECT_EQ(on_disk, 5u);  // the add (moved, its file stays), two batch items, the import, the crop
  EXPECT_EQ(unserved(), std::vector<std::string>());
  EXPECT_EQ(pending(), std::set<std::string>());

  // An item of the older layout, its file directly in the library folder: the start's tidy-up
  // moves it onto the other disk (a copy, then the old name removed).
  const fs::path old_file = loc.asset_library_dir / "lib_aaaaaaaaaaaa_old.png";
  put(old_file, "OLD");
  Json stored = json::parse(files::read_or_throw(loc.asset_library_path));
  for (Json& c : stored["libraries"][0]["categories"]) {
    if (c["id"] == "characters") {
      c["items"].push_back({{"id", "asset_old"}, {"name", "old"}, {"url", "/assets/library/lib_aaaaaaaaaaaa_old.png"}, {"kind", "image"}});
    }
  }
  files::write_atomic(loc.asset_library_path, stored.dump());

  f.restart();
  EXPECT_EQ(unserved(), std::vector<std::string>());
  EXPECT_EQ(pending(), std::set<std::string>());
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_EQ(files::read_or_throw(characters / "lib_aaaaaaaaaaaa_old.png"), "OLD");
  EXPECT_FALSE(fs::exists(loc.asset_library_dir / "角色_2"));
}

// A put-in-place that fails: the request is not answered as done, and nothing of it is left.
TEST_F(LibraryFiles, APutInPlaceThatFailsAnswersAnErrorAndLeavesNothing) {
  put(loc.output_input_dir / "p.png", "P");
  const std::string bytes = files::read_or_throw(loc.asset_library_path);
  const std::set<std::string> before = test::entries_below(loc.asset_library_dir);
  const test::FileFault faults[] = {
      {.call = test::FileCall::Link, .path_part = "/角色/", .error = EIO},
      {.call = test::FileCall::Link, .path_part = "/角色/", .error = EXDEV},  // then the copy's write fails
  };
  for (const test::FileFault& fault : faults) {
    test::FailingFileCalls failing({fault, {.call = test::FileCall::Write, .path_part = "/角色/", .error = EIO}});
    const test::HttpReply reply =
        send("POST", "/api/asset-library/items", {{"url", "/assets/input/p.png"}, {"category_id", "characters"}});
    EXPECT_GE(failing.failed(), 1);
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_EQ(files::read_or_throw(loc.asset_library_path), bytes);
    EXPECT_EQ(test::entries_below(loc.asset_library_dir), before);
  }
  // The pending name that cannot be dropped after the save: the item is served all the same, and
  // the next start removes the name.
  {
    test::FailingFileCalls failing({.call = test::FileCall::Unlink, .path_part = "/.pending/", .error = EIO});
    const Json item = ok(send("POST", "/api/asset-library/items", {{"url", "/assets/input/p.png"}, {"category_id", "characters"}}))["item"];
    EXPECT_EQ(f.get(item["url"].get<std::string>()).body, "P");
    EXPECT_EQ(pending().size(), 1u);
  }
  f.restart();
  EXPECT_EQ(pending(), std::set<std::string>());
  EXPECT_EQ(unserved(), std::vector<std::string>());
}

}  // namespace
}  // namespace morvat
