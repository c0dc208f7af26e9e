// The canvas document routes in the assembled application: create, open, metadata, touch, the
// full save with its stale-save check and live message, trash, restore and purge.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "support/app_fixture.hpp"
#include "support/ws_test_client.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so a test starts with an application of
// its own. The tests compare two views of a canvas: what a route answers through call() and what
// lies on disk through stored().
struct CanvasRoutes : ::testing::Test {
  test::AppFixture f;

  // Takes the id in its stored form. The routes also accept an id with a dot in it, but no file
  // carries that name.
  fs::path file(const std::string& id) const { return f.user_data_dir() / "data" / "canvases" / (id + ".json"); }
  // Reads the file without going through the routes, so comparing it with a reply shows that the
  // answer is what was saved.
  Json stored(const std::string& id) const { return json::parse(f.dir().read(file(id))); }

  // A null body sends neither a body nor a Content-Type, while Json::object() sends "{}". The
  // status check is an EXPECT, so a wrong status is reported with the reply's text and the test
  // goes on. The body is parsed for refusals too, which lets callers look at "detail".
  Json call(const std::string& method, const std::string& target, const Json& body = nullptr, int status = 200) {
    test::HeaderPairs headers;
    std::string text;
    if (!body.is_null()) {
      headers.emplace_back("Content-Type", "application/json");
      text = json::dump_compact(body);
    }
    const auto reply = f.request(method, target, headers, text);
    EXPECT_EQ(reply.status, status) << method << " " << target << " " << reply.body;
    return json::parse(reply.body);
  }
  Json create(const Json& body = Json::object()) { return call("POST", "/api/canvases", body)["canvas"]; }
  // Plants a document around the API, for states that the routes would not produce, such as a
  // missing icon or a fixed update time. The path is made relative to the fixture's directory
  // before it is handed to write().
  void put_file(const std::string& id, const Json& doc) {
    f.dir().write(fs::relative(file(id), f.dir().path()), json::dump_pretty(doc, 2));
  }
};

TEST_F(CanvasRoutes, CreateOpenAndMetadataFollowTheirDefaults) {
  // The request defaults are not empty: only an empty title and icon give the smart defaults.
  const Json smart = create({{"kind", "smart"}});
  // Title and icon are left out here, so the request defaults fill them before the kind matters.
  // In the next call both are sent empty, and the smart defaults take over.
  EXPECT_EQ(smart["title"], "未命名画布");
  EXPECT_EQ(smart["icon"], "🧩");
  EXPECT_EQ(smart["kind"], "smart");
  const Json bare = create({{"kind", "smart"}, {"title", ""}, {"icon", ""}});
  EXPECT_EQ(bare["title"], "智能画布");
  EXPECT_EQ(bare["icon"], "sparkles");
  const std::string id = bare["id"];
  EXPECT_EQ(call("GET", "/api/canvases/" + id)["canvas"], stored(id));

  // Neither kind nor icon is stored. The small update time 7 is easy to recognise later, when the
  // metadata changes must leave it alone.
  put_file("noicon", {{"id", "noicon"}, {"title", ""}, {"updated_at", 7}});
  // The dot in "no.icon" is dropped, so the request reaches the document "noicon". The missing
  // icon reads as "layers" here, but as "🧩" in the list below.
  EXPECT_EQ(call("GET", "/api/canvases/no.icon/meta"),
            json::parse(R"({"id": "noicon", "updated_at": 7, "title": "", "icon": "layers", "kind": "classic"})"));
  const Json listed = call("GET", "/api/canvases");
  for (const Json& record : listed["canvases"]) {
    if (record["id"] == "noicon") {
      EXPECT_EQ(record["icon"], "🧩");
    }
  }

  // Metadata: an empty title keeps the stored one or gives the default, an empty icon "layers",
  // colours outside the set clear, owners are trimmed and cut; the update time stays.
  Json r = call("POST", "/api/canvases/noicon/meta",
                {{"title", ""}, {"icon", ""}, {"owner", "  " + std::string(60, 'o') + " "}, {"color", " TEAL "},
                 {"pinned", true}})["canvas"];
  EXPECT_EQ(r["title"], "未命名画布");
  EXPECT_EQ(r["icon"], "layers");
  // The 60 letters come with blanks on both sides. Trimming and cutting leave exactly 40 letters.
  EXPECT_EQ(r["owner"], std::string(40, 'o'));
  EXPECT_EQ(r["color"], "teal");
  EXPECT_EQ(r["pinned"], true);
  EXPECT_EQ(r["updated_at"], 7);
  // The title stored by the previous call is no longer empty, so this time an empty title keeps
  // it.
  r = call("POST", "/api/canvases/noicon/meta", {{"title", ""}, {"color", "purple"}})["canvas"];
  EXPECT_EQ(r["title"], "未命名画布");
  EXPECT_EQ(r["color"], "");
  EXPECT_EQ(stored("noicon")["updated_at"], 7);

  EXPECT_EQ(call("GET", "/api/canvases/trash"), json::parse(R"({"canvases": [], "retention_days": 30})"));
  // The ids are percent-encoded Chinese characters. They are refused as invalid with 400, whereas
  // "none" is a well-formed id without a file and gives 404.
  for (const char* target : {"/api/canvases/%E7%94%BB%E5%B8%83", "/api/canvases/%E7%94%BB/meta"}) {
    EXPECT_EQ(call("GET", target, nullptr, 400)["detail"], "无效的画布 ID");
  }
  EXPECT_EQ(call("GET", "/api/canvases/none", nullptr, 404)["detail"], "画布不存在");
  // An object where a boolean belongs fails the request's validation, hence 422 and not 400.
  call("POST", "/api/canvases/noicon/meta", {{"pinned", Json::object()}}, 422);
}

