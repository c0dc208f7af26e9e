// Saved results, the upload history, the asset-library reconcile route and the image-to-image
// asset browser over real sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "media/content_hashes.hpp"
#include "platform/opener.hpp"
#include "support/app_fixture.hpp"
#include "support/form_body.hpp"
#include "support/ws_test_client.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

// Returns the keys in the object's own order. The expected lists in these tests are not
// alphabetical, so comparing with them pins the order in which a route writes its keys as well as
// their names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// Records what the routes ask of the desktop; fails on request.
struct FakeOpener : platform::Opener {
  // Each call is recorded before a possible throw, so a failed attempt still shows up here and the
  // tests can check the order of attempts.
  std::vector<std::string> calls;
  bool reveal_fails = false;
  bool folder_fails = false;
  void open_url(std::string_view url) override { calls.push_back("url " + std::string(url)); }
  void open_folder(const fs::path& folder) override {
    calls.push_back("folder " + folder.string());
    if (folder_fails) throw platform::OpenError("no file manager");
  }
  void reveal(const fs::path& file) override {
    calls.push_back("reveal " + file.string());
    if (reveal_fails) throw platform::OpenError("no session bus");
  }
};

// GoogleTest builds a new instance for each test, so every test gets its own opener and its own
// application fixture.
struct Library : ::testing::Test {
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  // Member order matters here: the lambda reads opener through this, so opener must be declared
  // first, and loc below refers into the running app, so it must come after f.
  test::AppFixture f{{.configure = [this](app::AppConfig& c) { c.opener = opener; }}};
  const Locations& loc = f.app().locations();

