// The local asset folder routes over real sockets on a server of their own: uploads and URL
// imports (hosts are fakes on 127.0.0.1), folder and file management with their sidecars and the
// same-origin check, captions and classification through a stand-in vision model.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/regex.hpp"
#include "http/client.hpp"
#include "http/error.hpp"
#include "http/router.hpp"
#include "libraries/local_asset_routes.hpp"
#include "media/image.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/form_body.hpp"
#include "support/http_test_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;
using libraries::LocalAssetServices;

std::string png_bytes() { return media::encode_png(media::make_image("RGB", 2, 2, 50)); }

// Gives one entry per element, empty where the key is missing, so positions still match those of
// the list.
std::vector<std::string> texts(const Json& list, const char* key) {
  std::vector<std::string> out;
  for (const Json& v : list) out.push_back(v.contains(key) ? v[key].get<std::string>() : std::string());
  return out;
}

// The member order carries the lifetimes: root is built from dir, and the server, declared last,
// is destroyed first, before the client, services and folder its handlers use.
struct LocalAssetsApi : ::testing::Test {
  test::TempDir dir;
  fs::path root = dir / "uploads";
  http::Client client;
  LocalAssetServices services;
  // Handlers run on pool threads, so the recording of calls is locked. Tests read the list after
  // the replies have arrived.
  std::mutex calls_mutex;
  std::vector<std::string> calls;  // "caption|<file>|<prompt>" and "classify|<file>|<provider>|<wish>"
  std::unique_ptr<test::TestServer> server;

  void SetUp() override {
    fs::create_directories(root);
    services.tree = {root, nullptr};
    services.import.client = &client;
    services.console = [](std::string_view) {};
    services.vision.caption = [this](const fs::path& p, std::string_view prompt, std::string_view, std::string_view,
                                     std::string_view) -> std::pair<std::string, std::string> {
      record("caption|" + p.filename().string() + "|" + std::string(prompt));
      if (p.filename().string().find("fail") != std::string::npos) throw http::Error(502, "请求上游接口失败：boom");
      return {"一张\r\n椅子", "vision-1"};
    };
    // The result names a model and a provider, which lets tests check where these two are kept and
    // where they are removed. A blank provider is reported as "primary".
    services.vision.classify = [this](const fs::path& p, std::string_view provider, std::string_view,
                                      std::string_view, std::string_view wish) {
      record("classify|" + p.filename().string() + "|" + std::string(provider) + "|" + std::string(wish));
      Json c = json::parse(R"({"summary": "椅子", "categories": {}, "tags": ["木"], "flat": [], "updated_at": 1})");
      c["model"] = "vision-1";
      c["provider"] = provider.empty() ? "primary" : std::string(provider);
      return c;
    };
    // Unlike classify, this form reports failure as an empty result, which leaves the file stored
    // without a classification. Either way one call is recorded: here for a "noclass" file, in
    // classify for the others.
    services.vision.classify_best_effort = [this](const fs::path& p, std::string_view provider, std::string_view m,
                                                  std::string_view ms, std::string_view wish) -> std::optional<Json> {
      if (p.filename().string().find("noclass") != std::string::npos) {
        record("classify|" + p.filename().string() + "|failed");
        return std::nullopt;
      }
      return services.vision.classify(p, provider, m, ms, wish);
    };

    http::Router r;
    const http::RouteOptions pool{.run_on = http::RunOn::Pool};
    // A copy of the pool options with the larger body class, used for the upload route alone, so
    // the JSON routes keep the default limit.
    http::RouteOptions upload = pool;
    upload.body = http::BodyLimit::Upload;
    // Wraps a plain handler function for the router. It captures the fixture and not a copy of the
    // services, which is why changes made later in a test take effect.
    auto bind = [this](http::Response (*fn)(http::Request&, const LocalAssetServices&)) {
      return [this, fn](http::Request& q) { return fn(q, services); };
    };
    r.post("/api/local-assets/upload", bind(libraries::upload_local_assets), upload);
    r.post("/api/local-assets/import-urls", bind(libraries::import_local_assets_from_urls), pool);
    r.get("/api/local-assets", [this](http::Request&) { return libraries::list_local_assets(services); }, pool);
    r.post("/api/local-assets/folders", bind(libraries::create_local_asset_folder), pool);
    r.patch("/api/local-assets/folders", bind(libraries::rename_local_asset_folder), pool);
    r.patch("/api/local-assets/items", bind(libraries::rename_local_asset_item), pool);
    r.post("/api/local-assets/delete", bind(libraries::delete_local_assets), pool);
    r.post("/api/local-assets/move", bind(libraries::move_local_assets), pool);
    r.post("/api/local-assets/caption", bind(libraries::caption_local_assets), pool);
    r.post("/api/local-assets/classify", bind(libraries::classify_local_assets), pool);
    r.patch("/api/local-assets/caption", bind(libraries::save_local_asset_caption), pool);
    // The router is moved into the server, so routes must be added before this line.
    server = std::make_unique<test::TestServer>(std::move(r));
    // The port is known only once the server runs. The import needs it to recognise and turn down
    // links to its own server.
    services.import.server_port = server->port();
  }

