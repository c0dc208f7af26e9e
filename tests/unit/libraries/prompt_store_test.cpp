/*
 * Checks how a prompt library document is brought into its standard form and how the store keeps
 * that form on disk. The first tests call normalize_prompt_libraries directly and compare its
 * result with expected documents built by small helpers, after masking random ids. The later ones
 * go through a store in a temporary folder whose clock and console belong to the fixture, so times
 * and reports can be checked exactly. Loading normalizes the file and writes it back only when
 * something other than key order, number spelling or document time differs. Unusable files are set
 * aside as backups before the default is written.
 */
#include "libraries/prompt_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/regex.hpp"
#include "support/temp_dir.hpp"

namespace morvat::libraries {
namespace {

namespace fs = std::filesystem;

// A fixed time in milliseconds, so that times filled in for missing ones can be compared exactly.
constexpr std::int64_t kNow = 1700000000000;

// Without a list the console stays unset, and the preset source is unset as well; normalizing has
// to work without either.
PromptNormalizeContext ctx(std::vector<std::string>* lines = nullptr) {
  PromptNormalizeContext c;
  c.now_ms = kNow;
  if (lines) c.console = [lines](std::string_view line) { lines->emplace_back(line); };
  return c;
}

// New ids are random: they are checked for their form and replaced by a placeholder.
Json masked(Json v) {
  // The patterns are anchored, so an id of the wrong length or alphabet is not masked and shows up
  // as a difference in the comparison.
  static const Regex tpl("^tpl_[0-9a-f]{12}$"), lib("^lib_[0-9a-f]{12}$");
  if (v.is_string()) {
    if (tpl.contains(v.get<std::string>())) return "<tpl>";
    if (lib.contains(v.get<std::string>())) return "<lib>";
  }
  if (v.is_structured()) {
    // Descends through arrays and objects alike, so generated ids are replaced at any depth.
    for (auto& child : v) child = masked(child);
  }
  return v;
}

// The order counts: a system library without categories must get exactly this list.
Json defaults() {
  return Json::parse(R"([{"id":"view","name":"视角"},{"id":"storyboard","name":"分镜"},{"id":"character","name":"角色"},
                         {"id":"product","name":"产品"},{"id":"lighting","name":"光影"},{"id":"custom","name":"我的"}])");
}

Json library(std::string id, std::string name, Json categories = Json::array(), Json items = Json::array()) {
  // The system flag follows from the id alone, so expected libraries cannot contradict it.
  const bool system = id == "system";
  return Json{{"id", id}, {"name", name}, {"type", "prompt"}, {"readonly", false}, {"system", system},
              {"categories", categories}, {"items", items}};
}

Json system_library(Json items = Json::array()) { return library("system", "系统提示词库", defaults(), items); }

Json item(std::string id, std::string positive, Json extra = Json::object()) {
  Json out = {{"id", id},       {"name", "提示词"}, {"category", "custom"},   {"scene", ""},
              {"positive", positive}, {"negative", ""},  {"params", Json::object()}, {"created_at", kNow},
              {"updated_at", kNow}};
  // Members of extra replace the defaults above in place, so a test names only the fields in which
  // it differs.
  for (auto& [k, v] : extra.items()) out[k] = v;
  return out;
}

TEST(PromptLibraryNormalization, Table) {
  // Ten characters over the limit, so the expected id is cut to 60.
  const std::string long_id(70, 'a');
  // An entry may lack its id or its name: "product" then serves as both, "lighting" is matched by
  // name, and an empty name becomes "custom". The slash in "a/b" turns into an underscore and the
  // number is dropped. In a library other than the system one, only the pcat_ entry remains.
  const Json odd_categories = Json::parse(
      R"([{"id": "product"}, {"name": "lighting"}, {"name": ""}, {"id": "pcat_1a2b3c4d5e", "name": "a/b"}, 7])");
  // Expected libraries hold masked ids; the active id defaults to "system" because most rows do
  // not set one.
  struct Case {
    const char* what;
    Json doc;
    Json libraries;  // expected, new ids masked
    std::string active = "system";
  };
  // In the item row, "text" stands in for "positive" and is trimmed, and "item_id" for "id". The
  // id "a b!" becomes "a_b_", and the scene is cut from 600 to 500 characters while the prompt
  // keeps all 3000. Times are read leniently: " 1_000 " gives 1000, 12.9 gives 12 and true gives
  // 1; a missing updated_at takes the value of created_at. Parameters that are not an object
  // become an empty one, and unknown fields are dropped.
  const std::vector<Case> cases = {
      {"not an object", Json::array(), Json::array({system_library()})},
      {"a library with a space in its id and nothing else",
       Json{{"libraries", Json::array({Json{{"id", "my lib"}, {"name", "Mine"}}})}},
       Json::array({system_library(), library("my_lib", "Mine")})},
      {"the first of two libraries with one id wins; text entries go",
       Json{{"libraries", Json::parse(R"(["x", {"id": "a", "name": "A1", "items": [{"id": "i", "positive": "p"}]},
                                          {"id": "a", "name": "A2", "items": [{"id": "j", "positive": "q"}]}])")}},
       Json::array({system_library(), library("a", "A1", Json::array(), Json::array({item("i", "p")}))})},
      {"the first of two items with one id wins inside a library, not across libraries",
       Json{{"libraries", Json::parse(R"([{"id": "system", "items": [{"id": "i", "positive": "1"}, {"id": "i", "positive": "2"}, 5]},
                                          {"id": "b", "items": [{"id": "i", "positive": "3"}]}])")}},
       Json::array({system_library(Json::array({item("i", "1")})),
                    library("b", "提示词库", Json::array(), Json::array({item("i", "3")}))})},
      {"built-in categories stay only in the system library",
       Json{{"libraries", Json::array({Json{{"id", "system"}, {"categories", odd_categories}},
                                       Json{{"id", "b"}, {"categories", odd_categories}}})}},
       Json::array({library("system", "系统提示词库",
                            Json::parse(R"([{"id":"product","name":"product"},{"id":"lighting","name":"lighting"},
                                            {"id":"custom","name":"custom"},{"id":"pcat_1a2b3c4d5e","name":"a_b"}])")),
                    library("b", "提示词库", Json::parse(R"([{"id":"pcat_1a2b3c4d5e","name":"a_b"}])"))})},
      {"an empty system category list gets the defaults back, one category does not",
       Json{{"libraries", Json::array({Json{{"id", "system"}, {"categories", Json::array()}}})}},
       Json::array({system_library()})},
      {"one system category stays alone",
       Json{{"libraries", Json::parse(R"([{"id": "system", "name": "S", "categories": [{"id": "view", "name": "V"}]}])")}},
       Json::array({library("system", "S", Json::parse(R"([{"id":"view","name":"V"}])"))})},
      {"an active id that names no library",
       Json{{"active_library_id", "gone"}, {"libraries", Json::array({Json{{"id", "b"}}})}},
       Json::array({system_library(), library("b", "提示词库")})},
      {"an existing active id stays",
       Json{{"active_library_id", "b"}, {"libraries", Json::array({Json{{"id", "b"}}})}},
       Json::array({system_library(), library("b", "提示词库")}), "b"},
      {"item fields",
       Json{{"libraries",
             Json::array({Json{{"id", "system"},
                               {"items", Json::array({
                                             Json{{"text", "  only text  "}},
                                             Json{{"id", "a b!"}, {"positive", "p"}, {"category", "my"}, {"name", "x:y"}},
                                             Json{{"item_id", long_id}, {"positive", "p"}, {"category", "分组"}},
                                             Json{{"id", "t"}, {"positive", std::string(3000, 'p')}, {"scene", std::string(600, 's')},
                                                  {"params", {{"k", 1}}}, {"extra", 1}, {"created_at", " 1_000 "}},
                                             Json{{"id", "u"}, {"positive", "p"}, {"created_at", 12.9}, {"updated_at", true},
                                                  {"params", "no object"}},
                                         })}}})}},
       Json::array({system_library(Json::array({
           item("<tpl>", "only text"),
           item("a_b_", "p", {{"name", "x_y"}}),
           item(std::string(60, 'a'), "p", {{"category", "_"}}),
           item("t", std::string(3000, 'p'),
                {{"scene", std::string(500, 's')}, {"params", {{"k", 1}}}, {"created_at", 1000}, {"updated_at", 1000}}),
           item("u", "p", {{"created_at", 12}, {"updated_at", 1}}),
       }))})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Json out = normalize_prompt_libraries(c.doc, ctx());
    // Exactly three members remain at the top: the active id, the libraries and the time.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out["active_library_id"], c.active);
    EXPECT_EQ(masked(out["libraries"]), c.libraries);
    EXPECT_EQ(out["updated_at"], kNow);
    // Normalising twice changes nothing.
    EXPECT_TRUE(json::same_value(normalize_prompt_libraries(out, ctx()), out));
  }
}

TEST(PromptLibraryNormalization, UnreadableTimesCountAsEmptyAndAreReported) {
  std::vector<std::string> lines;
  // Four values cannot be read as a time: the document's own, both of item "a", and updated_at of
  // item "b". Each is reported once, which gives the four lines expected below.
  const Json doc = Json::parse(R"({"updated_at": "1.5", "libraries": [{"id": "system", "items": [
      {"id": "a", "positive": "p", "created_at": "1.5", "updated_at": [1]},
      {"id": "b", "positive": "p", "created_at": 5, "updated_at": {"x": 1}}]}]})");
  const Json out = normalize_prompt_libraries(doc, ctx(&lines));
  const Json& items = out["libraries"][0]["items"];
  EXPECT_EQ(items[0]["created_at"], kNow);
  // Falls back to created_at, which was itself replaced by the current time.
  EXPECT_EQ(items[0]["updated_at"], kNow);
  EXPECT_EQ(items[1]["created_at"], 5);
  EXPECT_EQ(items[1]["updated_at"], 5);  // falls back to created_at
  EXPECT_EQ(out["updated_at"], kNow);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("system"), std::string::npos);
  EXPECT_NE(lines[0].find("a"), std::string::npos);
  EXPECT_NE(lines[0].find("created_at"), std::string::npos);
}

