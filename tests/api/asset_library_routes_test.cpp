// The asset-library routes over real sockets: libraries and categories, adding media, renaming,
// deleting, moving and cropping items, with the files behind them.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "media/image.hpp"
#include "support/app_fixture.hpp"
#include "support/file_faults.hpp"
#include "support/form_body.hpp"
#include "support/temp_dir.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

// "<prefix>_" followed by 12 lower-case hex digits.
bool is_id(const std::string& id, const std::string& prefix) {
  // The length is the prefix plus 13: one underscore and 12 digits, so a "lib" id has 16
  // characters. The digit scan on the next line starts just past the underscore, and upper-case
  // hex fails it.
  if (!id.starts_with(prefix + "_") || id.size() != prefix.size() + 13) return false;
  return id.find_first_not_of("0123456789abcdef", prefix.size() + 1) == std::string::npos;
}

// Shared by the tests below. GoogleTest builds a new object for each test, so libraries and files
// made in one test are not carried over through these members. Tests change state through requests
// or by writing files directly, then compare the reply, the document on disk and the folders.
struct Assets : ::testing::Test {
  test::AppFixture f;
  // Refers into the app that f owns, so it has to stay declared after f: members are initialised
  // in declaration order.
  const Locations& loc = f.app().locations();

  // A null body sends the request with no body and no Content-Type. The reply comes back
  // unchecked, so callers pass it to ok() or refused(), or read the status themselves.
  test::HttpReply send(const std::string& method, const std::string& target, const Json& body = nullptr) {
    if (body.is_null()) return f.request(method, target);
    return f.request(method, target, {{"Content-Type", "application/json"}}, body.dump());
  }
  // The reply's JSON after checking its status.
  Json ok(const test::HttpReply& reply, int status = 200) {
    // EXPECT is used because the ASSERT macros need a function returning void. A wrong status is
    // therefore recorded and the body is still parsed, and callers may go on to index into an
    // error reply.
    EXPECT_EQ(reply.status, status) << reply.body;
    // An empty body gives a null value instead of going to the parser.
    return reply.body.empty() ? Json() : json::parse(reply.body);
  }
  // The detail text is compared in full, so rewording a message in a route breaks the tests that
  // expect it.
  void refused(const test::HttpReply& reply, int status, const std::string& detail) {
    EXPECT_EQ(reply.status, status) << reply.body;
    EXPECT_EQ(json::parse(reply.body).value("detail", ""), detail);
  }
  // Reads the document from disk without a request. library() goes through the GET route, which
  // can first fold finished results into the active library, so the two are not interchangeable in
  // a test about results.
  Json saved() { return json::parse(files::read_or_throw(loc.asset_library_path)); }
  Json library() { return ok(send("GET", "/api/asset-library"))["library"]; }
  // The result points into doc, so doc must outlive it. Calling this on a temporary such as
  // saved() works only while the pointer is used within the same full expression. The last
  // argument is a position in the document, not an id, and 0 need not be the active library.
  static const Json* category(const Json& doc, const std::string& id, std::size_t library = 0) {
    for (const Json& c : doc["libraries"][library]["categories"]) {
      if (c["id"] == id) return &c;
    }
    return nullptr;
  }
  // Creates the parent folders first, so a test can place a file without preparing its directory.
  // An existing file at the path gets the new bytes.
  fs::path put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    files::write_atomic(path, bytes);
    return path;
  }
  // Maps an item's URL to its file: "/assets/library/%E5%9B%BE/x.png" loses its first 8
  // characters, is percent-decoded and becomes library/图/x.png below the assets folder. The prefix
  // is assumed and not checked.
  fs::path library_file(const Json& item) {
    const std::string url = item["url"];
    return loc.assets_dir / fs::path(text::percent_decode(url.substr(std::string("/assets/").size())));
  }
  // The libraries (by id) whose categories hold an item with this id, once per occurrence.
  static std::vector<std::string> holders(const Json& doc, const std::string& item_id) {
    std::vector<std::string> out;
    for (const Json& library : doc["libraries"]) {
      for (const Json& c : library["categories"]) {
        for (const Json& item : c["items"]) {
          // Results follow the order of libraries in the document, so callers can compare against
          // an ordered list. Two entries in one library give its id twice.
          if (item["id"] == item_id) out.push_back(library["id"]);
        }
      }
    }
    return out;
  }
  // A picture handed back as a finished result; its file in the results folder.
  fs::path save_result(const std::string& name) {
    // The content is just the text "PNG", which is enough here because the tests using it never
    // decode the picture.
    test::FormBody form;
    form.file("files", name, "PNG", "image/png");
    const Json files = ok(f.request("POST", "/api/ai/save-output", {{"Content-Type", form.content_type()}}, form.body()))["files"];
    // The file name is taken from the returned URL instead of from the name sent. The rest of the
    // URL is not percent-decoded, so pass plain ASCII names.
    return loc.output_output_dir / files[0]["url"].get<std::string>().substr(std::string("/assets/output/").size());
  }
  // Computes the id of a folded-in result: the first 16 of the 40 hex digits of the SHA-1 of its
  // URL. It depends on the file name alone, so one result has the same id in each library that
  // lists it.
  static std::string output_id(const fs::path& file) {
    return "legacy_output_" + crypto::sha1_hex("/assets/output/" + file.filename().string()).substr(0, 16);
  }
  // Expects success and returns the whole reply, with both "item" and "library". Refusals are
  // tested through send() instead. Give library_id when the category lies outside the active
  // library.
  Json add(const std::string& url, const std::string& category_id, const std::string& name = "",
           const std::string& library_id = "") {
    return ok(send("POST", "/api/asset-library/items",
                   {{"url", url}, {"category_id", category_id}, {"name", name}, {"library_id", library_id}}));
  }
};

