// The asset-library document: repairs of normalisation, the library lookup, the folding of the
// results folder, and the store's load and save (first start, unreadable files, atomic saves).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/locations.hpp"
#include "libraries/asset_library.hpp"
#include "support/eventually.hpp"
#include "support/file_faults.hpp"
#include "support/temp_dir.hpp"

namespace morvat::libraries {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> ids_of(const Json& categories) {
  std::vector<std::string> out;
  for (const Json& c : categories) out.push_back(c.value("id", ""));
  return out;
}

Json cat(const std::string& id, const std::string& type, Json items = Json::array()) {
  return Json{{"id", id}, {"name", id}, {"type", type}, {"items", std::move(items)}};
}

TEST(AssetLibraryDocument, TheDefaultAndTheOlderForms) {
  for (const char* stored : {"[1]", "\"text\"", "5", "null"}) {
    Json doc = json::parse(stored);
    normalize_asset_library(doc);
    EXPECT_EQ(doc["active_library_id"], "default") << stored;
    EXPECT_EQ(doc["libraries"][0]["name"], "默认资产库");
    EXPECT_EQ(ids_of(doc["categories"]), (std::vector<std::string>{"characters", "scenes", "videos", "workflows"}));
  }
  Json fresh = default_asset_library();
  std::vector<std::string> keys;
  for (auto it = fresh.begin(); it != fresh.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"active_library_id", "libraries", "categories", "updated_at"}));

  // The single-library form keeps its categories and gains the video and workflow ones.
  Json old = {{"categories", Json::array({cat("a", "image"), cat("b", "image")})}};
  normalize_asset_library(old);
  EXPECT_EQ(old["libraries"].size(), 1u);
  EXPECT_EQ(old["libraries"][0]["type"], "asset");
  EXPECT_EQ(ids_of(old["libraries"][0]["categories"]), (std::vector<std::string>{"a", "b", "videos", "workflows"}));
  EXPECT_EQ(old["categories"], old["libraries"][0]["categories"]);

  Json order = {{"libraries", Json::array({{{"id", "default"},
                                            {"categories", Json::array({cat("characters", "image"), cat("w", "workflow"),
                                                                        cat("scenes", "image")})}},
                                           {{"id", "other"}, {"categories", Json::object()}}})}};
  normalize_asset_library(order);
  EXPECT_EQ(ids_of(order["libraries"][0]["categories"]),
            (std::vector<std::string>{"characters", "videos", "w", "scenes"}));
  EXPECT_TRUE(order["libraries"][1]["categories"].empty());
}

TEST(AssetLibraryDocument, IdsNamesActiveLibraryAndTimes) {
  struct Case {
    Json id;
    std::string cleaned;
  };
  const Case cases[] = {{"My Lib/2", "My_Lib_2"}, {"my lib!", "my_lib_"}, {std::string(50, 'a'), std::string(40, 'a')},
                        {"资产", "_"},             {7, "7"}};
  for (const Case& c : cases) {
    Json doc = {{"libraries", Json::array({{{"id", c.id}, {"name", "n"}}})}};
    normalize_asset_library(doc);
    EXPECT_EQ(doc["libraries"][0]["id"], c.cleaned) << c.id;
    EXPECT_EQ(doc["active_library_id"], c.cleaned);
  }
  Json doc = {{"libraries", Json::array({{{"name", "a/b:c"}}, {{"id", "x"}, {"name", "  "}}, {{"id", "y"}, {"name", std::string(130, 'n')}}})},
              {"active_library_id", "missing"},
              {"updated_at", 12.9}};
  normalize_asset_library(doc);
  const std::string generated = doc["libraries"][0]["id"];
  EXPECT_TRUE(generated.starts_with("lib_") && generated.size() == 12) << generated;
  EXPECT_EQ(doc["libraries"][0]["name"], "a_b_c");
  EXPECT_EQ(doc["libraries"][1]["name"], "资产库");
  EXPECT_EQ(doc["libraries"][2]["name"].get<std::string>().size(), 120u);
  EXPECT_EQ(doc["active_library_id"], generated);
  EXPECT_EQ(doc["updated_at"], 12);

  EXPECT_EQ((*find_asset_library(doc, " y "))["id"], "y");
  EXPECT_EQ((*find_asset_library(doc, "nope"))["id"], generated);
  doc["active_library_id"] = "x";
  EXPECT_EQ((*find_asset_library(doc))["id"], "x");
  EXPECT_EQ((*find_asset_library(doc, "nope"))["id"], generated);  // the first, not the active one

  // Shapes that break the document are repaired, and each repair is described.
  struct Broken {
    const char* stored;
    const char* categories;  // of the first library afterwards
  };
  const Broken broken[] = {
      {R"({"libraries":[1]})", R"(["characters","scenes","videos","workflows"])"},
      {R"({"libraries":[{"id":"a","categories":["x",{"id":"c"}]}]})", R"(["c"])"},
      {R"({"libraries":[{"id":"a","categories":[{"id":"c","items":3}]}]})", R"(["c"])"},
      {R"({"libraries":[{"id":"a","categories":[{"id":"c","items":[1,{"id":"i"}]}]}]})", R"(["c"])"},
      {R"({"libraries":[{"id":"a","categories":[{"id":"c","items":{"id":"i"}}]}]})", R"(["c"])"},
      {R"({"libraries":[{"id":"a","categories":[{"id":"c"}]}],"updated_at":"soon"})", R"(["c"])"},
  };
  for (const Broken& b : broken) {
    Json bad = json::parse(b.stored);
    std::vector<std::string> repairs;
    ASSERT_NO_THROW(normalize_asset_library(bad, &repairs)) << b.stored;
    EXPECT_EQ(repairs.size(), 1u) << b.stored;
    EXPECT_EQ(Json(ids_of(bad["libraries"][0]["categories"])), json::parse(b.categories)) << b.stored;
    EXPECT_TRUE(bad["updated_at"].is_number_integer());
    for (const Json& c : bad["libraries"][0]["categories"]) {
      if (c.contains("items")) {
        EXPECT_TRUE(c["items"].is_array()) << b.stored;
        for (const Json& item : c["items"]) EXPECT_TRUE(item.is_object()) << b.stored;
      }
    }
  }
}

