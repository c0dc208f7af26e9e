// Hostile and clumsy input against the whole application over real sockets, one family a test,
// each a table of cases: client-named addresses that lead back into this server, store files
// that hold garbage or a folder, requests without a Host, links in the canvas folder, and
// archives whose workflow document inflates past its cap.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/zip.hpp"
#include "http/response.hpp"
#include "http/server.hpp"
#include "media/image.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/form_body.hpp"
#include "support/http_test_client.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;
using test::AppFixture;
using test::FakeUpstream;

// Members are destroyed in reverse order, so the app goes away before the fake model and the
// counter that its probe route increments through `this`. Keep `f` last when adding members.
struct Hostile : ::testing::Test {
  std::atomic<int> own_hits{0};  // requests that reached the route below, on this server itself
  FakeUpstream fake;             // the chat model
  // The probe route is registered before the server starts and takes any path below /probe/. It
  // answers an empty JSON object, so a request that does get through succeeds and shows up only in
  // the counter.
  AppFixture f{{.env = {{"COMFLY_API_KEY", "sk-test"}},
                .before_start = [this](app::App& a) {
                  a.server().router().get("/probe/{rest:path}", [this](http::Request&) {
                    ++own_hits;
                    return http::Response::json(Json::object());
                  });
                }}};

  Hostile() {
    // One fixed reply in the chat completions shape is enough: the tests judge what the app
    // fetches and stores, not what the model says.
    fake.post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"choices":[{"message":{"content":"ok"}}]})", "application/json");
    });
    // The app already exists when this body runs, so the provider list reaches it through the
    // file. It has to wait until here in any case, because both the data folder and the fake's
    // port are needed to write it.
    files::write_atomic(data() / "api_providers.json",
                        Json::array({{{"id", "comfly"}, {"name", "Comfly"}, {"base_url", fake.url("/v1")}}}).dump());
  }

  fs::path data() const { return f.user_data_dir() / "data"; }
  std::string self() const { return "http://127.0.0.1:" + std::to_string(f.port()); }
  test::HttpReply post(const std::string& target, const Json& body, const std::string& peer = "") {
    test::ClientOptions options;
    options.bind_address = peer;
    return test::http_request(f.port(), "POST", target, {{"Content-Type", "application/json"}, {"Origin", f.origin()}},
                              body.dump(), options);
  }
  static std::string detail(const test::HttpReply& r) {
    try {
      // A JSON object without "detail" gives an empty string. A body that makes parsing or reading
      // throw is returned whole instead, so a failed expectation prints what the server really
      // said.
      return json::parse(r.body).value("detail", "");
    } catch (const std::exception&) {
      return r.body;
    }
  }
  // The names in `folder` that start with `prefix`.
  static std::vector<fs::path> named(const fs::path& folder, const std::string& prefix) {
    std::vector<fs::path> out;
    // The search stays at the top level, so a folder that was moved aside counts as one entry,
    // just as a file does. The folder must exist, since the iterator throws otherwise.
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    return out;
  }
};