  void record(std::string call) {
    std::lock_guard lock(calls_mutex);
    calls.push_back(std::move(call));
  }
  // Paths are relative to the upload root. The default content is a single byte, enough where a
  // test looks at names and not at pictures.
  fs::path put(const std::string& rel, std::string_view data = "x") { return dir.write("uploads/" + rel, data); }
  // The Origin header is what the management routes check. Passing false leaves it out, so the
  // request no longer shows that it comes from the server's own page.
  test::HttpReply send(std::string_view method, std::string_view target, const Json& body, bool same_origin = true) {
    test::HeaderPairs headers{{"Content-Type", "application/json"}};
    if (same_origin) headers.emplace_back("Origin", server->origin());
    return test::http_request(server->port(), method, target, headers, body.dump());
  }
  // After a failed expectation it returns an empty object, so the test goes on with a value
  // instead of parsing an error body.
  Json send_ok(std::string_view method, std::string_view target, const Json& body) {
    const auto reply = send(method, target, body);
    EXPECT_EQ(reply.status, 200) << target << " " << reply.body;
    return reply.status == 200 ? json::parse(reply.body) : Json::object();
  }
  // Falls back to the raw body when there is no JSON with a "detail" text, so a failed comparison
  // still shows what came back.
  static std::string detail(const test::HttpReply& reply) {
    try {
      return json::parse(reply.body)["detail"].get<std::string>();
    } catch (const std::exception&) {
      return reply.body;
    }
  }
};

// ---- Upload ----------------------------------------------------------------------------------

TEST_F(LocalAssetsApi, UploadStoresMediaUnderFreshNamesAndClassifiesImages) {
  const std::string png = png_bytes();
  // Seven files of which five are to be stored: the empty picture and the text file are skipped
  // without an error.
  test::FormBody form;
  form.file("files", "我的 照片!!.JPG", png, "image/jpeg")
      .file("files", "###.png", png, "image/png")
      .file("files", std::string(70, 'a') + ".png", png, "image/png")
      .file("files", "empty.png", "", "image/png")
      .file("files", "notes.txt", "x", "text/plain")
      .file("files", "theme.mp3", "id3", "audio/mpeg")
      .file("files", "noclass photo.png.png", png, "image/png")
      .field("folder", "相册");
  const auto reply = test::http_request(server->port(), "POST", "/api/local-assets/upload",
                                        {{"Content-Type", form.content_type()}}, form.body());
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json files = json::parse(reply.body)["files"];
  // A stored name is "up_", twelve hex digits, "_" and the cleaned name. The group takes out the
  // cleaned name, the one part that can be compared.
  const Regex shape(R"(^相册/up_[0-9a-f]{12}_(.*)$)");
  std::vector<std::string> bases;
  for (const Json& f : files) {
    const std::string file = f["file"];
    const auto m = shape.match(file);
    ASSERT_TRUE(m) << file;
    bases.emplace_back(m->group(1));
    EXPECT_TRUE(fs::is_regular_file(root / f["file"].get<std::string>()));
  }
  // Blanks become "_", other marks go and the extension is lower-cased: "我的 照片!!.JPG" gives
  // "我的_照片.jpg". A name with nothing left, "###", becomes "file", and 70 letters are cut to 60. An
  // upload keeps a doubled extension as it is.
  EXPECT_EQ(bases, (std::vector<std::string>{"我的_照片.jpg", "file.png", std::string(60, 'a') + ".png", "theme.mp3",
                                             "noclass_photo.png.png"}));
  EXPECT_EQ(files[0]["name"], "我的_照片.jpg");
  EXPECT_EQ(files[0]["classification"]["summary"], "椅子");
  // The reply shows the classification without the model that made it.
  EXPECT_FALSE(files[0]["classification"].contains("model"));
  EXPECT_EQ(files[3]["kind"], "audio");
  EXPECT_FALSE(files[3].contains("classification"));
  EXPECT_FALSE(files[4].contains("classification"));  // the model failed: the file stays, no sidecar
  // Cutting four characters removes only the last ".png", so the sidecar looked for ends in
  // "photo.png.classification.json".
  const std::string stem4 = files[4]["file"].get<std::string>();
  EXPECT_FALSE(fs::exists(root / (stem4.substr(0, stem4.size() - 4) + ".classification.json")));
  EXPECT_EQ(calls.size(), 4u);  // the three images and the failed one; never the audio file
}

TEST_F(LocalAssetsApi, UploadRefusals) {
  test::FormBody escape;
  escape.file("files", "a.png", png_bytes(), "image/png").field("folder", "../x");
  auto reply = test::http_request(server->port(), "POST", "/api/local-assets/upload",
                                  {{"Content-Type", escape.content_type()}}, escape.body());
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(detail(reply), "非法路径");
  // This is where "../x" would lead, one level above the upload root.
  EXPECT_FALSE(fs::exists(dir / "x"));

  // A form with no "files" part at all is malformed and gives 422. The next form has one that is
  // merely unsuitable, which gives 200 and an empty list.
  test::FormBody none;
  none.field("folder", "a");
  reply = test::http_request(server->port(), "POST", "/api/local-assets/upload", {{"Content-Type", none.content_type()}},
                             none.body());
  EXPECT_EQ(reply.status, 422);

  test::FormBody nothing;
  nothing.file("files", "notes.txt", "x", "text/plain").field("folder", "kept");
  reply = test::http_request(server->port(), "POST", "/api/local-assets/upload",
                             {{"Content-Type", nothing.content_type()}}, nothing.body());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(json::parse(reply.body), json::parse(R"({"files": []})"));
  // The folder is created even though no file was stored in it.
  EXPECT_TRUE(fs::is_directory(root / "kept"));
}

// ---- URL import ------------------------------------------------------------------------------