  test::HttpReply post_form(const std::string& target, const test::FormBody& form) {
    return f.request("POST", target, {{"Content-Type", form.content_type()}}, form.body());
  }
  // A request from this server's own page.
  test::HttpReply post_json(const std::string& target, const Json& body, bool own_page = true) {
    test::HeaderPairs headers = {{"Content-Type", "application/json"}};
    // The state-changing routes tested with own_page = false answer 403 when this header is
    // absent.
    if (own_page) headers.emplace_back("Origin", f.origin());
    return f.request("POST", target, headers, body.dump());
  }
  fs::path put(const fs::path& folder, const std::string& name, const std::string& bytes, int age_seconds = 0) {
    files::write_atomic(folder / name, bytes);
    // The write time is set explicitly because the listings sort by it; files written in quick
    // succession would otherwise have no dependable order. A larger age_seconds means an older
    // file.
    fs::last_write_time(folder / name, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
    return folder / name;
  }
  // The library as readers get it (a fold of new results is saved later, with the next change).
  Json library() { return json::parse(f.request("GET", "/api/asset-library").body)["library"]; }
  std::size_t items_in(const Json& doc, const std::string& category_id) {
    for (const Json& c : doc["categories"]) {
      if (c["id"] == category_id) return c["items"].size();
    }
    // An unknown category also counts as 0, so a zero does not tell a missing category from an
    // empty one.
    return 0;
  }
};

// ---- Saved results -------------------------------------------------------------------------------

TEST_F(Library, SavedPicturesAreStoredAsNewResultsAndListedInTheLibrary) {
  test::FormBody empty;
  // Parts that have a name but no bytes are skipped rather than refused: the answer is an empty
  // list and nothing is added.
  empty.file("files", "a.png", "").file("files", "b.png", "");
  const std::string started = files::read_or_throw(loc.asset_library_path);  // written by the start
  auto reply = post_form("/api/ai/save-output", empty);
  EXPECT_EQ(json::parse(reply.body), json::parse(R"({"files":[]})"));
  EXPECT_EQ(files::read_or_throw(loc.asset_library_path), started);  // untouched

  // The socket is opened before the save, since a message broadcast earlier would not reach it.
  test::WsClient ws(f.port(), "/ws/stats?client_id=page");
  ASSERT_TRUE(ws.open());
  test::FormBody form;
  // Three naming cases: a picture extension is kept in lower case (.JPEG becomes .jpeg), .bmp is
  // stored under .png, and a part without a filename also gets .png.
  form.file("files", "photo.JPEG", "J", "image/jpeg").file("files", "sketch.bmp", "B").file("files", "", "N");
  reply = post_form("/api/ai/save-output", form);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json files = json::parse(reply.body)["files"];
  ASSERT_EQ(files.size(), 3u);
  const std::string suffixes[] = {".jpeg", ".png", ".png"};
  for (int i = 0; i < 3; ++i) {
    const std::string url = files[i]["url"];
    EXPECT_TRUE(url.starts_with("/assets/output/EDIT-") && url.ends_with(suffixes[i])) << url;
    EXPECT_EQ(keys_of(files[i]), (std::vector<std::string>{"url", "name"}));
  }
  EXPECT_EQ(files[0]["name"], "photo.JPEG");
  // An upload without a filename is reported under the name it was stored as, which is the last
  // part of its URL.
  EXPECT_EQ("/assets/output/" + files[2]["name"].get<std::string>(), files[2]["url"]);
  // The prefix "/assets/output/" is 15 characters long, so substr(15) leaves the bare filename in
  // the output folder.
  EXPECT_EQ(files::read(loc.output_output_dir / files[0]["url"].get<std::string>().substr(15)), "J");
  EXPECT_EQ(items_in(library(), "output-images"), 3u);
  EXPECT_EQ(files::read_or_throw(loc.asset_library_path), started);  // the fold's save waits
  bool heard = false;
  // Other messages may arrive on this socket first, so up to five are read before giving up, and
  // the loop ends at the first match. A read that returns nothing uses up one of the five tries.
  for (int i = 0; i < 5 && !heard; ++i) {
    const auto text = ws.read_text();
    heard = text && text->find("asset_library_updated") != std::string::npos;
  }
  EXPECT_TRUE(heard);
}

TEST_F(Library, ASavedVideoIsVerifiedIndexedAndDescribed) {
  test::FormBody empty;
  empty.file("file", "clip.mp4", "", "video/mp4");
  // Unlike the picture route, which skips empty parts, this one takes a single file and refuses an
  // empty one with 400.
  auto reply = post_form("/api/ai/save-video-output", empty);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(detail_of(reply), "视频内容为空");
  // Holds both when the output folder was never created and when it exists without entries; either
  // way the refused upload left nothing behind.
  EXPECT_FALSE(fs::exists(loc.output_output_dir) && !fs::is_empty(loc.output_output_dir));

  // No library file (the start wrote one; it is gone): the first load creates it, the second
  // pass indexes every result.
  fs::remove(loc.asset_library_path);
  put(loc.output_output_dir, "older.png", "P", 60);
  test::FormBody form;
  form.file("file", "clip.MOV", "MOVIE", "video/quicktime");
  reply = post_form("/api/ai/save-video-output", form);
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json video = json::parse(reply.body);
  EXPECT_EQ(keys_of(video), (std::vector<std::string>{"url", "name", "kind", "media_type", "mime_type", "file_path",
                                                      "local_url", "filename", "bytes", "created_at", "reconciled"}));
  EXPECT_EQ(video["mime_type"], "video/quicktime");
  // The two are older.png, which was already in the folder, and the video just saved.
  EXPECT_EQ(video["reconciled"], 2);
  EXPECT_EQ(video["url"], video["local_url"]);
  EXPECT_EQ(fs::path(video["file_path"].get<std::string>()).filename(), video["filename"].get<std::string>());
  EXPECT_EQ(video["bytes"], 5);
  EXPECT_EQ(video["kind"], "video");

  struct Case {
    const char* filename;
    const char* type;
    const char* ext;
    const char* mime;
  };
  // How extension and MIME type are chosen: .flv is not kept and falls back to .mp4 with
  // video/mp4, whatever type was sent; without a filename the sent type decides; .m4v is kept even
  // without a type and is served as video/mp4.
  const Case cases[] = {{"clip.flv", "video/x-flv", ".mp4", "video/mp4"},
                        {"", "video/webm", ".webm", "video/webm"},
                        {"clip.m4v", "", ".m4v", "video/mp4"}};
  for (const Case& c : cases) {
    test::FormBody one;
    one.file("file", c.filename, "V", c.type);
    video = json::parse(post_form("/api/ai/save-video-output", one).body);
    EXPECT_TRUE(video["filename"].get<std::string>().starts_with("VID-")) << video;
    EXPECT_TRUE(video["filename"].get<std::string>().ends_with(c.ext)) << video;
    EXPECT_EQ(video["mime_type"], c.mime);
    EXPECT_EQ(video["reconciled"], 0);  // the library exists: the load folded it in
  }
  // The .mov from above plus the three cases make four. The refused empty upload left no entry,
  // and older.png does not count as a video.
  EXPECT_EQ(items_in(library(), "videos"), 4u);
  // A form without the file field fails validation with 422, which keeps it apart from the 400 for
  // a field that is present but empty.
  EXPECT_EQ(post_form("/api/ai/save-video-output", test::FormBody()).status, 422);
}

TEST_F(Library, TheReconcileRouteCountsVideosAndReportsAFailedSave) {
  put(loc.output_output_dir, "a.mp4", "V");
  put(loc.output_output_dir, "b.webm", "V");
  fs::remove(loc.asset_library_path);  // a first load creates the file without folding anything in
  auto reply = f.request("POST", "/api/asset-library/reconcile");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The body is compared as text, so key order and spacing are part of the check.
  EXPECT_EQ(reply.body, R"({"ok":true,"migrated":2,"videos":2,"video_count":2})");
  reply = f.request("POST", "/api/asset-library/reconcile");
  // A second run finds nothing new, so migrated drops to 0 while the two totals still count every
  // video in the library.
  EXPECT_EQ(reply.body, R"({"ok":true,"migrated":0,"videos":2,"video_count":2})");

  // A library that cannot be written (its data folder is a file): the failure is reported.
  fs::remove_all(loc.data_dir);
  // With a plain file where the folder should be, no path below it can be created, so the save
  // fails regardless of the user's permissions.
  files::write_atomic(loc.data_dir, "not a folder");
  reply = f.request("POST", "/api/asset-library/reconcile");
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(detail_of(reply).starts_with("资产库索引失败：")) << reply.body;
  // The failed save must leave whatever occupies the path as it was, not replace it with a folder.
  EXPECT_EQ(files::read(loc.data_dir), "not a folder");
}

// ---- Upload history ------------------------------------------------------------------------------

TEST_F(Library, HistoryNewestFirstOncePerContent) {
  EXPECT_EQ(f.get("/api/ai/upload-history").body, R"({"items":[]})");
  const fs::path in = loc.output_input_dir;
  // Ages of 30, 10 and 20 seconds give a known order. The first two files share their content, so
  // only the newer one is listed, followed by other.jpg.
  put(in, "old copy.PNG", "same", 30);
  put(in, "新的.png", "same", 10);
  put(in, "other.jpg", "other", 20);
  // None of the next entries may be listed: names starting with mask_ or edit_, a video, a text
  // file, and a directory that merely has a picture's extension.
  put(in, "mask_a.png", "m");
  put(in, "edit_a.png", "e");
  put(in, "clip.mp4", "v");
  put(in, "notes.txt", "t");
  fs::create_directories(in / "dir.png");
  auto reply = f.get("/api/ai/upload-history");
  ASSERT_EQ(reply.status, 200);
  const Json items = json::parse(reply.body)["items"];
  ASSERT_EQ(items.size(), 2u) << reply.body;
  EXPECT_EQ(items[0]["name"], "新的.png");
  // The URL carries the name's UTF-8 bytes percent-encoded, while the name field keeps it
  // readable.
  EXPECT_EQ(items[0]["url"], "/assets/input/%E6%96%B0%E7%9A%84.png");
  EXPECT_EQ(keys_of(items[0]), (std::vector<std::string>{"name", "url", "size", "created_at", "content_hash"}));
  EXPECT_EQ(items[1]["name"], "other.jpg");
  // One hash for each of the three candidate pictures, the duplicate included, so hashes are kept
  // per file and not per content. The excluded entries were not hashed.
  EXPECT_EQ(f.app().media_hashes().size(), 3u);

  // Contents repeat after 350 files: p350 to p399 hold the same text as p0 to p49 but are older,
  // so the lower-numbered copies survive de-duplication.
  for (int i = 0; i < 400; ++i) put(in, "p" + std::to_string(i) + ".png", "content " + std::to_string(i % 350), i);
  // The limit is clamped to 1 through 300 and defaults to 60. Integers too large for a machine
  // word are clamped by their sign instead of being refused.
  const std::pair<std::string, std::size_t> limits[] = {{"?limit=0", 1}, {"?limit=-5", 1}, {"?limit=1000", 300}, {"", 60},
                                                        {"?limit=99999999999999999999", 300},
                                                        {"?limit=-99999999999999999999", 1}};
  for (const auto& [query, count] : limits) {
    EXPECT_EQ(json::parse(f.get("/api/ai/upload-history" + query).body)["items"].size(), count) << query;
  }
  // 352 distinct contents: the limit counts after de-duplication.
  EXPECT_EQ(json::parse(f.get("/api/ai/upload-history?limit=300").body)["items"][0]["name"], "p0.png");
  // Only text that is not an integer is an error; out-of-range numbers were clamped above.
  EXPECT_EQ(f.get("/api/ai/upload-history?limit=x").status, 422);
}

TEST_F(Library, HistoryDeleteActsOnlyDirectlyInTheFolder) {
  const fs::path in = loc.output_input_dir;
  put(in, "a.png", "a");
  put(in, "mask_b.png", "b");
  put(loc.output_output_dir, "keep.png", "k");
  fs::create_directories(in / "sub.png");
  // The link sits in the upload folder but points to a picture outside it, so deleting through it
  // would be noticed below.
  fs::create_symlink(loc.output_output_dir / "keep.png", in / "link.png");
  // Each name is cut to its last component, with backslashes counting as separators. The third
  // entry therefore means mask_b.png in the upload folder, and ../keep.png means a keep.png that
  // does not exist there. Directories, links, non-strings, empty names and dot names are passed
  // over without failing the request.
  const Json body = {{"names", {"a.png", "a.png", "..\\..\\output\\mask_b.png", "../keep.png", "sub.png", "link.png",
                                nullptr, "", ".", "..", 0}}};
  EXPECT_EQ(post_json("/api/ai/upload-history/delete", body, false).status, 403);
  EXPECT_TRUE(fs::exists(in / "a.png"));
  auto reply = post_json("/api/ai/upload-history/delete", body);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // a.png was sent twice but is reported once, as the second pass finds no file. mask_b.png can be
  // deleted although the history does not list such names.
  EXPECT_EQ(json::parse(reply.body), json::parse(R"({"deleted":["a.png","mask_b.png"]})"));
  EXPECT_TRUE(fs::exists(loc.output_output_dir / "keep.png"));
  EXPECT_TRUE(fs::is_symlink(in / "link.png"));
  // A names value that is no list still gets the ordinary empty answer, whereas a body that is not
  // an object is refused with 422.
  EXPECT_EQ(post_json("/api/ai/upload-history/delete", {{"names", "a.png"}}).body, R"({"deleted":[]})");
  EXPECT_EQ(post_json("/api/ai/upload-history/delete", Json::array()).status, 422);
}

// ---- Asset browser -------------------------------------------------------------------------------

TEST_F(Library, TheListingShowsMediaOfBothFoldersAndTheFavourites) {
  // All three tabs are present even when empty, so a reader need not test for missing keys.
  EXPECT_EQ(f.get("/api/img2img-assets").body, R"({"tabs":{"input":[],"output":[],"favorite":[]}})");
  // a.png and b.png have equal bytes in different folders, which sets up the fingerprint
  // comparison below.
  put(loc.output_input_dir, "a.png", "same", 10);
  put(loc.output_output_dir, "b.png", "same");
  // Five seconds older than b.png, so it comes second in the output tab; its upper-case extension
  // still makes it a video. The edit_ picture and the sound file after it are left out.
  put(loc.output_output_dir, "c.MP4", "video", 5);
  put(loc.output_output_dir, "edit_x.png", "x");
  put(loc.output_output_dir, "voice.mp3", "x");
  const Json tabs = json::parse(f.get("/api/img2img-assets").body)["tabs"];
  ASSERT_EQ(tabs["input"].size(), 1u);
  ASSERT_EQ(tabs["output"].size(), 2u);
  EXPECT_EQ(tabs["output"][1]["kind"], "video");
  // The fingerprint starts with the folder's name, so equal content in both folders still gives
  // two distinct assets.
  EXPECT_NE(tabs["input"][0]["fingerprint"], tabs["output"][0]["fingerprint"]);
  EXPECT_TRUE(tabs["output"][0]["fingerprint"].get<std::string>().starts_with("output:sha256:"));
  // The memo answers the same after a file changes.
  put(loc.output_output_dir, "b.png", "changed");
  const Json again = json::parse(f.get("/api/img2img-assets").body)["tabs"];
  // The rewritten b.png is still the newest and so still at index 0, but its fingerprint must
  // differ: a hash remembered for the old bytes may not be served for the new ones.
  EXPECT_NE(again["output"][0]["fingerprint"], tabs["output"][0]["fingerprint"]);
}

TEST_F(Library, FavouritesAreAddedOnceAndRemovedByFingerprintOrAddress) {
  EXPECT_EQ(detail_of(post_json("/api/img2img-assets/favorite", {{"name", "a.png"}})), "缺少素材地址");
  // With only an address sent, the rest is derived: the name is the last part of the URL with its
  // query, an empty kind becomes image, and the fingerprint is the source, a colon and the URL.
  auto reply = post_json("/api/img2img-assets/favorite", {{"url", "/assets/input/a.png?v=1"}, {"kind", ""}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json favorite = json::parse(reply.body)["tabs"]["favorite"];
  ASSERT_EQ(favorite.size(), 1u);
  EXPECT_EQ(keys_of(favorite[0]),
            (std::vector<std::string>{"name", "url", "kind", "source", "fingerprint", "created_at", "modified_at"}));
  EXPECT_EQ(favorite[0]["name"], "a.png?v=1");
  EXPECT_EQ(favorite[0]["kind"], "image");
  EXPECT_EQ(favorite[0]["fingerprint"], "input:/assets/input/a.png?v=1");

  const auto stamp = fs::last_write_time(loc.img2img_assets_favorites_file);
  // The fingerprint decides what counts as a duplicate. This one is already stored, so the
  // differing URL adds nothing.
  reply = post_json("/api/img2img-assets/favorite", {{"url", "/other"}, {"fingerprint", "input:/assets/input/a.png?v=1"}});
  EXPECT_EQ(json::parse(reply.body)["tabs"]["favorite"].size(), 1u);
  EXPECT_EQ(fs::last_write_time(loc.img2img_assets_favorites_file), stamp);  // not rewritten
  // The reverse case: the same URL with another fingerprint is a separate favourite, which is why
  // two are expected next.
  post_json("/api/img2img-assets/favorite", {{"url", "/assets/input/a.png?v=1"}, {"fingerprint", "second"}});

  // A remove that matches nothing still rewrites the list.
  reply = post_json("/api/img2img-assets/favorite/remove", {{"url", "/none"}, {"name", "none"}});
  EXPECT_EQ(json::parse(reply.body)["tabs"]["favorite"].size(), 2u);
  EXPECT_NE(fs::last_write_time(loc.img2img_assets_favorites_file), stamp);
  // Without a fingerprint the address decides.
  reply = post_json("/api/img2img-assets/favorite/remove", {{"url", "/assets/input/a.png?v=1"}});
  // Both favourites carried this URL, so the one request removes them together.
  EXPECT_EQ(reply.body, R"({"tabs":{"favorite":[]}})");
}

// A JSON body with one leading byte-order mark is read as without it, as the reference reads a
// body's bytes; a second mark is no JSON (docs/architecture.md, store texts).
TEST_F(Library, ARequestBodyReadsOneByteOrderMarkAsNoPartOfIt) {
  const std::string body = R"({"url": "/assets/input/a.png", "name": "a.png", "source": "input"})";
  // The request is built by hand because post_json serialises a Json value and could not send the
  // raw mark bytes in front of it.
  const test::HeaderPairs headers = {{"Content-Type", "application/json"}, {"Origin", f.origin()}};
  const auto one = f.request("POST", "/api/img2img-assets/favorite", headers, "\xEF\xBB\xBF" + body);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(json::parse(one.body)["tabs"]["favorite"][0]["name"], "a.png");
  EXPECT_EQ(f.request("POST", "/api/img2img-assets/favorite", headers, "\xEF\xBB\xBF\xEF\xBB\xBF" + body).status, 422);
}

TEST_F(Library, DeleteRemovesTheFileAndItsNameFavouritesOnly) {
  put(loc.output_input_dir, "a.png", "a");
  // Two favourites for one URL: the first has no fingerprint, so one is derived from its address;
  // the second brings a content fingerprint of its own.
  post_json("/api/img2img-assets/favorite", {{"url", "/assets/input/a.png"}, {"name", "a.png"}, {"source", "input"}});
  post_json("/api/img2img-assets/favorite",
            {{"url", "/assets/input/a.png"}, {"fingerprint", "input:sha256:abc"}});
  // The path is cut to its last component, so this means a.png in the input folder.
  const Json item = {{"name", "../../x/a.png"}};
  EXPECT_EQ(post_json("/api/img2img-assets/input/delete", item, false).status, 403);
  auto reply = post_json("/api/img2img-assets/input/delete", item);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"ok":true,"name":"a.png"})");
  EXPECT_FALSE(fs::exists(loc.output_input_dir / "a.png"));
  const Json favorite = json::parse(f.get("/api/img2img-assets").body)["tabs"]["favorite"];
  ASSERT_EQ(favorite.size(), 1u);
  // Sharing the deleted file's URL is not enough to be dropped; the favourite identified by
  // content stays.
  EXPECT_EQ(favorite[0]["fingerprint"], "input:sha256:abc");

  struct Case {
    const char* target;
    Json body;
    const char* detail;
  };
  // The favourites tab has no folder of its own to delete from. The other two leave no usable
  // name: the last component of dir/.. is a dot name, and a URL ending in a slash has nothing
  // after it.
  const Case refusals[] = {
      {"/api/img2img-assets/favorite/delete", {{"name", "a.png"}}, "该分区不支持删除文件，收藏区请使用取消收藏"},
      {"/api/img2img-assets/input/delete", {{"name", "dir/.."}}, "文件名不能为空"},
      {"/api/img2img-assets/input/delete", {{"url", "/assets/input/"}}, "文件名不能为空"},
  };
  for (const Case& c : refusals) {
    reply = post_json(c.target, c.body);
    EXPECT_EQ(reply.status, 400) << c.target;
    EXPECT_EQ(detail_of(reply), c.detail) << c.body;
  }
}

// A delete by the listing's own URL reads the name as the listing wrote it (percent-encoded), in
// the URL's folder only, and a favourite added by such a URL is named by the same name. A URL
// that names no file there, or a name that is no file and no favourite, is 404 and removes
// nothing.
TEST_F(Library, DeleteByTheListedUrlRemovesThatFileOnly) {
  const fs::path out = loc.output_output_dir;
  // Each name changes if its URL is read wrongly: the percent sign needs exactly one decoding, and
  // a raw ? or # would cut the name short.
  const char* const names[] = {"图.png", "r%41.png", "q?.png", "a b#1.png"};
  for (const char* name : names) put(out, name, "its own");
  // These are the files a wrong reading would hit. For r%41.png, no decoding gives r%2541.png and
  // decoding twice gives rA.png; q?.png would become q or q%3F.png; a b#1.png would become a b.
  const char* const others[] = {"r%2541.png", "rA.png", "q", "q%3F.png", "a b"};
  for (const char* name : others) put(out, name, "another");
  put(loc.output_input_dir, "in.png", "input");
  std::map<std::string, std::string> listed;
  const Json tabs = json::parse(f.get("/api/img2img-assets").body)["tabs"];
  for (const Json& item : tabs["output"]) {
    // The URLs are taken from the listing itself, so the deletes below use exactly the encoding a
    // client receives.
    listed[item["name"]] = item["url"];
  }

  const Json added = json::parse(post_json("/api/img2img-assets/favorite", {{"url", listed["q?.png"]}}).body);
  EXPECT_EQ(added["tabs"]["favorite"][0]["name"], "q?.png");

  // In the third URL the encoded slash is part of the name. Although rA.png exists in the folder,
  // the name must not be cut down to it.
  const Json nothing[] = {
      {{"url", "/assets/output/gone.png"}},  // no such file
      {{"url", "/assets/input/in.png"}},     // another folder's file
      {{"url", "/assets/output/sub%2FrA.png"}},
      {{"name", "gone.png"}},
  };
  for (const Json& body : nothing) {
    const auto reply = post_json("/api/img2img-assets/output/delete", body);
    EXPECT_EQ(reply.status, 404) << body << ": " << reply.body;
    EXPECT_EQ(detail_of(reply), "文件不存在或路径无效") << body;
  }
  EXPECT_TRUE(fs::exists(loc.output_input_dir / "in.png"));

  for (const char* name : names) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(listed.contains(name));
    // The query is dropped before decoding. A question mark belonging to the name is encoded in
    // the listed URL, so only the added ?v=2 is cut off.
    const auto reply = post_json("/api/img2img-assets/output/delete", {{"url", listed[name] + "?v=2"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["name"], name);
    EXPECT_FALSE(fs::exists(out / fs::path(name)));
    // The same URL must not match again. For q?.png this also covers the favourite added above,
    // since a name that still had a favourite would not be 404.
    EXPECT_EQ(post_json("/api/img2img-assets/output/delete", {{"url", listed[name]}}).status, 404);
  }
  // Checking the contents as well shows that none of the similarly named files was removed or
  // overwritten.
  for (const char* name : others) EXPECT_EQ(files::read(out / name), "another") << name;
}

TEST_F(Library, RevealAsksTheFileManagerThenTheFolder) {
  const fs::path file = put(loc.output_output_dir, "a.png", "a");
  auto reply = post_json("/api/img2img-assets/reveal", {{"url", "/assets/output/a.png"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json::parse(reply.body)["path"], file.string());
  // Exactly one call: the folder is not opened when the file manager accepts the reveal.
  EXPECT_EQ(opener->calls, (std::vector<std::string>{"reveal " + file.string()}));

  opener->calls.clear();
  opener->reveal_fails = true;
  // The address is not one of this server's, so source and name locate the file, with sub/a.png
  // cut to a.png. The reveal fails, the containing folder is opened instead, and the request still
  // succeeds.
  reply = post_json("/api/img2img-assets/reveal", {{"url", "https://x/a.png"}, {"source", "output"}, {"name", "sub/a.png"}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(opener->calls, (std::vector<std::string>{"reveal " + file.string(), "folder " + file.parent_path().string()}));

  // reveal_fails is still set, so now both attempts fail; only then is it an error, with the
  // opener's own message appended.
  opener->folder_fails = true;
  reply = post_json("/api/img2img-assets/reveal", {{"url", "/assets/output/a.png"}});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(detail_of(reply), "打开文件夹失败：no file manager");

  // No file results from any of these: a missing picture, a URL that names the folder itself, and
  // a source that is a tab without a folder.
  for (const Json& body : {Json{{"url", "/assets/output/gone.png"}}, Json{{"url", "/assets/output"}},
                           Json{{"url", "x"}, {"source", "favorite"}, {"name", "a.png"}}}) {
    reply = post_json("/api/img2img-assets/reveal", body);
    EXPECT_EQ(reply.status, 404) << body;
    EXPECT_EQ(detail_of(reply), "文件不存在或路径无效");
  }
  EXPECT_EQ(post_json("/api/img2img-assets/reveal", {{"url", "/assets/output/a.png"}}, false).status, 403);
}

}  // namespace
}  // namespace morvat