// Two rules are checked with the same counter: reference videos may not point here whoever asks,
// while provider forms depend on where the caller connects from.
TEST_F(Hostile, ClientNamedAddressesNeverLeadBackIntoThisServer) {
  const std::string port = std::to_string(f.port());
  // Reference videos of the canvas call: never fetched from this server, under any of its names.
  for (const std::string& video : {self() + "/probe/v.mp4", "http://localhost:" + port + "/probe/v.mp4",
                                   "http://[::ffff:127.0.0.1]:" + port + "/probe/v.mp4"}) {
    // The three URLs name one server as an IPv4 address, as a host name and as an IPv4 address
    // mapped into IPv6, so comparing host text alone would miss some. The call still answers 200:
    // a video that may not be fetched does not fail the chat turn.
    const auto r = post("/api/canvas-llm", {{"message", "看视频"}, {"videos", Json::array({video})}});
    EXPECT_EQ(r.status, 200) << video << " " << r.body;
  }
  EXPECT_EQ(own_hits.load(), 0);

  // Provider forms: from another machine the guard of downloads applies, before anything is sent.
  const struct {
    const char* route;
    std::string base;
    std::string peer;
    int status;
    std::string detail_start;  // "" : not refused by the guard
  } cases[] = {
      {"test-connection", self() + "/probe/v1", "127.0.0.2", 400, "请求地址不允许：address not allowed (this server)"},
      {"fetch-models", self() + "/probe/v1", "127.0.0.2", 400, "请求地址不允许：address not allowed (this server)"},
      {"probe-async", "http://localhost:" + port + "/probe", "127.0.0.2", 400,
       "请求地址不允许：address not allowed (this server)"},
      {"test-connection", "http://169.254.169.254/latest", "127.0.0.2", 400,
       "请求地址不允许：address not allowed (link-local)"},
      {"fetch-models", "http://[fe80::1]:8080/v1", "127.0.0.2", 400, "请求地址不允许：address not allowed (link-local)"},
  };
  // The rows cover both reasons for a refusal, this server's own port and link-local addresses in
  // IPv4 and IPv6. A matching start of the detail is enough, so text may follow the reason.
  for (const auto& c : cases) {
    const auto r = post(std::string("/api/providers/") + c.route, {{"base_url", c.base}, {"api_key", "sk-typed-0001"}},
                        c.peer);
    EXPECT_EQ(r.status, c.status) << c.route << " " << c.base << " " << r.body;
    EXPECT_TRUE(detail(r).starts_with(c.detail_start)) << c.route << " " << detail(r);
  }
  // Status 400 alone could also come after a request had gone out; the counter still at zero shows
  // the refusal came first.
  EXPECT_EQ(own_hits.load(), 0);
  // From this machine the form is the user's own: it goes where it says, this server included.
  const auto local = post("/api/providers/test-connection", {{"base_url", self() + "/probe/v1"}, {"api_key", "sk-typed-0001"}});
  EXPECT_EQ(local.status, 200) << local.body;
  // This also proves that the probe route can be reached and counts, so the zeros above are not
  // the result of a broken route.
  EXPECT_GT(own_hits.load(), 0);
}

// Each case plants an unreadable store, lists it where a route is given, saves through the API,
// then looks for the old content under a name that starts with the file's name plus ".bak".
TEST_F(Hostile, UnreadableStoreFilesAreKeptAsideBeforeTheNextSave) {
  const struct {
    std::string file;
    std::optional<std::string> bytes;  // nullopt: a folder (holding "inner") stands in its place
    // An empty `list_route` skips the listing, so that the save is the first to meet the bad file.
    // An empty `list_key` checks only the status of the listing.
    std::string list_route, list_key, write_route;
    Json write_body;
  } cases[] = {
      {"img2img_assets_favorites.json", "{not json", "/api/img2img-assets", "", "/api/img2img-assets/favorite",
       {{"url", "/assets/input/a.png"}, {"name", "a.png"}}},
      {"img2img_assets_favorites.json", R"({"items": "not a list"})", "", "", "/api/img2img-assets/favorite",
       {{"url", "/assets/input/b.png"}, {"name", "b.png"}}},
      {"shared_folders.json", std::nullopt, "/api/shared-folders", "folders", "/api/shared-folders",
       {{"path", "media"}}},
      {"shared_folders.json", "[1, 2]", "/api/shared-folders", "folders", "/api/shared-folders", {{"path", "media"}}},
  };
  // The shared-folder cases post the relative path "media", so a real folder of that name has to
  // stand in the program folder.
  fs::create_directories(f.program_dir() / "media");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.bytes.value_or("<folder>"));
    const fs::path file = data() / c.file;
    // The cases reuse file names, so what the last one left must go first: the store it saved, and
    // its copies, which would otherwise break the count of exactly one. `remove_all` is used
    // because either may be a folder.
    fs::remove_all(file);
    for (const fs::path& old : named(data(), c.file + ".bak")) fs::remove_all(old);
    if (c.bytes) {
      files::write_atomic(file, *c.bytes);
    } else {
      fs::create_directories(file);
      files::write_atomic(file / "inner", "kept");
    }
    if (!c.list_route.empty()) {
      // Listing comes before the save on purpose: a bad store must read as an empty list instead
      // of an error, and reading it must not use up or overwrite the content that is checked
      // below.
      const auto listed = f.get(c.list_route);
      EXPECT_EQ(listed.status, 200) << listed.body;
      if (!c.list_key.empty()) {
        EXPECT_EQ(json::parse(listed.body)[c.list_key], Json::array());
      }
    }
    const auto wrote = post(c.write_route, c.write_body);
    EXPECT_EQ(wrote.status, 200) << wrote.body;
    const auto kept = named(data(), c.file + ".bak");
    // An assertion, not an expectation, because the lines below index `kept[0]`. Exactly one copy
    // also means that the listing and the save together did not set the file aside twice.
    ASSERT_EQ(kept.size(), 1u);
    if (c.bytes) {
      EXPECT_EQ(files::read(kept[0]), c.bytes);
    } else {
      EXPECT_EQ(files::read(kept[0] / "inner"), "kept");
    }
    // The save must leave a regular file even where a folder stood, so the folder has to be moved
    // out of the way, not written into.
    EXPECT_TRUE(fs::is_regular_file(file));
  }
}