TEST(PromptLibraryNormalization, SeedTakesThePresetsOnlyWhenTheSystemLibraryIsMissing) {
  int asked = 0;
  PromptNormalizeContext c = ctx();
  c.builtin_templates = [&asked] {
    ++asked;
    // The second preset repeats the id of the first and must be dropped. Fields that a stored item
    // does not have, such as the number and the English texts, must not survive either.
    return Json::parse(R"([{"id": "builtin_md_01", "number": "01", "name": "N", "name_en": "N", "category": "view",
                            "scene": "S", "scene_en": "S", "positive": "P", "negative": "", "params": {"a": "b"},
                            "builtin": true},
                           {"id": "builtin_md_01", "positive": "again"}])");
  };
  const Json seeded = normalize_prompt_libraries(Json::object(), c);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(seeded["libraries"][0]["items"],
            Json::array({item("builtin_md_01", "P", {{"name", "N"}, {"category", "view"}, {"scene", "S"}, {"params", {{"a", "b"}}}})}));
  // The system library exists but has no items. It stays empty and the presets are not asked for,
  // so a library the user has emptied is not filled again.
  normalize_prompt_libraries(Json{{"libraries", Json::array({Json{{"id", "system"}}})}}, c);
  EXPECT_EQ(asked, 1);
}

