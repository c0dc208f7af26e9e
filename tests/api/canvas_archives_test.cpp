// Canvas media and workflow files in the assembled application: the media check, the ZIP
// download (member names, remote items, file names, the cap), the workflow export and import
// round trip with its error table, the group export and the prompt templates.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/regex.hpp"
#include "core/zip.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_upstream.hpp"
#include "support/file_faults.hpp"
#include "support/form_body.hpp"
#include "support/http_test_client.hpp"
#include "support/temp_dir.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

// Sends real HTTP requests to an assembled application and judges it by the replies and by the
// files left on disk. A test usually plants files with media(), sends JSON through post() or a
// form through upload(), then opens the returned bytes with names_of() and member(). The size
// limits on f.app() are lowered at the end of a test, since they stay in force for later requests.
// Disk faults last as long as a FailingFileCalls object, so its scope decides which calls can
// fail. The prompt template test stands outside the fixture because its second application needs
// its own environment.
struct CanvasArchives : ::testing::Test {
  test::AppFixture f;

  fs::path user(const fs::path& rel) const { return f.user_data_dir() / rel; }
  // rel counts from the user data directory, while the path handed to the directory's write() is
  // made relative to the fixture's root, hence the conversion.
  void media(const std::string& rel, const std::string& bytes) { f.dir().write(fs::relative(user(rel), f.dir().path()), bytes); }

  test::HttpReply post(const std::string& target, const Json& body, const test::ClientOptions& options = {}) {
    return test::http_request(f.port(), "POST", target, {{"Content-Type", "application/json"}},
                              json::dump_compact(body), options);
  }
  test::HttpReply upload(const std::string& filename, const std::string& bytes) {
    test::FormBody form;
    // The part's type is the same for JSON and ZIP uploads, so the route has to tell them apart by
    // the file name or the bytes.
    form.file("file", filename, bytes, "application/octet-stream");
    return f.request("POST", "/api/canvas-workflows/import", {{"Content-Type", form.content_type()}}, form.body());
  }
  static std::vector<std::string> names_of(const std::string& zip_bytes) {
    return zip::Archive::open_bytes(zip_bytes).names();
  }
  static std::string member(const std::string& zip_bytes, const std::string& name) {
    return zip::Archive::open_bytes(zip_bytes).read(name, 1 << 20).value_or("<none>");
  }
  // A ZIP of the given members, written by the program's own writer.
  std::string make_zip(const std::vector<std::pair<std::string, std::string>>& members) {
    const fs::path path = f.dir() / "fixture.zip";
    // Several archives are made within one test under this one name, so the previous file goes
    // first and each call starts from nothing.
    fs::remove(path);
    zip::Writer writer(path);
    for (const auto& [name, bytes] : members) writer.add_bytes(name, bytes);
    // The archive must be finished before the next line reads it back from disk.
    writer.close();
    return f.dir().read("fixture.zip");
  }
  bool temporaries_left() const {
    const fs::path tmp = user("data/tmp");
    // A missing folder counts as nothing left. The exists() test has to come first because
    // is_empty() throws for a path that is not there.
    return fs::exists(tmp) && !fs::is_empty(tmp);
  }
};

TEST_F(CanvasArchives, CheckReportsLocalFilesAndTrustsEverythingElse) {
  media("assets/output/a.png", "A");
  EXPECT_EQ(json::parse(post("/api/canvas-assets/check", {{"urls", Json::array()}}).body),
            json::parse(R"({"exists": {}})"));
  // Seven entries go in and five keys come out: the blank one is dropped and the repeated
  // a.png?v=2 shares one key. The folder's key has lost its leading space, and a.png is found in
  // spite of its query, which stays in the key.
  const Json reply = json::parse(post("/api/canvas-assets/check",
                                      {{"urls", {"/assets/output/a.png?v=2", " /assets/output/", "https://x/y.png",
                                                 "   ", "/assets/output/none.png", "/assets/output/a.png?v=2",
                                                 "/output/../x"}}})
                                     .body);
  EXPECT_EQ(reply, json::parse(R"({"exists": {"/assets/output/a.png?v=2": true, "/assets/output/": true,
      "https://x/y.png": true, "/assets/output/none.png": false, "/output/../x": false}})"));
  Json many = Json::array();
  // The URLs are all different, so merged duplicates cannot explain a smaller answer: of 3001
  // entries exactly one is cut by the limit of 3000.
  for (int i = 0; i < 3001; ++i) many.push_back("https://h/" + std::to_string(i));
  EXPECT_EQ(json::parse(post("/api/canvas-assets/check", {{"urls", many}}).body)["exists"].size(), 3000u);
}

