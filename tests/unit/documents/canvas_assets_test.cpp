// The canvas media index over a three-canvas fixture: what the walk finds and skips, names,
// kinds, ids, the per-canvas seen set, the order of canvases and items and the counts.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "documents/canvas_assets.hpp"
#include "documents/canvas_store.hpp"
#include "support/temp_dir.hpp"

namespace morvat {
namespace {

using documents::CanvasStore;

// Two canvases of IndexOfThreeCanvases, also read by the view test.
const char* const kCanvasA = R"({"id": "A", "title": "A", "updated_at": 2000, "nodes": [
    {"id": "n1", "type": "image", "title": "Chair", "url": "/assets/output/a.png"},
    "not a node",
    {"type": "video", "data": {"url": "/output/v.mp4", "width": 1920, "height": null, "size": 0}},
    {"id": "n3", "params": {"url": "/assets/output/p.png"}, "prompt": "/assets/output/q.png",
     "meta": {"deep": [{"url": "/assets/output/m.png"}]}, "text": "/assets/output/t.png",
     "inputs": [" /assets/input/s.png ", "data:image/png;base64,AA", "assets/output/rel.png",
                "HTTPS://h/x.png", "file:///x.png"]},
    {"id": "n4", "a": "/assets/output/w.json", "b": {"kind": "image", "url": "/assets/output/w.json"}},
    {"id": "n5", "url": "/assets/output/a.png"},
    {"id": "n6", "media": {"kind": "Text", "src": "https://h/x.txt"}},
    {"id": "n7", "u": "https://h/"}]})";
const char* const kCanvasB = R"({"id": "B", "kind": "smart", "pinned": true, "updated_at": 1000, "nodes": [
    {"id": "m1", "url": "/assets/output/a.png"}, {"id": "m2", "link": "https://h/"}]})";

struct CanvasAssets : ::testing::Test {
  test::TempDir dir;
  std::mutex lock;
  std::int64_t now = 1'700'000'000'000;
  CanvasStore store{dir.path(), lock, [this] { return now; }};
  void put(const std::string& name, const std::string& doc) { dir.write(name, doc); }
};

TEST_F(CanvasAssets, IndexOfThreeCanvases) {
  put("a.json", kCanvasA);
  put("b.json", kCanvasB);
  put("c.json", R"({"id": "C", "deleted_at": )" + std::to_string(now - 10) +
                    R"(, "nodes": [{"url": "/assets/output/z.png"}]})");
  put("d.json", R"({"id": "D", "updated_at": 3000, "nodes": {"x": 1}})");
  put("broken.json", R"({"id": )");
  put("e.txt", R"({"id": "E"})");

  const Json index = documents::canvas_assets_index(store);
  EXPECT_EQ(index["categories"], json::parse(R"([
    {"id": "all", "name": "全部画布", "count": 7, "canvas_count": 3},
    {"id": "smart", "name": "智能画布", "count": 2, "canvas_count": 1},
    {"id": "classic", "name": "普通画布", "count": 5, "canvas_count": 2}])"));
  std::vector<std::pair<std::string, std::int64_t>> canvases;
  for (const Json& c : index["canvases"]) canvases.emplace_back(c["id"], c["asset_count"]);
  EXPECT_EQ(canvases, (std::vector<std::pair<std::string, std::int64_t>>{{"B", 2}, {"D", 0}, {"A", 5}}));

  struct Row {
    std::string canvas, url, name, kind, node_id, source_path;
  };
  const std::vector<Row> want = {
      {"A", "/assets/output/a.png", "Chair", "image", "n1", ""},
      {"A", "/output/v.mp4", "v.mp4", "video", "node_2", "data"},
      {"A", "/assets/input/s.png", "s.png", "image", "n3", "inputs[0]"},
      {"A", "https://h/x.txt", "x.txt", "text", "n6", "media"},
      {"A", "https://h/", "A-5", "image", "n7", "u"},
      {"B", "/assets/output/a.png", "a.png", "image", "m1", ""},
      {"B", "https://h/", "未命名画布-2", "image", "m2", "link"},
  };
  ASSERT_EQ(index["items"].size(), want.size()) << index["items"].dump();
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Json& item = index["items"][i];
    const Row& w = want[i];
    EXPECT_EQ(item["canvas_id"], w.canvas) << i;
    EXPECT_EQ(item["url"], w.url) << i;
    EXPECT_EQ(item["name"], w.name) << i;
    EXPECT_EQ(item["kind"], w.kind) << i;
    EXPECT_EQ(item["node_id"], w.node_id) << i;
    EXPECT_EQ(item["source_path"], w.source_path) << i;
    EXPECT_EQ(item["id"], crypto::sha1_hex(w.canvas + ":" + w.url).substr(0, 24)) << i;
  }
  const Json& first = index["items"][0];
  EXPECT_EQ(first["node_type"], "image");
  EXPECT_EQ(first["node_title"], "Chair");
  EXPECT_EQ(first["canvas_icon"], "🧩");
  EXPECT_EQ(first["created_at"], 2000);
  const Json& video = index["items"][1];
  EXPECT_EQ(video["width"], 1920);
  EXPECT_EQ(video["size"], 0);
  EXPECT_FALSE(video.contains("height"));
  EXPECT_EQ(video["node_title"], "video");
  // The expired trash went first; the trashed canvas is left out but kept until it expires.
  EXPECT_TRUE(std::filesystem::exists(dir / "c.json"));
  EXPECT_TRUE(std::filesystem::exists(dir / "broken.json"));
}

