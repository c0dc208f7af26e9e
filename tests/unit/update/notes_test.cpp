// Release notes: cleaning, the local copy, the sources' copies and the application information.
#include "update/notes.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace morvat::update {
namespace {

// Builds the cleaned form of a notes list, so a test can compare the whole list at once. The order
// of the pairs matters, because JSON arrays compare element by element.
Json items(std::initializer_list<std::pair<const char*, const char*>> list) {
  Json out = Json::array();
  for (const auto& [type, text] : list) out.push_back({{"type", type}, {"text", text}});
  return out;
}

TEST(Notes, CleaningKeepsTheFirstThirtyElements) {
  Json list = Json::array();
  // The limit counts the elements read, not the ones kept: of the first 30 one is blank, which
  // leaves 29, and note 31 does not move up to fill the gap.
  for (int i = 1; i <= 35; ++i) list.push_back(i == 3 ? Json("  ") : Json("note " + std::to_string(i)));
  const Json cleaned = safe_update_notes({{"items", list}});
  ASSERT_EQ(cleaned["items"].size(), 29u);  // the blank third is dropped, 31-35 never looked at
  EXPECT_EQ(cleaned["items"].back()["text"], "note 30");
  EXPECT_EQ(cleaned["items"][0], Json({{"type", "update"}, {"text", "note 1"}}));

  // Both strings are longer than cleaning lets through: the 600 characters of text come back as
  // 500 and the 40 of the type as 32.
  const std::string long_text(600, 'x');
  const std::string long_kind(40, 'k');
  // Nine elements go in and five come out. A title is used when there is no text, but a text that
  // is present and blank drops the element even with a title beside it. The bare 0, false and null
  // go too, while 5 becomes the text "5". A missing type turns into "update"; a blank one stays as
  // an empty string.
  const Json elements = Json::array({
      {{"title", "only a title"}},
      {{"text", "   "}, {"title", "hidden"}},
      {{"text", "kind blank"}, {"type", "  "}},
      "  spaced  ",
      0, false, nullptr, 5,
      {{"text", long_text}, {"type", long_kind}},
  });
  const Json got = safe_update_notes({{"items", elements}, {"date", " 2026-01-02 "}})["items"];
  EXPECT_EQ(got, Json::array({
                     {{"type", "update"}, {"text", "only a title"}},
                     {{"type", ""}, {"text", "kind blank"}},
                     {{"type", "update"}, {"text", "spaced"}},
                     {{"type", "update"}, {"text", "5"}},
                     {{"type", std::string(32, 'k')}, {"text", std::string(500, 'x')}},
                 }));
  // With no "updated_at" in the input, "date" fills it, trimmed.
  EXPECT_EQ(safe_update_notes({{"date", " 2026-01-02 "}})["updated_at"], "2026-01-02");
  for (const Json& not_object : {Json::array(), Json("text"), Json(nullptr)}) {
    EXPECT_EQ(safe_update_notes(not_object), Json::object());
  }
}

TEST(Notes, HistorySelectsTheAskedVersion) {
  // The history entry has a padded version and no items, so the checks below can tell its fields
  // from those of the top level.
  const Json payload = {{"version", "1.3.0"},
                        {"items", Json::array({"top"})},
                        {"history", Json::array({{{"version", " 1.2.0 "}, {"date", "d"}}})}};
  // The entry matches once its version is trimmed, and it answers with its own fields only: the
  // items are empty rather than borrowed from the top level.
  EXPECT_EQ(safe_update_notes(payload, "1.2.0"),
            Json({{"version", "1.2.0"}, {"updated_at", "d"}, {"items", Json::array()}}));
  EXPECT_EQ(safe_update_notes(payload, "")["items"], items({{"update", "top"}}));
  // A version that the history lacks gives the top-level notes under their own version. The asked
  // version is filled in only when the notes name none, as in the next check.
  EXPECT_EQ(safe_update_notes(payload, "9.9")["version"], "1.3.0");
  EXPECT_EQ(safe_update_notes({{"items", Json::array()}}, "2.0")["version"], "2.0");

  // A history nested without end stops at depth 16 instead of exhausting the stack.
  Json deep = {{"version", "v"}, {"items", Json::array({"bottom"})}};
  // Each pass wraps the previous document as the sole history entry of a new one, 40 levels above
  // the innermost, all with the version asked for.
  for (int i = 0; i < 40; ++i) deep = {{"version", "v"}, {"history", Json::array({deep})}};
  EXPECT_NO_THROW(safe_update_notes(deep, "v"));
}

TEST(Notes, LocalFileAndApplicationInformation) {
  test_support::Rig rig;
  const fs::path notes = rig.program() / "static" / "update-notes.json";
  fs::create_directories(rig.program());
  // The version is the first line that has text, trimmed; the blank lines before it and the line
  // after it do not count.
  rig.dir.write(rig.program() / "VERSION", "\n\n 1.2.3 \nnotes\n");
  const auto local = [&] { return read_local_update_notes(rig.program() / "static", rig.program()); };
  // No notes file exists yet, so the version comes from VERSION and the other fields are empty.
  EXPECT_EQ(local(), Json({{"version", "1.2.3"}, {"updated_at", ""}, {"items", Json::array()}}));
  rig.dir.write(notes, "\xEF\xBB\xBF{\"items\": [\"x\"]}");  // a BOM does not parse
  EXPECT_EQ(local()["items"], Json::array());
  // This parses but is not an object, so the result is an empty object, without even the version
  // from VERSION.
  rig.dir.write(notes, "[1]");
  EXPECT_EQ(local(), Json::object());
  rig.dir.write(notes, R"({"version": "1.2.3", "items": ["新功能"]})");
  EXPECT_EQ(local()["items"], items({{"update", "新功能"}}));

  const Json info = app_info(rig.updater->setup().sources, rig.program() / "static", rig.program());
  EXPECT_EQ(info["version"], "1.2.3");
  EXPECT_EQ(info["sources"]["modelscope"]["label"], "ModelScope");
  EXPECT_EQ(info["sources"]["github"]["update_notes_url"],
            rig.fake.url("/morvat-ai/Quillmere/main/static/update-notes.json"));
  EXPECT_EQ(info["update_notes"]["items"], items({{"update", "新功能"}}));
}

TEST(Notes, RemoteNotesFallBackToTheOtherSource) {
  test_support::Rig rig;
  const SourceAccess access = rig.updater->access();
  const ReleaseSources& sources = rig.updater->setup().sources;
  rig.release.github.files["static/update-notes.json"] = R"({"items": []})";
  rig.release.modelscope.files["static/update-notes.json"] = R"({"items": ["ms note"], "updated_at": "u"})";

  auto [best, by_source] = fetch_update_notes_with_fallback(access, sources, "unknown", "2.0");
  EXPECT_EQ(best["source"], "modelscope");  // GitHub first, but it has no items
  EXPECT_EQ(best["items"], items({{"update", "ms note"}}));
  EXPECT_EQ(best["updated_at"], "u");
  // "ok" tells that the fetch worked, not that the notes were usable, so GitHub keeps it although
  // it was passed over.
  EXPECT_EQ(by_source["github"]["ok"], true);

  std::tie(best, by_source) = fetch_update_notes_with_fallback(access, sources, "modelscope", "2.0");
  // The source asked first is also listed first. Sorted keys would put "github" ahead, so this
  // needs a Json that keeps insertion order.
  EXPECT_EQ(by_source.begin().key(), "modelscope");
  // A source that was not tried still gets a full entry, with the reason as its error and the
  // asked version.
  EXPECT_EQ(by_source["github"],
            Json({{"ok", false}, {"error", "未尝试：已有更新说明可用"},
                  {"url", sources.github_update_notes_url}, {"source", "github"},
                  {"version", "2.0"}, {"items", Json::array()}}));

  // A body that is not an object is fetched fine but has no items; a BOM is a parse failure.
  rig.release.modelscope.files["static/update-notes.json"] = "\xEF\xBB\xBF{}";
  rig.release.github.files["static/update-notes.json"] = "null";
  std::tie(best, by_source) = fetch_update_notes_with_fallback(access, sources, "github", "2.0");
  // When neither source has items, the best notes are just the asked version and an empty list,
  // with no "source" field.
  EXPECT_EQ(best, Json({{"version", "2.0"}, {"items", Json::array()}}));
  EXPECT_EQ(by_source["github"]["ok"], true);
  EXPECT_EQ(by_source["modelscope"]["ok"], false);
  EXPECT_NE(by_source["modelscope"]["error"], "");
  EXPECT_EQ(fetch_remote_update_notes(access, "")["error"], "missing url");
}

}  // namespace
}  // namespace morvat::update
