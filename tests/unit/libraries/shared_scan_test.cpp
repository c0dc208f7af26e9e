// The media tree of a shared folder and the picture data URLs sent to vision models.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "libraries/shared_scan.hpp"
#include "media/image.hpp"
#include "support/temp_dir.hpp"

namespace morvat::libraries {
namespace {

namespace fs = std::filesystem;

// Pulls one string field out of each element in order, so a whole listing compares in one line.
// Each element must hold the key as a string.
std::vector<std::string> names(const Json& list, const char* key = "name") {
  std::vector<std::string> out;
  for (const Json& v : list) out.push_back(v[key].get<std::string>());
  return out;
}

TEST(SharedScan, EmptyAndNonMediaFolders) {
  test::TempDir dir;
  dir.write("r/notes.txt", "x");
  fs::create_directories(dir / "r/empty");
  const Json node = scan_shared_tree("shared_1", dir / "r", "", "根");
  // The text file and the empty subfolder both vanish from the tree. With an empty path the root
  // takes the id suffix __root__.
  EXPECT_EQ(node, json::parse(R"({"id": "shared_1:__root__", "name": "根", "path": "", "items": [], "children": []})"));
  // Without a given name the last path part is used, and a missing folder still yields a node
  // instead of an error.
  EXPECT_EQ(scan_shared_tree("s", dir / "missing")["name"], "missing");
}

TEST(SharedScan, OrderNestingUrlsAndHiddenEntries) {
  test::TempDir dir;
  dir.write("r/b.png", "b");
  dir.write("r/A.png", "aa");
  dir.write("r/c/z.mp3", "z");
  dir.write("r/a/b/x.png", "x");
  dir.write("r/Photo 1.JPG", "p");
  dir.write("r/椅子.png", "c");
  dir.write("r/.cache/hidden.png", "h");
  dir.write("r/._cover.png", "h");
  dir.write("r/model.psd", "h");
  const Json root = scan_shared_tree("sf", dir / "r");
  EXPECT_EQ(root["name"], "r");
  EXPECT_EQ(names(root["children"]), (std::vector<std::string>{"a", "c"}));
  // Sorting ignores case: by plain byte order "Photo 1.JPG" would come before "b.png". The dot
  // file and the .psd are left out.
  EXPECT_EQ(names(root["items"]), (std::vector<std::string>{"A.png", "b.png", "Photo 1.JPG", "椅子.png"}));
  const Json& b = root["children"][0]["children"][0];
  EXPECT_EQ(b["path"], "a/b");
  EXPECT_EQ(b["id"], "sf:a/b");
  const Json& x = b["items"][0];
  EXPECT_EQ(x["relativePath"], "a/b/x.png");
  EXPECT_EQ(x["id"], "sf:a/b/x.png");
  // Slashes in the query value stay as they are, while the blank and the Chinese letters further
  // down are percent-encoded; relativePath keeps the raw text.
  EXPECT_EQ(x["url"], "/api/shared-folders/sf/file?path=a/b/x.png");
  EXPECT_EQ(x["size"], 1);
  // The bound only holds for milliseconds; a present-day time in seconds has about 1.7 billion and
  // would fail.
  EXPECT_GT(x["lastModified"].get<std::int64_t>(), 1600000000000);
  EXPECT_EQ(x["folderId"], "sf");
  EXPECT_EQ(root["children"][1]["items"][0]["kind"], "audio");
  EXPECT_EQ(root["items"][2]["url"], "/api/shared-folders/sf/file?path=Photo%201.JPG");
  EXPECT_EQ(root["items"][2]["kind"], "image");
  EXPECT_EQ(root["items"][3]["url"], "/api/shared-folders/sf/file?path=%E6%A4%85%E5%AD%90.png");
  EXPECT_EQ(root["items"][3]["relativePath"], "椅子.png");
}

// One budget covers the whole walk rather than each folder. Folder a takes 5000 files, b gets the
// remaining 3000 of 8000, and root.png finds nothing left, which also shows that subfolders are
// walked before a folder's own files.
TEST(SharedScan, TheEntryLimitAcrossTheWalk) {
  test::TempDir dir;
  for (int i = 0; i < 5000; ++i) {
    dir.write("r/a/" + std::to_string(i) + ".png", "");
    dir.write("r/b/" + std::to_string(i) + ".png", "");
  }
  dir.write("r/root.png", "");
  const Json root = scan_shared_tree("s", dir / "r");
  EXPECT_EQ(root["children"][0]["items"].size(), 5000u);
  EXPECT_EQ(root["children"][1]["items"].size(), 3000u);
  EXPECT_TRUE(root["items"].empty());
}

TEST(SharedScan, ALinkBackToAnAncestorIsNotWalkedAgain) {
  test::TempDir dir;
  dir.write("r/a/x.png", "x");
  // loop points at its own ancestor r and is left out of the tree. link points at r/a, which is
  // not above it, so it is walked even though a was already visited; a single set of seen folders
  // would break that.
  fs::create_directory_symlink(dir / "r", dir / "r/a/loop");
  fs::create_directory_symlink(dir / "r/a", dir / "r/link");
  const Json root = scan_shared_tree("s", dir / "r");
  EXPECT_EQ(names(root["children"]), (std::vector<std::string>{"a", "link"}));
  EXPECT_TRUE(root["children"][0]["children"].empty());
  EXPECT_EQ(root["children"][1]["items"][0]["relativePath"], "link/x.png");
}

// Checks the start of a data URL and decodes what follows the comma, so tests can look at the
// picture itself. A wrong prefix is reported without stopping, with the message cut to 40
// characters. The base64 must be valid, as the decoded result is dereferenced unchecked.
media::Image decoded(const std::string& data_url, std::string_view prefix) {
  EXPECT_TRUE(data_url.starts_with(prefix)) << data_url.substr(0, 40);
  return media::decode(*base64::decode_strict(data_url.substr(data_url.find(',') + 1)));
}

TEST(SharedScan, PicturesForVisionModels) {
  test::TempDir dir;
  std::vector<std::string> lines;
  auto console = [&lines](std::string_view l) { lines.emplace_back(l); };
  dir.write("big.jpg", media::encode_jpeg(media::make_image("RGB", 400, 300, 100)));
  dir.write("alpha.png", media::encode_png(media::make_image("RGBA", 50, 50, 100)));
  dir.write("rgb.png", media::encode_png(media::make_image("RGB", 10, 10, 100)));
  dir.write("grey.png", media::encode_png(media::make_image("L", 10, 10, 100)));
  dir.write("square.png", media::encode_png(media::make_image("RGB", 100, 100, 100)));
  dir.write("fake.bmp", "not an image");

  // The longer side shrinks to the limit and the other follows: 400x300 at 100 gives 300 * 100 /
  // 400 = 75.
  media::Image big = decoded(image_path_to_data_url(dir / "big.jpg", 100, console), "data:image/jpeg;base64,");
  EXPECT_EQ(big.width, 100);
  EXPECT_EQ(big.height, 75);
  // The picture with alpha stays PNG, and 50 pixels are not enlarged to 100. The opaque ones below
  // become JPEG, the grey one as RGB.
  EXPECT_EQ(decoded(image_path_to_data_url(dir / "alpha.png", 100, console), "data:image/png;base64,").width, 50);
  EXPECT_EQ(decoded(image_path_to_data_url(dir / "rgb.png", 100, console), "data:image/jpeg;base64,").mode, "RGB");
  EXPECT_EQ(decoded(image_path_to_data_url(dir / "grey.png", 100, console), "data:image/jpeg;base64,").mode, "RGB");
  EXPECT_EQ(decoded(image_path_to_data_url(dir / "square.png", 100, console), "data:image/jpeg;base64,").width, 100);
  EXPECT_TRUE(lines.empty());

  // When decoding fails the raw bytes are sent and one console line tells why; a file that can't
  // be read at all throws instead, as below.
  EXPECT_EQ(image_path_to_data_url(dir / "fake.bmp", 100, console),
            "data:application/octet-stream;base64," + base64::encode("not an image"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("shared caption image resize failed: "));
  // A limit of 0 skips decoding and sends the file as it is, so rgb.png keeps its PNG type here.
  // The prefix is 22 characters long.
  EXPECT_EQ(image_path_to_data_url(dir / "rgb.png", 0, console).substr(0, 22), "data:image/png;base64,");
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_THROW(image_path_to_data_url(dir / "missing.png", 100, console), std::exception);
  // Raw bytes go at most 20 MiB (sparse files: nothing is written).
  for (const auto& [size, fails] : {std::pair{std::uintmax_t{20} << 20, false}, std::pair{(std::uintmax_t{20} << 20) + 1, true}}) {
    // Opening for output truncates the file, so each round starts empty before it is stretched to
    // its size.
    std::ofstream(dir / "huge.bin").close();
    fs::resize_file(dir / "huge.bin", size);
    if (fails) {
      EXPECT_THROW(image_path_to_data_url(dir / "huge.bin", 0, console), std::system_error) << size;
    } else {
      EXPECT_TRUE(image_path_to_data_url(dir / "huge.bin", 0, console).starts_with("data:")) << size;
    }
  }
}

}  // namespace
}  // namespace morvat::libraries
