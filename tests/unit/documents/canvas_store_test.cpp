// The canvas store on a temporary folder with a fake clock: file names of ids, new documents,
// records, the 30-day trash clean-up and the listings' order and change detection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "documents/canvas_store.hpp"
#include "support/temp_dir.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;
using documents::CanvasStore;

// Runs the canvas store against real files in a temporary folder, with the time held in a plain
// variable that the store reads through a callback. Tests plant files behind the store's back or
// change documents through it, then compare the returned JSON, thrown statuses, listing order and
// what is left on disk. The fixture is built anew for each test, so a test may move the clock or
// delete files freely.
struct CanvasStoreTest : ::testing::Test {
  test::TempDir dir;
  std::mutex lock;
  std::int64_t now = 1'700'000'000'000;
  // Members are built in declaration order, so the folder, mutex and clock must stay above the
  // store that uses them. The callback captures the fixture, not the value, so a later change of
  // now reaches the store.
  CanvasStore store{dir.path(), lock, [this] { return now; }};

  void put(const std::string& name, const Json& doc) { dir.write(name, json::dump_pretty(doc, 2)); }
  static std::vector<std::string> ids(const Json& records) {
    std::vector<std::string> out;
    for (const Json& r : records) out.push_back(r["id"].get<std::string>());
    return out;
  }
};

// Catches only Error; any other exception leaves the function and fails the calling test.
int status_of(const std::function<void()>& f) {  // 200: nothing thrown
  try {
    f();
  } catch (const Error& e) {
    return e.status();
  }
  return 200;
}

TEST_F(CanvasStoreTest, IdsBecomeFileNamesOnlyAfterCleaning) {
  // Dots and slashes are dropped from the id, not resolved. Distinct ids can therefore meet in one
  // file, as a.b and ab do below.
  EXPECT_EQ(store.canvas_path("../../x"), dir.path() / "x.json");
  EXPECT_EQ(store.canvas_path("a.b"), store.canvas_path("ab"));
  EXPECT_EQ(store.canvas_path("Ab_-9"), dir.path() / "Ab_-9.json");
  // The first three leave no usable character; the last is one character over the longest accepted
  // id, 200.
  for (const Json& bad : {Json("画布"), Json(""), Json(nullptr), Json(std::string(201, 'a'))}) {
    EXPECT_EQ(status_of([&] { store.canvas_path(bad); }), 400) << bad.dump();
  }
  EXPECT_NO_THROW(store.canvas_path(std::string(200, 'a')));
}

TEST_F(CanvasStoreTest, NewDocumentHoldsTwelveKeysInOrderWithItsDefaultsAndCuts) {
  struct Case {
    std::string title, icon, kind, want_title, want_icon, want_kind;
  };
  // The cuts count characters, not bytes: 79 letters and two four-byte emoji are 81 characters,
  // cut to 80 with one whole emoji left. The icon in the same row goes from 33 to 32.
  const std::string long_title = std::string(79, 'x') + "🧩🧩";
  // Kind is trimmed and lower-cased, and an unknown or empty one becomes classic. Default titles
  // and icons fill only empty values, so a smart canvas explicitly given the classic title keeps
  // it.
  const Case cases[] = {
      {"", "", " Smart ", "智能画布", "sparkles", "smart"},
      {"", "", "classic", "未命名画布", "🧩", "classic"},
      {"", "", "other", "未命名画布", "🧩", "classic"},
      {"未命名画布", "🧩", "smart", "未命名画布", "🧩", "smart"},
      {long_title, std::string(31, 'i') + "🧩🧩", "", std::string(79, 'x') + "🧩", std::string(31, 'i') + "🧩",
       "classic"},
  };
  for (const Case& c : cases) {
    const Json doc = store.new_canvas(c.title, c.icon, c.kind);
    const fs::path file = store.canvas_path(doc["id"]);
    const std::string text = dir.read(file.filename());
    const Json stored = json::parse(text);
    EXPECT_EQ(stored, doc);
    EXPECT_EQ(text, json::dump_pretty(doc, 2));  // indent 2, Chinese unescaped
    std::vector<std::string> keys;
    for (const auto& [k, v] : stored.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "icon", "kind", "owner", "color", "pinned", "created_at",
                                              "updated_at", "nodes", "connections", "viewport"}));
    EXPECT_EQ(doc["title"], c.want_title);
    EXPECT_EQ(doc["icon"], c.want_icon);
    EXPECT_EQ(doc["kind"], c.want_kind);
    EXPECT_EQ(doc["id"].get<std::string>().size(), 32u);
    EXPECT_EQ(doc["viewport"], json::parse(R"({"x": 0, "y": 0, "scale": 1})"));
  }
  // The comparison with dump_pretty in the loop would pass even if both sides escaped Chinese;
  // searching the raw text settles it.
  EXPECT_NE(dir.read(store.canvas_path(store.new_canvas("", "", "")["id"]).filename()).find("未命名画布"),
            std::string::npos);
}

