// The prompt library routes in the assembled application: every change with its positions, ids
// and active-library rules, every refusal (which must write nothing), the preset file setting,
// and concurrent additions.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/regex.hpp"
#include "support/app_fixture.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

struct PromptLibraries : ::testing::Test {
  test::AppFixture f;

  fs::path file() const { return f.user_data_dir() / "data" / "prompt_libraries.json"; }
  // Reads the file again at each call, so it shows what the latest request left on disk and not
  // what an earlier answer claimed.
  Json stored() const { return json::parse(f.dir().read(file())); }

  // A wrong status is reported with the reply's body but does not end the test, and the body is
  // parsed either way, so this suits routes that answer JSON on refusals too.
  Json call(const std::string& method, const std::string& target, const std::string& body = "",
            int status = 200) {
    test::HeaderPairs headers;
    // A request without a body carries no content type, as with the DELETE calls below.
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    const auto reply = f.request(method, target, headers, body);
    EXPECT_EQ(reply.status, status) << method << " " << target << " " << reply.body;
    return json::parse(reply.body);
  }
  // A refusal: its status and text, and the file exactly as it was.
  void refused(const std::string& method, const std::string& target, const std::string& body, int status,
               const std::string& detail) {
    // A refusal may come before the file exists; then it must still be absent afterwards.
    const bool existed = fs::exists(file());
    const std::string before = existed ? f.dir().read(file()) : "";
    // The time catches a rewrite with identical bytes, which the comparison of contents would let
    // through.
    const auto mtime = existed ? fs::last_write_time(file()) : fs::file_time_type{};
    EXPECT_EQ(call(method, target, body, status), Json({{"detail", detail}})) << method << " " << target;
    // ASSERT returns from this helper only, so the calling test goes on; it also keeps the reads
    // below from touching a missing file.
    ASSERT_EQ(fs::exists(file()), existed);
    if (existed) {
      EXPECT_EQ(f.dir().read(file()), before);
      EXPECT_EQ(fs::last_write_time(file()), mtime);
    }
  }
  // The answer's library document equals the file.
  Json library_of(const Json& answer) {
    // Every member counts here, so a change that was answered but not saved, or saved differently,
    // fails at once.
    EXPECT_EQ(answer["library"], stored());
    return answer["library"];
  }
  Json add_item(const std::string& body) { return call("POST", "/api/prompt-libraries/items", body); }
};

// Keeps the order of the list, so comparing with a literal vector checks positions as well as
// membership.
std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> out;
  for (const Json& e : list) out.push_back(e["id"].get<std::string>());
  return out;
}

TEST_F(PromptLibraries, AFreshDataFolderGetsTheDefaultDocument) {
  // Reading is enough to create the file: library_of on the next line compares the answer with
  // what is already on disk.
  const Json answer = call("GET", "/api/prompt-libraries");
  const Json doc = library_of(answer);
  EXPECT_EQ(doc["active_library_id"], "system");
  ASSERT_EQ(doc["libraries"].size(), 1u);
  EXPECT_EQ(ids_of(doc["libraries"][0]["categories"]),
            (std::vector<std::string>{"view", "storyboard", "character", "product", "lighting", "custom"}));
  EXPECT_EQ(doc["libraries"][0]["items"], Json::array());
}