TEST_F(CanvasArchives, DownloadNamesMembersAndFetchesRemoteItems) {
  media("assets/output/chair.png", "CHAIR");
  // This file lies in the input folder, while the item below asks for
  // /assets/output/gone/only.png, so it can be found by its file name but not by its path.
  media("assets/input/only.png", "ONLY");
  test::FakeUpstream host;
  host.get("/img/a.png", [](const httplib::Request&, httplib::Response& res) { res.set_content("REMOTE", "image/png"); });
  host.get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "image/png"); });
  host.get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ROOT", "image/png"); });
  const std::string chair = "/assets/output/chair.png";
  // Sixteen items give thirteen members; /missing, the data: URL and the empty URL are skipped
  // without failing the rest. Repeated names get a number before the extension, as in chair-2.png,
  // but ".png" counts as a name without extension and becomes ".png-2". A given name keeps its
  // last path part, so a/b/c.png becomes c.png, and the host's root, which offers no file name,
  // gets a made-up one.
  const Json items = {
      {{"url", chair}},
      {{"url", chair}, {"name", "chair.png"}},
      {{"url", chair}},
      {{"url", chair}, {"name", "chair"}},
      {{"url", chair}, {"name", "a/b/c.png"}},
      {{"url", chair}, {"name", "my*chair?.png"}},
      {{"url", chair}, {"name", ".png"}},
      {{"url", chair}, {"name", ".png"}},
      {{"url", "/assets/output/gone/only.png"}},
      {{"url", host.url("/img/a.png")}},
      {{"url", host.url("/empty")}},
      {{"url", host.url("/missing")}},
      {{"url", host.url("/")}},
      {{"url", "data:image/png;base64,AAAA"}},
      {{"url", ""}},
      {{"url", host.url("/x/chair.png")}},
  };
  // Both lists are sent on purpose. The chair in "urls" adds no fourteenth member, which shows
  // that "items" wins when both are present.
  const auto reply = post("/api/canvas-assets/download", {{"items", items}, {"urls", {chair}}, {"filename", "画布"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.headers.get("content-type"), "application/zip");
  // The two characters of the name are sent as six percent-encoded UTF-8 bytes, and the missing
  // .zip is added.
  EXPECT_EQ(reply.headers.get("content-disposition"), "attachment; filename*=UTF-8''%E7%94%BB%E5%B8%83.zip");
  EXPECT_EQ(names_of(reply.body),
            (std::vector<std::string>{"chair.png", "chair-2.png", "chair-3.png", "chair", "c.png", "my_chair_.png",
                                      ".png", ".png-2", "only.png", "a.png", "empty", "image-12.bin", "chair-4.png"}));
  EXPECT_EQ(member(reply.body, "only.png"), "ONLY");
  EXPECT_EQ(member(reply.body, "a.png"), "REMOTE");
  EXPECT_EQ(member(reply.body, "empty"), "");
  EXPECT_EQ(member(reply.body, "chair-4.png"), "CHAIR");
  for (const auto& r : host.requests()) EXPECT_NE(r.path, "/x/chair.png");  // found locally by name
  EXPECT_FALSE(temporaries_left());

  struct Case {
    std::string filename, header;
  };
  // An existing extension is recognised in either case, so Report.ZIP gets no second one. A slash
  // becomes an underscore, a space is percent-encoded and an empty name falls back to the default.
  for (const Case& c : {Case{"Report.ZIP", "Report.ZIP"}, Case{"report", "report.zip"}, Case{"a/b.zip", "a_b.zip"},
                        Case{"", "canvas-output-images.zip"}, Case{"my plan", "my%20plan.zip"}}) {
    const auto r = post("/api/canvas-assets/download", {{"urls", {chair}}, {"filename", c.filename}});
    EXPECT_EQ(r.headers.get("content-disposition"), "attachment; filename*=UTF-8''" + c.header) << c.filename;
  }
  // When no entry yields a file the answer is an error in JSON, not an empty archive.
  const auto none = post("/api/canvas-assets/download", {{"urls", {"data:x", host.url("/missing"), "/assets/output/no.png"}}});
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(json::parse(none.body)["detail"], "没有可下载的本地图片");

  f.app().canvas_archive_max_bytes = 8;  // two chairs are 10 bytes
  // REMOTE has 6 bytes and CHAIR 5, so each fits under the limit of 8 alone and the sum of 11 goes
  // over it. The refusal therefore comes when part of the content has already been accepted.
  const auto big = post("/api/canvas-assets/download", {{"items", {{{"url", host.url("/img/a.png")}}, {{"url", chair}}}}});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(json::parse(big.body)["detail"], "文件太大，无法下载");
  EXPECT_FALSE(temporaries_left());
}

// A download whose client left stops pulling its remote items soon after, writes no archive and
// leaves no temporary behind.
TEST_F(CanvasArchives, ADownloadWhoseClientLeftStopsFetching) {
  test::FakeUpstream host;
  // These are changed on the upstream's threads and read by the test, hence atomic. started counts
  // requests that arrived, pulling counts pictures still being sent.
  std::atomic<int> pulling{0}, started{0};
  host.get("/arriving/*", [&](const httplib::Request&, httplib::Response& res) {
    ++started;
    res.set_chunked_content_provider("image/png", [&](std::size_t, httplib::DataSink& sink) {
      // A picture that keeps arriving, a little at a time, until its reader goes.
      ++pulling;
      // The loop ends when the reader has gone or when the host is being stopped. The 20 ms wait
      // sets the pace and also keeps an endless picture from blocking the host's shutdown.
      while (sink.is_writable() && sink.write("pixels", 6)) {
        if (host.wait_for_stop(std::chrono::milliseconds(20))) break;
      }
      --pulling;
      // Returning false ends the transfer as broken off, so the picture never counts as complete.
      return false;
    });
  });
  const std::string body = json::dump_compact(
      Json{{"urls", {host.url("/arriving/a.png"), host.url("/arriving/b.png"), host.url("/arriving/c.png")}}});
  for (int i = 1; i <= 3; ++i) {
    // The connection lives for one pass of the loop; its destructor at the closing brace is what
    // makes the client leave.
    test::HttpConnection client(f.port());
    client.send_raw(test::build_request(f.port(), "POST", "/api/canvas-assets/download",
                                        {{"Content-Type", "application/json"}}, body));
    // Leaving before the upstream has seen the request would test nothing, so each pass waits
    // until its own download is under way.
    ASSERT_TRUE(test::eventually([&] { return started.load() == i; }));
  }  // each client leaves while its first item arrives
  EXPECT_TRUE(test::eventually([&] { return pulling.load() == 0; }));
  // Three clients with three URLs each would make nine requests if the downloads ran on; three
  // means that each stopped at a.png.
  EXPECT_EQ(host.request_count(), 3u);  // none went on to its next item
  EXPECT_TRUE(test::eventually([&] { return !temporaries_left(); }));
}

TEST_F(CanvasArchives, WorkflowExportCollectsEachLocalUrlOnce) {
  media("assets/output/a.png", "AAA");
  // URLs are told apart as text after trimming: the padded one, its repeat and the one in the
  // connections count once, while ?t=1 makes a second entry for the same file. The folder URL and
  // the path with ".." are left out of the resources but stay in the nodes.
  const Json nodes = {
      {{"id", "n1"}, {"image", " /assets/output/a.png "}, {"again", "/assets/output/a.png"}, {"title", "方案"}},
      {{"id", "n2"}, {"src", "/assets/output/a.png?t=1"}, {"dir", "/assets/output/"}, {"out", "/assets/../data/x"}},
  };
  const auto reply = post("/api/canvas-workflows/export",
                          {{"nodes", nodes}, {"connections", {{{"url", "/assets/output/a.png"}}}}, {"filename", "ab:cd?"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.headers.get("content-disposition"), "attachment; filename*=UTF-8''ab_cd_.zip");
  EXPECT_EQ(names_of(reply.body), (std::vector<std::string>{"resources/a.png", "resources/a-2.png", "workflow.json"}));
  const std::string text = member(reply.body, "workflow.json");
  EXPECT_NE(text.find("方案"), std::string::npos);
  const Json doc = json::parse(text);
  EXPECT_EQ(doc["format"], "quillmere-workflow");
  // The nodes are exported as they were sent, including the spaces around the first URL.
  EXPECT_EQ(doc["nodes"], nodes);
  EXPECT_EQ(doc["resources"], json::parse(R"([
    {"url": "/assets/output/a.png", "archive": "resources/a.png", "name": "a.png", "size": 3},
    {"url": "/assets/output/a.png?t=1", "archive": "resources/a-2.png", "name": "a.png", "size": 3}])"));

  const auto bare = post("/api/canvas-workflows/export", {{"nodes", nodes}, {"include_resources", false}});
  EXPECT_EQ(names_of(bare.body), (std::vector<std::string>{"workflow.json"}));
  EXPECT_EQ(bare.headers.get("content-disposition"), "attachment; filename*=UTF-8''canvas-workflow.zip");
  const auto empty = post("/api/canvas-workflows/export", {{"nodes", Json::array()}});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(json::parse(empty.body)["detail"], "没有可导出的节点");
  EXPECT_FALSE(temporaries_left());
}

// An archive cut by a full disk answers the full disk, 507 "磁盘空间不足，无法保存", at every archive
// route, and leaves no file: no temporary, no archive filed in the library, no item for one.
TEST_F(CanvasArchives, ArchivesCutByAFullDiskAnswer507AndLeaveNothing) {
  std::string noise(4096, '\0');  // bytes that deflate leaves as large as they are
  // The unsigned arithmetic wraps without harm and gives the same bytes in every run. Content that
  // compresses well could stay below the 200 bytes the fault lets through, and the disk would
  // never seem full.
  for (std::size_t i = 0, x = 1; i < noise.size(); ++i) noise[i] = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  media("assets/output/a.png", noise);
  const Json nodes = {{{"id", "n1"}, {"image", "/assets/output/a.png"}}};
  struct Route {
    const char* path;
    Json body;
  };
  const Route routes[] = {
      {"/api/canvas-assets/download", {{"urls", {"/assets/output/a.png"}}}},
      {"/api/canvas-workflows/export", {{"nodes", nodes}}},
      {"/api/canvas-workflows/export-to-library", {{"nodes", nodes}}},
  };
  const fs::path library = user("assets/library");
  // A document that does not exist reads as "", so the comparison below also holds if it is
  // missing both before and after.
  const std::string library_doc = files::read(user("data/asset_library.json")).value_or("");
  auto archive_files = [&] {
    std::size_t n = 0;
    std::error_code ec;
    // The error code makes a missing library folder count as zero files, where the throwing form
    // would end the test.
    for (fs::directory_iterator it(library, ec), end; !ec && it != end; it.increment(ec)) {
      n += it->path().filename().string().find(".zip") != std::string::npos ||
           files::is_archive_temporary(it->path().filename().string());
    }
    return n;
  };
  // The fault object is built anew in each pass, so every route gets its own allowance of 200
  // bytes.
  for (const Route& route : routes) {
    // The archive's temporary and libzip's own beside it fill the disk after 200 bytes.
    test::FailingFileCalls full({.call = test::FileCall::Write, .path_part = "/.canvas-", .error = ENOSPC,
                                 .bytes_first = 200});
    const auto reply = post(route.path, route.body);
    EXPECT_EQ(reply.status, 507) << route.path << ": " << reply.body;
    EXPECT_EQ(reply.body, R"({"detail":"磁盘空间不足，无法保存"})") << route.path;
    EXPECT_FALSE(temporaries_left()) << route.path;
    EXPECT_EQ(archive_files(), 0u) << route.path;
    EXPECT_EQ(files::read(user("data/asset_library.json")).value_or(""), library_doc) << route.path;
  }
}

TEST_F(CanvasArchives, ExportThenImportRoundTrip) {
  media("assets/output/sofa.png", "SOFA");
  // The first three values are forms in which a resource can be named: its URL, its path in the
  // archive and its bare file name. "x sofa.png" merely contains the name and must survive, since
  // whole strings are replaced and not parts of them.
  const Json nodes = {{{"id", "n1"}, {"image", "/assets/output/sofa.png"}, {"alt", "./resources/sofa.png"},
                       {"plain", "sofa.png"}, {"keep", "x sofa.png"}}};
  const auto archive = post("/api/canvas-workflows/export", {{"nodes", nodes}, {"connections", {{{"to", "sofa.png"}}}}});
  ASSERT_EQ(archive.status, 200);
  const auto reply = upload("flow.zip", archive.body);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json r = json::parse(reply.body);
  const std::string url = r["nodes"][0]["image"];
  EXPECT_TRUE(Regex(R"(^/assets/input/workflow_import_\d{8}-\d{6}_[0-9a-f]{6}/[0-9a-f]{8}_sofa\.png$)").contains(url)) << url;
  // substr(1) drops the leading slash; joined as an absolute path, the URL would replace the user
  // data directory instead of extending it.
  EXPECT_EQ(f.dir().read(fs::relative(user(url.substr(1)), f.dir().path())), "SOFA");
  EXPECT_EQ(r["nodes"][0]["alt"], url);
  EXPECT_EQ(r["nodes"][0]["plain"], url);
  EXPECT_EQ(r["nodes"][0]["keep"], "x sofa.png");
  EXPECT_EQ(r["connections"][0]["to"], url);
  EXPECT_EQ(r["resource_map"], Json({{"/assets/output/sofa.png", url}, {"resources/sofa.png", url},
                                     {"./resources/sofa.png", url}, {"sofa.png", url}}));
  // The resource list keeps the URL from the export, while the nodes beside it already carry the
  // new one.
  EXPECT_EQ(r["workflow"]["resources"][0]["url"], "/assets/output/sofa.png");
  EXPECT_EQ(r["workflow"]["nodes"], r["nodes"]);
}

TEST_F(CanvasArchives, ImportRefusesWhatItCannotUse) {
  const auto detail = [](const test::HttpReply& r) { return json::parse(r.body)["detail"]; };
  const auto imports = [&]() {
    std::size_t n = 0;
    // This iterator throws if the uploads folder is missing, so the count relies on the
    // application having created it.
    for (const auto& e : fs::directory_iterator(user("assets/input")))
      n += e.path().filename().string().starts_with("workflow_import_");
    return n;
  };
  struct Case {
    std::string filename, bytes;
    int status;
    std::string detail;  // prefix
  };
  const std::string not_json_zip = make_zip({{"workflow.json", "{bad"}});
  std::string crc = make_zip({{"workflow.json", R"({"nodes": []})"}});
  // The same wrong checksum in the local header and the central directory.
  const std::size_t central = crc.find(std::string("PK\x01\x02", 4));
  for (std::size_t at : {std::size_t{14}, central + 16}) crc[at] = static_cast<char>(crc[at] ^ 0x55);
  std::string method = make_zip({{"workflow.json", R"({"nodes": []})"}});
  // The method is stored at offset 8 locally and at 10 centrally. Changing both keeps the two
  // records in agreement, so the refusal is about the method and not about a mismatch.
  for (std::size_t at : {std::size_t{8}, method.find(std::string("PK\x01\x02", 4)) + 10}) method[at] = 97;  // an unknown method (99 would mean AES)
  std::string encrypted = make_zip({{"workflow.json", R"({"nodes": []})"}});
  // Bit 0 of the flags, at offset 6 locally and 8 centrally, marks a member as encrypted. The
  // content itself stays plain.
  for (std::size_t at : {std::size_t{6}, encrypted.find(std::string("PK\x01\x02", 4)) + 8}) encrypted[at] |= 1;
  // A .zip name decides how the bytes are read, so valid JSON under w.zip fails as an archive. A
  // wrong checksum is reported as an unreadable archive, while an unknown method and an encrypted
  // member are reported as a workflow file that cannot be parsed.
  const Case cases[] = {
      {"w.json", "", 400, "文件为空"},
      {"w.zip", R"({"nodes": []})", 400, "无法读取压缩包"},
      {"w.json", "5", 400, "工作流格式不正确"},
      {"w.json", R"({"nodes": {}})", 400, "工作流 JSON 缺少 nodes"},
      {"w.json", "{bad", 400, "无法解析工作流文件："},
      {"w.json", "\xff\xfe", 400, "无法解析工作流文件："},
      {"w.zip", make_zip({{"other.json", "{}"}}), 400, "压缩包中没有 workflow.json"},
      {"w.zip", not_json_zip, 400, "无法解析工作流文件："},
      {"w.zip", crc, 400, "无法读取压缩包"},
      {"w.zip", method, 400, "无法解析工作流文件："},
      {"w.zip", encrypted, 400, "无法解析工作流文件："},
      {"w.zip", make_zip({{"workflow.json", R"({"nodes": [], "resources": 5})"}}), 400, "无法解析工作流文件："},
  };
  for (const Case& c : cases) {
    const auto r = upload(c.filename, c.bytes);
    EXPECT_EQ(r.status, c.status) << c.detail << " " << r.body;
    EXPECT_TRUE(detail(r).get<std::string>().starts_with(c.detail)) << c.detail << " " << r.body;
  }

  EXPECT_EQ(imports(), 0u);  // a refused archive leaves no folder, also one refused after unpacking began

  const std::size_t before = imports();
  // A bare array is taken as the list of nodes, and the other parts of the answer are filled with
  // empty values.
  Json r = json::parse(upload("w.json", R"([{"id": 1}])").body);
  EXPECT_EQ(r["nodes"], json::parse(R"([{"id": 1}])"));
  EXPECT_EQ(r["connections"], Json::array());
  EXPECT_EQ(r["resource_map"], Json::object());
  EXPECT_EQ(imports(), before);  // no folder for a plain JSON upload
  // One upload covers three allowances: the byte order mark is skipped, the document is taken out
  // of its "workflow" wrapper, and connections of the wrong type become an empty list.
  r = json::parse(upload("", "\xef\xbb\xbf" R"({"workflow": {"nodes": [2], "connections": {}}})").body);
  EXPECT_EQ(r["nodes"], json::parse("[2]"));
  EXPECT_EQ(r["connections"], Json::array());
  // An archive without a name is known by its signature; its array document imports like plain JSON.
  r = json::parse(upload("", make_zip({{"sub/Workflow.JSON", "[3]"}, {"x", ""}})).body);
  // The document was found in a subfolder and in spite of its capitals.
  EXPECT_EQ(r["nodes"], json::parse("[3]"));
  // An archive gets its import folder even when it lists no resources, unlike the plain JSON
  // above.
  EXPECT_EQ(imports(), before + 1);

  // Resources: a name with folders stays inside the import folder; the import has a cap.
  const std::string doc = R"({"nodes": ["r.png"], "resources": [
      {"archive": "\\resources\\r.png", "name": "../../tool.exe", "url": "/assets/output/r.png"}]})";
  // The entry's backslashes and its leading one still lead to the member resources/r.png. The
  // node's "r.png" is replaced although the resource calls itself tool.exe, so the match does not
  // depend on that name.
  r = json::parse(upload("w.zip", make_zip({{"workflow.json", doc}, {"resources/r.png", "RRRR"}})).body);
  const std::string url = r["nodes"][0];
  EXPECT_TRUE(Regex(R"(^/assets/input/workflow_import_[^/]+/[0-9a-f]{8}_tool\.exe$)").contains(url)) << url;
  f.app().canvas_import_max_bytes = 100;
  const auto big = upload("w.zip", make_zip({{"workflow.json", doc}, {"resources/r.png", std::string(200, 'r')}}));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(detail(big), "文件太大，无法导入");
  // The two folders come from the array archive and the r.png archive; the import refused for its
  // size added none.
  EXPECT_EQ(imports(), before + 2);
}