struct LocalAssetsImport : LocalAssetsApi {
  test::FakeUpstream host;
  void SetUp() override {
    // The base has to run first, since it fills the services and starts the server that this
    // fixture then adjusts.
    LocalAssetsApi::SetUp();
    const std::string png = png_bytes();
    // Small enough for the 10000 bytes of /big.png to exceed it, while the 2 by 2 picture must
    // stay below.
    services.import.max_bytes = 4096;
    // Body and type are captured by copy, because the host calls the handler after this function
    // has returned.
    auto answer = [](int status, std::string body, std::string type) {
      return [status, body, type](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, type);
      };
    };
    host.get("/img.png", answer(200, png, "image/png"));
    host.get("/vector", answer(200, "<svg/>", "image/svg+xml"));
    host.get("/page.html", answer(200, "<p>", "text/html; charset=utf-8"));
    host.get("/empty.png", answer(200, "", "image/png"));
    host.get("/missing.png", answer(404, "no", "text/plain"));
    host.get("/theme.mp3", answer(200, "id3", "audio/mpeg"));
    host.get("/big.png", answer(200, std::string(10000, 'x'), "image/png"));
    // The same picture is registered under the encoded and the decoded path, so the host answers
    // whichever spelling its matching uses.
    host.get("/%E6%A4%85%E5%AD%90.jpg", answer(200, png, "image/jpeg"));
    host.get("/椅子.jpg", answer(200, png, "image/jpeg"));
    host.get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/img.png"); });
    // A redirect from an allowed host to a link-local address: checking the first link alone would
    // not stop it.
    host.get("/to-link-local", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://169.254.169.254/latest/meta-data");
    });
  }
  // Counts files at any depth, sidecars included, so a leftover of a failed entry would show in
  // the number.
  std::size_t stored_files() {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) n += e.is_regular_file();
    return n;
  }
};

TEST_F(LocalAssetsImport, EveryKindOfEntry) {
  const std::string png64 = base64::encode(png_bytes());
  // The expectations below address entries by position, from 0 to 15, so a new entry belongs at
  // the end or shifts the numbers after it.
  Json items = Json::array();
  auto add = [&items](Json entry) { items.push_back(std::move(entry)); };
  add({{"url", host.url("/img.png")}});
  add({{"url", host.url("/vector")}});
  add({{"url", host.url("/page.html")}});
  add({{"url", host.url("/empty.png")}});
  add({{"url", host.url("/missing.png")}});
  add({{"url", host.url("/theme.mp3")}});
  add({{"url", host.url("/big.png")}});
  add({{"url", host.url("/%E6%A4%85%E5%AD%90.jpg")}});
  add({{"url", host.url("/redirect")}});
  add({{"url", host.url("/to-link-local")}});
  add({{"url", "http://127.0.0.1:" + std::to_string(server->port()) + "/api/local-assets"}});
  add({{"url", "ftp://example.com/a.png"}});
  add({{"data", "data:image/png;base64," + png64}});
  // Bare base64 without the "data:" head takes its type from "content_type", whose parameter after
  // the semicolon is ignored.
  add({{"data", png64}, {"content_type", "image/webp; charset=x"}});
  add({{"data", "abc"}, {"content_type", "image/png"}});
  add({{"data", "data:image/png;base64," + png64}, {"name", "photo.png.png"}});
  const Json reply = send_ok("POST", "/api/local-assets/import-urls", {{"items", items}, {"folder", "web"}});

  const Json& results = reply["items"];
  // Each entry gets its own result in the same place, and a failing entry does not stop the
  // others.
  ASSERT_EQ(results.size(), items.size());
  const Regex stored(R"(^web/up_[0-9a-f]{12}_(.*)$)");
  // Checks that the entry succeeded and returns its cleaned name. A name of another shape gives an
  // empty text and so fails the comparison.
  auto stored_as = [&](std::size_t i) -> std::string {
    EXPECT_TRUE(results[i]["ok"].get<bool>()) << i << " " << results[i]["error"];
    const std::string file = results[i]["file"];
    const auto m = stored.match(file);
    return m ? std::string(m->group(1)) : "";
  };
  // A failed entry still has a "file" field, but an empty one, and no "item".
  auto error_of = [&](std::size_t i) {
    EXPECT_FALSE(results[i]["ok"].get<bool>()) << i;
    EXPECT_EQ(results[i]["file"], "") << i;
    EXPECT_FALSE(results[i].contains("item")) << i;
    return results[i]["error"].get<std::string>();
  };
  EXPECT_EQ(stored_as(0), "img.png");
  // The link has no extension and the SVG type does not give one of its own here, so the name ends
  // in ".png".
  EXPECT_EQ(stored_as(1), "vector.png");
  // The type is reported without its "; charset=utf-8".
  EXPECT_EQ(error_of(2), "不是图片或视频资源：text/html");
  EXPECT_EQ(error_of(3), "素材内容为空");
  // Where a failure comes from fetching, the tests ask only for some message and do not fix its
  // words. The same holds for the redirect and the own-server entries below.
  EXPECT_NE(error_of(4), "");
  EXPECT_EQ(error_of(5), "不是图片或视频资源：audio/mpeg");
  EXPECT_EQ(error_of(6), "文件太大，无法下载");
  EXPECT_EQ(stored_as(7), "椅子.jpg");
  // The name comes from the link that was asked for, not from the redirect's target, and the
  // extension from the type of the answer.
  EXPECT_EQ(stored_as(8), "redirect.png");
  EXPECT_NE(error_of(9), "");
  EXPECT_NE(error_of(10), "");
  EXPECT_EQ(error_of(11), "仅支持 http(s) 素材地址");
  // Data without a name is called "web-image", and having no source link it reports an empty
  // "url".
  EXPECT_EQ(stored_as(12), "web-image.png");
  EXPECT_EQ(results[12]["url"], "");
  // The declared type decides the extension: the bytes are a PNG, yet the name ends in ".webp".
  EXPECT_EQ(stored_as(13), "web-image.webp");
  EXPECT_EQ(error_of(14), "素材数据无法解码");
  // An import folds a doubled extension, "photo.png.png" to "photo.png", where an upload keeps it.
  EXPECT_EQ(stored_as(15), "photo.png");

  EXPECT_EQ(reply["ok"], true);
  // The seven are entries 0, 1, 7, 8, 12, 13 and 15.
  EXPECT_EQ(reply["count"], 7);
  EXPECT_EQ(reply["files"].size(), 7u);
  EXPECT_EQ(stored_files(), 7u);  // failed entries leave nothing behind
  EXPECT_EQ(results[0]["item"]["file"], results[0]["file"]);
  // Each fetch, successful or not, must carry the importer's own user agent.
  for (const auto& r : host.requests()) {
    EXPECT_EQ(r.header("user-agent"), "Quillmere-Asset-Importer/1.0");
  }
  EXPECT_TRUE(calls.empty());  // classify was false
}