TEST_F(PromptLibraries, Libraries) {
  static const Regex lib_id("^lib_[0-9a-f]{12}$");
  // An empty name is accepted and replaced by a default; the new library goes last and becomes the
  // active one.
  const Json a = call("POST", "/api/prompt-libraries", R"({"name": ""})");
  const Json doc = library_of(a);
  const std::string id = a["prompt_library"]["id"];
  EXPECT_TRUE(lib_id.contains(id)) << id;
  EXPECT_EQ(a["prompt_library"]["name"], "提示词库");
  EXPECT_EQ(a["prompt_library"]["categories"], Json::array());
  EXPECT_EQ(doc["libraries"].back()["id"], id);
  EXPECT_EQ(doc["active_library_id"], id);

  // Each of the two characters that cannot stay becomes one underscore, so "a/b:c" keeps its
  // length.
  EXPECT_EQ(call("POST", "/api/prompt-libraries", R"({"name": "a/b:c"})")["prompt_library"]["name"], "a_b_c");
  // 200 letters are cut to the first 120 instead of being refused.
  const Json b = call("POST", "/api/prompt-libraries", json::dump_compact(Json{{"name", std::string(200, 'n')}}));
  EXPECT_EQ(b["prompt_library"]["name"], std::string(120, 'n'));
  // This is the third library created here, so it is the active one when the deletions start; the
  // renames between do not change that.
  const std::string b_id = b["prompt_library"]["id"];

  // Renaming: an empty name keeps the name; the system library can be renamed.
  EXPECT_EQ(call("PATCH", "/api/prompt-libraries/" + id, R"({"name": ""})")["prompt_library"]["name"], "提示词库");
  EXPECT_EQ(call("PATCH", "/api/prompt-libraries/" + id, R"({"name": "Mine"})")["prompt_library"]["name"], "Mine");
  EXPECT_EQ(library_of(call("PATCH", "/api/prompt-libraries/system", R"({"name": "S"})"))["libraries"][0]["name"], "S");

  // Deleting an inactive library keeps the active one; deleting the active one makes "system" active.
  EXPECT_EQ(library_of(call("DELETE", "/api/prompt-libraries/" + id))["active_library_id"], b_id);
  const Json after = library_of(call("DELETE", "/api/prompt-libraries/" + b_id));
  EXPECT_EQ(after["active_library_id"], "system");
  // Of the three created, two were deleted: "system" and "a_b_c" remain.
  EXPECT_EQ(after["libraries"].size(), 2u);

  refused("PATCH", "/api/prompt-libraries/nope", R"({"name": "x"})", 404, "提示词库不存在");
  refused("DELETE", "/api/prompt-libraries/system", "", 400, "系统提示词库不能删除，可以删除其中的提示词");
  refused("DELETE", "/api/prompt-libraries/nope", "", 404, "提示词库不存在");
  // With no body at all the request fails as a form (422), before the rules behind the 400 and 404
  // answers apply.
  EXPECT_EQ(f.request("PATCH", "/api/prompt-libraries/system").status, 422);
}