TEST_F(CanvasAssets, SortTimeThatIsNoWholeNumberFailsTheIndex) {
  put("a.json", R"({"id": "A", "updated_at": " 12 ", "nodes": []})");
  EXPECT_NO_THROW(documents::canvas_assets_index(store));
  put("b.json", R"({"id": "B", "updated_at": "soon", "nodes": []})");
  EXPECT_THROW(documents::canvas_assets_index(store), std::runtime_error);
}

// A kept index answers what an index built anew answers after every change, whoever made it, a
// rewrite in place within one clock tick (same size, same time) included.
TEST_F(CanvasAssets, KeptIndexFollowsEveryFile) {
  put("A.json", R"({"id": "A", "updated_at": 2000, "nodes": [{"id": "n1", "url": "/assets/output/a.png"}]})");
  put("B.json", R"({"id": "B", "updated_at": 1000, "nodes": [{"id": "m1", "url": "/assets/output/b.png"}]})");
  documents::CanvasMediaIndex kept(store);
  const struct {
    const char* change;
    std::function<void()> apply;
  } cases[] = {
      {"nothing", [] {}},
      {"a canvas saved through the store", [&] {
         store.update("A", false, [](Json& doc) {
           doc["nodes"].push_back(Json{{"id", "n2"}, {"url", "/assets/output/c.png"}});
           return CanvasStore::Write::Stamp;
         });
       }},
      {"a file rewritten by another program", [&] {
         put("B.json", R"({"id": "B", "updated_at": 3000, "nodes": [{"id": "m1", "url": "/assets/output/d.mp4"}]})");
       }},
      {"a file added", [&] { put("C.json", R"({"id": "C", "kind": "smart", "nodes": [{"url": "https://h/x.png"}]})"); }},
      {"a canvas trashed", [&] {
         store.update("C", false, [this](Json& doc) {
           doc["deleted_at"] = now;
           return CanvasStore::Write::Keep;
         });
       }},
      {"a broken file", [&] { put("D.json", R"({"id": )"); }},
      {"the broken file mended", [&] { put("D.json", R"({"id": "D", "nodes": [{"url": "/output/e.png"}]})"); }},
      {"a file's time a minute ahead", [&] { test::begin_tick(dir / "D.json"); }},
      {"the file rewritten within that tick", [&] {
         test::rewrite_in_tick(dir / "D.json", R"({"id": "D", "nodes": [{"url": "/output/f.png"}]})");
       }},
      {"a file removed", [&] { std::filesystem::remove(dir / "A.json"); }},
      {"a file that fails the index", [&] { put("E.json", "[1]"); }},
  };
  for (const auto& c : cases) {
    c.apply();
    std::string fresh;
    try {
      fresh = json::dump_compact(documents::canvas_assets_index(store));
    } catch (const std::runtime_error&) {
      EXPECT_THROW(kept.reply(), std::runtime_error) << c.change;
      continue;
    }
    EXPECT_EQ(kept.reply(), fresh) << c.change;
  }
}

// Many files read at once (a first read after a start) give the index that reading them one by one
// gives: the folder's order under equal times, left-out and failing files as they are.
TEST_F(CanvasAssets, ManyFilesReadAtOnceGiveTheIndexOfOneByOne) {
  documents::CanvasMediaIndex one_by_one(store);
  for (int i = 0; i < 300; ++i) {
    const std::string id = "c" + std::to_string(i);
    if (i % 50 == 7) {
      put(id + ".json", R"({"id": )");  // left out
    } else {
      put(id + ".json", R"({"id": ")" + id + R"(", "updated_at": 1000, "nodes": [{"id": "n", "url": "/assets/output/)" +
                            id + R"(.png"}, {"id": "m", "url": "/assets/output/shared.png"}]})");
    }
    one_by_one.reply();
  }
  EXPECT_EQ(one_by_one.reply(), json::dump_compact(documents::canvas_assets_index(store)));
  put("c3.json", "[1]");  // a file that fails the index, among many read at once
  EXPECT_THROW(documents::canvas_assets_index(store), std::runtime_error);
}