TEST_F(LocalAssetsImport, LimitsClassificationAndTotalFailure) {
  Json items = Json::array();
  // Of 250 entries the first 200 are handled and the rest dropped without an error. They all fail,
  // as ftp is not supported, and the request as a whole still replies "ok" with a count of 0.
  for (int i = 0; i < 250; ++i) items.push_back({{"url", "ftp://x/" + std::to_string(i)}});
  Json reply = send_ok("POST", "/api/local-assets/import-urls", {{"items", items}});
  EXPECT_EQ(reply["items"].size(), 200u);
  EXPECT_EQ(reply["count"], 0);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["files"], Json::array());

  reply = send_ok("POST", "/api/local-assets/import-urls",
                  {{"items", {{{"url", host.url("/img.png")}}, {{"url", host.url("/redirect")}, {"name", "noclass"}}}},
                   {"classify", true},
                   {"provider", "p1"},
                   {"prompt", "按材质"}});
  EXPECT_EQ(reply["count"], 2);
  EXPECT_EQ(reply["files"][0]["classification"]["summary"], "椅子");
  EXPECT_FALSE(reply["files"][1].contains("classification"));
  // Stored names contain random digits, so the expected calls are built from the names in the
  // reply.
  EXPECT_EQ(calls, (std::vector<std::string>{"classify|" + fs::path(reply["files"][0]["file"].get<std::string>()).filename().string() + "|p1|按材质",
                                             "classify|" + fs::path(reply["files"][1]["file"].get<std::string>()).filename().string() + "|failed"}));

  // A bad folder fails the request as a whole, unlike a bad entry, because it applies to all of
  // them.
  const auto bad = send("POST", "/api/local-assets/import-urls", {{"items", items}, {"folder", "../x"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(send("POST", "/api/local-assets/import-urls", {{"items", 5}}).status, 422);
}

TEST_F(LocalAssetsImport, ABodyThatStallsTimesOutAndLeavesNoFile) {
  host.get("/slow.png", [this](const httplib::Request&, httplib::Response& res) {
    // Sends four bytes and then holds the connection until the host stops or 5 s pass, so the
    // client sees a body that has begun and does not go on.
    res.set_chunked_content_provider("image/png", [this](std::size_t, httplib::DataSink& sink) {
      sink.write("\x89PNG", 4);
      host.wait_for_stop(std::chrono::seconds(5));
      return false;
    });
  });
  // Far below the 5 s of the stall, so the read timeout is what ends the fetch.
  services.import.timeouts.read = std::chrono::milliseconds(100);
  const Json reply = send_ok("POST", "/api/local-assets/import-urls", {{"items", {{{"url", host.url("/slow.png")}}}}});
  EXPECT_EQ(reply["items"][0]["ok"], false);
  EXPECT_NE(reply["items"][0]["error"], "");
  // The four bytes that did arrive must not stay behind as a partial file.
  EXPECT_EQ(stored_files(), 0u);
}

// ---- Folder and file management --------------------------------------------------------------

TEST_F(LocalAssetsApi, ManagementNeedsTheOwnPageAndAValidBody) {
  put("a.png");
  const std::pair<const char*, const char*> routes[] = {
      {"POST", "/api/local-assets/folders"}, {"PATCH", "/api/local-assets/folders"}, {"PATCH", "/api/local-assets/items"},
      {"POST", "/api/local-assets/delete"},  {"POST", "/api/local-assets/move"}};
  for (const auto& [method, target] : routes) {
    // One body with the fields of the different routes, so that the missing origin and not a
    // missing field is what gets it refused.
    const auto refused = send(method, target, {{"name", "x"}, {"path", "a.png"}, {"names", {"a.png"}}}, false);
    EXPECT_EQ(refused.status, 403) << target;
    EXPECT_EQ(detail(refused), "只允许从当前页面导入本地图片") << target;
    // Even without an origin an array gives 422: the shape of the body is judged before the
    // origin.
    EXPECT_EQ(send(method, target, Json::array(), false).status, 422) << target;
  }
  // Without an Origin header, a Referer from the server's own address is accepted in its place.
  // The empty list keeps the accepted call from deleting anything.
  const auto via_referer = test::http_request(server->port(), "POST", "/api/local-assets/delete",
                                              {{"Content-Type", "application/json"}, {"Referer", server->origin() + "/page"}},
                                              R"({"names": []})");
  EXPECT_EQ(via_referer.status, 200);
  EXPECT_TRUE(fs::exists(root / "a.png"));
}

TEST_F(LocalAssetsApi, CreatingAndRenamingFolders) {
  // "taken" is a plain file, not a folder. It blocks a folder of that name and, used as a parent,
  // counts as no folder at all.
  put("taken");
  put("a/b/x.png");
  // Only the part after the last slash is used, and blanks and dots at its end are removed: "新建/客厅
  // . " becomes "客厅".
  Json reply = send_ok("POST", "/api/local-assets/folders", {{"parent", "a"}, {"name", "新建/客厅 . "}});
  EXPECT_EQ(reply["folder"], json::parse(R"({"path": "a/客厅", "name": "客厅"})"));
  EXPECT_TRUE(fs::is_directory(root / "a/客厅"));
  EXPECT_TRUE(reply.contains("tree") && reply.contains("items"));

  struct Row {
    const char* method;
    Json body;
    int status;
    const char* detail;
  };
  // An empty path, "/" and "." all mean the root, which cannot be renamed. A name of dots has
  // nothing left after cleaning, and giving a folder the name it already has counts as a clash.
  const Row rows[] = {
      {"POST", {{"parent", ""}, {"name", "taken"}}, 400, "同名文件夹已存在"},
      {"POST", {{"parent", "taken"}, {"name", "x"}}, 404, "父文件夹不存在"},
      {"POST", {{"parent", "../up"}, {"name", "x"}}, 400, "非法路径"},
      {"POST", {{"parent", ""}, {"name", "..."}}, 400, "文件夹名称不能为空"},
      {"PATCH", {{"path", ""}, {"name", "x"}}, 400, "根目录不能重命名"},
      {"PATCH", {{"path", "/"}, {"name", "x"}}, 400, "根目录不能重命名"},
      {"PATCH", {{"path", "."}, {"name", "x"}}, 400, "根目录不能重命名"},
      {"PATCH", {{"path", "a/b"}, {"name", "b"}}, 400, "同名文件夹已存在"},
      {"PATCH", {{"path", "nope"}, {"name", "x"}}, 404, "文件夹不存在"},
  };
  for (const Row& row : rows) {
    const auto r = send(row.method, "/api/local-assets/folders", row.body);
    EXPECT_EQ(r.status, row.status) << row.body;
    EXPECT_EQ(detail(r), row.detail) << row.body;
  }
  // The folder's files move with it, and the listing in the reply already shows the new paths.
  reply = send_ok("PATCH", "/api/local-assets/folders", {{"path", "a/b"}, {"name", "lamps"}});
  EXPECT_EQ(reply["folder"], json::parse(R"({"path": "a/lamps", "name": "lamps"})"));
  EXPECT_TRUE(fs::exists(root / "a/lamps/x.png"));
  EXPECT_EQ(reply["items"][0]["file"], "a/lamps/x.png");
}

TEST_F(LocalAssetsApi, RenamingFilesCarriesTheirSidecars) {
  put("photos/Lamp.PNG");
  put("photos/Lamp.txt", "cap");
  put("photos/Lamp.classification.json", "{}");
  // A rename keeps the file's own extension with its case and drops the one given: "desk.jpg" for
  // Lamp.PNG makes desk.PNG.
  Json reply = send_ok("PATCH", "/api/local-assets/items", {{"path", "photos/Lamp.PNG"}, {"name", "desk.jpg"}});
  EXPECT_EQ(reply["item"]["file"], "photos/desk.PNG");
  EXPECT_EQ(reply["old_path"], "photos/Lamp.PNG");
  EXPECT_EQ(reply["item"]["caption"], "cap");
  EXPECT_TRUE(fs::exists(root / "photos/desk.txt"));
  EXPECT_TRUE(fs::exists(root / "photos/desk.classification.json"));
  EXPECT_FALSE(fs::exists(root / "photos/Lamp.txt"));

  // Renaming to the present name succeeds and changes nothing, which the reply shows by having no
  // "old_path".
  reply = send_ok("PATCH", "/api/local-assets/items", {{"path", "photos/desk.PNG"}, {"name", "desk"}});
  EXPECT_FALSE(reply.contains("old_path"));
  EXPECT_EQ(reply["item"]["file"], "photos/desk.PNG");

  // The new caption path is taken: the file moves, its own caption stays under the old stem.
  put("photos/chair.txt", "already");
  reply = send_ok("PATCH", "/api/local-assets/items", {{"path", "photos/desk.PNG"}, {"name", "chair"}});
  // The caption is found by stem, so the file now shows the one that already lay beside its new
  // name.
  EXPECT_EQ(reply["item"]["caption"], "already");
  EXPECT_TRUE(fs::exists(root / "photos/desk.txt"));
  // The two sidecars are treated separately: the classification moves although the caption could
  // not.
  EXPECT_TRUE(fs::exists(root / "photos/chair.classification.json"));

  put("photos/other.PNG");
  // "_.png" has no name left after cleaning, and "chair" clashes because other.PNG would become
  // the existing chair.PNG.
  const struct {
    Json body;
    int status;
    const char* detail;
  } rows[] = {
      {{{"path", "photos/chair.txt"}, {"name", "x"}}, 400, "不支持的素材类型"},
      {{{"path", "photos/nope.png"}, {"name", "x"}}, 404, "本地素材不存在"},
      {{{"path", ""}, {"name", "x"}}, 400, "文件名不能为空"},
      {{{"path", "photos/other.PNG"}, {"name", "_.png"}}, 400, "文件名称不能为空"},
      {{{"path", "photos/other.PNG"}, {"name", "chair"}}, 400, "同名素材已存在"},
  };
  for (const auto& row : rows) {
    const auto r = send("PATCH", "/api/local-assets/items", row.body);
    EXPECT_EQ(r.status, row.status) << row.body;
    EXPECT_EQ(detail(r), row.detail) << row.body;
  }
}

TEST_F(LocalAssetsApi, DeletingFiles) {
  put("a/sofa.png");
  put("a/sofa.txt");
  put("a/sofa.classification.json", "{}");
  // Two pictures of one stem share the caption pair.txt, so deleting one must not take it from the
  // other.
  put("a/pair.png");
  put("a/pair.jpg");
  put("a/pair.txt", "shared");
  // A missing, null or non-list "names" is read as an empty list: the reply is 200 and nothing is
  // deleted.
  for (const char* body : {"{}", R"({"names": null})", R"({"names": "a/sofa.png"})"}) {
    EXPECT_EQ(send_ok("POST", "/api/local-assets/delete", json::parse(body))["deleted"], Json::array()) << body;
  }
  EXPECT_TRUE(fs::exists(root / "a/sofa.png"));
  // A folder, a missing file, an empty name, a path leading out and a repeated name are passed
  // over without an error. The reply lists what was really deleted, each file once.
  const Json reply = send_ok("POST", "/api/local-assets/delete",
                             {{"names", {"a", "a/missing.png", "", "../x", "a/sofa.png", "a/sofa.png", "a/pair.png"}}});
  EXPECT_EQ(reply, json::parse(R"({"deleted": ["a/sofa.png", "a/pair.png"]})"));
  EXPECT_FALSE(fs::exists(root / "a/sofa.txt"));
  EXPECT_FALSE(fs::exists(root / "a/sofa.classification.json"));
  EXPECT_TRUE(fs::exists(root / "a/pair.txt"));  // pair.jpg still uses it
  EXPECT_TRUE(fs::is_directory(root / "a"));
}

TEST_F(LocalAssetsApi, MovingFiles) {
  // Both folders hold an x.png with a caption, so the second to arrive needs another name and its
  // sidecars must follow that name.
  put("a/x.png");
  put("a/x.txt", "from a");
  put("b/x.png");
  put("b/x.txt", "from b");
  put("b/x.classification.json", "{}");
  fs::create_directories(root / "lamps");
  // An empty list and a missing one are both an error here, whereas deleting accepts them.
  EXPECT_EQ(detail(send("POST", "/api/local-assets/move", {{"names", Json::array()}})), "没有选择素材");
  EXPECT_EQ(detail(send("POST", "/api/local-assets/move", {{"folder", "lamps"}})), "没有选择素材");
  EXPECT_EQ(detail(send("POST", "/api/local-assets/move", {{"names", {"a/x.png"}}, {"folder", "nope"}})), "目标文件夹不存在");
  EXPECT_EQ(detail(send("POST", "/api/local-assets/move", {{"names", {"a/x.png"}}, {"folder", "../x"}})), "非法路径");

  // Four names give two moves: by its second mention b/x.png has already gone, and none.png never
  // existed.
  Json reply = send_ok("POST", "/api/local-assets/move", {{"names", {"a/x.png", "b/x.png", "b/x.png", "lamps/none.png"}}, {"folder", "lamps"}});
  EXPECT_EQ(reply["moved"], 2);
  // The reply's keys are checked in their order, not just for being there.
  std::vector<std::string> keys;
  for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "moved", "items", "tree"}));
  EXPECT_TRUE(fs::exists(root / "lamps/x.png"));
  EXPECT_EQ(dir.read("uploads/lamps/x.txt"), "from a");
  std::string second;
  for (const auto& e : fs::directory_iterator(root / "lamps")) {
    const std::string n = e.path().filename().string();
    // The file that found its name taken gets "_" and six hex digits before the extension. The
    // digits are random, so the name is found by its shape.
    if (Regex(R"(^x_[0-9a-f]{6}\.png$)").match(n)) second = n;
  }
  ASSERT_FALSE(second.empty());
  // Without ".png" this is the new stem, under which the caption and the classification must now
  // lie.
  const std::string stem = second.substr(0, second.size() - 4);
  EXPECT_EQ(dir.read("uploads/lamps/" + stem + ".txt"), "from b");
  EXPECT_TRUE(fs::exists(root / ("lamps/" + stem + ".classification.json")));

  // Already in place: untouched and not counted; no folder: the root.
  EXPECT_EQ(send_ok("POST", "/api/local-assets/move", {{"names", {"lamps/x.png"}}, {"folder", "lamps"}})["moved"], 0);
  // Leaving out the folder means the root, and the caption travels along as before.
  EXPECT_EQ(send_ok("POST", "/api/local-assets/move", {{"names", {"lamps/x.png"}}})["moved"], 1);
  EXPECT_TRUE(fs::exists(root / "x.png"));
  EXPECT_EQ(dir.read("uploads/x.txt"), "from a");

  // A caption of the same stem in the target: the file moves, its own caption stays behind.
  put("c/y.png");
  put("c/y.txt", "mine");
  put("lamps/y.txt", "theirs");
  EXPECT_EQ(send_ok("POST", "/api/local-assets/move", {{"names", {"c/y.png"}}, {"folder", "lamps"}})["moved"], 1);
  EXPECT_EQ(dir.read("uploads/c/y.txt"), "mine");
  EXPECT_EQ(dir.read("uploads/lamps/y.txt"), "theirs");

  // Two files of one stem share a caption: the one that stays keeps it, the moved one gets a copy.
  put("d/pair.png");
  put("d/pair.jpg");
  put("d/pair.txt", "shared");
  // The picture that stays, pair.jpg, still needs the caption, so the move must copy it and not
  // take it away.
  EXPECT_EQ(send_ok("POST", "/api/local-assets/move", {{"names", {"d/pair.png"}}, {"folder", "lamps"}})["moved"], 1);
  EXPECT_EQ(dir.read("uploads/d/pair.txt"), "shared");
  EXPECT_EQ(dir.read("uploads/lamps/pair.txt"), "shared");
}

