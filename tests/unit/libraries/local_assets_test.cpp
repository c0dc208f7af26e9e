// The local asset tree: client paths, typed names, captions, items, the listing walk and the
// reply text written from remembered records.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/regex.hpp"
#include "http/error.hpp"
#include "libraries/local_assets.hpp"
#include "media/image.hpp"
#include "support/temp_dir.hpp"

namespace morvat::libraries {
namespace {

namespace fs = std::filesystem;

// Gives "ok" for a call that returns, or status and detail text for an http::Error, so accepted
// and refused input can be compared the same way. Exceptions of other types pass through and fail
// the test.
std::string detail_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const http::Error& e) {
    return std::to_string(e.status()) + " " + e.detail().get<std::string>();
  }
  return "ok";
}

// Keeps the order of the list, so comparing the result checks sorting as well as content.
std::vector<std::string> texts_of(const Json& list, const char* key) {
  std::vector<std::string> out;
  for (const Json& v : list) out.push_back(v[key].get<std::string>());
  return out;
}

// Sets the time to that many seconds ago: a larger number means an older file.
void set_mtime(const fs::path& p, int seconds) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
}

// The tree carries no memo, so its answers serve as the plain reference that the memo tests below
// compare with.
struct LocalTree : ::testing::Test {
  test::TempDir dir;
  LocalUploads tree{dir / "uploads"};
  void SetUp() override { fs::create_directories(tree.root); }
  fs::path put(const std::string& rel, std::string_view data = "x") { return dir.write("uploads/" + rel, data); }
};

TEST_F(LocalTree, ClientPaths) {
  // These spellings all mean the root. Resolving a folder accepts them as an empty relative path,
  // but the variant for files refuses them because no file name is left.
  for (const char* root_like : {"", "/", "   ", ".", "./"}) {
    const LocalPath p = local_upload_abs(tree, root_like);
    EXPECT_EQ(p.rel, "") << root_like;
    EXPECT_EQ(p.abs, tree.root) << root_like;
    EXPECT_EQ(detail_of([&] { local_upload_safe_path(tree, root_like); }), "400 文件名不能为空") << root_like;
  }
  // Backslashes count as separators and ".." is resolved within the path: a/b/../c.png becomes
  // a/c.png.
  EXPECT_EQ(local_upload_abs(tree, "a\\b/../c.png").rel, "a/c.png");
  EXPECT_EQ(local_upload_abs(tree, "a//b/./c.png").rel, "a/b/c.png");
  EXPECT_EQ(local_upload_abs(tree, " 客厅/沙发 ").rel, "客厅/沙发");
  // A leading slash does not make the path absolute; it still resolves below the upload root.
  EXPECT_EQ(local_upload_abs(tree, "/x/y").abs, tree.root / "x/y");
  // "a/../../x" enters one folder and climbs two, so it ends above the root even though it starts
  // inside. A drive prefix is refused as well.
  for (const char* bad : {"..", "../x", "a/../../x", "C:/Windows"}) {
    EXPECT_EQ(detail_of([&] { local_upload_abs(tree, bad); }), "400 非法路径") << bad;
  }
  // A link inside the tree that leads out of it.
  test::TempDir outside;
  outside.write("secret.png", "s");
  // The text "out/secret.png" has nothing suspicious in it, so it can only be refused by resolving
  // the link and comparing the real location with the root.
  fs::create_directory_symlink(outside.path(), tree.root / "out");
  EXPECT_EQ(detail_of([&] { local_upload_abs(tree, "out/secret.png"); }), "400 非法路径");
}