TEST_F(Assets, AFirstStartGivesTheImageCategoriesTheirFolders) {
  // The fixture started without a library file: the start wrote it with folders assigned.
  const Json doc = saved();
  // value() with an empty default treats a missing "dir" like an empty one, so the "videos" check
  // below accepts either form.
  EXPECT_EQ(category(doc, "characters")->value("dir", ""), "角色");
  EXPECT_EQ(category(doc, "scenes")->value("dir", ""), "场景");
  EXPECT_EQ(category(doc, "videos")->value("dir", ""), "");
  EXPECT_TRUE(fs::is_directory(loc.asset_library_dir / "角色"));
  EXPECT_TRUE(fs::is_directory(loc.asset_library_dir / "场景"));
  // So an image added before the next start lands in its category's folder at once.
  put(loc.output_input_dir / "p.png", "P");
  const Json item = add("/assets/input/p.png", "characters")["item"];
  // The escaped part is 角色 in UTF-8. The URL carries it percent-encoded while the folder on disk
  // has the plain name, which is why the next check goes through library_file().
  EXPECT_TRUE(item["url"].get<std::string>().starts_with("/assets/library/%E8%A7%92%E8%89%B2/")) << item;
  EXPECT_EQ(library_file(item).parent_path(), loc.asset_library_dir / "角色");
  EXPECT_TRUE(fs::exists(library_file(item)));
}

TEST_F(Assets, LibrariesIdsActiveSwitchesAndRefusals) {
  Json doc = library();
  EXPECT_EQ(doc["active_library_id"], "default");
  EXPECT_EQ(doc["libraries"][0]["name"], "默认资产库");
  // The top level mirrors the active library, the results category folded in on a first start too.
  auto ids = [](const Json& categories) {
    std::vector<std::string> out;
    for (const Json& c : categories) out.push_back(c["id"]);
    return out;
  };
  EXPECT_EQ(ids(doc["categories"]),
            (std::vector<std::string>{"characters", "scenes", "videos", "workflows", "output-images"}));
  EXPECT_EQ(doc["categories"], doc["libraries"][0]["categories"]);

  // The slash and the colon in the name each become an underscore. Creating a library also makes
  // it the active one, which the mirror check below relies on.
  Json made = ok(send("POST", "/api/asset-library/libraries", {{"name", "a/b:c"}}));
  const Json lib = made["asset_library"];
  EXPECT_EQ(lib["name"], "a_b_c");
  EXPECT_TRUE(is_id(lib["id"], "lib"));
  EXPECT_TRUE(is_id(lib["categories"][0]["id"], "cat"));
  EXPECT_TRUE(is_id(lib["categories"][1]["id"], "wf"));
  ASSERT_EQ(lib["categories"].size(), 2u);
  EXPECT_EQ(lib["categories"][0]["name"], "默认分组");
  // Unlike the first-start image categories, the default group of a new library has no folder of
  // its own.
  EXPECT_FALSE(lib["categories"][0].contains("dir"));
  EXPECT_EQ(lib["categories"][1]["type"], "workflow");
  EXPECT_EQ(made["library"]["active_library_id"], lib["id"]);
  // The reply must equal the file, so a client can use it without asking again.
  EXPECT_EQ(made["library"], saved());
  doc = library();
  EXPECT_EQ(doc["categories"], doc["libraries"][1]["categories"]);
  // A blank name falls back to the default one. This also adds a third library and makes it
  // active, which the delete steps below depend on.
  EXPECT_EQ(ok(send("POST", "/api/asset-library/libraries", {{"name", "  "}}))["asset_library"]["name"], "资产库");

  // Rename: an empty name keeps the name; an unknown id is 404 although a lookup would fall back.
  const std::string id = lib["id"];
  EXPECT_EQ(ok(send("PATCH", "/api/asset-library/libraries/" + id, {{"name", ""}}))["asset_library"]["name"], "a_b_c");
  EXPECT_EQ(ok(send("PATCH", "/api/asset-library/libraries/" + id, {{"name", "新"}}))["asset_library"]["name"], "新");
  refused(send("PATCH", "/api/asset-library/libraries/nope", {{"name", "x"}}), 404, "资产库不存在");

  // Delete: unknown 404 while three exist; the active one's removal activates the first.
  refused(send("DELETE", "/api/asset-library/libraries/nope"), 404, "资产库不存在");
  // The active library is the blank-named third one. Its removal leaves "default" and the renamed
  // library, so the next delete is still allowed and the one after it is not.
  doc = ok(send("DELETE", "/api/asset-library/libraries/" + saved()["active_library_id"].get<std::string>()))["library"];
  EXPECT_EQ(doc["active_library_id"], "default");
  doc = ok(send("DELETE", "/api/asset-library/libraries/" + id))["library"];
  ASSERT_EQ(doc["libraries"].size(), 1u);
  refused(send("DELETE", "/api/asset-library/libraries/default"), 400, "至少保留一个资产库");
  // With one library left, the check for the last library comes before the lookup, so an unknown
  // id gets 400 here where it got 404 above.
  refused(send("DELETE", "/api/asset-library/libraries/nope"), 400, "至少保留一个资产库");

  // Every library carrying the id: the document keeps one.
  Json twins = saved();
  // Two entries share the id "default", so a removal by id would take both and leave none. The
  // count alone, 2, would have allowed the delete, so the refusal has to look at what would
  // remain.
  twins["libraries"] = Json::array({twins["libraries"][0], twins["libraries"][0]});
  files::write_atomic(loc.asset_library_path, twins.dump());
  refused(send("DELETE", "/api/asset-library/libraries/default"), 400, "至少保留一个资产库");
  EXPECT_EQ(saved()["libraries"].size(), 2u);
}

