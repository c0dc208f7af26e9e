// The generation history file: saving at the head, the listing's filters and order, deleting one
// record with its pictures, and the queue position.
#include "comfy/history_routes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "generation/history.hpp"
#include "support/temp_dir.hpp"

namespace morvat::comfy {
namespace {

namespace fs = std::filesystem;

// The whole reply to a deletion that worked. Comparing against the full object also shows that no
// "message" came with it.
const Json kDone = {{"success", true}};

struct History : ::testing::Test {
  test::TempDir dir;
  // Built from dir, so it has to stay declared below it: members are initialised in the order of
  // their declaration.
  fs::path file = dir / "history.json";
  std::mutex lock;
  std::vector<std::string> lines;
  // Each line is copied into a string because a string_view does not own its text and the checks
  // read it later.
  diagnostics::LineSink console = [this](std::string_view l) { lines.emplace_back(l); };

  // Parsing and dumping turns the loosely laid out literal into compact JSON. Broken text cannot
  // go this way, since the parse would throw; such tests write the file through dir.
  void put(const char* records) { dir.write("history.json", Json::parse(records).dump()); }
  Json list(std::string_view type = "") { return history_listing(file, type, console); }
  // Maps "/output/<name>" into the temporary folder, like the media store does for real URLs.
  Json remove(double t) {
    // The first 8 characters, "/output/", are cut off, so "/output/a.png" becomes out/a.png in the
    // temporary folder. Any other address resolves to nothing.
    return delete_history(file, lock, t, [this](std::string_view url) -> std::optional<fs::path> {
      if (!url.starts_with("/output/")) return std::nullopt;
      const fs::path p = dir / "out" / std::string(url.substr(8));
      // symlink_status looks at the entry itself and not at what a link points to. A folder passes
      // as well, so leaving folders alone is up to delete_history.
      return fs::exists(fs::symlink_status(p)) ? std::optional(p) : std::nullopt;
    }, console);
  }
  // Every record handed in needs a text "n"; the order of the result is the order of the list.
  static std::vector<std::string> names(const Json& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r["n"].get<std::string>());
    return out;
  }
};

TEST_F(History, SaveKeepsTheNewestFirstIndentedAndLimited) {
  // The time argument fills in a timestamp only where the record has none: "a" gets 10.5, while
  // "b" keeps its own 3 although 11.0 is passed.
  generation::save_to_history(file, lock, Json{{"n", "a"}, {"prompt", "沙发"}}, 10.5);
  generation::save_to_history(file, lock, Json{{"n", "b"}, {"timestamp", 3}}, 11.0);
  const std::string text = dir.read("history.json");
  // Pins the four-space indentation and the order of the keys as well as the newest record coming
  // first.
  EXPECT_TRUE(text.starts_with("[\n    {\n        \"n\": \"b\",\n        \"timestamp\": 3\n    },")) << text;
  EXPECT_NE(text.find("沙发"), std::string::npos);
  EXPECT_EQ(Json::parse(text)[1]["timestamp"], 10.5);

  Json many = Json::array();
  // The file is filled with "0" to "4999". One more record makes 5001, so the oldest, "4999",
  // falls off the end and "4998" becomes the last.
  for (int i = 0; i < 5000; ++i) many.push_back(Json{{"n", std::to_string(i)}});
  generation::write_history(file, many);
  generation::save_to_history(file, lock, Json{{"n", "new"}}, 1.0);
  const Json after = generation::read_history(file);
  ASSERT_EQ(after.size(), 5000u);
  EXPECT_EQ(after.front()["n"], "new");
  EXPECT_EQ(after.back()["n"], "4998");
}

TEST_F(History, ListingFiltersAndOrders) {
  EXPECT_EQ(list(), Json::array());  // no file
  // A record is listed when "images" is an array with something in it. An empty array, a missing
  // key and the number 3 drop out; what the entries are does not matter, so [7] and ["x"] pass.
  put(R"([{"n": "old", "timestamp": 1, "images": ["/output/1.png"]},
          {"n": "text", "timestamp": "9", "images": ["x"]},
          {"n": "new", "timestamp": 5, "type": "workflow-test", "images": ["/output/2.png"]},
          {"n": "video only", "timestamp": 7, "images": []},
          {"n": "no images", "timestamp": 8},
          {"n": "odd images", "timestamp": 8, "images": 3},
          {"n": "tie", "timestamp": 1, "images": [7]},
          {"n": "none", "images": ["y"]}])");
  // Timestamp 5 comes first, then the two records with 1 in the order of the file. The text "9"
  // does not count as the number 9: its record comes after them, followed by the one without a
  // timestamp.
  EXPECT_EQ(names(list()), (std::vector<std::string>{"new", "old", "tie", "text", "none"}));
  // Records without a type are the ones listed under "zimage". The filter minds case, so "Zimage"
  // below finds nothing.
  EXPECT_EQ(names(list("zimage")), (std::vector<std::string>{"old", "tie", "text", "none"}));
  EXPECT_EQ(names(list("workflow-test")), (std::vector<std::string>{"new"}));
  EXPECT_EQ(list("Zimage"), Json::array());
  EXPECT_EQ(list()[0], Json::parse(R"({"n": "new", "timestamp": 5, "type": "workflow-test", "images": ["/output/2.png"]})"));
  EXPECT_TRUE(lines.empty());