TEST_F(LocalAssetsApi, ConcurrentMovesOntoOneNameKeepBothFiles) {
  // The contents differ so that an overwritten file is noticed even though the names are not known
  // beforehand.
  put("a/x.png", "a");
  put("b/x.png", "b");
  fs::create_directories(root / "t");
  // Both requests want t/x.png at once. If looking for a free name and moving were not one step
  // between them, the later move could replace the earlier file.
  std::thread first([&] { send("POST", "/api/local-assets/move", {{"names", {"a/x.png"}}, {"folder", "t"}}); });
  std::thread second([&] { send("POST", "/api/local-assets/move", {{"names", {"b/x.png"}}, {"folder", "t"}}); });
  first.join();
  second.join();
  std::vector<std::string> contents;
  for (const auto& e : fs::directory_iterator(root / "t")) contents.push_back(dir.read(fs::relative(e.path(), dir.path())));
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"a", "b"}));
}

TEST_F(LocalAssetsApi, LinksLeadingOutAreRefusedAndChangeNothingOutside) {
  test::TempDir outside;
  outside.write("secret.png", "s");
  outside.write("secret.txt", "t");
  // One link is a folder and the other a single file, both with their target outside the upload
  // root, so each kind of path is tried.
  fs::create_directory_symlink(outside.path(), root / "out");
  fs::create_symlink(outside / "secret.png", root / "alias.png");
  put("in.png");
  EXPECT_EQ(detail(send("PATCH", "/api/local-assets/items", {{"path", "out/secret.png"}, {"name", "x"}})), "非法路径");
  EXPECT_EQ(detail(send("PATCH", "/api/local-assets/items", {{"path", "alias.png"}, {"name", "x"}})), "非法路径");
  EXPECT_EQ(detail(send("PATCH", "/api/local-assets/folders", {{"path", "out"}, {"name", "x"}})), "非法路径");
  EXPECT_EQ(detail(send("POST", "/api/local-assets/folders", {{"parent", "out"}, {"name", "x"}})), "非法路径");
  EXPECT_EQ(detail(send("POST", "/api/local-assets/move", {{"names", {"in.png"}}, {"folder", "out"}})), "非法路径");
  // Deleting and moving work on lists and pass such names over with an empty result, while the
  // requests above that name one target reply with an error.
  EXPECT_EQ(send_ok("POST", "/api/local-assets/delete", {{"names", {"out/secret.png", "alias.png"}}})["deleted"], Json::array());
  EXPECT_EQ(send_ok("POST", "/api/local-assets/move", {{"names", {"out/secret.png"}}})["moved"], 0);
  EXPECT_EQ(outside.read("secret.png"), "s");
  EXPECT_EQ(outside.read("secret.txt"), "t");
  EXPECT_EQ(send("PATCH", "/api/local-assets/caption", {{"name", "out/secret.png"}, {"caption", "x"}}).status, 400);
  // The listing leaves out both links, so a client is not offered an entry the other routes would
  // turn down.
  const Json listing = json::parse(test::http_get(server->port(), "/api/local-assets").body);
  EXPECT_EQ(texts(listing["items"], "file"), (std::vector<std::string>{"in.png"}));
}