TEST_F(Assets, CategoriesFoldersRenamesAndDeletes) {
  Json made = ok(send("POST", "/api/asset-library/categories", {{"name", "椅子"}}));
  const Json chairs = made["category"];
  EXPECT_EQ(chairs["dir"], "椅子");
  EXPECT_EQ(chairs["type"], "image");
  EXPECT_TRUE(fs::is_directory(loc.asset_library_dir / "椅子"));
  // The display name may repeat but the folder may not: the second category gets the suffix "_2",
  // and the two keep their files apart.
  EXPECT_EQ(ok(send("POST", "/api/asset-library/categories", {{"name", "椅子"}}))["category"]["dir"], "椅子_2");
  // The type is matched without regard to case and stored in lower case. A workflow category gets
  // no folder.
  const Json flow = ok(send("POST", "/api/asset-library/categories", {{"name", "f"}, {"type", "Workflow"}}))["category"];
  EXPECT_EQ(flow["type"], "workflow");
  EXPECT_FALSE(flow.contains("dir"));
  // A type of "video" is stored as "image". The blank name and the folder have separate fallbacks,
  // so the folder is not called after the displayed name.
  const Json unnamed = ok(send("POST", "/api/asset-library/categories", {{"name", ""}, {"type", "video"}}))["category"];
  EXPECT_EQ(unnamed["name"], "新文件夹");
  EXPECT_EQ(unnamed["type"], "image");
  EXPECT_EQ(unnamed["dir"], "分组");

  // A category created in a library makes it active; an unknown library id means the first.
  const std::string other = ok(send("POST", "/api/asset-library/libraries", {{"name", "b"}}))["asset_library"]["id"];
  // The library made just above is active at this point, so seeing "default" afterwards proves
  // that the unknown id chose the first library and did not stay with the active one.
  ok(send("POST", "/api/asset-library/categories", {{"name", "x"}, {"library_id", "nope"}}));
  EXPECT_EQ(saved()["active_library_id"], "default");
  ok(send("POST", "/api/asset-library/categories", {{"name", "x"}, {"library_id", other}}));
  EXPECT_EQ(saved()["active_library_id"], other);

  // Rename: the folder keeps its name; another library's id does not find it.
  const std::string chairs_id = chairs["id"];
  refused(send("PATCH", "/api/asset-library/categories/" + chairs_id, {{"name", "n"}, {"library_id", other}}), 404, "分类不存在");
  // No library id is sent and the active library is the other one, yet the category in "default"
  // is found: without an id the lookup is not limited to the active library.
  const Json renamed = ok(send("PATCH", "/api/asset-library/categories/" + chairs_id, {{"name", "座椅"}}))["category"];
  EXPECT_EQ(renamed["name"], "座椅");
  // Stored item URLs contain the folder name, so keeping it through a rename keeps those URLs
  // valid.
  EXPECT_EQ(renamed["dir"], "椅子");

  // Delete: the built-in workflow category stays; a category's files and folder go, except a file
  // that a moved item still names.
  refused(send("DELETE", "/api/asset-library/categories/workflows?library_id=default"), 400, "默认工作流分类不能删除");
  refused(send("DELETE", "/api/asset-library/categories/nope"), 404, "分类不存在");
  put(loc.output_output_dir / "a.png", "A");
  put(loc.output_output_dir / "b.png", "B");
  // The library id is needed because the other library is active by now. Both files are copied
  // into the 椅子 folder.
  const Json kept = add("/assets/output/a.png", chairs_id, "", "default")["item"];
  const Json gone = add("/assets/output/b.png", chairs_id, "", "default")["item"];
  // A move changes which category lists the item and leaves its file where it is. This file
  // therefore stays in the 椅子 folder while "scenes" lists it, and must survive the deletion of its
  // old category.
  ok(send("POST", "/api/asset-library/items/move", {{"ids", {kept["id"]}}, {"target_category_id", "scenes"}, {"target_library_id", "default"}}));
  ok(send("DELETE", "/api/asset-library/categories/" + chairs_id));
  EXPECT_TRUE(fs::exists(library_file(kept)));
  EXPECT_FALSE(fs::exists(library_file(gone)));
  EXPECT_TRUE(fs::is_directory(loc.asset_library_dir / "椅子"));  // not empty: kept
  EXPECT_EQ(category(saved(), chairs_id), nullptr);
  ok(send("DELETE", "/api/asset-library/categories/" + ok(send("POST", "/api/asset-library/categories", {{"name", "空"}}))["category"]["id"].get<std::string>()));
  EXPECT_FALSE(fs::exists(loc.asset_library_dir / "空"));

  // A `dir` of "." or leading out removes no folder.
  Json doc = saved();
  // Such values are written straight into the document, and the delete requests that follow have
  // to pick them up from the file.
  doc["libraries"][0]["categories"].push_back({{"id", "dot"}, {"name", "d"}, {"type", "image"}, {"dir", "."}, {"items", Json::array()}});
  doc["libraries"][0]["categories"].push_back({{"id", "up"}, {"name", "u"}, {"type", "image"}, {"dir", "../x"}, {"items", Json::array()}});
  files::write_atomic(loc.asset_library_path, doc.dump());
  // Left empty on purpose: an empty category folder is normally removed, as shown above, so its
  // contents cannot be what protects it. Followed literally, "../x" would lead here.
  fs::create_directories(loc.assets_dir / "x");
  ok(send("DELETE", "/api/asset-library/categories/dot"));
  ok(send("DELETE", "/api/asset-library/categories/up"));
  EXPECT_TRUE(fs::is_directory(loc.asset_library_dir));
  EXPECT_TRUE(fs::is_directory(loc.assets_dir / "x"));
}