// ---- The file ------------------------------------------------------------------------------------

struct StoreFixture {
  test::TempDir dir;
  std::vector<std::string> lines;
  // Tests move this forward to make a later write recognizable by its time.
  std::int64_t now = kNow;
  // Declared last because its options use dir and its callbacks refer to lines and now, which must
  // exist first and outlive it. The callbacks capture this, so the fixture must stay where it was
  // created.
  PromptLibraryStore store{PromptLibraryStore::Options{
      .file = dir / "data/prompt_libraries.json",
      .data_dir = dir / "data",
      .builtin_templates = {},
      .console = [this](std::string_view line) { lines.emplace_back(line); },
      .clock = [this] { return now; }}};

  fs::path file() const { return store.file(); }
  std::string bytes() const { return dir.read("data/prompt_libraries.json"); }
  void write(std::string_view text) const { dir.write("data/prompt_libraries.json", text); }
  // Needs the data folder to exist, since iterating over a missing one throws; tests call it after
  // writing a file.
  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir / "data")) {
      if (e.path().filename().string().starts_with("prompt_libraries.json.bak-")) out.push_back(e.path());
    }
    return out;
  }
};

TEST(PromptLibraryStore, AFreshStoreIsWrittenInTheFileFormat) {
  StoreFixture f;
  const Json loaded = f.store.load_prompt_libraries();
  // Pins the file byte for byte: two spaces of indentation, this member order, unescaped Chinese
  // text and no newline at the end.
  const std::string expected = R"({
  "active_library_id": "system",
  "libraries": [
    {
      "id": "system",
      "name": "系统提示词库",
      "type": "prompt",
      "readonly": false,
      "system": true,
      "categories": [
        {
          "id": "view",
          "name": "视角"
        },
        {
          "id": "storyboard",
          "name": "分镜"
        },
        {
          "id": "character",
          "name": "角色"
        },
        {
          "id": "product",
          "name": "产品"
        },
        {
          "id": "lighting",
          "name": "光影"
        },
        {
          "id": "custom",
          "name": "我的"
        }
      ],
      "items": []
    }
  ],
  "updated_at": 1700000000000
})";
  EXPECT_EQ(f.bytes(), expected);
  EXPECT_EQ(json::dump_pretty(loaded, 2), expected);
  // Without an argument the public view shows the stored document. An empty object is normalized
  // instead, which gives the same default here.
  EXPECT_EQ(json::dump_pretty(f.store.public_prompt_libraries(), 2), expected);
  EXPECT_EQ(json::dump_pretty(f.store.public_prompt_libraries(Json::object()), 2), expected);
}