TEST_F(PromptLibraries, Items) {
  static const Regex tpl_id("^tpl_[0-9a-f]{12}$");
  // B becomes active and sits at index 1, behind the system library at index 0; the indexes below
  // rely on that.
  call("POST", "/api/prompt-libraries", R"({"name": "B"})");
  // An empty library_id takes the active library; one that names no library the first library.
  const Json first = add_item(R"({"positive": " one ", "negative": "n", "scene": "s", "category": "view", "name": "N"})");
  EXPECT_TRUE(tpl_id.contains(first["item"]["id"].get<std::string>()));
  // Blanks around the text are trimmed, so " one " is stored as "one".
  EXPECT_EQ(first["item"]["positive"], "one");
  EXPECT_EQ(first["item"]["created_at"], first["item"]["updated_at"]);
  EXPECT_EQ(library_of(first)["libraries"][1]["items"][0], first["item"]);
  const Json second = add_item(R"({"library_id": "nope", "positive": "two"})");
  const Json doc = library_of(second);
  // Adding also moves the active mark: B was active, the unknown id fell back to the first
  // library, and that one is active now.
  EXPECT_EQ(doc["active_library_id"], "system");
  EXPECT_EQ(doc["libraries"][0]["items"][0], second["item"]);
  const Json third = add_item(R"({"library_id": "system", "positive": "three"})");
  // New items go to the front: "three" was added after "two" and stands before it.
  EXPECT_EQ(ids_of(library_of(third)["libraries"][0]["items"]),
            (std::vector<std::string>{third["item"]["id"], second["item"]["id"]}));
  // Trimming comes before the check, so a text of blanks counts as empty.
  refused("POST", "/api/prompt-libraries/items", R"({"positive": "  "})", 400, "提示词内容不能为空");

  // An update that sends only the positive renames, moves and clears; an empty positive keeps it.
  const std::string id = first["item"]["id"];
  // No library is named and the active one is now "system", yet the item is found in B.
  const Json updated = call("PATCH", "/api/prompt-libraries/items/" + id, R"({"positive": "new"})");
  EXPECT_EQ(updated["item"]["id"], id);
  // Fields left out of an update take their defaults and do not keep their old values: "N" becomes
  // the default name, "view" becomes "custom".
  EXPECT_EQ(updated["item"]["name"], "提示词");
  EXPECT_EQ(updated["item"]["category"], "custom");
  EXPECT_EQ(updated["item"]["negative"], "");
  EXPECT_EQ(updated["item"]["scene"], "");
  EXPECT_EQ(updated["item"]["created_at"], first["item"]["created_at"]);
  EXPECT_EQ(library_of(updated)["libraries"][1]["items"][0], updated["item"]);
  EXPECT_EQ(call("PATCH", "/api/prompt-libraries/items/" + id, R"({"positive": "", "name": "M"})")["item"]["positive"], "new");
  // Naming a library limits the search to it: the item exists, but in B.
  refused("PATCH", "/api/prompt-libraries/items/" + id, R"({"library_id": "system", "positive": "x"})", 404, "提示词不存在");
  refused("PATCH", "/api/prompt-libraries/items/nope", R"({"positive": "x"})", 404, "提示词不存在");

  // One id in two libraries: both go, and the answer says 1.
  Json twin = stored();
  // The system library now holds three items: "three", "two" and the copy. Deleting the shared id
  // must leave two there and none in B.
  twin["libraries"][0]["items"].push_back(twin["libraries"][1]["items"][0]);
  f.dir().write(file(), json::dump_pretty(twin, 2));
  const Json removed = call("DELETE", "/api/prompt-libraries/items/" + id);
  EXPECT_EQ(removed["removed"], 1);
  EXPECT_EQ(library_of(removed)["libraries"][1]["items"], Json::array());
  EXPECT_EQ(removed["library"]["libraries"][0]["items"].size(), 2u);
  refused("DELETE", "/api/prompt-libraries/items/" + id, "", 404, "提示词不存在");

  refused("POST", "/api/prompt-libraries/items/delete", R"({"ids": []})", 400, "没有选择提示词");
  // Empty ids are dropped first, so two of them are the same as an empty list.
  refused("POST", "/api/prompt-libraries/items/delete", R"({"ids": ["", ""]})", 400, "没有选择提示词");
  // Unlike the deletion of a single item, a batch with unknown ids succeeds and counts what it
  // found; below, two of three ids are found.
  EXPECT_EQ(call("POST", "/api/prompt-libraries/items/delete", R"({"ids": ["nope"]})")["removed"], 0);
  const Json batch = call("POST", "/api/prompt-libraries/items/delete",
                          json::dump_compact(Json{{"ids", {second["item"]["id"], third["item"]["id"], "nope"}}}));
  EXPECT_EQ(batch["removed"], 2);
  EXPECT_EQ(library_of(batch)["libraries"][0]["items"], Json::array());
}