// The reading through a view gives, for every kind of canvas text, the part the whole document
// built and walked gives (record, items as written, sort times, left out or failing), and the
// record the list's summaries read from a head is the document's.
TEST(CanvasMediaPart, ViewReadingGivesTheDocumentsPart) {
  std::string many_keys = R"({"id": "n", "type": "image")";
  for (int i = 0; i < 20; ++i) many_keys += ", \"k" + std::to_string(i) + "\": " + std::to_string(i);
  many_keys += R"(, "url": "/output/first.png", "title": "T", "url": "/output/later.png", "k3": "/assets/x.png"})";
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::vector<std::string> texts = {
      kCanvasA,  // the fixtures of IndexOfThreeCanvases
      kCanvasB,
      R"({"id": "C", "deleted_at": 5, "nodes": [{"url": "/assets/output/z.png"}]})",
      R"({"id": "D", "updated_at": 3000, "nodes": {"x": 1}})",
      // escapes in strings and keys, unicode escapes (a pair, a lone half), marks of every kind
      R"({"id": "E\"\\", "title": "\u753b\u5e03 \ud83e\ude91", "nodes": [
        {"id": "e1", "u\u0072l": "\/assets\/output\/\u00e9 x.png", "name": "a\tb\"c\\d/e"},
        {"id": "e2", "src": "https:\/\/h\/\ud83d\ude00.mp4", "title": "\u0000x"},
        {"id": "e3", "note": "\ud800", "url": "/output/lone.png"}]})",
      // URLs deep in nodes, skipped keys at any depth, empty keys and paths
      R"({"id": "F", "nodes": [{"id": "f1", "data": {"list": [[{"x": {"src": "/output/d.webm"}}], "/output/s.mp3"],
        "settings": {"url": "/output/no.png"}, "": {"": "/output/empty.png"}, "runs": ["/output/no2.png"]},
        "outputs": [{"output_url": "https://h/o.wav", "runMs": 12, "duration": 1.5, "size": -0}]}]})",
      // keys that look like URL keys inside strings
      R"({"id": "G", "nodes": [{"id": "g1", "label": "{\"url\": \"/output/fake.png\"}",
        "caption": "\"url\": \"/assets/output/fake2.png\"", "x": "\"src\":\"https://h/f.png\"",
        "data": "url /output/z.png"}]})",
      // own URLs that are no text, empty or padded; the first non-empty key wins
      R"({"id": "H", "nodes": [{"id": "h1", "url": {"x": 1}, "path": "/output/p.png"},
        {"id": "h2", "url": "", "path": "  ", "src": " /output/s.png ", "type": "audio-clip"},
        {"id": "h3", "url": 5, "video": "/output/v.png"}, {"id": 0, "url": true, "uri": "https://h/u.png"},
        {"id": false, "title": "", "name": null, "label": 0, "type": "T", "url": "/output/t.png"},
        {"id": "h6", "url": ["/output/in-list.png"], "mediaKind": "Video", "filename": "  "}]})",
      // a workflow first hides the same URL later; kinds and names from the value's own members
      R"({"id": "I", "title": "", "nodes": [{"id": "i1", "url": "/output/w.json"},
        {"id": "i2", "value": {"kind": "image", "url": "/output/w.json"}},
        {"id": "i3", "value": {"type": "sound/audio", "file": "a<b>.x", "url": "/output/a.bin"}},
        {"id": "i4", "value": {"kind": "", "mediaKind": "text", "url": "/output/b.bin", "title": 12}}]})",
      // keys given twice (a small object, a large one, the nodes themselves)
      R"({"id": "J", "nodes": [{"id": "x", "url": "/output/gone.png"}], "nodes": [{"id": "j1", "url": "/output/a.png",
        "url": "/output/b.png", "name": "first", "name": "second", "id": "j1b"}, )" + many_keys + "]}",
      // numbers of every kind in the values an item carries
      R"({"id": "K", "created_at": 1.5, "nodes": [{"id": "k1", "url": "/output/k.png", "width": 123456789012345678901234567890,
        "height": -0, "natural_w": 1e3, "natural_h": 2.50, "created_at": "77"}, {"id": "k2", "url": "/output/l.png",
        "created_at": -12}]})",
      R"({"id": "L", "updated_at": "12", "nodes": [{"url": "/output/x.png", "created_at": "soon"}]})",
      // a sort time that is no whole number, with and without items
      R"({"id": "M", "updated_at": "soon", "nodes": [{"url": "/output/x.png"}]})",
      R"({"id": "N", "updated_at": "soon", "nodes": []})",
      R"({"id": "O", "updated_at": [1], "nodes": [{"url": "/output/w.json"}]})",
      // whole texts: no object, no JSON, invalid UTF-8, byte-order marks, too deep
      "[1]", "\"x\"", "5", R"({"id": )", "{\"id\": \"P\xff\", \"nodes\": []}",
      "{\"id\": \"Q\", \"nodes\": [{\"url\": \"/output/\xc3\x28.png\"}]}",
      "\xEF\xBB\xBF{\"id\": \"R\", \"nodes\": [{\"url\": \"/output/r.png\"}]}",
      "\xEF\xBB\xBF\xEF\xBB\xBF{\"id\": \"S\"}", R"({"id": "T", "nodes": [)" + deep + "]}",
      R"({"id": "U", "nodes": [{"url": "/output/u.png", "x": -0}], "owner": "  an owner whose name is longer than forty characters ", "color": " Teal ", "icon": null})",
  };
  for (const std::string& text : texts) {
    const auto want = documents::canvas_media_part_of_document(text, "f.json");
    const auto got = documents::canvas_media_part(text, "f.json");
    EXPECT_EQ(got.outcome, want.outcome) << text;
    EXPECT_EQ(got.error, want.error) << text;
    EXPECT_EQ(got.kind, want.kind) << text;
    EXPECT_EQ(got.rank, want.rank) << text;
    EXPECT_EQ(got.time, want.time) << text;
    EXPECT_EQ(got.record, want.record) << text;
    EXPECT_EQ(got.items, want.items) << text;

    std::optional<Json> document;
    try {
      document = files::parse_store_text(text);
    } catch (const std::exception&) {
    }
    std::optional<Json> from_head;
    try {
      files::read_store_text(text, [&](const json::View& doc) {
        if (doc.is_object()) from_head = documents::canvas_record(documents::canvas_head(doc));
      });
    } catch (const json::ParseError&) {
    }
    ASSERT_EQ(from_head.has_value(), document && document->is_object()) << text;
    if (from_head) {
      EXPECT_EQ(json::dump_compact(*from_head), json::dump_compact(documents::canvas_record(*document))) << text;
    }
  }
}

}  // namespace
}  // namespace morvat