TEST(PromptLibraryStore, LoadingWhatItWroteWritesNothingWhateverTheKeyOrder) {
  StoreFixture f;
  Json doc = f.store.load_prompt_libraries();
  // The fraction in 1.0 matters: further down the same value is written as the integer 1, and the
  // two must count as equal.
  doc["libraries"][0]["items"].push_back(Json{{"id", "i"}, {"positive", "p"}, {"params", {{"n", 1.0}}}});
  f.store.save_prompt_libraries(doc);
  const std::string written = f.bytes();

  // An old document time, the keys of every record reversed, 1.0 written as 1.
  Json reordered = Json::object();
  Json parsed = json::parse(written);
  parsed["updated_at"] = 5;
  // Held in a std::function so that it can call itself. Arrays keep their order, because the order
  // of libraries and items has meaning; only object members are reversed.
  std::function<Json(const Json&)> reverse = [&](const Json& v) -> Json {
    if (v.is_array()) {
      Json out = Json::array();
      for (const Json& e : v) out.push_back(reverse(e));
      return out;
    }
    if (!v.is_object()) return v;
    std::vector<std::pair<std::string, Json>> members;
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), reverse(it.value()));
    Json out = Json::object();
    for (auto it = members.rbegin(); it != members.rend(); ++it) out[it->first] = it->second;
    return out;
  };
  reordered = reverse(parsed);
  reordered["libraries"][0]["items"][0]["params"]["n"] = 1;
  // First the store's own text, then the rearranged one with the old time. Neither may cause a
  // write.
  for (const std::string& text : {written, json::dump_pretty(reordered, 2)}) {
    f.write(text);
    const auto mtime = fs::last_write_time(f.file());
    // With the clock moved on, a rewrite would carry a new time and be seen in the bytes.
    f.now += 1000;
    f.store.load_prompt_libraries();
    EXPECT_EQ(f.bytes(), text);
    // An identical rewrite would leave the bytes alone, so the file time is checked too.
    EXPECT_EQ(fs::last_write_time(f.file()), mtime);
  }
  EXPECT_TRUE(f.lines.empty());
}