TEST_F(PromptLibraries, Categories) {
  // Category ids end in ten hex digits, where library and item ids have twelve.
  static const Regex pcat_id("^pcat_[0-9a-f]{10}$");
  refused("PATCH", "/api/prompt-libraries/categories/view", R"({"name": "   "})", 400, "分组名称不能为空");
  EXPECT_FALSE(fs::exists(file()));  // refused before the store is read

  // With neither library nor name given, the category goes to the end of the active library,
  // "system" in a fresh store, under a default name.
  const Json added = call("POST", "/api/prompt-libraries/categories", "{}");
  const std::string id = added["category"]["id"];
  EXPECT_TRUE(pcat_id.contains(id)) << id;
  EXPECT_EQ(added["category"]["name"], "新分组");
  EXPECT_EQ(library_of(added)["libraries"][0]["categories"].back(), added["category"]);

  // A library holding the same category id as the system library: a rename reaches both.
  const std::string other = call("POST", "/api/prompt-libraries", R"({"name": "B"})")["prompt_library"]["id"];
  // B starts without categories, so "Own" is at index 0 and the copy pushed below lands at index
  // 1.
  const Json own = call("POST", "/api/prompt-libraries/categories", json::dump_compact(Json{{"library_id", other}, {"name", "Own"}}));
  Json doc = stored();
  doc["libraries"][1]["categories"].push_back(added["category"]);
  // Item "a" is in the category that gets deleted; "b" is in one that B does not list, to show
  // that other items are left alone.
  doc["libraries"][1]["items"] = Json::array({Json{{"id", "a"}, {"positive", "p"}, {"category", id}},
                                              Json{{"id", "b"}, {"positive", "p"}, {"category", "view"}}});
  doc["libraries"][0]["items"] = Json::array({Json{{"id", "c"}, {"positive", "p"}, {"category", "view"}}});
  f.dir().write(file(), json::dump_pretty(doc, 2));
  const Json renamed = library_of(call("PATCH", "/api/prompt-libraries/categories/" + id, R"({"name": "R"})"));
  EXPECT_EQ(renamed["libraries"][0]["categories"].back()["name"], "R");
  EXPECT_EQ(renamed["libraries"][1]["categories"][1]["name"], "R");
  refused("PATCH", "/api/prompt-libraries/categories/nope", R"({"name": "x"})", 404, "分组不存在");

  // Items of a deleted category go to the library's first remaining category.
  const Json deleted = library_of(call("DELETE", "/api/prompt-libraries/categories/" + id));
  // "Own" is all that B has left once the shared category is gone, so "a" moves there.
  EXPECT_EQ(deleted["libraries"][1]["items"][0]["category"], own["category"]["id"]);
  EXPECT_EQ(deleted["libraries"][1]["items"][1]["category"], "view");
  refused("DELETE", "/api/prompt-libraries/categories/" + id, "", 404, "分组不存在");

  // The last system category gone: its items move to "custom" and the six defaults come back.
  for (const char* builtin : {"view", "storyboard", "character", "product", "lighting"}) {
    // Item "c" starts in "view", the first to go, and so moves on with each deletion until
    // "custom" is the one category left.
    call("DELETE", std::string("/api/prompt-libraries/categories/") + builtin);
  }
  const Json restored = library_of(call("DELETE", "/api/prompt-libraries/categories/custom"));
  EXPECT_EQ(restored["libraries"][0]["items"][0]["category"], "custom");
  EXPECT_EQ(ids_of(restored["libraries"][0]["categories"]),
            (std::vector<std::string>{"view", "storyboard", "character", "product", "lighting", "custom"}));
}

TEST_F(PromptLibraries, ConcurrentAdditionsAllLand) {
  // Creates the document first, so the threads compete over additions alone and not over the first
  // write.
  call("GET", "/api/prompt-libraries");
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([this, i] {
      // For i = 7 the pieces of the body join to {"positive": "p7"}.
      const auto reply = f.request("POST", "/api/prompt-libraries/items", {{"Content-Type", "application/json"}},
                                   R"({"positive": "p)" + std::to_string(i) + "\"}");
      EXPECT_EQ(reply.status, 200);
    });
  }
  for (auto& t : threads) t.join();
  // Two additions that read the same old document would lose one item, and the count would fall
  // below 20.
  EXPECT_EQ(stored()["libraries"][0]["items"].size(), 20u);
}

TEST(PromptLibraryPresets, AFreshStoreStartsWithThePresetTemplates) {
  // The setting is a list split at colons: blanks around an entry are dropped, and neither the
  // missing file nor the empty last entry stops the rest. The relative path is found under the
  // program folder.
  test::AppFixture f({.env = {{"PROMPT_TEMPLATE_PATHS", " missing.md : presets/t.md : "}}});
  f.dir().write(f.program_dir() / "presets" / "t.md",
                "## 预设1：光影\n### 正向提示词\nlight\n## 预设2：无\n### 适用场景\nx\n");
  const Json doc = json::parse(f.get("/api/prompt-libraries").body)["library"];
  const Json& items = doc["libraries"][0]["items"];
  // The second preset has a scene but no positive prompt, so it yields no item.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], "builtin_md_1");
  EXPECT_EQ(items[0]["category"], "lighting");
  EXPECT_EQ(items[0]["positive"], "light");
}

}  // namespace
}  // namespace morvat