TEST_F(Assets, ParallelCreationsOfOneNameKeepEveryCategoryAndFolder) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and needs no lock.
  std::vector<int> statuses(6);
  for (int i = 0; i < 6; ++i) {
    // The index is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([&, i] { statuses[i] = send("POST", "/api/asset-library/categories", {{"name", "同名"}}).status; });
  }
  for (auto& t : threads) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
  std::set<std::string> dirs;
  // Kept in a named variable because the loop refers into it; looping over saved()["libraries"]
  // directly would leave the reference dangling.
  const Json doc = saved();
  for (const Json& c : doc["libraries"][0]["categories"]) {
    if (c.value("name", "") == "同名") dirs.insert(c["dir"].get<std::string>());
  }
  // One count covers two failures. A category lost to a concurrent save would be missing, and a
  // folder shared by two categories would collapse in the set; either gives fewer than 6.
  EXPECT_EQ(dirs.size(), 6u);
  for (const std::string& d : dirs) EXPECT_TRUE(fs::is_directory(loc.asset_library_dir / d)) << d;
}

TEST_F(Assets, AddingMediaCopiesIntoTheCategory) {
  put(loc.output_output_dir / "shot.png", "PNG");
  put(loc.output_input_dir / "clip.mp4", "MP4");
  const std::string cat = ok(send("POST", "/api/asset-library/categories", {{"name", "图"}}))["category"]["id"];
  // The query string is ignored when the file is looked up. With no name given, the item is named
  // after the file without its extension.
  Json reply = add("/assets/output/shot.png?v=2", cat);
  const Json item = reply["item"];
  EXPECT_EQ(item["kind"], "image");
  EXPECT_EQ(item["name"], "shot");
  EXPECT_TRUE(item["url"].get<std::string>().starts_with("/assets/library/%E5%9B%BE/lib_"));
  EXPECT_EQ(files::read_or_throw(library_file(item)), "PNG");
  EXPECT_EQ(reply["library"], saved());

  // Remote, data, relative, foreign-root, parent-leading and missing-file URLs share one refusal,
  // so the reply does not tell them apart.
  for (const char* url : {"https://example.com/a.png", "data:image/png;base64,AAAA", "shot.png", "/static/a.png",
                          "/assets/../../x.png", "/assets/output/missing.png"}) {
    auto r = send("POST", "/api/asset-library/items", {{"url", url}, {"category_id", cat}});
    refused(r, 400, "只支持保存本地 /assets 或 /output 媒体");
  }
  refused(send("POST", "/api/asset-library/items", {{"url", "/assets/output/shot.png"}, {"category_id", "workflows"}}), 400,
          "该分类暂不支持添加媒体");
  // The category is checked before the items, so even an empty batch is refused.
  refused(send("POST", "/api/asset-library/items/batch", {{"items", Json::array()}, {"category_id", "workflows"}}), 400,
          "该分类暂不支持添加媒体");
  refused(send("POST", "/api/asset-library/items", {{"url", "/assets/output/shot.png"}, {"category_id", "nope"}}), 404, "分类不存在");

  // "videos" falls back to the library's first video category, else one is appended.
  const std::string other = ok(send("POST", "/api/asset-library/libraries", {{"name", "b"}}))["asset_library"]["id"];
  // The library just made is active and starts with a default group and a workflow category only,
  // so the video category has to be appended to it.
  reply = ok(send("POST", "/api/asset-library/items", {{"url", "/assets/input/clip.mp4"}, {"category_id", "videos"}}));
  const Json* videos = category(reply["library"], "videos", 1);
  ASSERT_NE(videos, nullptr);
  EXPECT_EQ((*videos)["type"], "video");
  EXPECT_EQ((*videos)["items"][0]["kind"], "video");
  // The appended category has no folder, so the file lies directly below the library folder.
  EXPECT_TRUE((*videos)["items"][0]["url"].get<std::string>().starts_with("/assets/library/lib_"));
  // The fallback applies to "videos" alone; another unknown category id stays a 404.
  refused(send("POST", "/api/asset-library/items/batch", {{"items", Json::array()}, {"category_id", "cat-none"}, {"library_id", other}}),
          404, "分类不存在");

  // A batch: unresolved URLs are skipped, the rest in order; at most 200; saved when empty.
  Json items = Json::array();
  items.push_back({{"url", "/assets/output/shot.png"}, {"name", "one"}});
  items.push_back({{"url", "https://example.com/x.png"}});
  items.push_back({{"url", "/assets/input/clip.mp4"}, {"name", "two"}});
  reply = ok(send("POST", "/api/asset-library/items/batch", {{"items", items}, {"category_id", cat}, {"library_id", "default"}}));
  ASSERT_EQ(reply["items"].size(), 2u);
  EXPECT_EQ(reply["items"][0]["name"], "one");
  EXPECT_EQ(reply["items"][1]["name"], "two");
  const auto before = saved()["updated_at"];
  // Puts time between the two saves, so an unchanged stamp means that the second save did not
  // happen.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  reply = ok(send("POST", "/api/asset-library/items/batch", {{"items", Json::array({{{"url", "https://x/y.png"}}})}, {"category_id", cat}, {"library_id", "default"}}));
  EXPECT_EQ(reply["items"], Json::array());
  EXPECT_NE(saved()["updated_at"], before);
  // The URLs are all usable, so the count of 200 comes from the limit and not from skipped
  // entries. The item beyond it is dropped without an error.
  Json many = Json::array();
  for (int i = 0; i < 201; ++i) many.push_back({{"url", "/assets/output/shot.png"}});
  EXPECT_EQ(ok(send("POST", "/api/asset-library/items/batch", {{"items", many}, {"category_id", cat}, {"library_id", "default"}}))["items"].size(), 200u);
}