TEST_F(LocalTree, TypedNames) {
  struct Row {
    const char* typed;
    const char* folder;
    const char* stem;
  };
  // An empty expected value means that the name is refused with 400. Only the last path segment
  // counts, a run of forbidden characters becomes one underscore ("a?*b" gives "a_b"), and
  // underscores at the ends are trimmed. For "_.png" the folder name is "png", but the stem loses
  // its extension first, and the remaining "_" is trimmed to nothing.
  const Row rows[] = {
      {"新建/客厅", "客厅", "客厅"},
      {"a?*b", "a_b", "a_b"},
      {"__x__", "x", "x"},
      {"客厅 . ", "客厅", "客厅"},
      {"my:sofa?.v2.PNG", "my_sofa_.v2.PNG", "my_sofa_.v2"},
      {"a/b.jpg", "b.jpg", "b"},
      {".png", "png", "png"},
      {"..", "", "."},
      {"...", "", ""},
      {"_.png", "png", ""},
  };
  for (const Row& row : rows) {
    // The result is discarded here; only whether the name is refused matters, and the value is
    // compared below.
    const std::string folder = detail_of([&] { (void)local_upload_safe_folder_name(row.typed); });
    if (std::string(row.folder).empty()) {
      EXPECT_EQ(folder, "400 文件夹名称不能为空") << row.typed;
    } else {
      EXPECT_EQ(local_upload_safe_folder_name(row.typed), row.folder) << row.typed;
    }
    if (std::string(row.stem).empty()) {
      EXPECT_EQ(detail_of([&] { (void)local_upload_safe_file_stem(row.typed); }), "400 文件名称不能为空") << row.typed;
    }
  }
  EXPECT_EQ(local_upload_safe_file_stem("my:sofa?.v2.PNG"), "my_sofa_.v2");
  EXPECT_EQ(local_upload_safe_file_stem("a/b.jpg"), "b");
  EXPECT_EQ(local_upload_safe_file_stem(".png"), "png");
  // Folder names are cut to 60 characters and file stems to 120.
  EXPECT_EQ(local_upload_safe_folder_name(std::string(70, 'k')), std::string(60, 'k'));
  EXPECT_EQ(local_upload_safe_file_stem(std::string(130, 'k') + ".png"), std::string(120, 'k'));
}

TEST_F(LocalTree, CaptionsInEveryEncoding) {
  // Two pictures with one stem share a single caption file, so sofa.png and sofa.jpg both read
  // sofa.txt.
  put("a/sofa.png");
  put("a/sofa.jpg");
  // Both the Windows line end and the lone carriage return must come back as a plain newline.
  put("a/sofa.txt", "第一行\r\n第二\r行");
  put("a/bom.png");
  // The byte order mark must not turn up as part of the caption.
  put("a/bom.txt", "\xEF\xBB\xBF带标记");
  put("a/gb.png");
  put("a/gb.txt", "\xD6\xD0\xCE\xC4\xFF");  // "中文" in GB18030 and a stray byte
  // The second half of the pair is the bare file name of the caption, without its folder.
  EXPECT_EQ(read_local_upload_caption(tree, "a/sofa.png"), std::make_pair(std::string("第一行\n第二\n行"), std::string("sofa.txt")));
  EXPECT_EQ(read_local_upload_caption(tree, "a/sofa.jpg").first, "第一行\n第二\n行");
  EXPECT_EQ(read_local_upload_caption(tree, "a/bom.png").first, "带标记");
  // The undecodable byte becomes U+FFFD while the readable text before it survives; one bad byte
  // does not lose the caption.
  EXPECT_EQ(read_local_upload_caption(tree, "a/gb.png").first, "中文\xEF\xBF\xBD");
  // A missing caption gives two empty strings and no error, even when the picture does not exist
  // either.
  EXPECT_EQ(read_local_upload_caption(tree, "a/none.png"), std::make_pair(std::string(), std::string()));
}