TEST(AssetLibraryDocument, ItemOrderAndRegistrations) {
  Json items = Json::array({{{"id", "a"}, {"created_at", 100}}, {{"id", "b"}, {"created_at", "200"}},
                            {{"id", "c"}}, {{"id", "d"}, {"created_at", 300}}, {{"id", "e"}}});
  Json doc = {{"libraries", Json::array({{{"id", "default"}, {"categories", Json::array({cat("x", "image", items)})}}})}};
  normalize_asset_library(doc);
  std::vector<std::string> order;
  for (const Json& item : doc["categories"][0]["items"]) order.push_back(item["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"d", "b", "a", "c", "e"}));

  Json item = {{"platform", " apimart "}, {"avatar_task_id", "t1"}, {"avatar_status", "Processing"}, {"asset_id", ""}};
  migrate_asset_item_registrations(item);
  EXPECT_EQ(item, json::parse(R"({"registrations":{"apimart":{"provider_id":"","project_name":"default","task_id":"t1",
    "status":"Processing","detail":"","asset_uri":"","asset_id":"","registered_at":0}}})"));
  Json kept = {{"platform", "volcengine"}, {"asset_uri", "u"}, {"registrations", {{"volcengine", {{"task_id", "old"}}}}}};
  migrate_asset_item_registrations(kept);
  EXPECT_EQ(kept, json::parse(R"({"registrations":{"volcengine":{"task_id":"old"}}})"));
  Json bare = {{"platform", "apimart"}, {"registrations", Json::array()}};
  migrate_asset_item_registrations(bare);
  EXPECT_EQ(bare, json::parse(R"({"registrations":{}})"));
}

TEST(AssetLibraryDocument, TheFoldsOwnEntriesAreToldFromPlacedItems) {
  auto entry = [](const std::string& url) {
    return Json{{"id", output_item_id(url)}, {"url", url}, {"source", "legacy_output_scan"}};
  };
  Json changed_id = entry("/assets/output/a.png");
  changed_id["id"] = "asset_0123456789ab";
  Json other_source = entry("/assets/output/a.png");
  other_source.erase("source");
  struct Case {
    const char* what;
    Json item;
    std::size_t category;  // 0 "生成图片" by id, 1 "视频" by type and name, 2 a user's image category
    bool folded;
  };
  const Case cases[] = {
      {"a picture in the results category", entry("/assets/output/a.png"), 0, true},
      {"a video in the video category", entry("/assets/output/c.MOV"), 1, true},
      {"a picture the user moved", entry("/assets/output/a.png"), 2, false},
      {"a video in the picture category", entry("/assets/output/c.mp4"), 0, false},
      {"no media", entry("/assets/output/n.txt"), 0, false},
      {"another id", changed_id, 0, false},
      {"not made by the fold", other_source, 0, false},
      {"a library copy", entry("/assets/library/a.png"), 0, false},
  };
  for (const Case& c : cases) {
    Json video = cat("v1", "video");
    video["name"] = "视频";
    Json library = {{"categories", Json::array({cat("output-images", "image"), video, cat("mine", "image")})}};
    library["categories"][c.category]["items"].push_back(c.item);
    const Json& category = library["categories"][c.category];
    EXPECT_EQ(is_folded_output_entry(library, category, category["items"][0]), c.folded) << c.what;
  }
  // Only the first matching category is the fold's.
  Json twice = {{"categories", Json::array({cat("output-images", "image"), cat("output-images", "image")})}};
  twice["categories"][1]["items"].push_back(entry("/assets/output/a.png"));
  EXPECT_FALSE(is_folded_output_entry(twice, twice["categories"][1], twice["categories"][1]["items"][0]));
}