TEST_F(Assets, ARequestWhoseSaveFailsLeavesNoFileBehind) {
  // A real 6 by 4 picture, because the crop request below has to decode it.
  put(loc.output_input_dir / "p.png", media::encode_png(media::make_image("RGB", 6, 4, 90)));
  put(loc.output_input_dir / "clip.mp4", "MP4");
  const Json kept = add("/assets/input/p.png", "characters")["item"];
  // Each request adds a file or a folder below the library folder when it succeeds, as the last
  // check of the loop confirms, so each has something to take back when the save fails.
  const struct {
    const char* name;
    std::string target;
    Json body;
  } requests[] = {
      {"one item", "/api/asset-library/items", {{"url", "/assets/input/p.png"}, {"category_id", "characters"}}},
      {"one video", "/api/asset-library/items", {{"url", "/assets/input/clip.mp4"}, {"category_id", "videos"}, {"library_id", "nope"}}},
      {"a batch", "/api/asset-library/items/batch",
       {{"category_id", "scenes"}, {"items", {{{"url", "/assets/input/p.png"}}, {{"url", "/assets/input/clip.mp4"}}}}}},
      {"a crop", "/api/asset-library/items/crop", {{"ids", {kept["id"]}}}},
      {"a category with its folder", "/api/asset-library/categories", {{"name", "新分组"}}},
  };
  // The expected status follows the error: ENOSPC gives 507, EMFILE 503 and EIO 500. The
  // designated initialisers must keep the order of the fields in FileFault.
  const struct {
    const char* name;
    test::FileFault fault;
    int status;
  } faults[] = {
      {"a full disk", {.call = test::FileCall::Write, .path_part = "asset_library.json", .error = ENOSPC}, 507},
      {"a document that cannot be begun", {.call = test::FileCall::Open, .path_part = "/.asset_library.json.", .error = EIO}, 500},
      {"a failing rename", {.call = test::FileCall::Rename, .path_part = "asset_library.json", .error = EIO}, 500},
      // The take-back decides from what the save did: the library file cannot be read either.
      {"no descriptor left for the library", {.call = test::FileCall::Open, .path_part = "asset_library.json", .error = EMFILE}, 503},
      {"no descriptor left at all", {.call = test::FileCall::Open, .path_part = "", .error = EMFILE}, 503},
  };
  // Runs the 5 requests against the 5 faults, 25 failures in all. Each must leave the document's
  // bytes, the entries on disk and the listing as they were.
  for (const auto& r : requests) {
    for (const auto& c : faults) {
      const std::string bytes = files::read_or_throw(loc.asset_library_path);
      const std::set<std::string> copies = test::entries_below(loc.asset_library_dir);
      const Json listed = library();
      test::HttpReply reply;
      {
        // The scope ends the fault before the checks below, which open files themselves and would
        // fail under it. The reply is declared outside so that it survives the block.
        test::FailingFileCalls failing(c.fault);
        reply = send("POST", r.target, r.body);
        // Shows that the fault was really hit. Should a path or call change so that the fault no
        // longer matches, this check names the cause.
        EXPECT_GE(failing.failed(), 1) << r.name << ", " << c.name;
      }
      EXPECT_EQ(reply.status, c.status) << r.name << ", " << c.name << ": " << reply.body;
      EXPECT_EQ(files::read_or_throw(loc.asset_library_path), bytes) << r.name << ", " << c.name;
      EXPECT_EQ(test::entries_below(loc.asset_library_dir), copies) << r.name << ", " << c.name;
      EXPECT_EQ(library(), listed) << r.name << ", " << c.name;
    }
    // With room again the same request records its files.
    const std::set<std::string> copies = test::entries_below(loc.asset_library_dir);
    // The same request without the fault must succeed, so no earlier failure may have left
    // something that blocks it. What it adds remains for the next request's starting state.
    ok(send("POST", r.target, r.body));
    EXPECT_GT(test::entries_below(loc.asset_library_dir).size(), copies.size()) << r.name;
  }
}