TEST_F(LocalTree, ItemRecords) {
  put("客厅/sofa 1.png", media::encode_png(media::make_image("RGB", 3, 2)));
  put("客厅/sofa 1.classification.json", R"({"summary": "s", "model": "m"})");
  // The extension makes this an image, yet its content cannot be decoded: the record keeps its
  // kind and leaves out the pixel sizes.
  put("x.png", "no image");
  // The upload prefix is hidden from the display name only when its twelve digits are lower case
  // hex; the upper case twin keeps its full name.
  put("up_0123456789ab_sofa.png");
  put("up_0123456789AB_sofa.png");
  const Json item = local_upload_item(tree, "客厅/sofa 1.png");
  std::vector<std::string> keys;
  for (auto it = item.begin(); it != item.end(); ++it) keys.push_back(it.key());
  // The order of the keys is part of the check, since records are written out in the order in
  // which their members were added.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "file", "name", "url", "kind", "size", "created_at", "folder", "natural_w",
                                            "natural_h", "width", "height", "caption", "caption_file", "classification"}));
  // Each UTF-8 byte outside the plain set is percent-encoded and the space becomes %20, while the
  // slash between folder and file stays.
  EXPECT_EQ(item["url"], "/assets/uploads/%E5%AE%A2%E5%8E%85/sofa%201.png");
  EXPECT_EQ(item["folder"], "客厅");
  EXPECT_EQ(item["natural_w"], 3);
  EXPECT_EQ(item["height"], 2);
  EXPECT_TRUE(item["created_at"].is_number_float());
  EXPECT_EQ(item["classification"]["summary"], "s");
  // Only selected classification fields reach the item; "model" is in the sidecar but must not be
  // passed on.
  EXPECT_FALSE(item["classification"].contains("model"));

  const Json broken = local_upload_item(tree, "x.png");
  EXPECT_EQ(broken["kind"], "image");
  EXPECT_FALSE(broken.contains("natural_w"));
  EXPECT_EQ(local_upload_item(tree, "up_0123456789ab_sofa.png")["name"], "sofa.png");
  EXPECT_EQ(local_upload_item(tree, "up_0123456789AB_sofa.png")["name"], "up_0123456789AB_sofa.png");
  // A path without a file still gives a record, with zero size and time. The kind comes from the
  // extension regardless of case.
  const Json missing = local_upload_item(tree, "gone/clip.MP4");
  EXPECT_EQ(missing["size"], 0);
  EXPECT_EQ(missing["created_at"], 0);
  EXPECT_EQ(missing["kind"], "video");
}

TEST_F(LocalTree, ListingWalk) {
  put("lamp/a.png");
  put("Bed/B.png");
  put("Bed/a.png");
  put("chair/deep/x.mp4");
  put("song.mp3");
  // The files from here to .cache/y.png must be missing from the listing: text, sidecar,
  // unsupported type and hidden names.
  put("notes.txt");
  put("sofa.classification.json", "{}");
  put("model.psd");
  put(".hidden.png");
  put(".cache/y.png");
  test::TempDir outside;
  outside.write("far.png", "f");
  outside.write("inner/z.png", "z");
  // A link to a file outside the tree is left out altogether, unlike the folder link next to it.
  fs::create_symlink(outside / "far.png", tree.root / "far.png");
  fs::create_directory_symlink(outside / "inner", tree.root / "linked");
  // Explicit times make the order of the flat list independent of how fast the files were written.
  set_mtime(tree.root / "song.mp3", 10);
  set_mtime(tree.root / "Bed/B.png", 30);
  set_mtime(tree.root / "Bed/a.png", 20);
  set_mtime(tree.root / "lamp/a.png", 40);
  set_mtime(tree.root / "chair/deep/x.mp4", 50);

  const Json reply = local_upload_listing_reply(tree);
  const Json& root = reply["tree"];
  EXPECT_EQ(root["id"], "__root__");
  EXPECT_EQ(root["name"], "全部上传");
  EXPECT_EQ(texts_of(root["children"], "name"), (std::vector<std::string>{"Bed", "chair", "lamp", "linked"}));
  // "a.png" comes before "B.png", so names are sorted without regard to case; byte order would put
  // the capital first.
  EXPECT_EQ(texts_of(root["children"][0]["items"], "name"), (std::vector<std::string>{"a.png", "B.png"}));
  // Counts include subfolders: chair has no file of its own, only the one in chair/deep.
  EXPECT_EQ(root["children"][1]["count"], 1);
  EXPECT_EQ(root["children"][1]["children"][0]["path"], "chair/deep");
  EXPECT_TRUE(root["children"][3]["items"].empty());  // a link to a folder is listed, not entered
  EXPECT_EQ(root["children"][3]["count"], 0);
  EXPECT_EQ(texts_of(root["items"], "name"), (std::vector<std::string>{"song.mp3"}));
  EXPECT_EQ(root["items"][0]["kind"], "audio");
  // Two in Bed and one each in chair/deep, lamp and the root itself.
  EXPECT_EQ(root["count"], 5);
  // The flat list runs across folders from newest to oldest, here 10, 20, 30, 40 and 50 seconds
  // old.
  EXPECT_EQ(texts_of(reply["items"], "id"),
            (std::vector<std::string>{"song.mp3", "Bed/a.png", "Bed/B.png", "lamp/a.png", "chair/deep/x.mp4"}));

  // A root that does not exist gives the empty tree, not an error.
  LocalUploads missing{dir / "nowhere"};
  EXPECT_EQ(local_upload_listing_reply(missing),
            json::parse(R"({"items": [], "tree": {"id": "__root__", "path": "", "name": "全部上传", "items": [], "children": [], "count": 0}})"));
}