// ---- Captions and classification -------------------------------------------------------------

TEST_F(LocalAssetsApi, CaptionBatches) {
  put("a/sofa.PNG");
  put("a/clip.mp4");
  put("a/fail.png");
  // Without names the batch is an empty success and the model is not called.
  EXPECT_EQ(send_ok("POST", "/api/local-assets/caption", Json::object()), json::parse(R"({"ok": true, "count": 0, "items": []})"));
  EXPECT_TRUE(calls.empty());

  // A backslash is read as a slash, so the first two names are the same file. Repeats are not
  // merged: both are captioned and both count, which makes the count 2.
  const Json reply = send_ok("POST", "/api/local-assets/caption",
                             {{"names", {"a\\sofa.PNG", "a/sofa.PNG", "a/clip.mp4", "a/gone.png", "", "../x.png", "a/fail.png"}},
                              {"prompt", "  "}});
  EXPECT_EQ(reply["count"], 2);
  const Json& items = reply["items"];
  EXPECT_EQ(items[0], json::parse(R"({"name": "a/sofa.PNG", "ok": true, "caption": "一张\r\n椅子", "caption_file": "sofa.txt",
                                      "error": "", "model": "vision-1"})"));
  // One entry per name in the order asked. A failing model spoils its own entry, and the upstream
  // message becomes that entry's error.
  EXPECT_EQ(texts(items, "error"), (std::vector<std::string>{"", "", "仅支持图片素材反推提示词", "文件不存在", "文件名不能为空",
                                                             "非法路径", "请求上游接口失败：boom"}));
  EXPECT_EQ(items[3]["name"], "a/gone.png");
  EXPECT_FALSE(items[3].contains("model"));
  // The CR LF reaches the file unchanged. Converting line ends while writing would break this.
  EXPECT_EQ(dir.read("uploads/a/sofa.txt"), "一张\r\n椅子");
  EXPECT_FALSE(fs::exists(root / "a/gone.txt"));
  // A prompt of blanks counts as none and is replaced by the default one.
  EXPECT_EQ(calls[0], "caption|sofa.PNG|描述图片");
  // Two calls for the repeated sofa and one for the failing picture. The other four names are
  // turned down before the model is asked.
  EXPECT_EQ(calls.size(), 3u);

  // The batches are cut to 100 names for captions and 80 for classification. A video serves as the
  // name because it is refused without a call to the model.
  Json many = Json::array();
  for (int i = 0; i < 150; ++i) many.push_back("a/clip.mp4");
  EXPECT_EQ(send_ok("POST", "/api/local-assets/caption", {{"names", many}})["items"].size(), 100u);
  const Json classified = send_ok("POST", "/api/local-assets/classify", {{"names", many}});
  EXPECT_EQ(classified["items"].size(), 80u);
  EXPECT_EQ(classified["items"][0]["error"], "仅支持图片素材智能分类");
  EXPECT_TRUE(classified["items"][0]["classification"].is_null());
}