TEST_F(Hostile, RequestsWithoutHostHaveNoPageOfTheirOwn) {
  const std::string body = "{}";
  // Ends the head and adds the body. The length of 2 matches "{}", so the server has a complete
  // request and cannot be answering 400 for a truncated one.
  const std::string length = "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n" + body;
  const struct {
    // Holds the request line and headers up to their last line break, without the blank line that
    // ends the head. HTTP/1.1 needs exactly one usable Host, so missing, empty and doubled ones
    // give 400; HTTP/1.0 passes that step and is refused with 403 by the page check.
    std::string head;
    int status;
  } cases[] = {
      {"POST /api/canvases HTTP/1.1\r\nOrigin: http://evil.example\r\n", 400},
      {"POST /api/canvases HTTP/1.1\r\nHost: \r\nOrigin: http://evil.example\r\n", 400},
      {"POST /api/canvases HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n", 400},
      {"GET /api/canvases HTTP/1.1\r\n", 400},
      // HTTP/1.0 may omit Host; then no page is this server's own.
      {"POST /api/canvases HTTP/1.0\r\nOrigin: http://evil.example\r\n", 403},
      {"POST /api/canvases HTTP/1.0\r\nReferer: http://evil.example/x\r\n", 403},
      {"POST /api/shared-folders HTTP/1.0\r\n", 403},  // a route only the page itself may call
  };
  for (const auto& c : cases) {
    // Raw bytes on a new connection for each case: an ordinary client would add a Host by itself,
    // and a refused request may leave its connection unusable.
    test::HttpConnection conn(f.port());
    const bool get = c.head.starts_with("GET");
    conn.send_raw(c.head + (get ? std::string("\r\n") : length));
    EXPECT_EQ(conn.read_reply().status, c.status) << c.head;
  }
  // The refusals must also have had no effect: no canvas was created and the shared-folder store
  // was never written.
  EXPECT_EQ(json::parse(f.get("/api/canvases").body)["canvases"], Json::array());
  EXPECT_FALSE(fs::exists(data() / "shared_folders.json"));
}