TEST_F(CanvasRoutes, FullSaveAppliesItsRulesAndRefusesStaleBases) {
  const Json classic = create({{"title", "旧"}});
  const std::string id = classic["id"];
  const std::int64_t t1 = classic["updated_at"];
  Json logs = Json::array();
  // The entries are numbered 0 to 500, one more than a save keeps. The oldest one is dropped, so
  // the first entry left is number 1.
  for (int i = 0; i < 501; ++i) logs.push_back({{"n", i}});
  Json saved = call("PUT", "/api/canvases/" + id,
                    {{"title", ""}, {"nodes", {{{"id", "n1"}}}}, {"viewport", {{"x", 9}}}, {"logs", logs},
                     {"base_updated_at", t1}})["canvas"];
  EXPECT_EQ(saved, stored(id));
  EXPECT_EQ(saved["title"], "旧");  // empty: the stored title stays
  EXPECT_EQ(saved["icon"], "🧩");   // omitted: the request default
  EXPECT_EQ(saved["viewport"], json::parse(R"({"x": 0, "y": 0, "scale": 1})"));  // classic keeps its own
  EXPECT_EQ(saved["logs"].size(), 500u);
  EXPECT_EQ(saved["logs"][0]["n"], 1);
  EXPECT_EQ(saved["settings"], Json::object());
  const std::int64_t t2 = saved["updated_at"];
  // The time must grow strictly even when two saves follow at once. With equal times, a page on
  // the older base would pass the stale check.
  EXPECT_GT(t2, t1);

  // The stale table: base 0, equal and greater are saved; smaller is refused with the stored document.
  call("PUT", "/api/canvases/" + id, {{"base_updated_at", 0}, {"title", "zero"}});
  // Reads the file at each call, because every accepted save moves the time on.
  const auto stored_time = [&] { return stored(id)["updated_at"].get<std::int64_t>(); };
  call("PUT", "/api/canvases/" + id, {{"base_updated_at", stored_time() + 1000}, {"title", "greater"}});
  call("PUT", "/api/canvases/" + id, {{"base_updated_at", stored_time()}, {"title", "equal"}});
  EXPECT_EQ(stored(id)["title"], "equal");
  const Json before = stored(id);
  // t1 dates from the creation and several saves have passed since. The refusal carries the stored
  // document, and the file must stay as it was.
  const Json refused = call("PUT", "/api/canvases/" + id, {{"base_updated_at", t1}, {"title", "lost"}}, 409);
  EXPECT_EQ(refused["detail"]["message"], "画布已被其他页面更新，已拒绝旧版本覆盖。");
  EXPECT_EQ(refused["detail"]["canvas"], before);
  EXPECT_EQ(refused["detail"]["updated_at"], before["updated_at"]);
  EXPECT_EQ(stored(id), before);

  // A stored time of 0 never refuses; a smart canvas takes the sent viewport, also an empty one.
  put_file("smart", {{"id", "smart"}, {"kind", "smart"}, {"updated_at", 0}, {"viewport", {{"x", 1}}}, {"extra", 1}});
  saved = call("PUT", "/api/canvases/smart", {{"base_updated_at", 5}, {"viewport", Json::object()}})["canvas"];
  EXPECT_EQ(saved["viewport"], Json::object());
  // A field unknown to the save request survives, so a save changes the stored document and does
  // not replace it as a whole.
  EXPECT_EQ(saved["extra"], 1);

  // Touch stamps a newer time: a page still on the old base is refused.
  const std::int64_t base = stored(id)["updated_at"];
  const Json touched = call("POST", "/api/canvases/" + id + "/touch");
  EXPECT_EQ(touched["updated_at"], touched["canvas"]["updated_at"]);
  EXPECT_GT(touched["updated_at"].get<std::int64_t>(), base);
  call("PUT", "/api/canvases/" + id, {{"base_updated_at", base}}, 409);
  // A node has to be an object. A bare number is refused by validation.
  call("PUT", "/api/canvases/" + id, {{"nodes", {1}}}, 422);
}

