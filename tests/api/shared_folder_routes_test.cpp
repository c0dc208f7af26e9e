// The shared-folder routes over real sockets: registration rules, the registry, the tree, serving
// files (containment, types, headers), importing into the asset library, and who may ask.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "support/app_fixture.hpp"
#include "support/file_faults.hpp"
#include "support/http_test_client.hpp"
#include "support/temp_dir.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

// The files cover the cases the routes tell apart: an image at the top, one in a subfolder, a type
// that is not media, and a bitmap that is listed but gets no image type when served. The link in
// media points to a folder outside the program directory.
struct Shared : ::testing::Test {
  test::AppFixture f;
  // Refers into the app held by f, so it has to stay declared after f; program likewise calls f
  // while it is initialised.
  const Locations& loc = f.app().locations();
  fs::path program = f.program_dir();

  Shared() {
    put(program / "media/a.png", "A");
    put(program / "media/sub/b.jpg", "B");
    put(program / "media/notes.txt", "T");
    put(program / "media/pic.bmp", "BM");
    put(f.dir() / "outside/secret.png", "S");
    fs::create_symlink(f.dir() / "outside", program / "media/out");
  }
  void put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    files::write_atomic(path, bytes);
  }
  // Adds this server's own Origin to every request, since writes without it are refused. Tests of
  // that rule must therefore call f directly. A null body means none at all, with no content type.
  test::HttpReply send(const std::string& method, const std::string& target, const Json& body = nullptr,
                       test::HeaderPairs headers = {}) {
    headers.emplace_back("Origin", f.origin());
    if (body.is_null()) return f.request(method, target, headers);
    headers.emplace_back("Content-Type", "application/json");
    return f.request(method, target, headers, body.dump());
  }
  // Gives an empty string if the reply has no detail, so a comparison fails with a message instead
  // of throwing.
  static std::string detail(const test::HttpReply& r) { return json::parse(r.body).value("detail", ""); }
  // Uses EXPECT because ASSERT can only return from a void function. If registration failed, the
  // status is reported here before the id is read.
  std::string register_media(const std::string& name = "") {
    auto r = send("POST", "/api/shared-folders", {{"path", "media"}, {"name", name}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body)["folder"]["id"];
  }
};

TEST_F(Shared, RegistrationRulesAndTheRegistry) {
  // Quotes and blanks around the path are stripped, as in a path pasted from a file manager. An
  // empty name falls back to the folder's own.
  auto r = send("POST", "/api/shared-folders", {{"path", "  \"media\"  "}, {"name", ""}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json folder = json::parse(r.body)["folder"];
  EXPECT_EQ(folder["rel"], "media");
  EXPECT_EQ(folder["name"], "media");
  EXPECT_EQ(folder["path"], (program / "media").lexically_normal().string());
  EXPECT_EQ(folder["exists"], true);
  EXPECT_TRUE(folder["id"].get<std::string>().starts_with("shared_"));

  // The same folder again: same entry, new name; names are cleaned.
  r = send("POST", "/api/shared-folders", {{"path", (program / "media").string()}, {"name", "///"}});
  EXPECT_EQ(json::parse(r.body)["folder"]["id"], folder["id"]);
  EXPECT_EQ(json::parse(r.body)["folder"]["name"], "_");
  EXPECT_EQ(json::parse(r.body)["folder"]["created_at"], folder["created_at"]);
  r = send("POST", "/api/shared-folders", {{"path", "media"}, {"name", "   "}});
  EXPECT_EQ(json::parse(r.body)["folder"]["name"], "共享文件夹");

  struct Refusal {
    std::string path, detail;
  };
  // Containment is judged on the resolved path, which is why media/out is refused although its
  // text lies inside the project. The project root has a message of its own, and a file counts as
  // a folder that does not exist.
  const Refusal refusals[] = {
      {"  ", "请提供文件夹路径"},
      {"..", "只允许登记项目目录内的文件夹"},
      {(f.dir() / "outside").string(), "只允许登记项目目录内的文件夹"},
      {"media/out", "只允许登记项目目录内的文件夹"},  // a link inside leading out
      {program.string(), "不能直接登记项目根目录，请选择子文件夹"},
      {"media/a.png", "文件夹不存在"},
      {"nope", "文件夹不存在"},
  };
  for (const Refusal& x : refusals) {
    r = send("POST", "/api/shared-folders", {{"path", x.path}});
    EXPECT_EQ(r.status, 400) << x.path;
    EXPECT_EQ(detail(r), x.detail) << x.path;
  }

  const Json list = json::parse(send("GET", "/api/shared-folders").body)["folders"];
  // Four registrations succeeded for one folder and seven were refused, yet there is one entry.
  ASSERT_EQ(list.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "rel", "path", "exists", "created_at"}));

  const std::string id = folder["id"];
  EXPECT_EQ(send("DELETE", "/api/shared-folders/nope").status, 404);
  EXPECT_EQ(send("DELETE", "/api/shared-folders/" + id).body, R"({"ok":true})");
  // The second delete of the same id gives 404, which shows that the first one really removed the
  // entry.
  r = send("DELETE", "/api/shared-folders/" + id);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(detail(r), "共享文件夹不存在");

  // An unreadable registry is kept before a registration replaces it.
  files::write_atomic(loc.shared_folders_file, "{broken");
  // The helper expects 200, so a registry that cannot be parsed must not block a new registration.
  register_media();
  bool kept = false;
  for (const auto& e : fs::directory_iterator(loc.data_dir)) {
    // Only the start of the name is compared, because a suffix follows it.
    kept = kept || e.path().filename().string().starts_with("shared_folders.json.bak-");
  }
  EXPECT_TRUE(kept);
}