TEST(PromptLibraryStore, AnOlderLayoutIsRewrittenOnce) {
  StoreFixture f;
  // Older fields: the prompt is under "text", the time is a string, and categories and names are
  // missing.
  f.write(R"({"libraries": [{"id": "system", "items": [{"id": "a", "text": "old", "created_at": "5"}]}]})");
  const Json loaded = f.store.load_prompt_libraries();
  // What the caller receives and what is stored must be the same document.
  EXPECT_EQ(json::parse(f.bytes()), loaded);
  EXPECT_EQ(loaded["libraries"][0]["items"][0]["positive"], "old");
  EXPECT_EQ(loaded["libraries"][0]["items"][0]["created_at"], 5);
  const auto mtime = fs::last_write_time(f.file());
  f.now += 1000;
  f.store.load_prompt_libraries();
  // The first load left the standard form behind, so the second has nothing to write.
  EXPECT_EQ(fs::last_write_time(f.file()), mtime);
}

TEST(PromptLibraryStore, ARepairedTimeIsStoredAtOnceAndReportedOnce) {
  StoreFixture f;
  // "soon" cannot be read as a time. If the repaired value were not written back, each load would
  // find it again and report it again.
  f.write(R"({"active_library_id": "system", "libraries": [], "updated_at": "soon"})");
  f.store.load_prompt_libraries();
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(json::parse(f.bytes())["updated_at"], kNow);
  f.store.load_prompt_libraries();
  EXPECT_EQ(f.lines.size(), 1u);
}

TEST(PromptLibraryStore, AnUnusableFileIsKeptAndTheDefaultAnswered) {
  // The first two cannot be parsed, and the third is valid JSON but not an object; all take the
  // same path.
  for (const std::string& content : {std::string("\xEF\xBB\xBF\xEF\xBB\xBF{}"), std::string("{"), std::string("[]")}) {
    SCOPED_TRACE(content);
    // A new fixture for each content, so the counts of backups and console lines start at zero.
    StoreFixture f;
    f.write(content);
    const Json loaded = f.store.load_prompt_libraries();
    EXPECT_EQ(masked(loaded["libraries"]), Json::array({system_library()}));
    EXPECT_EQ(json::parse(f.bytes()), loaded);
    const auto kept = f.backups();
    ASSERT_EQ(kept.size(), 1u);
    // The backup holds the original bytes unchanged, so nothing the user had is lost when the
    // default takes its place.
    EXPECT_EQ(f.dir.read(fs::relative(kept[0], f.dir.path())), content);
    ASSERT_EQ(f.lines.size(), 1u);
    // The report names the backup file, so the user can find it.
    EXPECT_NE(f.lines[0].find(kept[0].filename().string()), std::string::npos);
  }
}

TEST(PromptLibraryStore, PublicViewOfAGivenDocumentTouchesNoFile) {
  StoreFixture f;
  // The given document lacks a system library, and the view adds one with the default categories
  // in front. This happens in memory only.
  const Json view = f.store.public_prompt_libraries(Json{{"libraries", Json::array({Json{{"id", "b"}}})}});
  EXPECT_EQ(masked(view["libraries"]), Json::array({system_library(), library("b", "提示词库")}));
  EXPECT_FALSE(fs::exists(f.file()));
}

}  // namespace
}  // namespace morvat::libraries