// Storage that fails while the second of two resources is unpacked: an error that names the
// storage (not the file's format), and nothing of the import left in the uploads folder.
TEST_F(CanvasArchives, AnImportThatCannotBeWrittenLeavesNothing) {
  // A file that was there before makes a cleanup that removes too much show up in the listing as
  // well.
  media("assets/input/kept.png", "KEPT");
  const std::string doc = R"({"nodes": ["a.png", "b.png"], "resources": [
      {"archive": "resources/a.png", "name": "a.png"}, {"archive": "resources/b.png", "name": "b.png"}]})";
  const std::string archive = make_zip({{"workflow.json", doc}, {"resources/a.png", "AAAA"}, {"resources/b.png", "BBBB"}});
  const auto listing = [&] { return test::entries_below(user("assets/input")); };
  const std::set<std::string> before = listing();
  // A skip of 1 lets the first matching call through, so the fault strikes when one picture is
  // already in place. The folder case has no skip because the import fails at its first mkdir.
  const struct {
    const char* name;
    test::FileFault fault;
    int status;
    const char* detail;  // prefix
  } cases[] = {
      {"a full disk", {.call = test::FileCall::Write, .path_part = "/workflow_import_", .error = ENOSPC, .skip = 1}, 507,
       "磁盘空间不足"},
      {"no descriptor", {.call = test::FileCall::Open, .path_part = "/workflow_import_", .error = EMFILE, .skip = 1}, 503,
       "服务器暂时无法打开文件"},
      {"a failing rename", {.call = test::FileCall::Rename, .path_part = "/workflow_import_", .error = EIO, .skip = 1}, 500,
       "无法保存数据文件"},
      {"no folder", {.call = test::FileCall::Mkdir, .path_part = "/workflow_import_", .error = ENOSPC}, 507, "磁盘空间不足"},
  };
  for (const auto& c : cases) {
    test::HttpReply r;
    {
      // The inner block ends the fault before the folder is listed, so the check itself cannot run
      // into it.
      test::FailingFileCalls failing(c.fault);
      r = upload("w.zip", archive);
      // Proves that the fault was really met; a path_part that matched nothing would otherwise
      // leave the case untested.
      EXPECT_GE(failing.failed(), 1) << c.name;
    }
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_TRUE(json::parse(r.body)["detail"].get<std::string>().starts_with(c.detail)) << c.name << ": " << r.body;
    EXPECT_EQ(listing(), before) << c.name;
  }
  // The same archive now goes through, which shows that the failed attempts left nothing that
  // blocks a later one.
  const auto r = upload("w.zip", archive);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(listing().size(), before.size() + 3);  // the folder and both pictures
}