TEST_F(Hostile, LinksInTheCanvasFolderAreNeitherListedNorFollowed) {
  // The title "secret" and the picture "s.png" are markers. Either one in a reply would show that
  // the app had read the document through a link.
  const Json canvas = {{"id", "x"}, {"title", "secret"}, {"kind", "smart"},
                       {"nodes", Json::array({{{"id", "n"}, {"type", "image"}, {"url", "/assets/output/s.png"}}})}};
  fs::create_directories(f.dir() / "outside");
  files::write_atomic(f.dir() / "outside" / "x.json", canvas.dump());
  fs::create_directories(data() / "canvases");
  const struct {
    std::string name;
    fs::path target;
  } links[] = {
      {"x.json", f.dir() / "outside" / "x.json"},
      {"y.json", f.dir() / "outside"},
      {"z.json", f.dir() / "outside" / "missing.json"},
  };
  // The links lead to a file, to a folder and to nothing. The last can be created because a
  // symlink's target need not exist, and it catches code that throws on a dangling link.
  for (const auto& l : links) fs::create_symlink(l.target, data() / "canvases" / l.name);
  EXPECT_EQ(json::parse(f.get("/api/canvases").body)["canvases"], Json::array());
  for (const char* id : {"x", "y", "z"}) {
    const auto r = f.get(std::string("/api/canvases/") + id);
    EXPECT_EQ(r.status, 404) << id << " " << r.body;
  }
  // This route gathers pictures from canvases, so it would be a second way to the linked document
  // even when the canvas list leaves it out.
  const auto assets = f.get("/api/canvas-assets");
  EXPECT_EQ(assets.status, 200);
  EXPECT_EQ(assets.body.find("secret"), std::string::npos) << assets.body;
  EXPECT_EQ(assets.body.find("s.png"), std::string::npos) << assets.body;
  EXPECT_EQ(files::read(f.dir() / "outside" / "x.json"), canvas.dump());
}

TEST_F(Hostile, WorkflowDocumentsInflateOnlyUpToTheirOwnCap) {
  // 64 MiB plus one byte, 67,108,865 in all: the smallest size past a 64 MiB cap, so an off-by-one
  // in the limit would show.
  const std::size_t over = (std::size_t{64} << 20) + 1;
  const struct {
    // One document lies at the root under the plain name, the other in a folder under a longer
    // name with the same ending. The cap must hold for both.
    std::string member;
    std::size_t size;
  } cases[] = {
      {"workflow.json", over},
      {"nested/my-workflow.json", over},
  };
  for (const auto& c : cases) {
    const fs::path path = f.dir() / "bomb.zip";
    fs::remove(path);
    {
      zip::Writer writer(path);
      // A single repeated byte compresses extremely well, so the upload stays small and the limit
      // on the inflated size is what gets tested.
      writer.add_bytes(c.member, std::string(c.size, ' '));
      writer.close();
    }
    test::FormBody form;
    form.file("file", "bomb.zip", f.dir().read("bomb.zip"), "application/zip");
    const auto r = f.request("POST", "/api/canvas-workflows/import", {{"Content-Type", form.content_type()}}, form.body());
    EXPECT_EQ(r.status, 413) << c.member << " " << r.body;
    EXPECT_EQ(detail(r), "文件太大，无法导入");
  }
}

// Hops an outside service names: picture and video URLs in a gateway's answer, the redirects of a
// ComfyUI server and of an upload host. None leads into this server (a route of its own counts
// what reaches it) or to a link-local address (refused before any connect); a redirect to an
// allowed host is still followed where the route follows redirects.
struct OutsideHops : ::testing::Test {
  std::atomic<int> own_hits{0};
  // The fakes are declared before `f` because its initializers already ask them for ports and
  // URLs.
  FakeUpstream comfy;      // the configured ComfyUI server
  FakeUpstream gateway;    // the image and video gateway, and the upload host
  FakeUpstream elsewhere;  // a host a redirect may lead to
  // The handlers read this at each request, so the test can aim the same fakes at a new address
  // between calls without registering them again.
  std::string target;      // where the outside service points this time
  const std::string png = media::encode_png(media::make_image("RGB", 64, 64, 30));
  AppFixture f{{.env = {{"API_PROVIDER_GW_KEY", "gw-key"}, {"API_PROVIDER_YL_KEY", "yl-key"},
                        {"LITTERBOX_UPLOAD_URL", gateway.url("/api.php")}},
                .env_file = "COMFYUI_INSTANCES=127.0.0.1:" + std::to_string(comfy.port()) + "\n",
                .before_start = [this](app::App& a) {
                  a.server().router().get("/probe/{rest:path}", [this](http::Request&) {
                    ++own_hits;
                    return http::Response::json(Json{{"token", "secret"}});
                  });
                }}};