TEST_F(CanvasStoreTest, LoadsRefuseTrashedOrMissingAndPassUnreadableAsPlainErrors) {
  // A deleted_at of 0 or null means the canvas is live; 5 puts it in the trash, where load_canvas
  // refuses it and load_canvas_any still returns it.
  put("live.json", {{"id", "live"}, {"deleted_at", 0}});
  put("nul.json", {{"id", "nul"}, {"deleted_at", nullptr}});
  put("gone.json", {{"id", "gone"}, {"deleted_at", 5}});
  dir.write("bad.json", "{\"id\": ");
  dir.write("arr.json", "[1]");
  EXPECT_EQ(store.load_canvas("live")["id"], "live");
  EXPECT_EQ(store.load_canvas("nul")["id"], "nul");
  EXPECT_EQ(store.load_canvas_any("gone")["deleted_at"], 5);
  try {
    store.load_canvas("gone");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.detail(), "画布已在回收站");
  }
  try {
    store.load_canvas_any("none");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.detail(), "画布不存在");
  }
  for (const char* id : {"bad", "arr"}) {  // the generic server error, not a client error
    try {
      store.load_canvas_any(id);
      // Records the miss and goes on, so the second id is tried even if the first fails.
      ADD_FAILURE() << id;
    } catch (const Error& e) {
      ADD_FAILURE() << id << " " << e.status();
    } catch (const std::exception&) {
    }
  }
  // A writer never replaces a file it cannot read.
  EXPECT_THROW(store.update("bad", true, [](Json&) { return CanvasStore::Write::Stamp; }), std::exception);
  EXPECT_EQ(dir.read("bad.json"), "{\"id\": ");
}

TEST_F(CanvasStoreTest, RecordsAndColoursFollowTheirDefaults) {
  EXPECT_EQ(documents::canvas_record(Json::object()),
            json::parse(R"({"id": null, "title": "未命名画布", "icon": "🧩", "kind": "classic", "owner": "",
              "color": "", "pinned": false, "created_at": 0, "updated_at": 0, "deleted_at": 0, "node_count": 0})"));
  // Defaults fill missing keys only: the null title stays null. Owner is cut from 60 to 40
  // characters, colour and kind are normalised, the number 1 becomes true, and nodes are reduced
  // to their count.
  const Json r = documents::canvas_record({{"title", nullptr}, {"owner", std::string(60, 'o')}, {"color", " Teal "},
                                           {"pinned", 1}, {"nodes", {1, 2, 3}}, {"kind", "SMART"}});
  EXPECT_EQ(r["title"], nullptr);
  EXPECT_EQ(r["owner"], std::string(40, 'o'));
  EXPECT_EQ(r["color"], "teal");
  EXPECT_EQ(r["pinned"], true);
  EXPECT_EQ(r["node_count"], 3);
  EXPECT_EQ(r["kind"], "smart");
  for (const Json& v : {Json("purple"), Json(nullptr), Json(3)}) EXPECT_EQ(documents::normalize_canvas_color(v), "");
}

TEST_F(CanvasStoreTest, TrashCleanUpKeepsTheCutoffAndIgnoresOtherFiles) {
  const std::int64_t cutoff = now - documents::CANVAS_TRASH_RETENTION_MS;
  put("at.json", {{"id", "at"}, {"deleted_at", cutoff}});
  // One millisecond before the cutoff is enough to expire; a time equal to the cutoff is not.
  put("older.json", {{"id", "older"}, {"deleted_at", cutoff - 1}});
  put("frac.json", {{"id", "frac"}, {"deleted_at", static_cast<double>(cutoff) + 0.5}});
  put("live.json", {{"id", "live"}, {"updated_at", 1}});
  // This and the .bak file carry a long expired time, so they would be removed if their extensions
  // were accepted.
  put("upper.JSON", {{"id", "upper"}, {"deleted_at", 1}});
  put("old.json.bak", {{"id", "bak"}, {"deleted_at", 1}});
  dir.write("broken.json", "{\"deleted_at\": 1");
  // A text time marks the canvas as trashed and sorts as 0, yet must not be cleaned up as 0, which
  // would lie far before the cutoff.
  put("text.json", {{"id", "text"}, {"deleted_at", "soon"}});

  // Equal trash times keep the folder's order; a time that is no number sorts as 0.
  const std::vector<std::string> trashed = ids(store.list_deleted_canvases());
  ASSERT_EQ(trashed.size(), 3u);
  // at and frac tie, and the order of a folder is not fixed, so they are compared as a set.
  EXPECT_EQ(std::set<std::string>(trashed.begin(), trashed.begin() + 2), (std::set<std::string>{"at", "frac"}));
  EXPECT_EQ(trashed[2], "text");
  // No clean-up was called by hand: listing the trash removed the expired file.
  EXPECT_FALSE(fs::exists(dir / "older.json"));
  // frac's fraction is cut off: it stands at the cutoff and survives
  for (const char* kept : {"at.json", "frac.json", "upper.JSON", "old.json.bak", "broken.json", "text.json"})
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  EXPECT_EQ(ids(store.list_canvases()), (std::vector<std::string>{"live"}));

  now += 1;  // one millisecond later "at" has expired too
  store.cleanup_expired_canvas_trash();
  EXPECT_FALSE(fs::exists(dir / "at.json"));
  EXPECT_TRUE(fs::exists(dir / "broken.json"));
}