TEST_F(LocalAssetsApi, ClassificationBatches) {
  put("a/sofa.png");
  // The blank provider is handed on as it is, and the model's side decides which one to use.
  const Json reply = send_ok("POST", "/api/local-assets/classify", {{"names", {"a/sofa.png"}}, {"provider", ""}, {"prompt", "按风格"}});
  const Json& item = reply["items"][0];
  EXPECT_EQ(item["ok"], true);
  EXPECT_EQ(item["classification"]["provider"], "primary");
  EXPECT_EQ(item["classification"]["model"], "vision-1");
  EXPECT_EQ(item["classification_file"], "sofa.classification.json");
  EXPECT_EQ(item["model"], "vision-1");
  // The reply names the provider and the model, but the sidecar on disk must hold neither.
  const std::string sidecar = dir.read("uploads/a/sofa.classification.json");
  EXPECT_EQ(sidecar.find("provider"), std::string::npos);
  EXPECT_EQ(sidecar.find("\"model\""), std::string::npos);
  EXPECT_EQ(calls, (std::vector<std::string>{"classify|sofa.png||按风格"}));
}

TEST_F(LocalAssetsApi, SavingAnEditedCaption) {
  put("a/sofa.png");
  put("a/clip.mp4");
  // An empty caption is saved as an empty file and does not remove the file.
  Json reply = send_ok("PATCH", "/api/local-assets/caption", {{"name", "a/sofa.png"}, {"caption", ""}});
  EXPECT_EQ(reply, json::parse(R"({"ok": true, "caption": "", "caption_file": "sofa.txt"})"));
  EXPECT_TRUE(fs::exists(root / "a/sofa.txt"));
  // The text is 2 + 99999 + 2 = 100003 characters and is cut to 100000: the two leading blanks and
  // 99998 letters. The blanks count, as the text is not trimmed.
  const std::string long_caption = "  " + std::string(99999, 'c') + "  ";
  reply = send_ok("PATCH", "/api/local-assets/caption", {{"name", "a/sofa.png"}, {"caption", long_caption}});
  EXPECT_EQ(reply["caption"], long_caption.substr(0, 100000));
  EXPECT_EQ(dir.read("uploads/a/sofa.txt"), long_caption.substr(0, 100000));
  const struct {
    const char* name;
    int status;
    const char* detail;
  } rows[] = {{"a/clip.mp4", 400, "仅支持图片素材保存提示词"}, {"a/none.png", 404, "文件不存在"}, {"", 400, "文件名不能为空"}};
  for (const auto& row : rows) {
    const auto r = send("PATCH", "/api/local-assets/caption", {{"name", row.name}, {"caption", "x"}});
    EXPECT_EQ(r.status, row.status) << row.name;
    EXPECT_EQ(detail(r), row.detail) << row.name;
  }
}