  OutsideHops() {
    // Status 307 keeps the method, so a redirected upload arrives as a POST again; that is why
    // `elsewhere` answers both GET and POST.
    const auto redirect = [this](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", target);
    };
    comfy.get("/queue", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    comfy.get("/object_info", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"SaveImage": {}})", "application/json");
    });
    comfy.get("/view", redirect);
    // A run goes from the prompt to id p1, whose history names out.png from node 9. Fetching that
    // picture calls /view, which is where the redirect waits.
    comfy.post("/prompt", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"prompt_id": "p1"})", "application/json");
    });
    comfy.get("/history/p1", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"p1": {"outputs": {"9": {"images": [{"filename": "out.png", "type": "output"}]}}}})",
                      "application/json");
    });
    fs::create_directories(f.app().locations().workflow_dir);
    files::write_atomic(f.app().locations().workflow_dir / "flow.json", R"({"9": {"class_type": "SaveImage", "inputs": {}}})");
    gateway.post("/v1/*", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(Json{{"data", {{{"url", target}}}}}.dump(), "application/json");
    });
    gateway.post("/yuli-ai.com/v1/video/create", [this](const httplib::Request&, httplib::Response& res) {
      // The answer to the create call already carries the video URL, so the hop is reached without
      // any polling.
      res.set_content(Json{{"task_id", "y-1"}, {"video_url", target}}.dump(), "application/json");
    });
    gateway.post("/api.php", redirect);
    elsewhere.get("/*", [this](const httplib::Request&, httplib::Response& res) { res.set_content(png, "image/png"); });
    elsewhere.post("/*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("https://files.example/moved.mp4", "text/plain");
    });
    files::write_atomic(f.user_data_dir() / "data" / "api_providers.json",
                        Json::array({{{"id", "gw"}, {"name", "Gateway"}, {"base_url", gateway.url("/v1")},
                                      {"protocol", "openai"}, {"enabled", true}, {"image_models", {"flux"}}},
                                     {{"id", "yl"}, {"name", "玉玉API"}, {"base_url", gateway.url("/yuli-ai.com/v1")},
                                      {"protocol", "openai"}, {"enabled", true}}})
                            .dump());
    // The upload needs a real file to send, and it lies in the same folder as stored results. The
    // count and the cleanup below therefore leave out this name.
    files::write_atomic(f.app().locations().output_output_dir / "clip.mp4", "video");
  }
  test::HttpReply post(const std::string& route, const Json& body) {
    return f.request("POST", route, {{"Content-Type", "application/json"}, {"Origin", f.origin()}}, body.dump());
  }
  // Files the routes stored: results and videos, not the clip the upload sends.
  std::size_t stored() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(f.app().locations().output_output_dir))
      n += e.path().filename() != "clip.mp4";
    return n;
  }
};