TEST_F(CanvasStoreTest, ListsSortStablyAndSeeFilesChangedByOthers) {
  put("a.json", {{"id", "a"}, {"updated_at", 100}});
  put("b.json", {{"id", "b"}, {"pinned", true}, {"updated_at", 1}});
  put("c.json", {{"id", "c"}, {"updated_at", 0}, {"created_at", 150}});
  put("d.json", {{"id", "d"}, {"created_at", 50}});
  put("t1.json", {{"id", "t1"}, {"deleted_at", now - 10}, {"pinned", true}});
  put("t2.json", {{"id", "t2"}, {"deleted_at", now - 5}});
  // b leads because it is pinned. The rest sort newest first, with created_at standing in for a
  // zero or missing updated_at: c 150, a 100, d 50.
  EXPECT_EQ(ids(store.list_canvases()), (std::vector<std::string>{"b", "c", "a", "d"}));
  // Pinning has no effect in the trash: t1 is pinned but was trashed five milliseconds earlier.
  EXPECT_EQ(ids(store.list_deleted_canvases()), (std::vector<std::string>{"t2", "t1"}));

  // Another process rewrites a file (same size) and adds one: the next list shows both.
  put("a.json", {{"id", "a"}, {"updated_at", 900}});
  put("e.json", {{"id", "e"}, {"updated_at", 500}});
  fs::remove(dir / "d.json");
  // a now has 900, e 500 and c still 150. Changing 100 to 900 keeps the length, so file size alone
  // would not reveal the rewrite.
  EXPECT_EQ(ids(store.list_canvases()), (std::vector<std::string>{"b", "a", "e", "c"}));

  // Writes through the store show at once.
  store.update("c", false, [](Json&) { return CanvasStore::Write::Stamp; });
  EXPECT_EQ(ids(store.list_canvases()), (std::vector<std::string>{"b", "c", "a", "e"}));
  store.purge("c");
  store.purge("never-there");
  EXPECT_EQ(ids(store.list_canvases()), (std::vector<std::string>{"b", "a", "e"}));
}

// Many files read at once (a first listing) list as reading them one by one does: the folder's
// order under equal times, unreadable files passed over, trashed ones apart.
TEST_F(CanvasStoreTest, ManyFilesReadAtOnceListAsOneByOne) {
  // This store shares the folder and lists after each new file, while the fixture's store first
  // lists once all 300 exist.
  CanvasStore one_by_one{dir.path(), lock, [this] { return now; }};
  for (int i = 0; i < 300; ++i) {
    const std::string id = "c" + std::to_string(i);
    // Six numbers below 300 leave remainder 7 and six leave 9, so 6 files are unreadable and 6 are
    // trashed, leaving the 288 expected at the end.
    if (i % 50 == 7) {
      dir.write(id + ".json", "{\"id\": ");
    } else if (i % 50 == 9) {
      put(id + ".json", {{"id", id}, {"deleted_at", now - i}});
    } else {
      put(id + ".json", {{"id", id}, {"updated_at", i % 3}, {"pinned", i % 40 == 0}});
    }
    one_by_one.list_canvases();
  }
  EXPECT_EQ(store.list_canvases(), one_by_one.list_canvases());
  EXPECT_EQ(store.list_deleted_canvases(), one_by_one.list_deleted_canvases());
  EXPECT_EQ(store.list_canvases().size(), 288u);
}

TEST_F(CanvasStoreTest, StampsAreAlwaysLaterThanTheStoredTime) {
  const Json doc = store.new_canvas("", "", "");
  EXPECT_EQ(doc["created_at"], now);
  EXPECT_EQ(doc["updated_at"], now);
  const Json again = store.update(doc["id"], false, [](Json&) { return CanvasStore::Write::Stamp; });
  EXPECT_EQ(again["updated_at"], now + 1);  // same clock reading, still later
  // Keep leaves updated_at at the last stamp although the callback changed a field.
  const Json kept = store.update(doc["id"], false, [](Json& d) {
    d["pinned"] = true;
    return CanvasStore::Write::Keep;
  });
  EXPECT_EQ(kept["updated_at"], now + 1);
  // A document whose id differs from its file name is written to the file of its own id.
  put("copy.json", {{"id", "orig"}, {"title", "t"}});
  store.update("copy", false, [](Json&) { return CanvasStore::Write::Stamp; });
  EXPECT_TRUE(fs::exists(dir / "orig.json"));
}

}  // namespace
}  // namespace morvat