  // A syntax error, an object instead of an array and an array of numbers all give an empty
  // listing and a console line, not an exception.
  for (const char* bad : {"{not json", "{}", "[1, 2]"}) {
    dir.write("history.json", bad);
    EXPECT_EQ(list(), Json::array());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("读取历史文件失败: ")) << bad;
  }
}

TEST_F(History, RememberedListingsFollowTheFile) {
  HistoryListings listings;
  // Parses the text that body returns so that it compares as JSON. All calls share the one
  // listings object, which is what lets a stale answer show up.
  auto body = [&](std::string_view type = "") { return json::parse(listings.body(file, type, console)); };
  EXPECT_EQ(body(), Json::array());  // no file
  generation::save_to_history(file, lock, Json{{"n", "a"}, {"images", {"x"}}, {"type", "workflow-test"}}, 1.0);
  EXPECT_EQ(body(), list());
  EXPECT_EQ(names(body("workflow-test")), std::vector<std::string>{"a"});
  EXPECT_EQ(body("zimage"), Json::array());
  // The file changes after its listings were already asked for, so "b" appears only if the change
  // is noticed.
  generation::save_to_history(file, lock, Json{{"n", "b"}, {"images", {"y"}}}, 2.0);
  EXPECT_EQ(names(body()), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(names(body("zimage")), std::vector<std::string>{"b"});
  // Four types that match nothing and then one used before: every type must get its own answer,
  // compared with a fresh reading by list().
  for (const char* type : {"t1", "t2", "t3", "t4", "workflow-test"}) EXPECT_EQ(body(type), list(type)) << type;
  EXPECT_TRUE(lines.empty());

  // A failed reading is reported at every call, never remembered.
  dir.write("history.json", "{not json");
  EXPECT_EQ(body(), Json::array());
  EXPECT_EQ(body(), Json::array());
  // Two calls on the broken file, two lines. The good file written next must be picked up again.
  EXPECT_EQ(lines.size(), 2u);
  put(R"([{"n": "c", "images": ["z"]}])");
  EXPECT_EQ(names(body()), std::vector<std::string>{"c"});
}

// After every change, whoever made it, the remembered listings are those of a fresh reading of the
// same bytes (a copy of the file), a rewrite in place within one clock tick included.
TEST_F(History, RememberedListingsFollowEveryChange) {
  // One object lives through all the cases, so each change meets listings remembered from the
  // state before it.
  HistoryListings listings;
  const fs::path copy = dir / "copy.json";
  put(R"([{"n": "a", "timestamp": 1, "images": ["/output/a.png"]}, {"n": "b", "timestamp": 3, "type": "online",
          "images": ["/output/b.png"]}, {"n": "c", "timestamp": 2, "images": []}])");
  // The cases build on each other and must keep their order: the deletions name timestamps from
  // the starting records and the earlier saves. 3 is "b", 5 is the saved "d" and 1 is "a", which
  // leaves "e" and "c".
  const struct {
    const char* change;
    std::function<void()> apply;
  } cases[] = {
      {"nothing", [] {}},
      {"a save", [&] { generation::save_to_history(file, lock, Json{{"n", "d"}, {"images", {"/output/d.png"}}}, 5.0); }},
      {"a save and a deletion", [&] {
         generation::save_to_history(file, lock, Json{{"n", "e"}, {"type", "online"}, {"images", {"x"}}}, 4.0);
         EXPECT_EQ(remove(3), kDone);
       }},
      {"a deletion after a deletion", [&] {
         EXPECT_EQ(remove(5), kDone);
         EXPECT_EQ(remove(1), kDone);
       }},
      {"written by another program", [&] {
         put(R"([{"n": "f", "timestamp": 7, "images": ["y"]}, {"n": "g", "timestamp": 8, "images": ["z"]}])");
       }},
      {"its time a minute ahead", [&] { test::begin_tick(file); }},
      {"rewritten within that tick", [&] {
         // These records are exactly as long as the ones they replace ("f" 7 and "g" 8 become "h"
         // 7 and "i" 9), so the file size does not give the change away.
         test::rewrite_in_tick(file, Json::parse(R"([{"n": "h", "timestamp": 7, "images": ["y"]},
                                                     {"n": "i", "timestamp": 9, "images": ["z"]}])").dump());
       }},
  };
  for (const auto& c : cases) {
    c.apply();
    for (const char* type : {"", "zimage", "online"}) {
      // The remembered answer is taken first; the copy is then read by history_listing, which has
      // no part in the listings object.
      const Json remembered = json::parse(listings.body(file, type, console));
      // The copy is left over from the previous round, and without overwrite_existing copy_file
      // would throw.
      fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
      EXPECT_EQ(remembered, history_listing(copy, type, console)) << c.change << " " << type;
    }
  }
  EXPECT_TRUE(lines.empty());
}