// The first save to get through stamps a newer time, which makes the shared base stale for the
// other nine. This holds only if the check and the write are one step: were they apart, two
// requests could both pass the check.
TEST_F(CanvasRoutes, ParallelSavesOnOneBaseGiveExactlyOneSuccess) {
  const Json doc = create();
  const std::string id = doc["id"];
  const std::string body = json::dump_compact(Json{{"base_updated_at", doc["updated_at"]}, {"title", "t"}});
  std::atomic<int> ok{0}, stale{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      const auto reply = f.request("PUT", "/api/canvases/" + id, {{"Content-Type", "application/json"}}, body);
      // Another status raises neither counter, so it shows up as a wrong total after the joins.
      if (reply.status == 200) ++ok;
      if (reply.status == 409) ++stale;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(stale.load(), 9);
}

TEST_F(CanvasRoutes, SaveTellsEveryPageWithThePathIdBeforeReplying) {
  const Json doc = create();
  const std::string id = doc["id"];
  test::WsClient page(f.port(), "/ws/stats?client_id=p1");
  ASSERT_TRUE(page.open());
  // This message has to be taken off the socket first, or the read after the save would return it
  // in place of the update.
  ASSERT_TRUE(page.read_text());  // the online count
  // The dotted id reaches the same canvas. The message must repeat it as the path had it, not in
  // its stored form.
  const std::string dotted = id.substr(0, 4) + "." + id.substr(4);
  const Json saved = call("PUT", "/api/canvases/" + dotted, {{"client_id", "p1"}})["canvas"];
  const auto message = page.read_text();
  ASSERT_TRUE(message);
  const Json m = json::parse(*message);
  // Compares the whole message, so an additional field fails too. The page that names itself as
  // the sender, p1, gets the message as well.
  EXPECT_EQ(m, Json({{"type", "canvas_updated"}, {"canvas_id", dotted}, {"updated_at", saved["updated_at"]},
                     {"client_id", "p1"}}));
}

// A canvas read again is answered from memory only while its file is the one read: every change,
// by the program or from outside, and a link in the file's place, is seen on the next read.
TEST_F(CanvasRoutes, ReadsAgainAnswerTheFileAsItIsNow) {
  const std::string id = create()["id"];
  const auto get = [&](int status = 200) { return call("GET", "/api/canvases/" + id, nullptr, status); };
  EXPECT_EQ(get()["canvas"], stored(id));
  EXPECT_EQ(get()["canvas"], stored(id));
  call("PUT", "/api/canvases/" + id, {{"nodes", {{{"id", "n1"}}}}});
  EXPECT_EQ(get()["canvas"]["nodes"][0]["id"], "n1");
  Json outside = stored(id);
  // Only the title changes and "updated_at" stays, so the document's own time cannot reveal this
  // edit.
  outside["title"] = "edited elsewhere";
  put_file(id, outside);
  EXPECT_EQ(get()["canvas"], outside);

  const fs::path kept = file(id).string() + ".kept";
  fs::rename(file(id), kept);
  // The link leads to the very same content. The 404 therefore shows that the link itself is
  // refused.
  fs::create_symlink(kept, file(id));
  EXPECT_EQ(get(404)["detail"], "画布不存在");
  // Removing the link leaves its target alone, so the kept file can go back to its place.
  fs::remove(file(id));
  fs::rename(kept, file(id));
  EXPECT_EQ(get()["canvas"], outside);

  call("DELETE", "/api/canvases/" + id);
  EXPECT_EQ(get(404)["detail"], "画布已在回收站");
  call("DELETE", "/api/canvases/" + id + "/purge");
  EXPECT_EQ(get(404)["detail"], "画布不存在");
}

TEST_F(CanvasRoutes, TrashRestoreAndPurge) {
  const std::string id = create()["id"];
  EXPECT_EQ(call("DELETE", "/api/canvases/" + id), Json({{"ok", true}}));
  const Json first = stored(id);
  ASSERT_TRUE(first["deleted_at"].is_number_integer());
  EXPECT_EQ(call("DELETE", "/api/canvases/" + id), Json({{"ok", true}}));
  // The whole document is compared, so trashing it again must not move the update time either.
  EXPECT_EQ(stored(id), first);  // the first trash time stays

  // A trashed canvas still has its file, yet these routes answer 404 with a text of their own,
  // different from the one for an unknown id.
  for (const auto& [method, suffix] : std::vector<std::pair<std::string, std::string>>{
           {"GET", ""}, {"GET", "/meta"}, {"POST", "/meta"}, {"POST", "/touch"}, {"PUT", ""}}) {
    const Json body = method == "GET" ? Json(nullptr) : Json::object();
    EXPECT_EQ(call(method, "/api/canvases/" + id + suffix, body, 404)["detail"], "画布已在回收站") << method << suffix;
  }
  EXPECT_EQ(call("GET", "/api/canvases/trash")["canvases"][0]["id"], id);
  EXPECT_TRUE(call("GET", "/api/canvases")["canvases"].empty());

  const Json restored = call("POST", "/api/canvases/" + id + "/restore")["canvas"];
  EXPECT_FALSE(restored.contains("deleted_at"));
  EXPECT_EQ(restored, stored(id));
  // The restore stamps a newer time, so a page still holding the base from before the trash is
  // stale.
  EXPECT_GT(restored["updated_at"].get<std::int64_t>(), first["updated_at"].get<std::int64_t>());
  // A live canvas is answered as it is.
  EXPECT_EQ(call("POST", "/api/canvases/" + id + "/restore")["canvas"], restored);

  EXPECT_EQ(call("DELETE", "/api/canvases/" + id + "/purge"), Json({{"ok", true}}));
  EXPECT_FALSE(fs::exists(file(id)));
  // Purging a canvas that is already gone succeeds again, while moving it to the trash gives 404,
  // as the last line shows.
  EXPECT_EQ(call("DELETE", "/api/canvases/" + id + "/purge"), Json({{"ok", true}}));
  EXPECT_EQ(call("DELETE", "/api/canvases/%E7%94%BB%E5%B8%83/purge", nullptr, 400)["detail"], "无效的画布 ID");
  EXPECT_EQ(call("DELETE", "/api/canvases/" + id, nullptr, 404)["detail"], "画布不存在");
}

}  // namespace
}  // namespace morvat