TEST_F(CanvasArchives, GroupExportWritesUniqueFilesAndNeverReplacesOne) {
  media("assets/output/chair.png", "CHAIR");
  media("assets/output/noext", "N");
  const fs::path folder = f.dir() / "export";
  f.dir().write("export/a.txt", "keep");
  // Seven of the nine are written; the blank text and the remote image are skipped. The kind
  // ignores case but not spaces, so "TEXT" is a text while " text" is exported through its URL.
  const Json items = {
      {{"kind", "text"}, {"text", "x\ny"}, {"name", "a"}},
      {{"kind", "text"}, {"text", "  "}},
      {{"kind", "TEXT"}, {"text", "t"}},
      {{"kind", "text"}, {"text", "m"}, {"name", "notes.md"}},
      {{"kind", "image"}, {"url", "/assets/output/chair.png"}, {"name", "chair"}},
      {{"kind", " text"}, {"url", "/assets/output/chair.png"}},
      {{"kind", "image"}, {"url", "https://h/x.png"}},
      {{"url", "/assets/output/noext"}},
      {{"kind", "text"}, {"text", "u"}},
  };
  auto reply = post("/api/smart-canvas/group-export", {{"folder", folder.string()}, {"items", items}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json::parse(reply.body), Json({{"ok", true}, {"folder", folder.string()}, {"count", 7}}));
  EXPECT_EQ(f.dir().read("export/a.txt"), "keep");
  // The file already there pushes the new one to a-2.txt, and its line break is written as CRLF.
  EXPECT_EQ(f.dir().read("export/a-2.txt"), "x\r\ny");
  EXPECT_EQ(f.dir().read("export/2.txt"), "t");  // the named "a" used up number 1
  EXPECT_EQ(f.dir().read("export/notes.md.txt"), "m");
  EXPECT_EQ(f.dir().read("export/chair.png"), "CHAIR");
  EXPECT_EQ(f.dir().read("export/chair-2.png"), "CHAIR");
  EXPECT_EQ(f.dir().read("export/noext.bin"), "N");
  // Written texts count even when they have a name: "a" took 1, "t" 2 and notes.md 3. The blank
  // text took no number.
  EXPECT_EQ(f.dir().read("export/4.txt"), "u");
  // The copy carries over the source's modification time.
  EXPECT_EQ(fs::last_write_time(folder / "chair.png"), fs::last_write_time(user("assets/output/chair.png")));

  // Without a folder the route makes one of its own, from the last part of the group name and a
  // timestamp.
  reply = post("/api/smart-canvas/group-export", {{"group_name", "living/sofa"}, {"items", {items[0]}}});
  const std::string made = json::parse(reply.body)["folder"];
  EXPECT_TRUE(Regex(R"(/output/smart-groups/sofa-\d{8}-\d{6}$)").contains(made)) << made;

  const fs::path other = f.dir() / "other";
  reply = post("/api/smart-canvas/group-export", {{"folder", other.string()}, {"items", items}},
               {.bind_address = "127.0.0.2"});
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(json::parse(reply.body)["detail"], "仅限本机访问");
  EXPECT_FALSE(fs::exists(other));

  reply = post("/api/smart-canvas/group-export", {{"folder", other.string()}, {"items", {items[1], items[6]}}});
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(json::parse(reply.body)["detail"], "没有可导出的内容");
  // The folder is created before the items are examined, so it remains even though nothing could
  // be exported.
  EXPECT_TRUE(fs::is_directory(other));
}

TEST(CanvasPromptTemplates, ListsThePresetFileWithItsRelativePath) {
  test::AppFixture none;
  EXPECT_EQ(json::parse(none.get("/api/smart-canvas/prompt-templates").body),
            json::parse(R"({"templates": [], "source": ""})"));
  // The path is given relative to the program directory and comes back in that form as the source.
  // The file is written after the application was built, so the route has to find it later than
  // that.
  test::AppFixture f({.env = {{"PROMPT_TEMPLATE_PATHS", "static/prompts.md"}}});
  f.dir().write(f.program_dir() / "static" / "prompts.md", "## 预设1：光影\n### 正向提示词\nlight\n");
  const Json r = json::parse(f.get("/api/smart-canvas/prompt-templates").body);
  EXPECT_EQ(r["source"], "static/prompts.md");
  ASSERT_EQ(r["templates"].size(), 1u);
  // The text under the third-level heading becomes the template's positive prompt, without its
  // final line break.
  EXPECT_EQ(r["templates"][0]["positive"], "light");
}

}  // namespace
}  // namespace morvat