TEST_F(LocalTree, PixelSizesAreProbedOncePerVersion) {
  LocalUploadMemo memo;
  LocalUploads memoised{tree.root, &memo};
  const fs::path p = put("p.png", media::encode_png(media::make_image("RGB", 4, 4)));
  EXPECT_EQ(local_upload_item(memoised, "p.png")["width"], 4);
  // Same size and time, other content: the memo answers.
  const auto when = fs::last_write_time(p);
  put("p.png", media::encode_png(media::make_image("RGB", 4, 4, 9)));
  // Writing the file gave it a new time, so the old one is put back to make the version look
  // unchanged.
  fs::last_write_time(p, when);
  EXPECT_EQ(local_upload_item(memoised, "p.png")["width"], 4);
  // A new version is probed again.
  put("p.png", media::encode_png(media::make_image("RGB", 7, 4)));
  EXPECT_EQ(local_upload_item(memoised, "p.png")["width"], 7);
}

// A listing without the classification's "updated_at", which a reading stamps with its own time.
Json without_read_times(Json listing) {
  auto strip = [](Json& items) {
    for (Json& item : items) {
      if (item.contains("classification")) item["classification"].erase("updated_at");
    }
  };
  strip(listing["items"]);
  // Walks the folder tree with an explicit stack. The pointers stay valid because no folder is
  // added or removed meanwhile, and the listing is a copy, so the caller's value keeps its times.
  std::vector<Json*> folders{&listing["tree"]};
  while (!folders.empty()) {
    Json* folder = folders.back();
    folders.pop_back();
    strip((*folder)["items"]);
    for (Json& child : (*folder)["children"]) folders.push_back(&child);
  }
  return listing;
}

TEST_F(LocalTree, RememberedListingsSeeEveryChange) {
  LocalUploadMemo memo;
  const LocalUploads memoised{tree.root, &memo};
  put("客厅/sofa.png", media::encode_png(media::make_image("RGB", 3, 2)));
  put("客厅/sofa.txt", "一张沙发");
  put("客厅/lamp.mp4", "v");
  put("卧室/bed.png", media::encode_png(media::make_image("RGB", 5, 5)));
  // The changes build on each other and must keep this order: the later steps need the folder that
  // an earlier one renamed. They cover edits that leave the folder's own modification time alone,
  // such as rewriting a caption, which a memo watching only folders would miss.
  const struct {
    const char* change;
    std::function<void()> apply;
  } cases[] = {
      {"nothing", [] {}},
      {"caption rewritten in place", [&] { put("客厅/sofa.txt", "一张更长的灰色沙发"); }},
      {"caption added", [&] { put("卧室/bed.txt", "床"); }},
      {"classification added", [&] { put("卧室/bed.classification.json", R"({"summary": "床", "updated_at": 1})"); }},
      {"classification replaced", [&] {
         // Writes a separate file and renames it over the old sidecar, as programs do that replace
         // files in one step.
         put("卧室/new.json", R"({"summary": "双人床", "updated_at": 2})");
         fs::rename(tree.root / "卧室/new.json", tree.root / "卧室/bed.classification.json");
       }},
      {"caption removed", [&] { fs::remove(tree.root / "客厅/sofa.txt"); }},
      {"picture replaced", [&] { put("客厅/sofa.png", media::encode_png(media::make_image("RGB", 9, 4))); }},
      {"file renamed", [&] { fs::rename(tree.root / "客厅/lamp.mp4", tree.root / "客厅/light.mp4"); }},
      {"folder renamed", [&] { fs::rename(tree.root / "卧室", tree.root / "主卧"); }},
      {"file added in a new folder", [&] { put("主卧/小/x.mp3", "a"); }},
      {"folder removed", [&] { fs::remove_all(tree.root / "主卧"); }},
  };
  for (const auto& c : cases) {
    c.apply();
    // The tree without a memo reads everything afresh, so any stale record shows up as a
    // difference.
    EXPECT_EQ(without_read_times(local_upload_listing_reply(memoised)), without_read_times(local_upload_listing_reply(tree)))
        << c.change;
  }
}