TEST_F(Assets, RenameAndDeleteItems) {
  put(loc.output_output_dir / "r.png", "R");
  // The listing has to come before the delete by id below, since it is what puts the result into
  // the document.
  Json doc = library();  // folds r.png into "生成图片"
  const std::string output_id = "legacy_output_" + crypto::sha1_hex("/assets/output/r.png").substr(0, 16);
  put(loc.output_input_dir / "in.png", "I");
  const Json item = add("/assets/input/in.png", "characters", "原名")["item"];
  const std::string id = item["id"];

  struct Rename {
    std::string given, stored;
  };
  // Order matters: the two blank names come first, while the stored name is still 原名. The pair
  // "a//b" shows that a run of replaced characters becomes one underscore, and 130 characters are
  // cut to 120.
  const Rename renames[] = {{"", "原名"}, {"   ", "原名"}, {"a/b:c", "a_b_c"}, {"a//b", "a_b"}, {std::string(130, 'x'), std::string(120, 'x')}};
  for (const Rename& r : renames) {
    // No library has the id "other", yet the item is found and renamed. The batch delete below
    // treats an unknown library differently.
    const Json reply = ok(send("PATCH", "/api/asset-library/items/" + id, {{"name", r.given}, {"library_id", "other"}}));
    EXPECT_EQ(reply["item"]["name"], r.stored);
    EXPECT_EQ(reply["item"]["url"], item["url"]);
  }
  refused(send("PATCH", "/api/asset-library/items/nope", {{"name", "x"}}), 404, "资产不存在");

  refused(send("DELETE", "/api/asset-library/items/nope"), 404, "资产不存在");
  ok(send("DELETE", "/api/asset-library/items/" + id));
  EXPECT_FALSE(fs::exists(library_file(item)));
  EXPECT_TRUE(fs::exists(loc.output_input_dir / "in.png"));  // the source stays
  ok(send("DELETE", "/api/asset-library/items/" + output_id));
  EXPECT_FALSE(fs::exists(loc.output_output_dir / "r.png"));  // an output item takes its result
  EXPECT_EQ(category(saved(), "output-images")->at("items").size(), 0u);

  // Batch delete.
  refused(send("POST", "/api/asset-library/items/delete", {{"ids", {"", ""}}}), 400, "没有选择资产");
  put(loc.output_input_dir / "in.png", "I");
  const Json a = add("/assets/input/in.png", "characters")["item"];
  const Json b = add("/assets/input/in.png", "scenes")["item"];
  // An unknown library matches nothing here and does not fall back to the first one, so the item
  // is still there for the next request.
  EXPECT_EQ(ok(send("POST", "/api/asset-library/items/delete", {{"ids", {a["id"], a["id"]}}, {"library_id", "nope"}}))["removed"], 0);
  // A repeated id counts once and an unknown one is passed over. A batch that finds nothing
  // answers 200 with 0, where the single delete answers 404.
  EXPECT_EQ(ok(send("POST", "/api/asset-library/items/delete", {{"ids", {a["id"], a["id"], "zz"}}}))["removed"], 1);
  EXPECT_EQ(ok(send("POST", "/api/asset-library/items/delete", {{"ids", {"zz"}}}))["removed"], 0);
  EXPECT_FALSE(fs::exists(library_file(a)));
  // Both items came from one source, but each has its own copy, so deleting one leaves the other's
  // file alone.
  EXPECT_TRUE(fs::exists(library_file(b)));
}

