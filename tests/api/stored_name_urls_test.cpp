// File names that a URL cannot carry as they stand ("%", "?", "#") and plain ones with "+" or a
// blank: every URL the program gives out for such a file serves that file, and every route that
// acts through the URL acts on it alone, never on the file the written name would decode to.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/zip.hpp"
#include "support/app_fixture.hpp"
#include "support/form_body.hpp"
#include "support/temp_dir.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

struct Name {
  std::string name;
  bool plain;  // its URL is the name as it stands
};
const Name kNames[] = {{"r%41.png", false}, {"s%2F.png", false}, {"p%.png", false}, {"q?.png", false},
                       {"h#.png", false},   {"a+b.png", true},   {"a b.png", true}};
// The files the written names would name: they must stay untouched.
const char* const kDecoys[] = {"rA.png", "q", "h", "s/.png"};

struct StoredNames : ::testing::Test {
  test::AppFixture f;
  const Locations& loc = f.app().locations();

  test::HttpReply send(const std::string& method, const std::string& target, const Json& body = nullptr) {
    if (body.is_null()) return f.request(method, target);
    return f.request(method, target, {{"Content-Type", "application/json"}}, body.dump());
  }
  Json ok(const test::HttpReply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.body.empty() ? Json() : json::parse(reply.body);
  }
  // What a browser asks for the URL: a blank goes as %20, the rest as written.
  std::string served(const std::string& url) {
    const test::HttpReply reply = f.get(text::replace_all(url, " ", "%20"));
    return reply.status == 200 ? reply.body : "<" + std::to_string(reply.status) + ">";
  }
  void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    files::write_atomic(path, bytes);
  }
  void decoys() {
    for (const char* d : kDecoys) put(loc.output_output_dir / d, "DECOY");
  }
  void decoys_untouched() {
    for (const char* d : kDecoys) EXPECT_EQ(files::read(loc.output_output_dir / d).value_or("<gone>"), "DECOY") << d;
  }
  static const Json* folded(const Json& library, const std::string& filename) {
    for (const Json& c : library["libraries"][0]["categories"]) {
      for (const Json& item : c["items"]) {
        if (item.value("filename", "") == filename) return &item;
      }
    }
    return nullptr;
  }
};

TEST_F(StoredNames, TheFoldServesRenamesMovesAndDeletesEachFileItself) {
  decoys();
  for (const Name& n : kNames) put(loc.output_output_dir / n.name, n.name);
  const Json library = ok(send("GET", "/api/asset-library"))["library"];
  for (const Name& n : kNames) {
    SCOPED_TRACE(n.name);
    const Json* item = folded(library, n.name);
    ASSERT_NE(item, nullptr);
    const std::string url = (*item)["url"];
    if (n.plain) {
      EXPECT_EQ(url, "/assets/output/" + n.name);
    }
    EXPECT_EQ((*item)["local_url"], url);
    EXPECT_EQ(served(url), n.name);
    const std::string id = (*item)["id"];

    const Json renamed = ok(send("PATCH", "/api/asset-library/items/" + id, {{"name", "新名"}}))["item"];
    EXPECT_EQ(renamed["url"], url);
    ok(send("POST", "/api/asset-library/items/move", {{"ids", {id}}, {"target_category_id", "characters"}}));
    EXPECT_EQ(served(url), n.name);
    // Added to another category, the copy is served at its own URL.
    const Json copy = ok(send("POST", "/api/asset-library/items", {{"url", url}, {"category_id", "scenes"}}))["item"];
    EXPECT_EQ(served(copy["url"]), n.name);

    ok(send("DELETE", "/api/asset-library/items/" + id));
    EXPECT_FALSE(fs::exists(loc.output_output_dir / n.name));
    decoys_untouched();
  }
  // Nothing is folded again: every file went with its item.
  const Json after = ok(send("GET", "/api/asset-library"))["library"];
  for (const Name& n : kNames) EXPECT_EQ(folded(after, n.name), nullptr) << n.name;
}

TEST_F(StoredNames, AnEntryAnEarlierFoldWroteAsTheNameStandsIsMended) {
  decoys();
  put(loc.output_output_dir / "r%41.png", "R");
  // The form an earlier fold wrote: the raw name in the URL, which names rA.png.
  Json doc = ok(send("GET", "/api/asset-library"))["library"];
  Json& images = doc["libraries"][0]["categories"];
  for (Json& c : images) {
    if (c["id"] != "output-images") continue;
    Json& item = c["items"][0];
    ASSERT_EQ(item["filename"], "r%41.png");
    item["url"] = "/assets/output/r%41.png";
    item["local_url"] = "/assets/output/r%41.png";
  }
  files::write_atomic(loc.asset_library_path, doc.dump());
  const Json library = ok(send("GET", "/api/asset-library"))["library"];
  const Json* item = folded(library, "r%41.png");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(served((*item)["url"]), "R");
  ok(send("DELETE", "/api/asset-library/items/" + (*item)["id"].get<std::string>()));
  EXPECT_FALSE(fs::exists(loc.output_output_dir / "r%41.png"));
  decoys_untouched();
}

TEST_F(StoredNames, AWorkflowImportAndAZipDownloadKeepEachName) {
  decoys();
  Json resources = Json::array();
  Json nodes = Json::array();
  const fs::path zip_path = f.dir() / "w.zip";
  {
    zip::Writer writer(zip_path);
    for (const Name& n : kNames) {
      writer.add_bytes("resources/" + n.name, n.name);
      resources.push_back({{"archive", "resources/" + n.name}, {"name", n.name}});
      nodes.push_back({{"image", "resources/" + n.name}});
    }
    writer.add_bytes("workflow.json", Json{{"nodes", nodes}, {"resources", resources}}.dump());
    writer.close();
  }
  test::FormBody form;
  form.file("file", "w.zip", *files::read(zip_path), "application/zip");
  const Json r = ok(f.request("POST", "/api/canvas-workflows/import", {{"Content-Type", form.content_type()}}, form.body()));
  Json items = Json::array();
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    const std::string url = r["nodes"][i]["image"];
    EXPECT_EQ(served(url), kNames[i].name) << url;
    if (kNames[i].plain) {
      EXPECT_TRUE(url.ends_with("_" + kNames[i].name)) << url;
    }
    items.push_back({{"url", url}});
  }
  // The results folder's own files, by the URLs the fold gives them.
  for (const Name& n : kNames) put(loc.output_output_dir / n.name, "OUT " + n.name);
  const Json library = ok(send("GET", "/api/asset-library"))["library"];
  for (const Name& n : kNames) items.push_back({{"url", (*folded(library, n.name))["url"]}});
  const test::HttpReply zip = send("POST", "/api/canvas-assets/download", {{"items", items}});
  ASSERT_EQ(zip.status, 200) << zip.body;
  const zip::Archive archive = zip::Archive::open_bytes(zip.body);
  std::vector<std::string> contents;
  for (const std::string& member : archive.names()) contents.push_back(archive.read(member, 1 << 20).value_or(""));
  std::vector<std::string> want;
  for (const Name& n : kNames) want.push_back(n.name);
  for (const Name& n : kNames) want.push_back("OUT " + n.name);
  EXPECT_EQ(contents, want);
  decoys_untouched();
}

}  // namespace
}  // namespace morvat