TEST_F(Shared, TreeAndFiles) {
  const std::string id = register_media("素材");
  auto r = send("GET", "/api/shared-folders/" + id + "/tree");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json reply = json::parse(r.body);
  EXPECT_EQ(reply["folder"]["name"], "素材");
  EXPECT_EQ(reply["tree"]["id"], id + ":__root__");
  EXPECT_EQ(reply["tree"]["name"], "素材");
  std::vector<std::string> names;
  for (const Json& item : reply["tree"]["items"]) names.push_back(item["name"]);
  // notes.txt is left out as it is not media, and b.jpg is absent because it belongs to the child
  // folder rather than to the root's items.
  EXPECT_EQ(names, (std::vector<std::string>{"a.png", "pic.bmp"}));
  ASSERT_EQ(reply["tree"]["children"].size(), 1u);  // sub; the link leading out is not entered
  EXPECT_EQ(reply["tree"]["children"][0]["path"], "sub");

  const std::string file = "/api/shared-folders/" + id + "/file?path=";
  r = send("GET", file + "sub/b.jpg");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "B");
  EXPECT_EQ(r.headers.get("content-type"), "image/jpeg");
  EXPECT_EQ(r.headers.get("x-content-type-options"), "nosniff");
  // An encoded backslash counts as a separator, and a leading slash is ignored instead of making
  // the path absolute. Both must find the file that sub/b.jpg finds.
  EXPECT_EQ(send("GET", file + "sub%5Cb.jpg").body, "B");
  EXPECT_EQ(send("GET", file + "/sub/b.jpg").body, "B");
  EXPECT_EQ(send("GET", file + "pic.bmp").headers.get("content-type"), "application/octet-stream");
  struct Refusal {
    std::string path;
    int status;
    std::string detail;
  };
  // Leaving the folder is refused with slashes, with backslashes and through the link. The type is
  // judged by name, so notes.txt is a 400 although it exists, while none.png has an accepted type
  // and is a 404. An empty path names no file.
  const Refusal refusals[] = {
      {"../outside/secret.png", 400, "非法路径"}, {"..%5Coutside%5Csecret.png", 400, "非法路径"},
      {"out/secret.png", 400, "非法路径"},         {"notes.txt", 400, "不支持的文件类型"},
      {"none.png", 404, "文件不存在"},             {"", 404, "文件不存在"},
  };
  for (const Refusal& x : refusals) {
    r = send("GET", file + x.path);
    EXPECT_EQ(r.status, x.status) << x.path;
    EXPECT_EQ(detail(r), x.detail) << x.path;
  }
  EXPECT_EQ(send("GET", "/api/shared-folders/nope/tree").status, 404);

  // Gone from disk: listed as missing, no tree, no file.
  fs::remove_all(program / "media");
  EXPECT_EQ(json::parse(send("GET", "/api/shared-folders").body)["folders"][0]["exists"], false);
  r = send("GET", "/api/shared-folders/" + id + "/tree");
  EXPECT_EQ(detail(r), "文件夹已不存在");
  EXPECT_EQ(detail(send("GET", file + "a.png")), "文件不存在");
}