TEST_F(Assets, AResultDeletedFromOneLibraryStaysDeleted) {
  // The result is listed in the default library at its save, then in library B once B is active.
  const fs::path result = save_result("r.png");
  const std::string id = output_id(result);
  const std::string b = ok(send("POST", "/api/asset-library/libraries", {{"name", "B"}}))["asset_library"]["id"];
  // The listing matters here: it folds the result into B, now the active library, so the delete
  // starts with two entries for one file.
  ASSERT_EQ(holders(library(), id), (std::vector<std::string>{"default", b}));

  Json reply = ok(send("POST", "/api/asset-library/items/delete", {{"ids", {id}}, {"library_id", b}}));
  // The count covers the library that was named, although the entry in "default" goes as well.
  EXPECT_EQ(reply["removed"], 1);
  EXPECT_TRUE(holders(reply["library"], id).empty());
  EXPECT_FALSE(fs::exists(result));
  // A new listing would fold the result in again if its file or a leftover entry remained. The
  // saved document is checked after it for the same reason.
  EXPECT_TRUE(holders(library(), id).empty());
  EXPECT_TRUE(holders(saved(), id).empty());

  // A result that an item the user moved still names stays, with that item; the entry the fold
  // made in the other library goes, and the single delete takes every item with the file.
  const fs::path kept = save_result("k.png");  // B is active: listed there
  const std::string kept_id = output_id(kept);
  const std::string b_images = library()["libraries"][1]["categories"][0]["id"];  // "默认分组"
  // Moves the entry out of the results category into an ordinary group, which marks it as placed
  // by the user. Its id does not change.
  EXPECT_EQ(ok(send("POST", "/api/asset-library/items/move",
                    {{"ids", {kept_id}}, {"target_category_id", b_images}, {"target_library_id", b}}))["moved"], 1);
  // Creating a category is used only for its side effect of switching the active library, so that
  // the next listing folds the result into "default" too.
  ok(send("POST", "/api/asset-library/categories", {{"name", "x"}, {"library_id", "default"}}));  // default active
  ASSERT_EQ(holders(library(), kept_id), (std::vector<std::string>{"default", b}));
  reply = ok(send("POST", "/api/asset-library/items/delete", {{"ids", {kept_id}}, {"library_id", "default"}}));
  EXPECT_EQ(reply["removed"], 1);
  EXPECT_EQ(holders(reply["library"], kept_id), (std::vector<std::string>{b}));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(category(saved(), b_images, 1)->at("items")[0]["id"], kept_id);
  // No library id is sent, so the item is found in B although "default" is active.
  ok(send("DELETE", "/api/asset-library/items/" + kept_id));
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(holders(library(), kept_id).empty());
}

TEST_F(Assets, MoveItemsBetweenCategoriesAndLibraries) {
  put(loc.output_input_dir / "p.png", "P");
  put(loc.output_input_dir / "v.mp4", "V");
  const Json pic = add("/assets/input/p.png", "characters")["item"];
  const Json vid = add("/assets/input/v.mp4", "videos")["item"];
  refused(send("POST", "/api/asset-library/items/move", {{"ids", Json::array()}, {"target_category_id", "scenes"}}), 400, "没有选择资产");
  refused(send("POST", "/api/asset-library/items/move", {{"ids", {pic["id"]}}, {"target_category_id", "nope"}}), 404, "目标分组不存在");

  // A video does not go into an image category.
  EXPECT_EQ(ok(send("POST", "/api/asset-library/items/move", {{"ids", {vid["id"]}}, {"target_category_id", "scenes"}}))["moved"], 0);
  Json reply = ok(send("POST", "/api/asset-library/items/move", {{"ids", {pic["id"], vid["id"]}}, {"target_category_id", "scenes"}}));
  EXPECT_EQ(reply["moved"], 1);
  // The URL is unchanged by the move, so links to the picture keep working.
  EXPECT_EQ(category(reply["library"], "scenes")->at("items")[0]["url"], pic["url"]);
  EXPECT_EQ(category(reply["library"], "characters")->at("items").size(), 0u);
  // Already in the target: taken out and put back, counted.
  EXPECT_EQ(ok(send("POST", "/api/asset-library/items/move", {{"ids", {pic["id"]}}, {"target_category_id", "scenes"}}))["moved"], 1);

  // Into another library's category, by its library id.
  const Json lib = ok(send("POST", "/api/asset-library/libraries", {{"name", "b"}}))["asset_library"];
  const std::string cat = lib["categories"][0]["id"];
  reply = ok(send("POST", "/api/asset-library/items/move", {{"ids", {pic["id"]}}, {"target_category_id", cat}, {"target_library_id", lib["id"]}}));
  EXPECT_EQ(reply["moved"], 1);
  EXPECT_EQ(category(reply["library"], cat, 1)->at("items")[0]["id"], pic["id"]);
  EXPECT_EQ(category(reply["library"], "scenes", 0)->at("items").size(), 0u);
}