TEST(AssetLibraryDocument, TheTextsAreTheDumpsWithTheActiveLibrarysCopy) {
  auto library = [](const std::string& id, Json categories) {
    return Json{{"id", id}, {"name", "库 \"" + id + "\"\n"}, {"type", "asset"}, {"categories", std::move(categories)}};
  };
  const Json items = Json::array({{{"id", "i"}, {"name", "名\t字"}, {"url", "/assets/library/%E5%90%8D.png"},
                                   {"registrations", Json::object()}},
                                  {{"id", "j"}, {"tags", Json::array()}, {"size", 1.5}}});
  const Json two = Json::array({library("a", Json::array({cat("x", "image")})),
                                library("b", Json::array({cat("y", "image", items), cat("z", "video")}))});
  struct Case {
    const char* what;
    Json doc;  // as the store holds it: null where the top-level copy goes
  };
  const Case cases[] = {
      {"one library", {{"active_library_id", "a"},
                       {"libraries", Json::array({library("a", Json::array({cat("c", "image", items), cat("e", "video")}))})},
                       {"categories", nullptr},
                       {"updated_at", 1}}},
      {"the second one active", {{"active_library_id", "b"}, {"libraries", two}, {"categories", nullptr}}},
      {"the copy before the libraries", {{"categories", nullptr}, {"active_library_id", "b"}, {"libraries", two}}},
      {"an unknown active one", {{"active_library_id", "zz"}, {"libraries", two}, {"categories", nullptr}}},
      {"no categories", {{"active_library_id", "a"}, {"libraries", Json::array({library("a", Json::array())})},
                         {"categories", nullptr}}},
  };
  for (const Case& c : cases) {
    Json whole = c.doc;
    whole["categories"] = *active_asset_categories(c.doc);
    const AssetLibraryTexts texts = asset_library_texts(c.doc);
    EXPECT_EQ(texts.file, json::dump_pretty(whole, 2)) << c.what;
    EXPECT_EQ(texts.reply, json::dump_compact(whole)) << c.what;
    EXPECT_EQ(asset_library_texts(c.doc, true, 1 << 16, 1 << 16).file, texts.file) << c.what;  // with room given
    // A large one's texts, written on two threads.
    const AssetLibraryTexts apart = asset_library_texts(c.doc, true, 64 << 20, 1 << 16);
    EXPECT_EQ(apart.file, texts.file) << c.what;
    EXPECT_EQ(apart.reply, texts.reply) << c.what;
  }
  // The file's text in pieces, as a save writes it: the same text, a large one in several pieces
  // (each copy of the list is made from the pieces of the other, shifted in or out).
  Json large_items = Json::array();
  for (int i = 0; i < 240; ++i) {  // each copy of the list larger than a piece
    large_items.push_back({{"id", "i" + std::to_string(i)}, {"name", std::string(150'000, 'a' + i % 26)},
                           {"tags", Json::array({"x", "y"})}, {"meta", {{"w", i}, {"h", 1.5}}}});
  }
  const Json big = library("big", Json::array({cat("small", "image"), cat("large", "image", large_items), cat("none", "video")}));
  const Json large_cases[] = {
      {{"libraries", Json::array({big})}, {"active_library_id", "big"}, {"categories", nullptr}, {"updated_at", 1}},
      {{"categories", nullptr}, {"active_library_id", "big"}, {"libraries", Json::array({library("a", Json::array()), big})}},
  };
  for (const Json* doc : {&cases[0].doc, &cases[2].doc, &large_cases[0], &large_cases[1]}) {
    Json whole = *doc;
    whole["categories"] = *active_asset_categories(*doc);
    for (const std::size_t room : {std::size_t{1} << 16, std::size_t{64} << 20}) {
      std::string joined;
      std::size_t count = 0;
      const AssetLibraryTexts texts = asset_library_texts(*doc, true, room, 1 << 16, [&](std::shared_ptr<const std::string> piece) {
        joined += *piece;
        ++count;
      });
      EXPECT_TRUE(texts.file.empty());
      EXPECT_EQ(joined, json::dump_pretty(whole, 2));
      EXPECT_EQ(texts.reply, json::dump_compact(whole));
      if (room > (1 << 16) && joined.size() > (std::size_t{64} << 20)) {
        EXPECT_GE(count, 3u);
      }
    }
  }
}

struct Store : ::testing::Test {
  test::TempDir dir;
  Locations loc = Locations::under(dir / "program", dir / "user");
  AssetLibraryStore store{loc, nullptr};

  Store() {
    fs::create_directories(loc.output_output_dir);
    fs::create_directories(loc.data_dir);
  }

  void result(const std::string& name, int age_seconds = 0) {
    const fs::path path = loc.output_output_dir / name;
    files::write_atomic(path, "bytes of " + name);
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
  }
  // The file once a fold that waits for its save is written.
  Json saved() {
    store.save_pending();
    return json::parse(files::read_or_throw(loc.asset_library_path));
  }
  const Json* category(const Json& doc, const std::string& id) {
    for (const Json& c : doc["libraries"][0]["categories"]) {
      if (c["id"] == id) return &c;
    }
    return nullptr;
  }
};

TEST_F(Store, AFirstLoadSavesTheDefaultWithoutFoldingThenTheNextFolds) {
  result("a.PNG", 20);
  {
    auto first = store.open();
    EXPECT_EQ(category(first.doc(), "output-images"), nullptr);
    EXPECT_EQ(first.reconcile(), 1);  // a second pass on the fresh document indexes the file
  }
  store.save_pending();
  const std::string text = files::read_or_throw(loc.asset_library_path);
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("  \"active_library_id\""), std::string::npos);
  EXPECT_NE(text.find("生成图片"), std::string::npos);  // UTF-8 kept, not escaped

  const Json doc = saved();
  const Json* images = category(doc, "output-images");
  ASSERT_NE(images, nullptr);
  const Json& item = (*images)["items"][0];
  std::vector<std::string> keys;
  for (auto it = item.begin(); it != item.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "url", "file_path", "local_url", "filename", "kind",
                                            "media_type", "mime_type", "created_at", "source", "registrations"}));
  EXPECT_EQ(item["id"], "legacy_output_" + crypto::sha1_hex("/assets/output/a.PNG").substr(0, 16));
  EXPECT_EQ(item["name"], "a");
  EXPECT_EQ(item["mime_type"], "image/png");
  EXPECT_EQ(item["source"], "legacy_output_scan");
}