TEST_F(History, DeletingRemovesOneRecordAndOnlyItsPictures) {
  EXPECT_EQ(remove(1.0), Json::parse(R"({"success": false, "message": "History file not found"})"));
  dir.write("out/a.png", "a");
  dir.write("out/b.png", "b");
  dir.write("out/v.mp4", "v");
  fs::create_directories(dir / "out" / "folder");
  // "far" stands first and lies within 0.001 of 100.0, yet "near" is an exact match and must be
  // the one to go. Its images cover a real file, a missing one, a foreign address, a folder and a
  // number.
  put(R"([{"n": "far", "timestamp": 100.0004, "images": ["/output/b.png"]},
          {"n": "near", "timestamp": 100.0, "images": ["/output/a.png", "/output/gone.png", "https://x/y.png",
                                                    "/output/folder", 5], "videos": ["/output/v.mp4"]},
          {"n": "other", "timestamp": 50, "images": ["/output/b.png"]},
          {"n": "text", "timestamp": "12.0", "images": []}])");
  EXPECT_EQ(remove(100.0), kDone);
  EXPECT_FALSE(fs::exists(dir / "out/a.png"));
  EXPECT_TRUE(fs::exists(dir / "out/b.png"));
  EXPECT_TRUE(fs::exists(dir / "out/v.mp4"));   // only pictures go
  EXPECT_TRUE(fs::exists(dir / "out/folder"));  // never a folder
  // Of the addresses that could not be deleted, only the folder resolves to a path; gone.png and
  // the https address resolve to nothing and cause no line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Failed to delete file ")) << lines[0];
  EXPECT_EQ(names(generation::read_history(file)), (std::vector<std::string>{"far", "other", "text"}));
  EXPECT_TRUE(dir.read("history.json").starts_with("[\n    {"));

  // 100.0004 is 0.0004 away and now the nearest. Its b.png goes with it although "other" still
  // names that picture.
  EXPECT_EQ(remove(100.0), kDone);  // now the other one within 0.001
  EXPECT_FALSE(fs::exists(dir / "out/b.png"));
  EXPECT_EQ(remove(100.0), Json::parse(R"({"success": false, "message": "Record not found"})"));
  // 50.002 is 0.002 away from 50 and misses, while 49.9995 is 0.0005 away and hits. The picture of
  // that record is already gone, which does not spoil the success.
  EXPECT_EQ(remove(50.002), Json::parse(R"({"success": false, "message": "Record not found"})"));
  EXPECT_EQ(remove(49.9995), kDone);
  EXPECT_EQ(remove(12), kDone);  // a text timestamp by its text "12.0"
  // Once the last record is deleted the file stays and holds an empty array.
  EXPECT_EQ(generation::read_history(file), Json::array());

  put(R"([{"n": "a"}, {"n": "b", "timestamp": null}])");
  EXPECT_EQ(remove(0), kDone);  // no timestamp counts as 0
  EXPECT_EQ(names(generation::read_history(file)), (std::vector<std::string>{"b"}));

  // A file that cannot be parsed gives a refusal and a console line, and its bytes stay as they
  // were, so nothing is overwritten by a shorter history.
  dir.write("history.json", "{broken");
  const Json r = remove(1);
  EXPECT_EQ(r["success"], false);
  EXPECT_TRUE(lines.back().starts_with("Delete history error: "));
  EXPECT_EQ(dir.read("history.json"), "{broken");
}

TEST(ComfyQueue, PositionOfTheFirstEntryOfAClient) {
  SharedState shared;
  EXPECT_EQ(queue_status(shared, "c"), Json::parse(R"({"total": 0, "position": 0})"));
  // Positions count from 1 and the first match wins: in x, c, y, c the client "c" is at 2, not 4.
  // 0 means no entry, as for the empty client id, while the total still counts all four.
  for (const char* c : {"x", "c", "y", "c"}) shared.queue.push_back(Json{{"task_id", 1}, {"client_id", c}});
  EXPECT_EQ(queue_status(shared, "c"), Json::parse(R"({"total": 4, "position": 2})"));
  EXPECT_EQ(queue_status(shared, ""), Json::parse(R"({"total": 4, "position": 0})"));
}

}  // namespace
}  // namespace morvat::comfy