TEST_F(Assets, CropCutsTheCentredSquareIntoNewPngItems) {
  // Columns carry their index in red, so the crop's columns can be read back.
  auto striped = [](int w, int h) {
    media::Image image = media::make_image("RGB", w, h);
    // One byte cannot hold columns above 255, so red holds the remainder and green the quotient:
    // column 799 becomes red 31 and green 3, since 3 * 256 + 31 = 799.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) image.pixels[(y * w + x) * 3] = static_cast<std::uint8_t>(x % 256), image.pixels[(y * w + x) * 3 + 1] = static_cast<std::uint8_t>(x / 256);
    return image;
  };
  put(loc.output_input_dir / "wide.png", media::encode_png(striped(1000, 600)));
  // Full chroma resolution and top quality keep neighbouring columns from blending, so the column
  // values can still be read after the lossy step.
  put(loc.output_input_dir / "odd.jpg", media::encode_jpeg(striped(601, 600), {.quality = 100, .subsampling = media::JpegSubsampling::k444}));
  put(loc.output_input_dir / "not.png", "not a picture");
  put(loc.output_input_dir / "v.mp4", "V");
  const Json wide = add("/assets/input/wide.png", "characters", "宽图")["item"];
  // The dot matters: the crop is later expected as "odd_crop", so ".final" is dropped like an
  // extension.
  const Json odd = add("/assets/input/odd.jpg", "characters", "odd.final")["item"];
  // Adding does not decode the file, so an unreadable picture can become an item. It is there to
  // be skipped by the crop.
  const Json bad = add("/assets/input/not.png", "characters")["item"];
  const Json vid = add("/assets/input/v.mp4", "videos")["item"];

  refused(send("POST", "/api/asset-library/items/crop", {{"ids", Json::array()}}), 400, "没有选择资产");
  refused(send("POST", "/api/asset-library/items/crop", {{"ids", {wide["id"]}}, {"target_category_id", "nope"}}), 404, "目标分组不存在");
  refused(send("POST", "/api/asset-library/items/crop", {{"ids", {wide["id"]}}, {"target_category_id", "videos"}}), 400, "目标分组不支持媒体");

  // An unknown mode still gives the centred square. The unreadable picture and the video are
  // passed over, which leaves 2 of the 4 ids.
  Json reply = ok(send("POST", "/api/asset-library/items/crop", {{"ids", {wide["id"], odd["id"], bad["id"], vid["id"]}}, {"mode", "other"}}));
  ASSERT_EQ(reply["added"], 2);
  // Made in the category's order (newest first), so found by name.
  auto made = [&reply](const std::string& name) {
    for (const Json& item : reply["items"]) {
      if (item["name"] == name) return item;
    }
    // A null value means that no item has the name; callers assert on it before reading fields.
    return Json();
  };
  const Json made_wide = made("宽图_crop");
  ASSERT_FALSE(made_wide.is_null());
  EXPECT_TRUE(made_wide["url"].get<std::string>().ends_with("_%E5%AE%BD%E5%9B%BE_crop.png"));
  media::Image cut = media::open(library_file(made_wide));
  // The side is the shorter edge, 600, and the left edge is (1000 - 600) / 2 = 200, so source
  // columns 200 to 799 remain.
  EXPECT_EQ(cut.width, 600);
  EXPECT_EQ(cut.height, 600);
  EXPECT_EQ(cut.mode, "RGBA");
  EXPECT_EQ(cut.pixels[0], 200 % 256);  // the first column is source column 200
  EXPECT_EQ(cut.pixels[1], 200 / 256);
  // RGBA takes 4 bytes per pixel, so this is the last pixel of the first row. The expected red is
  // 31 and the expected green below is 3.
  EXPECT_EQ(cut.pixels[599 * 4], 799 % 256);
  EXPECT_EQ(cut.pixels[599 * 4 + 1], 799 / 256);

  const Json made_odd = made("odd_crop");
  ASSERT_FALSE(made_odd.is_null());
  media::Image square = media::open(library_file(made_odd));
  EXPECT_EQ(square.width, 600);
  EXPECT_EQ(square.mode, "RGBA");
  bool opaque = true;
  // Visits the alpha bytes alone, starting at 3 in steps of 4. Gathering the outcome in one flag
  // avoids a separate failure for each of the 360,000 pixels.
  for (std::size_t i = 3; i < square.pixels.size(); i += 4) opaque = opaque && square.pixels[i] == 255;
  EXPECT_TRUE(opaque);
  // The spare column makes the left edge (601 - 600) / 2 = 0 after rounding down, so the last
  // column kept is 599, whose red is 87.
  EXPECT_NEAR(square.pixels[599 * 4], 599 % 256, 3);  // columns 0..599 of a JPEG (nearly exact)
  // Without a target the crops join their sources' category: 3 sources and 2 crops make 5.
  EXPECT_EQ(category(reply["library"], "characters")->at("items").size(), 5u);

  // With a target: every new item goes there; the sources stay as they were.
  reply = ok(send("POST", "/api/asset-library/items/crop", {{"ids", {wide["id"]}}, {"target_category_id", "scenes"}}));
  EXPECT_EQ(category(reply["library"], "scenes")->at("items").size(), 1u);
  EXPECT_TRUE(fs::exists(library_file(wide)));
}

TEST_F(Assets, AFileIsNeverLostToAStoredName) {
  // The stored names of two additions of one source differ, and neither replaces a file.
  put(loc.output_input_dir / "same.png", "S");
  const Json a = add("/assets/input/same.png", "characters")["item"];
  const Json b = add("/assets/input/same.png", "characters")["item"];
  // Source, category and default name are the same for both, so the stored name needs a part that
  // differs each time. Reading both files back shows that the second copy did not take the first
  // one's place.
  EXPECT_NE(a["url"], b["url"]);
  EXPECT_NE(a["id"], b["id"]);
  EXPECT_EQ(files::read_or_throw(library_file(a)), "S");
  EXPECT_EQ(files::read_or_throw(library_file(b)), "S");
}

}  // namespace
}  // namespace morvat