TEST_F(Shared, ImportCopiesIntoAnImageCategory) {
  const std::string id = register_media();
  // Two of the four paths are skipped without an error: notes.txt for its type and none.png
  // because it is absent. The items take the file name without its extension.
  auto r = send("POST", "/api/shared-folders/import", {{"folder_id", id}, {"category_id", "scenes"}, {"paths", {"a.png", "sub/b.jpg", "notes.txt", "none.png"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json reply = json::parse(r.body);
  ASSERT_EQ(reply["items"].size(), 2u);
  EXPECT_EQ(reply["items"][0]["name"], "a");
  EXPECT_EQ(reply["items"][1]["name"], "b");

  // A path that climbs out is not skipped like the ones above but refuses the whole request, even
  // though the valid a.png comes first.
  r = send("POST", "/api/shared-folders/import", {{"folder_id", id}, {"category_id", "scenes"}, {"paths", {"a.png", "../b.png"}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(detail(r), "非法路径");
  // Read from disk, not from a reply: the category must still hold the two items of the first
  // import, with no third from the refused one.
  const Json doc = json::parse(files::read_or_throw(loc.asset_library_path));
  for (const Json& c : doc["libraries"][0]["categories"]) {
    if (c["id"] == "scenes") {
      EXPECT_EQ(c["items"].size(), 2u);  // nothing of the refused request
    }
  }
  EXPECT_EQ(detail(send("POST", "/api/shared-folders/import", {{"folder_id", id}, {"category_id", "videos"}, {"paths", {"a.png"}}})),
            "该分类暂不支持添加媒体");
  EXPECT_EQ(detail(send("POST", "/api/shared-folders/import", {{"folder_id", id}, {"category_id", "nope"}})), "分类不存在");
  EXPECT_EQ(detail(send("POST", "/api/shared-folders/import", {{"folder_id", "nope"}, {"category_id", "scenes"}})), "共享文件夹不存在");
  // The same file 250 times gives 200 items, so a request is capped at 200 and repeats are not
  // merged.
  Json many = Json::array();
  for (int i = 0; i < 250; ++i) many.push_back("a.png");
  reply = json::parse(send("POST", "/api/shared-folders/import", {{"folder_id", id}, {"category_id", "characters"}, {"paths", many}}).body);
  EXPECT_EQ(reply["items"].size(), 200u);
}

TEST_F(Shared, AnImportWhoseSaveFailsLeavesNoCopyBehind) {
  const std::string id = register_media();
  const Json body = {{"folder_id", id}, {"category_id", "scenes"}, {"paths", {"a.png", "sub/b.jpg"}}};
  // The faults match on the library document's name, so copying the images can succeed and saving
  // the document fails. That is the moment when copies could be left without an entry. A full disk
  // has to be reported as 507, another I/O error as 500.
  const struct {
    const char* name;
    test::FileFault fault;
    int status;
  } cases[] = {
      {"a full disk", {.call = test::FileCall::Write, .path_part = "asset_library.json", .error = ENOSPC}, 507},
      {"a failing rename", {.call = test::FileCall::Rename, .path_part = "asset_library.json", .error = EIO}, 500},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, before the fault is set, so the comparison below covers the
    // document's bytes as well as the list of files.
    const std::optional<std::string> bytes = files::read(loc.asset_library_path);
    const std::set<std::string> before = test::entries_below(loc.asset_library_dir);
    test::HttpReply r;
    {
      // Lives only in this block, so the fault is over before the checks read the disk. r is
      // declared outside to outlast it.
      test::FailingFileCalls failing(c.fault);
      r = send("POST", "/api/shared-folders/import", body);
      // Shows that the fault was really hit; otherwise an import that never reached it would prove
      // nothing.
      EXPECT_GE(failing.failed(), 1) << c.name;
    }
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(files::read(loc.asset_library_path), bytes) << c.name;
    EXPECT_EQ(test::entries_below(loc.asset_library_dir), before) << c.name;
  }
  // The same import without a fault goes through, so the failures left nothing behind that blocks
  // a retry.
  const auto r = send("POST", "/api/shared-folders/import", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["items"].size(), 2u);
}

TEST_F(Shared, OnlyThisMachineAndItsOwnPages) {
  const std::string id = register_media();
  // Writes need this server's page; reads refuse another page's.
  auto r = f.request("POST", "/api/shared-folders", {{"Content-Type", "application/json"}}, R"({"path":"media"})");
  EXPECT_EQ(r.status, 403);
  // A read without any Origin is allowed, unlike a write; only a foreign page's header turns it
  // into a 403.
  EXPECT_EQ(f.get("/api/shared-folders/" + id + "/tree").status, 200);
  EXPECT_EQ(f.get("/api/shared-folders/" + id + "/tree", {{"Origin", "http://evil.example"}}).status, 403);
  // No Origin is sent here, so the Referer alone has to be enough to refuse.
  EXPECT_EQ(f.get("/api/shared-folders/" + id + "/file?path=a.png", {{"Referer", "http://evil.example/x"}}).status, 403);
  // Connects from a second loopback address with the right Host and no foreign page header, so
  // only the client's address can explain the refusal.
  test::ClientOptions other;
  other.bind_address = "127.0.0.2";
  r = test::http_request(f.port(), "GET", "/api/shared-folders/" + id + "/tree", {{"Host", f.host()}}, {}, other);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(json::parse(r.body)["detail"], "仅限本机访问");
}

}  // namespace
}  // namespace morvat