TEST_F(OutsideHops, NeverLeadIntoThisServerNorToLinkLocalAddresses) {
  struct Outcome {
    int status;
    std::string start;  // of the detail, the first image or video, or the body
  };
  const struct {
    const char* what;
    std::function<test::HttpReply()> call;
    // Picks the part of a reply that shows where the hop ended. It assumes the JSON shape of the
    // expected status, so it is called only once the status matches.
    std::function<std::string(const test::HttpReply&)> read;
    Outcome refused;
    Outcome allowed;  // status 0: the route follows no hop of that kind
  } routes[] = {
      {"view relay", [&] { return f.get("/api/view?filename=out.png&type=output"); },
       [](const test::HttpReply& r) { return r.body; },
       {404, R"({"detail":"Image not found on any available backend"})"}, {200, png}},
      {"ComfyUI run outputs", [&] { return post("/api/generate", {{"prompt", "椅子"}, {"workflow_json", "flow.json"}}); },
       [](const test::HttpReply& r) { return json::parse(r.body)["images"][0].get<std::string>(); },
       {200, "/api/view?filename=out.png"}, {200, "/assets/output/MV-"}},
      {"gateway picture", [&] { return post("/api/online-image", {{"prompt", "p"}, {"provider_id", "gw"}}); },
       [](const test::HttpReply& r) {
         const Json body = json::parse(r.body);
         return body.contains("detail") ? body["detail"].get<std::string>() : body["images"][0].get<std::string>();
       },
       {502, "下载或校验上游图片失败：address not allowed"}, {200, "/assets/output/"}},
      {"gateway video", [&] { return post("/api/canvas-video", {{"prompt", "a chair"}, {"provider_id", "yl"}}); },
       [](const test::HttpReply& r) { return json::parse(r.body)["videos"][0].get<std::string>(); },
       {200, ""}, {200, "/assets/output/VID-"}},  // refused: the answer's own URL, unstored
      {"hand-off upload", [&] { return post("/api/cloud-video/upload", {{"url", "/assets/output/clip.mp4"}, {"service", "litterbox"}}); },
       [](const test::HttpReply& r) {
         const Json body = json::parse(r.body);
         return body.contains("detail") ? body["detail"].get<std::string>() : body["url"].get<std::string>();
       },
       {502, "Litterbox 上传异常：address not allowed"}, {200, "https://files.example/moved.mp4"}},
  };
  const std::string port = std::to_string(f.port());
  // The first two are this server by address and by name, aimed at a route that would answer with
  // a token; the third is link-local.
  const std::vector<std::string> refused = {
      "http://127.0.0.1:" + port + "/probe/out.png", "http://localhost:" + port + "/probe/api/config/token",
      "http://169.254.169.254/latest/meta-data/out.png"};
  for (const auto& route : routes) {
    for (const std::string& to : refused) {
      target = to;
      const auto r = route.call();
      const std::string got = r.status == route.refused.status ? route.read(r) : r.body;
      EXPECT_EQ(r.status, route.refused.status) << route.what << " -> " << to << ": " << r.body;
      const std::string start = route.refused.start.empty() ? to : route.refused.start;
      EXPECT_TRUE(got.starts_with(start)) << route.what << " -> " << to << ": " << got;
      // Some refused hops still answer 200, so the status alone does not show that nothing was
      // fetched; an empty output folder does.
      EXPECT_EQ(stored(), 0u) << route.what << " -> " << to;
    }
    EXPECT_EQ(own_hits.load(), 0) << route.what;
    // `elsewhere` runs on this machine too, on another port. Its success shows that the guard
    // refuses this server's own address, not loopback as a whole.
    target = elsewhere.url("/moved/out.png");
    const auto r = route.call();
    EXPECT_EQ(r.status, route.allowed.status) << route.what << ": " << r.body;
    if (r.status == 200) {
      EXPECT_TRUE(route.read(r).starts_with(route.allowed.start)) << route.what << ": " << r.body;
    }
    // Clears what the allowed hop stored, because the next route starts by expecting an empty
    // count.
    for (const auto& e : fs::directory_iterator(f.app().locations().output_output_dir)) {
      if (e.path().filename() != "clip.mp4") fs::remove(e.path());
    }
  }
  // Covers the allowed call of the last route too, which ran after the check inside the loop.
  EXPECT_EQ(own_hits.load(), 0);
}

}  // namespace
}  // namespace morvat