TEST_F(Store, FoldingAddsDropsAndCompletesOnlyWhatChanged) {
  { auto s = store.open(); }  // first start: the default document
  result("a.png", 30);
  result("b.png", 10);
  result("shot.tar.png", 20);
  result("clip.MOV", 5);
  result(".hidden.png");
  result("voice.mp3");
  result("a\\b.png");  // names a reply cannot carry as they are
  result("\xff.png");
  fs::create_directories(loc.output_output_dir / "x.png");
  {
    auto s = store.open();
    EXPECT_EQ(s.reconcile(), 0);  // the load folded them already
  }
  Json doc = saved();
  std::vector<std::string> names;
  for (const Json& item : (*category(doc, "output-images"))["items"]) names.push_back(item["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "shot.tar", "a"}));  // newest first
  ASSERT_EQ((*category(doc, "videos"))["items"].size(), 1u);
  EXPECT_EQ((*category(doc, "videos"))["items"][0]["mime_type"], "video/quicktime");

  // Unchanged folder: nothing saved.
  const auto stamp = fs::last_write_time(loc.asset_library_path);
  { auto s = store.open(); }
  EXPECT_EQ(fs::last_write_time(loc.asset_library_path), stamp);

  // A user category's output item is completed (kind follows the file), a gone file's item leaves,
  // an old-folder item stays, a null field stays null.
  Json& cats = doc["libraries"][0]["categories"];
  cats[0]["items"] = Json::array({{{"url", "/assets/output/clip.MOV"}, {"kind", "image"}, {"file_path", nullptr}},
                                  {{"url", "/assets/output/gone.png"}},
                                  {{"url", "/output/old.png"}}});
  files::write_atomic(loc.asset_library_path, doc.dump());
  fs::remove(loc.output_output_dir / "a.png");
  {
    auto s = store.open();
    EXPECT_EQ(s.reconcile(), 0);
  }
  doc = saved();
  const Json& user = doc["libraries"][0]["categories"][0]["items"];
  ASSERT_EQ(user.size(), 2u);
  EXPECT_EQ(user[0]["kind"], "video");
  EXPECT_EQ(user[0]["file_path"], nullptr);
  EXPECT_EQ(user[0]["source"], "legacy_output_scan");
  EXPECT_EQ(user[1]["url"], "/output/old.png");
  names.clear();
  for (const Json& item : (*category(doc, "output-images"))["items"]) names.push_back(item["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "shot.tar"}));
}

TEST_F(Store, AnUnreadableLibraryIsKeptAsABackupBeforeASaveReplacesIt) {
  files::write_atomic(loc.asset_library_path, "{not json");
  {
    auto s = store.open();  // nothing to fold: nothing written
    EXPECT_EQ(s.doc()["libraries"][0]["id"], "default");
  }
  EXPECT_EQ(files::read_or_throw(loc.asset_library_path), "{not json");
  result("new.png");
  { auto s = store.open(); }  // folds the new file and saves
  store.save_pending();
  std::vector<fs::path> backups;
  for (const auto& entry : fs::directory_iterator(loc.data_dir)) {
    if (entry.path().filename().string().starts_with("asset_library.json.bak-")) backups.push_back(entry.path());
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(files::read_or_throw(backups[0]), "{not json");
  const Json doc = saved();
  EXPECT_NE(category(doc, "output-images"), nullptr);
}

TEST_F(Store, ARepairedLibraryIsReportedAndKeptAsABackupBeforeTheRepairIsSaved) {
  const std::string stored = R"({"libraries":[{"id":"a","categories":[{"id":"c","items":[7,{"id":"i","created_at":1}]}]}]})";
  files::write_atomic(loc.asset_library_path, stored);
  std::vector<std::string> lines;
  AssetLibraryStore own{loc, nullptr, [&lines](std::string_view line) { lines.emplace_back(line); }};
  {
    auto s = own.open();
    EXPECT_EQ(s.doc()["libraries"][0]["categories"][0]["items"].size(), 1u);
    s.save();
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("not an object"), std::string::npos) << lines[0];
  std::vector<fs::path> backups;
  for (const auto& entry : fs::directory_iterator(loc.data_dir)) {
    if (entry.path().filename().string().starts_with("asset_library.json.bak-")) backups.push_back(entry.path());
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(files::read_or_throw(backups[0]), stored);
  EXPECT_EQ(saved()["libraries"][0]["categories"][0]["items"][0]["id"], "i");
}


// Whatever changes the file or the results folder from outside is seen by the next reader, as the
// asset-library route reads: the published text, else a session.
TEST_F(Store, AKeptDocumentIsNeverServedStale) {
  auto seen = [&] {
    if (auto text = store.published_text()) return *text;
    auto s = store.open();
    return *s.text();
  };
  auto rewrite_in_place = [&](const std::string& from, const std::string& to) {
    std::string text = files::read_or_throw(loc.asset_library_path);
    ASSERT_NE(text.find(from), std::string::npos);
    text.replace(text.find(from), from.size(), to);
    std::ofstream(loc.asset_library_path, std::ios::binary | std::ios::trunc) << text;
  };
  auto name_library = [&](const std::string& name) {
    auto s = store.open();
    s.doc()["libraries"][0]["name"] = name;
    s.save();
  };
  result("a.png", 60);
  // A folder written to long ago, as a listing that readers may rely on needs.
  fs::last_write_time(loc.output_output_dir, fs::file_time_type::clock::now() - std::chrono::minutes(1));
  { auto s = store.open(); }  // the default document
  EXPECT_NE(seen().find("/assets/output/a.png"), std::string::npos);
  // Unchanged: once the stamps are settled, readers need no session.
  EXPECT_TRUE(test::eventually([&] { return seen().find("/assets/output/a.png") != std::string::npos && store.published_text(); }));

  // Replaced whole.
  Json doc = saved();
  doc["libraries"][0]["name"] = "换过";
  files::write_atomic(loc.asset_library_path, json::dump_pretty(doc, 2));
  EXPECT_NE(seen().find("换过"), std::string::npos);

  // Rewritten in place to the same size right after the store's own save, within the file
  // system's time step.
  name_library("aaaa");
  rewrite_in_place("\"aaaa\"", "\"bbbb\"");
  EXPECT_NE(seen().find("\"bbbb\""), std::string::npos);
  // The same while readers are answered without a session.
  name_library("eeee");
  EXPECT_NE(seen().find("\"eeee\""), std::string::npos);
  ASSERT_TRUE(test::eventually([&] { return seen().find("\"eeee\"") != std::string::npos && store.published_text(); }));
  rewrite_in_place("\"eeee\"", "\"ffff\"");
  EXPECT_NE(seen().find("\"ffff\""), std::string::npos);

  // The same after an outside write, with the time put back as a coarse clock leaves it: size and
  // modification time are as they were.
  doc = saved();
  doc["libraries"][0]["name"] = "cccc";
  files::write_atomic(loc.asset_library_path, json::dump_pretty(doc, 2));
  EXPECT_NE(seen().find("\"cccc\""), std::string::npos);
  const auto before = files::stamp(loc.asset_library_path);
  rewrite_in_place("\"cccc\"", "\"dddd\"");
  const timespec times[2] = {{0, UTIME_OMIT}, {before->mtime_ns / 1'000'000'000, before->mtime_ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, loc.asset_library_path.c_str(), times, 0), 0);
  const auto after = files::stamp(loc.asset_library_path);
  ASSERT_EQ(after->mtime_ns, before->mtime_ns);
  ASSERT_EQ(after->size, before->size);
  EXPECT_NE(seen().find("\"dddd\""), std::string::npos);

  // A picture added and one removed by hand.
  result("b.png", 30);
  EXPECT_NE(seen().find("/assets/output/b.png"), std::string::npos);
  fs::remove(loc.output_output_dir / "a.png");
  EXPECT_EQ(seen().find("/assets/output/a.png"), std::string::npos);
  EXPECT_EQ(saved()["libraries"][0].dump().find("/assets/output/a.png"), std::string::npos);
}

// The reply's text is let go (kept packed) once the library was not used for a moment: readers
// and sessions then get the same text unpacked, and a change or an outside rewrite after that is
// answered as before.
TEST_F(Store, ATextPackedWhileUnusedAnswersAsTheDocumentIs) {
  store.set_pack_after(std::chrono::milliseconds(0));  // packed again right after each read
  result("a.png", 60);
  fs::last_write_time(loc.output_output_dir, fs::file_time_type::clock::now() - std::chrono::minutes(1));
  { auto s = store.open(); }
  std::shared_ptr<const std::string> first;
  ASSERT_TRUE(test::eventually([&] {
    { auto s = store.open(); (void)s.text(); }
    return (first = store.published_text()) != nullptr;
  }));
  // Held here, the first text stays alive: a text unpacked again is another string.
  ASSERT_TRUE(test::eventually([&] {
    auto again = store.published_text();
    return again && again.get() != first.get();
  }));
  EXPECT_EQ(*store.published_text(), *first);
  {
    auto s = store.open();
    EXPECT_EQ(*s.text(), *first);
  }
  {
    auto s = store.open();
    s.doc()["libraries"][0]["name"] = "packed then changed";
    s.save();
  }
  auto seen = [&] {
    if (auto text = store.published_text()) return *text;
    auto s = store.open();
    return *s.text();
  };
  EXPECT_NE(seen().find("packed then changed"), std::string::npos);
  // Packed again, then rewritten from outside.
  ASSERT_TRUE(test::eventually([&] {
    { auto s = store.open(); (void)s.text(); }
    auto text = store.published_text();
    return text && text->find("packed then changed") != std::string::npos;
  }));
  Json doc = saved();
  doc["libraries"][0]["name"] = "from outside";
  files::write_atomic(loc.asset_library_path, json::dump_pretty(doc, 2));
  EXPECT_NE(seen().find("from outside"), std::string::npos);
  // Packed again, then a new picture: the fold is in what is answered, not the packed text.
  ASSERT_TRUE(test::eventually([&] {
    { auto s = store.open(); (void)s.text(); }
    auto text = store.published_text();
    return text && text->find("from outside") != std::string::npos;
  }));
  const std::shared_ptr<const std::string> held = store.published_text();  // packed again later
  ASSERT_TRUE(test::eventually([&] {
    auto again = store.published_text();
    return again && again.get() != held.get();
  }));
  result("after packing.png", 30);
  EXPECT_NE(seen().find("after packing.png"), std::string::npos);
  EXPECT_NE(seen().find("after packing.png"), std::string::npos);
}

// The parsed document let go (after the start, or once the library goes unused) is built again
// by the next session from the packed text: every path answers and saves what it would have, a
// fold that waits for its save included.
TEST_F(Store, ADocumentLetGoIsBuiltAgainAsItWas) {
  result("a.png", 60);
  fs::last_write_time(loc.output_output_dir, fs::file_time_type::clock::now() - std::chrono::minutes(1));
  { auto s = store.open(); }  // the default document, saved
  std::string before;
  Json doc_before;
  {
    auto s = store.open();  // folds a.png; the save waits
    before = *s.text();
    doc_before = s.view();
  }
  auto answered = [&] {
    if (auto text = store.published_text()) return *text;
    auto s = store.open();
    return *s.text();
  };
  auto stored = [&] { return files::read_or_throw(loc.asset_library_path); };
  ASSERT_TRUE(test::eventually([&] { return store.let_go_document(); }));
  EXPECT_FALSE(store.let_go_document());  // nothing left to let go
  EXPECT_EQ(answered(), before);
  {
    auto s = store.open();
    EXPECT_EQ(s.view(), doc_before);
    EXPECT_EQ(*s.text(), before);
  }
  EXPECT_EQ(stored().find("a.png"), std::string::npos);

  // A change after it saves the waiting fold with it.
  ASSERT_TRUE(test::eventually([&] { return store.let_go_document(); }));
  {
    auto s = store.open();
    s.doc()["libraries"][0]["name"] = "let go, then changed";
    s.save();
  }
  EXPECT_NE(stored().find("a.png"), std::string::npos);
  EXPECT_NE(stored().find("let go, then changed"), std::string::npos);
  EXPECT_NE(answered().find("let go, then changed"), std::string::npos);

  // A new picture, an outside rewrite.
  ASSERT_TRUE(test::eventually([&] { return store.let_go_document(); }));
  result("b.png", 30);
  EXPECT_NE(answered().find("b.png"), std::string::npos);
  Json outside = saved();
  outside["libraries"][0]["name"] = "from outside";
  ASSERT_TRUE(test::eventually([&] { return store.let_go_document(); }));
  files::write_atomic(loc.asset_library_path, json::dump_pretty(outside, 2));
  EXPECT_NE(answered().find("from outside"), std::string::npos);

  // A fold that waits, let go: written by the pending save, and by the end of a store.
  result("c.png", 30);
  EXPECT_NE(answered().find("c.png"), std::string::npos);
  EXPECT_EQ(stored().find("c.png"), std::string::npos);
  ASSERT_TRUE(test::eventually([&] { return store.let_go_document(); }));
  store.save_pending();
  EXPECT_NE(stored().find("c.png"), std::string::npos);
  result("d.png", 30);
  {
    AssetLibraryStore other(loc, nullptr);
    EXPECT_NE(other.open().text()->find("d.png"), std::string::npos);
    EXPECT_EQ(stored().find("d.png"), std::string::npos);
    ASSERT_TRUE(test::eventually([&] { return other.let_go_document(); }));
  }
  EXPECT_NE(stored().find("d.png"), std::string::npos);
  EXPECT_NE(answered().find("from outside"), std::string::npos);
}

// Whether a thread of this process is asleep (waiting), read from /proc.
bool asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

// Held back, sessions and readers wait for the one opened ahead (the start's tidy-up), through
// its saves, however early they ask; the stop lets them in should it never come.
TEST_F(Store, SessionsHeldBackComeAfterTheOneAhead) {
  std::shared_ptr<const std::string> published;
  ASSERT_TRUE(test::eventually([&] {
    { auto s = store.open(); (void)s.text(); }
    return (published = store.published_text()) != nullptr;
  }));
  for (const bool ahead_comes : {true, false}) {
    SCOPED_TRACE(ahead_comes ? "the one ahead" : "let in");
    store.hold_sessions_back();
    EXPECT_EQ(store.published_text(), nullptr);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::string seen;
    std::thread early([&] {
      tid = static_cast<pid_t>(::gettid());
      auto s = store.open();
      seen = s.view()["libraries"][0].value("name", "");
      done = true;
    });
    ASSERT_TRUE(test::eventually([&] { return done || (tid != 0 && asleep(tid)); }));
    if (ahead_comes) {
      auto s = store.open_ahead();
      for (const char* name : {"tidied", "tidied twice"}) {
        s.doc()["libraries"][0]["name"] = name;
        s.save();
      }
    }
    store.let_sessions_in();
    early.join();
    EXPECT_TRUE(done);
    if (ahead_comes) {
      EXPECT_EQ(seen, "tidied twice");
    }
  }
}

// A new picture is folded into what readers get without rewriting the file; the file reaches
// the same content with the next change or a quiet moment, never with a read.
TEST_F(Store, AFoldsSaveWaitsForTheNextChangeOrAQuietMoment) {
  result("old.png", 60);
  { auto s = store.open(); }  // the default document
  store.save_pending();
  auto reply_library = [&] {
    auto s = store.open();
    return json::parse(*s.text());
  };
  for (const std::string how : {"a change", "a quiet moment"}) {
    SCOPED_TRACE(how);
    const auto before = files::stamp(loc.asset_library_path);
    const std::string name = how == "a change" ? "new1.png" : "new2.png";
    result(name, 30);
    const Json answered = reply_library();
    EXPECT_NE(answered.dump().find("/assets/output/" + name), std::string::npos);
    EXPECT_EQ(files::stamp(loc.asset_library_path), before);  // read: nothing written
    EXPECT_EQ(reply_library(), answered);
    if (how == "a change") {
      auto s = store.open();
      s.doc()["libraries"][0]["name"] = "改过";
      s.save();
    } else {
      store.set_quiet_save_after(std::chrono::milliseconds(0));
    }
    ASSERT_TRUE(test::eventually([&] { return files::stamp(loc.asset_library_path) != before; }));
    Json stored = json::parse(files::read_or_throw(loc.asset_library_path));
    Json expected = reply_library();
    EXPECT_NE(stored.dump().find("/assets/output/" + name), std::string::npos);
    stored.erase("updated_at");
    expected.erase("updated_at");
    EXPECT_EQ(stored, expected);  // the file holds what readers were answered
  }
}

// The store's last step at the stop: the saver's round that runs (a fold's quiet save, held here
// in its write) ends first and leaves no temporary; a fold that waits is written; a session after
// it still saves, in turn. Again, it does nothing more.
TEST_F(Store, FinishEndsTheRunningSaveAndWritesTheWaitingFold) {
  result("old.png", 60);
  { auto s = store.open(); }
  store.save_pending();
  const auto stored = [&] { return files::read_or_throw(loc.asset_library_path); };
  const auto temporaries = [&] {
    std::vector<std::string> out;
    for (const std::string& name : test::entries_below(loc.data_dir)) {
      if (files::is_program_temporary(name)) out.push_back(name);
    }
    return out;
  };
  {
    SCOPED_TRACE("a save that runs");
    test::TempDir flags;
    const fs::path hold = flags.write("hold", "");
    test::FailingFileCalls held({.call = test::FileCall::Sync, .path_part = "/.asset_library.json.",
                                 .hold_while = hold.string()});
    result("running.png", 30);
    { auto s = store.open(); }  // folded; its save waits for a quiet moment
    store.set_quiet_save_after(std::chrono::milliseconds(0));
    ASSERT_TRUE(test::eventually([&] { return !temporaries().empty(); }));
    std::atomic<bool> finished{false};
    std::thread stop([&] {
      store.finish();
      finished = true;
    });
    EXPECT_FALSE(finished);  // the round is held in its write
    fs::remove(hold);
    stop.join();
    EXPECT_NE(stored().find("running.png"), std::string::npos);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("a fold that waits");
    AssetLibraryStore other(loc, nullptr);
    result("waiting.png", 30);
    EXPECT_NE(other.open().text()->find("waiting.png"), std::string::npos);
    EXPECT_EQ(stored().find("waiting.png"), std::string::npos);
    other.finish();
    EXPECT_NE(stored().find("waiting.png"), std::string::npos);
    {
      auto s = other.open();
      s.doc()["libraries"][0]["name"] = "after the end";
      s.save();
    }
    EXPECT_NE(stored().find("after the end"), std::string::npos);
    other.finish();
  }
}

// Writers at once: each save returns once the file holds that writer's change, and every change
// is kept, however the saves were shared.
TEST_F(Store, WritersAtOnceAreEachOnDiskWhenAnswered) {
  { auto s = store.open(); }
  constexpr int kWriters = 8, kEach = 4;
  std::vector<std::string> missing(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "t_" + std::to_string(w) + "_" + std::to_string(i);
        {
          auto s = store.open();
          s.doc()["libraries"][0]["categories"].push_back(cat(id, "image"));
          s.save();
          if (s.view().dump().find(id) == std::string::npos) missing[w] += id + " (document) ";
        }
        if (files::read_or_throw(loc.asset_library_path).find("\"" + id + "\"") == std::string::npos) {
          missing[w] += id + " (file) ";
        }
      }
    });
  }
  for (std::thread& t : writers) t.join();
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(missing[w], "") << w;
  const Json stored = saved();
  int written = 0;
  for (const Json& c : stored["libraries"][0]["categories"]) written += c["id"].get<std::string>().starts_with("t_") ? 1 : 0;
  EXPECT_EQ(written, kWriters * kEach);
}

}  // namespace
}  // namespace morvat::libraries