// ---- In the application ----------------------------------------------------------------------

TEST(LocalAssetsApp, StartRepairsDoubledExtensionsAndTheListingShowsThem) {
  // The files must exist before the application starts, because the repair is part of the start.
  test::AppFixture f({.before_start = [](app::App& a) {
    const fs::path root = a.locations().local_upload_dir;
    fs::create_directories(root / "a");
    // The caption belongs to the doubled name, whose stem is "photo.png". When the picture becomes
    // photo.png its caption has to become photo.txt, or the two would lose each other.
    for (const char* name : {"a/photo.png.png", "a/photo.png.txt"}) {
      std::ofstream(root / name) << "x";
    }
  }});
  const auto reply = f.get("/api/local-assets");
  ASSERT_EQ(reply.status, 200);
  const Json listing = json::parse(reply.body);
  ASSERT_EQ(listing["items"].size(), 1u);
  EXPECT_EQ(listing["items"][0]["file"], "a/photo.png");
  EXPECT_EQ(listing["items"][0]["caption_file"], "photo.txt");
  // The folder's count covers the picture alone, not its caption file.
  EXPECT_EQ(listing["tree"]["children"][0]["count"], 1);
  // The management routes answer a foreign page 403 in the application too.
  const auto refused = f.request("POST", "/api/local-assets/delete", {{"Content-Type", "application/json"}}, R"({"names": []})");
  EXPECT_EQ(refused.status, 403);
}

TEST(LocalAssetsApp, ManagementRoutesJudgeTheBodyFirstThenTheirOwnOrigin) {
  test::AppFixture f;
  const fs::path root = f.app().locations().local_upload_dir;
  fs::create_directories(root / "a");
  std::ofstream(root / "a" / "photo.png") << "x";
  const std::pair<const char*, const char*> routes[] = {
      {"POST", "/api/local-assets/folders"}, {"PATCH", "/api/local-assets/folders"}, {"PATCH", "/api/local-assets/items"},
      {"POST", "/api/local-assets/delete"},  {"POST", "/api/local-assets/move"}};
  // A foreign Origin, a foreign Referer without an Origin, and the "null" that browsers send for a
  // page without an origin of its own.
  const test::HeaderPairs foreign_pages[] = {
      {{"Origin", "http://evil.example"}},
      {{"Referer", "http://evil.example/page"}},
      {{"Origin", "null"}},
  };
  // The body is valid for each of the five routes and names a real file, so the 403 can only come
  // from the page check.
  const std::string body = R"({"name": "b", "path": "a/photo.png", "names": ["a/photo.png"], "folder": "a"})";
  for (const auto& [method, target] : routes) {
    for (const auto& page : foreign_pages) {
      test::HeaderPairs headers = page;
      headers.emplace_back("Content-Type", "application/json");
      const auto refused = f.request(method, target, headers, body);
      EXPECT_EQ(refused.status, 403) << target << " " << page[0].first;
      EXPECT_EQ(detail_of(refused), "只允许从当前页面导入本地图片") << target << " " << page[0].first;
      // A malformed body is judged before the page.
      EXPECT_EQ(f.request(method, target, headers, "[1]").status, 422) << target << " " << page[0].first;
    }
  }
  // After fifteen refused requests, five routes by three pages, the picture is still in place and
  // no folder "b" has been made.
  EXPECT_TRUE(fs::exists(root / "a" / "photo.png"));
  EXPECT_FALSE(fs::exists(root / "b"));
}

}  // namespace
}  // namespace morvat