// Reply text with the classification's "updated_at" (a reading's own time) set to 0.
std::string text_without_read_times(std::string_view text) {
  // Matches the compact form without a space after the colon, which is the form both compared
  // texts use.
  static const Regex read_time(R"("updated_at":\d+)");
  return read_time.replace(text, R"("updated_at":0)");
}

// The text the routes answer is json::dump_compact of the plain listing, byte for byte, whatever
// another program or a route changed since the records were kept.
TEST_F(LocalTree, ReplyTextIsThePlainListingsDump) {
  LocalUploadMemo memo;
  const LocalUploads memoised{tree.root, &memo};
  const std::string classification = R"({"summary": "灰色沙发", "categories": {"style": ["现代"]}, "tags": ["沙发"]})";
  // The quotes in the folder name force escaping in paths and names, which a text assembled from
  // kept pieces could get wrong.
  put("客厅 \"A\"/sofa.png", media::encode_png(media::make_image("RGB", 3, 2)));
  put("客厅 \"A\"/sofa.txt", "一张沙发\r\n第二行");
  put("客厅 \"A\"/sofa.classification.json", classification);
  put("客厅 \"A\"/lamp.mp4", "v");
  put("卧室/小/bed.png", media::encode_png(media::make_image("RGB", 5, 4)));
  put("卧室/小/bed.classification.json", classification);
  put("卧室/broken.png", "not a picture");
  // A video name over PNG bytes: once renamed to clip.png it must gain pixel sizes, although its
  // content, size and time are unchanged.
  put("clip.mp4", media::encode_png(media::make_image("RGB", 2, 2)));
  put("song.mp3", "a");
  // With equal times, the kept records must still be ordered exactly as the plain listing orders
  // them.
  fs::last_write_time(tree.root / "卧室/broken.png", fs::last_write_time(tree.root / "song.mp3"));  // a tie

  const Json head{{"ok", true}, {"folder", {{"path", "卧室"}, {"name", "卧室"}}}};
  auto expect_plain = [&](const char* step) {
    const Json plain = local_upload_listing_reply(tree);
    // With the flag false, the members of the head come first, then the tree, then the items; with
    // true, the items come before the tree, as in the plain listing.
    Json tree_first = head;
    tree_first["tree"] = plain["tree"];
    tree_first["items"] = plain["items"];
    // The text must be the same with a memo and without one.
    for (const LocalUploads* uploads : {&memoised, static_cast<const LocalUploads*>(&tree)}) {
      EXPECT_EQ(text_without_read_times(local_upload_reply_text(*uploads, Json::object(), true)),
                text_without_read_times(json::dump_compact(plain)))
          << step;
      EXPECT_EQ(text_without_read_times(local_upload_reply_text(*uploads, head, false)),
                text_without_read_times(json::dump_compact(tree_first)))
          << step;
    }
  };
  // Each step starts from the tree the previous one left. Renaming a folder away and back checks
  // that records kept under the old path are not reused wrongly.
  const struct {
    const char* change;
    std::function<void()> apply;
  } cases[] = {
      {"first listing", [] {}},
      {"nothing", [] {}},
      {"classification edited by another program",
       [&] { put("客厅 \"A\"/sofa.classification.json", R"({"summary": "蓝色沙发", "tags": ["沙发", "蓝"]})"); }},
      {"caption edited by another program", [&] { put("客厅 \"A\"/sofa.txt", "一张更长的蓝色沙发"); }},
      {"folder renamed", [&] { fs::rename(tree.root / "卧室", tree.root / "主卧"); }},
      {"folder renamed back", [&] { fs::rename(tree.root / "主卧", tree.root / "卧室"); }},
      {"video renamed into a picture", [&] { fs::rename(tree.root / "clip.mp4", tree.root / "clip.png"); }},
      {"picture moved beside the sofa",
       [&] { fs::rename(tree.root / "卧室/小/bed.png", tree.root / "客厅 \"A\"/bed.png"); }},
      {"everything removed", [&] { fs::remove_all(tree.root); }},
  };
  for (const auto& c : cases) {
    c.apply();
    expect_plain(c.change);
  }
  // The head has to be an object, because the listing's members are added to it.
  EXPECT_THROW(local_upload_reply_text(memoised, Json::array(), true), std::invalid_argument);
}

}  // namespace
}  // namespace morvat::libraries
