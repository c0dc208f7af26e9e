// The media routes over real sockets: view, download (local and relayed), the local image import
// and the hand-off uploads, against fake outside servers on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "app/app.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "media/image.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"
#include "support/raw_listeners.hpp"
#include "support/temp_dir.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

// A port where nothing listens: a fake that has come and gone.
int closed_port() {
  // The port is read before gone is destroyed at the end of the function, so the caller gets a
  // number whose server has already shut down.
  test::FakeUpstream gone;
  return gone.port();
}

std::string small_png(int side = 8) { return media::encode_png(media::make_image("RGB", side, side, 90)); }

// ---- GET /api/view --------------------------------------------------------------------------------

TEST(ViewRoute, TheFirstServerThatHasTheFileElseTheLocalFile) {
  test::FakeUpstream comfy;
  comfy.get("/view", [](const httplib::Request&, httplib::Response& res) { res.set_content("IMG", "image/webp"); });
  // The closed port comes first, so the answer has to come from the second entry. The blank after
  // the comma checks that entries are trimmed.
  test::AppFixture f({.env = {{"COMFYUI_INSTANCES", "127.0.0.1:" + std::to_string(closed_port()) + ", 127.0.0.1:" +
                                                        std::to_string(comfy.port())}}});
  auto reply = f.get("/api/view?filename=a%20b.png&subfolder=x");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "IMG");
  EXPECT_EQ(reply.headers.get("content-type"), "image/webp");
  EXPECT_EQ(reply.headers.get("x-content-type-options"), "nosniff");
  // The relayed query is built anew and not passed through: the space arrives as "+", and
  // type=input is filled in because the request gave no type.
  EXPECT_EQ(comfy.last().target, "/view?filename=a+b.png&type=input&subfolder=x");
  EXPECT_EQ(f.get("/api/view").status, 422);
}

// The relay is chosen on the head: a first server that fails before it, or answers anything but
// 200, leaves the picture to the next one.
TEST(ViewRoute, TheNextServerWhenTheFirstFailsBeforeItsHead) {
  test::FakeUpstream second;
  second.get("/view", [](const httplib::Request&, httplib::Response& res) { res.set_content("SECOND", "image/png"); });
  test::FakeUpstream first;
  test::HangUpServer hang_up;
  // Points the shared server's /view at a new answer and returns its address for the instance
  // list.
  const auto answering = [&first](int status, const char* encoding) {
    // status and encoding are captured by value because the handler runs long after this call has
    // returned. The encoding pointer stays valid since the callers pass string literals.
    first.get("/view", [status, encoding](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (*encoding != '\0') res.set_header("Content-Encoding", encoding);
      res.set_content("FIRST", "image/png");
    });
    return "127.0.0.1:" + std::to_string(first.port());
  };
  // The address is a function and not a string because answering() changes the one server they
  // share. Evaluated while the table is built, the later set-ups would replace the earlier ones;
  // called in the loop, each case sets up its own answer just before it is used.
  const struct {
    const char* name;
    std::function<std::string()> first;
  } cases[] = {
      {"answers 404", [&] { return answering(404, ""); }},
      {"answers 206", [&] { return answering(206, ""); }},
      {"answers 500", [&] { return answering(500, ""); }},
      {"encodes its body in a coding not asked for", [&] { return answering(200, "br"); }},
      {"closes without an answer", [&] { return "127.0.0.1:" + std::to_string(hang_up.port()); }},
      {"is not listening", [] { return "127.0.0.1:" + std::to_string(closed_port()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new app for each case, with the failing server ahead of the good one. The servers are
    // declared outside the loop and so outlive every app that talks to them.
    test::AppFixture f({.env = {{"COMFYUI_INSTANCES", c.first() + ",127.0.0.1:" + std::to_string(second.port())}}});
    const auto reply = f.get("/api/view?filename=x.png&type=output");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "SECOND");
    EXPECT_EQ(reply.headers.get("content-type"), "image/png");
    // Six bytes are the length of "SECOND"; a length kept from the first server's "FIRST" would be
    // 5.
    EXPECT_EQ(reply.headers.get("content-length"), "6");
  }
}

TEST(ViewRoute, LocalFallbackOnlyForPlainInputAndOutput) {
  // The only configured server is not listening, so whatever is answered with 200 here was read
  // from the local folders.
  test::AppFixture f({.env = {{"COMFYUI_INSTANCES", "127.0.0.1:" + std::to_string(closed_port())}}});
  const auto& loc = f.app().locations();
  files::write_atomic(loc.output_input_dir / "x.png", "local png");
  files::write_atomic(loc.output_output_dir / "page.html", "<script>");
  // The name decodes to ../x.png, yet the reply is x.png from the input folder: the leading folder
  // part is dropped, not followed.
  auto reply = f.get("/api/view?filename=..%2Fx.png");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "local png");
  EXPECT_EQ(reply.headers.get("content-type"), "image/png");
  EXPECT_EQ(reply.headers.get("content-security-policy"), "sandbox");
  EXPECT_EQ(reply.headers.get("content-disposition"), "");
  // Active content is never shown inline.
  reply = f.get("/api/view?filename=page.html&type=output");
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.headers.get("content-disposition").starts_with("attachment")) << reply.headers.get("content-disposition");
  // x.png exists in the input folder, so the first two addresses fail because of their subfolder
  // and type alone. The third is a plain input name with no file behind it.
  for (const char* target : {"/api/view?filename=x.png&subfolder=s", "/api/view?filename=x.png&type=temp",
                             "/api/view?filename=missing.png"}) {
    reply = f.get(target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(detail_of(reply), "Image not found on any available backend") << target;
  }
}

// ---- GET /api/download-output ------------------------------------------------------------------------

TEST(DownloadRoute, StoredFilesAsAttachments) {
  test::AppFixture f;
  const auto& loc = f.app().locations();
  files::write_atomic(loc.output_output_dir / "MV-1.png", "png bytes");
  // The "*" is not kept in a file name and turns into "_". The check looks for the tail a_b.png
  // only and says nothing of how the "dir/" part comes out.
  auto reply = f.get("/api/download-output?url=/assets/output/MV-1.png&name=dir/a*b.png");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "png bytes");
  EXPECT_EQ(reply.headers.get("x-content-type-options"), "nosniff");
  EXPECT_NE(reply.headers.get("content-disposition").find("a_b.png"), std::string::npos) << reply.headers.get("content-disposition");
  EXPECT_TRUE(reply.headers.get("content-disposition").starts_with("attachment"));
  // For a stored file inline=true drops the disposition header altogether; a relayed file keeps
  // one that says "inline", as the next test shows.
  reply = f.get("/api/download-output?url=/assets/output/MV-1.png&inline=true");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.get("content-disposition"), "");
  // A remote URL whose last segment names a stored file is served from here, nothing fetched.
  reply = f.get("/api/download-output?url=http%3A%2F%2F127.0.0.1%3A1%2Fx%2FMV-1.png");
  // Getting the stored bytes back shows that the last segment, MV-1.png, was looked up locally
  // before the address was contacted.
  EXPECT_EQ(reply.body, "png bytes");
  // A folder is no file; neither is anything outside the media folders.
  for (const char* target : {"/api/download-output?url=/assets/output", "/api/download-output?url=/assets/output/gone.png",
                             "/api/download-output?url=ftp://h.example/gone.png", "/api/download-output?url=http:///gone.png"}) {
    // The names used here are not stored, since a stored last segment would be served whatever its
    // address looked like. What remains is refused for a folder, a missing file, a scheme other
    // than http or https, and an empty host.
    reply = f.get(target);
    EXPECT_EQ(reply.status, 400) << target;
    EXPECT_EQ(detail_of(reply), "无效的下载地址") << target;
  }
}

TEST(DownloadRoute, RemoteFilesRelayedWholeWithTheirLength) {
  test::FakeUpstream host;
  // 716803 bytes: large enough to need many reads, and three past a whole number of KiB, so a lost
  // last piece shows up in the comparison.
  const std::string file(700 * 1024 + 3, 'z');
  host.get("/files/*", [&](const httplib::Request&, httplib::Response& res) { res.set_content(file, "image/png"); });
  host.get("/plain", [&](const httplib::Request&, httplib::Response& res) {
    // Chunked and with an empty content type: the relay learns neither a length nor a type from
    // this host and has to manage without them.
    res.set_chunked_content_provider("", [](std::size_t, httplib::DataSink& sink) {
      sink.write("abc", 3);
      sink.done();
      return true;
    });
  });
  host.get("/zipped", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    // The size of 23 is spelled out because the data contains NUL bytes. It also differs from the
    // three bytes it unpacks to, so a length passed on by mistake would be wrong for the client.
    res.set_content(std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x4c\x4a\x06\x00\xc2\x41\x24\x35\x03\x00\x00\x00", 23),
                    "text/plain");
  });
  host.get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  // A redirect away from the requested host to a link-local address; it has to end in a refusal
  // and not in a relayed answer.
  host.get("/to-metadata", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://169.254.169.254/latest/meta-data");
  });
  test::AppFixture f;

  const std::string url = host.url("/files/shot.png");
  auto reply = f.get("/api/download-output?url=" + url + "&name=%E5%9B%BE%E7%89%87.png");
  ASSERT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.complete);
  // Compared inside EXPECT_TRUE so that a mismatch prints the size received and not 700 KiB of
  // text.
  EXPECT_TRUE(reply.body == file) << reply.body.size() << " bytes";
  EXPECT_EQ(reply.headers.get("content-length"), std::to_string(file.size()));
  EXPECT_EQ(reply.headers.get("content-type"), "image/png");
  // The name arrives percent-encoded, is decoded as a query value and encoded again for the
  // header, in the filename* form that can carry UTF-8.
  EXPECT_EQ(reply.headers.get("content-disposition"), "attachment; filename*=UTF-8''%E5%9B%BE%E7%89%87.png");
  EXPECT_EQ(host.last().header("user-agent"), "Brannock/1.0");
  // Asking for identity keeps the host from compressing, which is what lets its Content-Length be
  // passed on unchanged.
  EXPECT_EQ(host.last().header("accept-encoding"), "identity");

  reply = f.get("/api/download-output?url=" + host.url("/plain") + "&inline=1");
  EXPECT_EQ(reply.body, "abc");
  EXPECT_EQ(reply.headers.get("content-length"), "");
  EXPECT_EQ(reply.headers.get("content-type"), "application/octet-stream");
  // Without a name parameter the last segment of the remote path, "plain", becomes the file name.
  EXPECT_EQ(reply.headers.get("content-disposition"), "inline; filename*=UTF-8''plain");

  // A body the host compressed unasked arrives decoded, without its encoding or its length.
  reply = f.get("/api/download-output?url=" + host.url("/zipped"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "abc");
  EXPECT_FALSE(reply.headers.has("content-encoding"));
  EXPECT_FALSE(reply.headers.has("content-length"));

  // A host's 404, the redirect from above and the app's own port all give the same 502. The last
  // one keeps the relay from being used to call the app's own routes.
  const std::string refused[] = {host.url("/missing"), host.url("/to-metadata"),
                                 "http://127.0.0.1:" + std::to_string(f.port()) + "/api/config"};
  for (const std::string& target : refused) {
    reply = f.get("/api/download-output?url=" + target);
    EXPECT_EQ(reply.status, 502) << target;
    EXPECT_TRUE(detail_of(reply).starts_with("远程文件下载失败：")) << detail_of(reply);
  }
}

TEST(DownloadRoute, ACancelledDownloadClosesTheUpstream) {
  test::FakeUpstream host;
  std::atomic<bool> upstream_closed{false};
  host.get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
      const std::string chunk(64 * 1024, 'e');
      // Sends 64 KiB pieces until the reader has gone or the fake host is stopping; the 2 ms wait
      // paces the stream and notices the stop. Once the loop ends, the flag tells the test that
      // the sending is over.
      while (sink.is_writable() && sink.write(chunk.data(), chunk.size())) {
        if (host.wait_for_stop(std::chrono::milliseconds(2))) break;
      }
      upstream_closed = true;
      return false;
    });
  });
  test::AppFixture f;
  {
    // The connection lives only in this block. Its destructor at the closing brace is the
    // cancellation, since it closes the socket in the middle of the body.
    test::HttpConnection c(f.port());
    ASSERT_TRUE(c.send_raw(test::build_request(f.port(), "GET", "/api/download-output?url=" + host.url("/endless"))));
    // Waiting for body bytes makes sure the relay is already running; closing earlier would test a
    // request that never reached the host.
    EXPECT_FALSE(c.read_until("eeee").empty());
  }
  // The stream has no end of its own and the host is still up, so the flag can only turn true when
  // writing to the relay fails, meaning the relay has closed its side.
  EXPECT_TRUE(test::eventually([&] { return upstream_closed.load(); }));
}

// The relay's reply waits on a host that has fallen silent: the program's stop ends it (the host's
// own read time-out, a minute, is not waited for).
TEST(DownloadRoute, ARelayWhoseHostFellSilentEndsWhenTheProgramStops) {
  test::FakeUpstream host;
  host.get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
      sink.write("first", 5);
      // Keeps the response open without sending more. The wait ends early when the fake host
      // itself stops, so the handler does not hold up the end of the test for five minutes.
      host.wait_for_stop(std::chrono::minutes(5));
      return false;
    });
  });
  // Held by pointer so that the app can be destroyed while the client connection is still open.
  auto f = std::make_unique<test::AppFixture>();
  test::HttpConnection c(f->port());
  ASSERT_TRUE(c.send_raw(test::build_request(f->port(), "GET", "/api/download-output?url=" + host.url("/silent"))));
  // Once "first" has arrived the relay is waiting for the next piece, which is the state the stop
  // has to interrupt.
  EXPECT_FALSE(c.read_until("first").empty());
  std::atomic<bool> stopped{false};
  // The app is destroyed on a second thread so that this one can measure how long it takes.
  // stopped is set only after reset() has returned, so a stop that hangs shows up as a failed
  // wait.
  std::thread stopper([&] {
    f.reset();
    stopped = true;
  });
  EXPECT_TRUE(test::eventually([&] { return stopped.load(); }));
  // The thread refers to f and stopped, so it has to finish before they go out of scope; a
  // std::thread destroyed while still joinable would also end the whole program.
  stopper.join();
}

// ---- POST /api/ai/import-local-image ---------------------------------------------------------------

struct Import : ::testing::Test {
  test::TempDir source;
  std::unique_ptr<test::AppFixture> f = std::make_unique<test::AppFixture>();

  // Sends the page's own origin, without which the route answers 403, and lets a test append
  // further headers.
  test::HttpReply post(const Json& body, const test::HeaderPairs& extra = {}) {
    test::HeaderPairs headers = {{"Origin", f->origin()}, {"Content-Type", "application/json"}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return f->request("POST", "/api/ai/import-local-image", headers, json::dump_compact(body));
  }
  std::size_t stored() const {
    std::size_t n = 0;
    // Adds 1 for each regular file and 0 for anything else, so subfolders do not count. This
    // iterator throws if the input folder does not exist.
    for (const auto& e : fs::directory_iterator(f->app().locations().output_input_dir)) n += e.is_regular_file();
    return n;
  }
};

TEST_F(Import, CopiesAreStoredOnceAndNamedAfterTheSource) {
  const fs::path a = source.write("PHOTO.PNG", small_png());
  auto reply = post(Json{{"path", a.string()}, {"paths", Json::array({"file://" + a.string()})}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json files = json::parse(reply.body)["files"];
  ASSERT_EQ(files.size(), 2u);
  // Both entries point at one stored copy: the same content is not written a second time.
  EXPECT_EQ(files[0]["url"], files[1]["url"]);
  EXPECT_EQ(files[0]["name"], "PHOTO.PNG");
  EXPECT_EQ(files[0]["kind"], "image");
  const std::string url = files[0]["url"];
  EXPECT_TRUE(url.starts_with("/assets/input/REF-") && url.ends_with(".png")) << url;
  // 14 is the length of "/assets/input/", so the rest is the bare name of the stored file. The
  // copy has to match its source byte for byte.
  EXPECT_EQ(files::read(f->app().locations().output_input_dir / url.substr(14)), files::read(a));
  EXPECT_EQ(stored(), 1u);

  // 25 paths: the first 20 count.
  Json many = Json::array();
  for (int i = 0; i < 25; ++i) many.push_back(a.string());
  reply = post(Json{{"paths", many}});
  // Repeated paths are not merged in the answer: 25 times the same file still gives 20 entries,
  // the most that one request handles.
  EXPECT_EQ(json::parse(reply.body)["files"].size(), 20u);
}

TEST_F(Import, EveryRefusalWithItsText) {
  const fs::path empty = source.write("empty.png", "");
  const fs::path text = source.write("notes.png", "just text");
  const fs::path bmp = source.write("b.bmp", "BM");
  struct Case {
    Json body;
    int status;
    std::string detail;
  };
  // The cases follow the checks from the outside in: no path left once blanks are dropped, form of
  // the path, extension, existence, then content. b.bmp fails on its extension, while notes.png
  // gets past that and fails only because its bytes are no picture.
  const Case cases[] = {
      {Json::object(), 400, "没有可导入的本地图片"},
      {Json{{"path", "  "}, {"paths", Json::array({"", " "})}}, 400, "没有可导入的本地图片"},
      {Json{{"path", "relative/a.png"}}, 400, "只支持本机绝对图片路径"},
      {Json{{"path", "file://other-host/a.png"}}, 400, "只支持本机图片路径"},
      {Json{{"path", bmp.string()}}, 400, "仅支持 PNG、JPG、JPEG、WEBP、GIF 图片"},
      {Json{{"path", (source / "missing.png").string()}}, 404, "本地图片不存在或无法读取"},
      {Json{{"path", source.path().string() + "/dir.png"}}, 404, "本地图片不存在或无法读取"},
      {Json{{"path", empty.string()}}, 400, "本地图片为空"},
      {Json{{"path", text.string()}}, 400, "文件不是可识别的图片"},
  };
  // A folder with an accepted extension. The case above holds just its path, so creating it here,
  // before the loop, is early enough; it must be answered like a missing file.
  fs::create_directories(source / "dir.png");
  for (const auto& c : cases) {
    auto reply = post(c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.dump();
    EXPECT_EQ(detail_of(reply), c.detail) << c.body.dump();
  }
  // A paths value that is no list is a malformed request, 422, and not an empty selection, 400.
  EXPECT_EQ(post(Json{{"paths", "x"}}).status, 422);
}

TEST_F(Import, CopiesBeforeAFailingPathStay) {
  const fs::path a = source.write("a.png", small_png(8));
  const fs::path b = source.write("b.jpg", media::encode_jpeg(media::make_image("RGB", 9, 9, 7)));
  auto reply = post(Json{{"paths", Json::array({a.string(), b.string(), (source / "c.png").string()})}});
  EXPECT_EQ(reply.status, 404);
  // The request as a whole fails on the third path, but the two files copied before it are not
  // taken back.
  EXPECT_EQ(stored(), 2u);
}

TEST_F(Import, OnlyThisMachineAndThePagesOwnOrigin) {
  const fs::path a = source.write("a.png", small_png());
  const std::string body = json::dump_compact(Json{{"path", a.string()}});
  // A foreign Origin, no header at all, and an Origin of "null" beside a good Referer. The last
  // shows that the Referer does not rescue a request whose Origin is present and wrong.
  for (const test::HeaderPairs& headers : std::vector<test::HeaderPairs>{{{"Origin", "http://evil.example"}}, {}, {{"Origin", "null"}, {"Referer", f->origin() + "/assets/x.html"}}}) {
    auto reply = f->request("POST", "/api/ai/import-local-image", headers, body);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(detail_of(reply), "只允许从当前页面导入本地图片");
  }
  // With no Origin the Referer decides, and only its origin part counts; the path and query behind
  // it do not matter.
  EXPECT_EQ(f->request("POST", "/api/ai/import-local-image", {{"Referer", f->origin() + "/index.html?x=1"}}, body).status, 200);
  // The client connects from another loopback address while its Origin is right, so the refusal
  // that follows concerns where the connection comes from, with a text of its own.
  test::HttpConnection other(f->port(), {.bind_address = "127.0.0.2"});
  ASSERT_TRUE(other.send_raw(test::build_request(f->port(), "POST", "/api/ai/import-local-image", {{"Origin", f->origin()}}, body)));
  const auto reply = other.read_reply();
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(detail_of(reply), "仅限本机访问");
  // Of all the requests above only the one with the good Referer stored anything.
  EXPECT_EQ(stored(), 1u);
}

TEST(ImportLimit, TheConfiguredLimitHoldsExactly) {
  test::TempDir source;
  const std::string png = small_png(16);
  const fs::path exact = source.write("exact.png", png);
  const fs::path over = source.write("over.png", png + "!");
  // The limit is set to the exact size of the picture, so exact.png sits on it and over.png is one
  // byte past it. The limit is inclusive.
  test::AppFixture f({.env = {{"LOCAL_IMAGE_IMPORT_MAX_BYTES", std::to_string(png.size())}}});
  auto post = [&](const fs::path& p) {
    return f.request("POST", "/api/ai/import-local-image", {{"Origin", f.origin()}}, json::dump_compact(Json{{"path", p.string()}}));
  };
  EXPECT_EQ(post(exact).status, 200);
  const auto reply = post(over);
  EXPECT_EQ(reply.status, 413);
  // Only the start is compared because the rest names the limit, which here depends on how large
  // the encoded picture came out.
  EXPECT_TRUE(detail_of(reply).starts_with("本地图片过大，请使用 ")) << detail_of(reply);
  // The default limit reads "50MB" (a sparse file one byte past it costs no disk).
  test::AppFixture d;
  const fs::path huge = source / "huge.png";
  { std::ofstream(huge) << ""; }
  // 50 * 1024 * 1024 = 52428800, plus one byte. The file had to be created first, as resize_file
  // works only on an existing one.
  fs::resize_file(huge, 52428801);
  const auto big = d.request("POST", "/api/ai/import-local-image", {{"Origin", d.origin()}}, json::dump_compact(Json{{"path", huge.string()}}));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(detail_of(big), "本地图片过大，请使用 50MB 以内的图片");
}

// ---- hand-off uploads -------------------------------------------------------------------------------

struct Handoff : ::testing::Test {
  // The two fake hosts are declared before f because members are destroyed in reverse order: the
  // app goes first, while the hosts it may be talking to still exist.
  test::FakeUpstream litterbox;
  test::FakeUpstream tempsh;
  std::unique_ptr<test::AppFixture> f;
  // 5000 bytes exactly; the size-limit test sets its limit to this number.
  std::string file = std::string(5000, 'v');

  // Every test calls this before post(), since f is null until then. It points both upload
  // addresses at the fake hosts, adds the test's own settings and stores the clip in the new app's
  // output folder.
  void start(test::EnvPairs extra = {}) {
    test::EnvPairs env = {{"LITTERBOX_UPLOAD_URL", litterbox.url("/api.php")}, {"TEMP_SH_UPLOAD_URL", tempsh.url("/upload")}};
    env.insert(env.end(), extra.begin(), extra.end());
    f = std::make_unique<test::AppFixture>(test::AppFixtureOptions{.env = env});
    files::write_atomic(f->app().locations().output_output_dir / "clip.mp4", file);
  }
  // An empty origin stands for the page's own; a test passes another one to play a foreign page.
  test::HttpReply post(const std::string& route, const Json& body, const std::string& origin = "") {
    return f->request("POST", route, {{"Origin", origin.empty() ? f->origin() : origin}}, json::dump_compact(body));
  }
};

TEST_F(Handoff, LitterboxGetsTheFileAndTheAnswerIsItsLink) {
  litterbox.post("/api.php", [](const httplib::Request&, httplib::Response& res) {
    // The link is hidden behind an empty line, surrounding blanks and a second line, so the app
    // has to take the first line with text and trim it.
    res.set_content("\n  https://files.example/abc.mp4  \nsecond line", "text/plain");
  });
  start();
  // The ?v=1 is ignored when the file is looked up but kept in the answer's source, so the page
  // can match the answer to what it sent.
  auto reply = post("/api/temp-sh/upload", Json{{"url", "/assets/output/clip.mp4?v=1"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json answer = json::parse(reply.body);
  EXPECT_EQ(answer, (Json{{"url", "https://files.example/abc.mp4"}, {"source", "/assets/output/clip.mp4?v=1"},
                          {"name", "clip.mp4"}, {"expires", "72h"}, {"service", "litterbox"}}));
  std::vector<std::string> keys;
  for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
  // The order of the keys is part of the answer as well and is checked on its own.
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "source", "name", "expires", "service"}));
  const auto sent = litterbox.last();
  // part() can return null for a missing field, so it is checked before the pointer is used.
  ASSERT_NE(sent.part("reqtype"), nullptr);
  EXPECT_EQ(sent.part("reqtype")->content, "fileupload");
  EXPECT_EQ(sent.part("time")->content, "72h");
  ASSERT_NE(sent.part("fileToUpload"), nullptr);
  EXPECT_EQ(sent.part("fileToUpload")->content, file);
  EXPECT_EQ(sent.part("fileToUpload")->filename, "clip.mp4");
  EXPECT_EQ(sent.part("fileToUpload")->content_type, "video/mp4");
  // The route is named after temp.sh, yet with no service given litterbox is tried first, and its
  // success means the other host is never contacted.
  EXPECT_EQ(tempsh.request_count(), 0u);

  // A public address is handed back as it is.
  reply = post("/api/cloud-video/upload", Json{{"url", " https://x.example/a.mp4 "}, {"service", "litterbox"}});
  // The blanks around the address are trimmed in both url and source, and the service reads
  // "existing" although litterbox was asked for, because nothing was uploaded.
  EXPECT_EQ(json::parse(reply.body), (Json{{"url", "https://x.example/a.mp4"}, {"source", "https://x.example/a.mp4"}, {"service", "existing"}}));
  // Foreign pages are refused before anything is sent.
  reply = post("/api/cloud-video/upload", Json{{"url", "/assets/output/clip.mp4"}}, "http://evil.example");
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(detail_of(reply), "只允许从当前页面导入本地图片");
  // Still the one upload from the start of the test: neither the public address nor the foreign
  // page's request reached the host.
  EXPECT_EQ(litterbox.request_count(), 1u);
}

TEST_F(Handoff, AutoFallsBackAndBothFailuresAreListed) {
  litterbox.post("/api.php", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("busy", "text/plain");
  });
  tempsh.post("/upload", [](const httplib::Request&, httplib::Response& res) { res.set_content("https://temp.example/x", "text/plain"); });
  start();
  // An unknown service name is handled like the automatic choice: litterbox fails with 500, then
  // temp.sh takes the file.
  auto reply = post("/api/cloud-video/upload", Json{{"url", "/assets/output/clip.mp4"}, {"service", "whatever"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json::parse(reply.body)["service"], "tempsh");
  EXPECT_EQ(json::parse(reply.body)["expires"], "3 days");
  ASSERT_NE(tempsh.last().part("file"), nullptr);
  EXPECT_EQ(tempsh.last().part("file")->content, file);

  // From here on temp.sh answers 200 but without a link, which has to count as a failure too.
  tempsh.post("/upload", [](const httplib::Request&, httplib::Response& res) { res.set_content("no link here", "text/plain"); });
  reply = post("/api/cloud-video/upload", Json{{"url", "/assets/output/clip.mp4"}});
  EXPECT_EQ(reply.status, 502);
  // Both reasons appear in the order in which the hosts were tried. The joint failure is a 502,
  // whichever status each host gave.
  EXPECT_EQ(detail_of(reply), "云端上传失败：litterbox: Litterbox 上传失败：busy；tempsh: temp.sh 返回了无法识别的链接：no link here");
  // One host chosen: its own failure, nothing else tried.
  const std::size_t before = tempsh.request_count();
  // The name is trimmed, compared without regard to case, and "catbox" selects the litterbox host.
  reply = post("/api/cloud-video/upload", Json{{"url", "/assets/output/clip.mp4"}, {"service", " Catbox "}});
  // With one host chosen its own status, 500, is passed on instead of the 502 for a joint failure.
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(detail_of(reply), "Litterbox 上传失败：busy");
  EXPECT_EQ(tempsh.request_count(), before);
}

TEST_F(Handoff, ChecksBeforeAnyUpload) {
  // The host would accept any upload, so each refusal below must come from the app's own checks.
  litterbox.post("/api.php", [](const httplib::Request&, httplib::Response& res) { res.set_content("https://l.example/1", "text/plain"); });
  // The limit equals the size of clip.mp4. That clip still goes through at the end of the test,
  // while big.mp4 with 5001 bytes is refused, so the limit is inclusive. It holds for litterbox
  // too, whatever the setting's name says.
  start({{"TEMP_SH_MAX_BYTES", "5000"}});
  const auto& loc = f->app().locations();
  files::write_atomic(loc.output_output_dir / "big.mp4", file + "!");
  // A file that exists but is neither picture nor video, so that its refusal rests on its type and
  // not on a missing file.
  files::write_atomic(loc.output_output_dir / "song.mp3", "x");
  struct Case {
    Json body;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {Json::object(), 400, "没有可上传的媒体文件"},
      {Json{{"url", "C:/x.mp4"}}, 400, "云端上传只支持画布里的本地图片或视频文件"},
      // Only a scheme written in lower case counts as already public.
      {Json{{"url", "HTTPS://cdn.example/a.mp4"}}, 400, "云端上传只支持画布里的本地图片或视频文件"},
      {Json{{"url", "Http://cdn.example/a.mp4"}}, 400, "云端上传只支持画布里的本地图片或视频文件"},
      {Json{{"url", "/assets/output/gone.mp4"}}, 404, "本地媒体文件不存在或已被删除"},
      {Json{{"url", "/assets/output"}}, 404, "本地媒体文件不存在或已被删除"},
      {Json{{"url", "/assets/output/song.mp3"}}, 400, "请选择图片或视频文件再上传云端"},
      {Json{{"url", "/assets/output/big.mp4"}}, 400, "媒体文件超过云端上传大小限制：5001 bytes"},
  };
  for (const auto& c : cases) {
    auto reply = post("/api/cloud-video/upload", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.dump();
    EXPECT_EQ(detail_of(reply), c.detail) << c.body.dump();
  }
  // The older route has to apply the same rule about the scheme.
  const auto older = post("/api/temp-sh/upload", Json{{"url", "Http://cdn.example/a.mp4"}});
  EXPECT_EQ(older.status, 400);
  EXPECT_EQ(detail_of(older), "云端上传只支持画布里的本地图片或视频文件");
  // None of the refused requests above, on either route, got as far as the host.
  EXPECT_EQ(litterbox.request_count(), 0u);
  // The host's own link may come in any letter case.
  litterbox.post("/api.php", [](const httplib::Request&, httplib::Response& res) { res.set_content("HTTPS://l.example/1", "text/plain"); });
  const auto uploaded = post("/api/cloud-video/upload", Json{{"url", "/assets/output/clip.mp4"}});
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  // The link is handed on exactly as the host wrote it; the scheme is not put into lower case.
  EXPECT_EQ(json::parse(uploaded.body)["url"], "HTTPS://l.example/1");
}

TEST_F(Handoff, EveryFailureOfTheHostIsAnErrorAndABadLimitSettingIsNoError) {
  struct Case {
    int status;
    std::string body;
    int want_status;
    std::string detail;
  };
  // An error status from the host is passed on with its text. A 200 without a usable link becomes
  // 502, and an answer of blanks only gets a text of its own since there is nothing to quote.
  const Case cases[] = {
      {413, "too big", 413, "Litterbox 上传失败：too big"},
      {200, "<html>busy</html>", 502, "Litterbox 返回了无法识别的链接：<html>busy</html>"},
      {200, "  \n ", 502, "Litterbox 上传异常：empty answer"},
  };
  // A limit that is no whole number falls back to the default instead of failing every upload.
  start({{"TEMP_SH_MAX_BYTES", "4GB"}});
  for (const auto& c : cases) {
    // c is copied into the handler, which therefore does not depend on the loop variable. Each
    // round replaces the answer of the round before.
    litterbox.post("/api.php", [c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "text/plain");
    });
    // Naming the host rules out the fallback, so its own failure is what comes back; blanks and
    // capitals in the name do not matter.
    auto reply = post("/api/cloud-video/upload", Json{{"url", "/assets/output/clip.mp4"}, {"service", " Litterbox "}});
    EXPECT_EQ(reply.status, c.want_status) << c.body;
    EXPECT_EQ(detail_of(reply), c.detail);
  }
  // Three cases and three requests: a failed upload is not tried again.
  EXPECT_EQ(litterbox.request_count(), 3u);
  // A path leading out of the media folders sends nothing.
  auto reply = post("/api/cloud-video/upload", Json{{"url", "/assets/output/../../../etc/passwd.mp4"}});
  // Answered like a missing file, so the reply does not tell whether something exists outside the
  // media folders.
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(litterbox.request_count(), 3u);
  EXPECT_EQ(tempsh.request_count(), 0u);
}

TEST_F(Handoff, ARedirectThatKeepsTheBodySendsTheFileAgain) {
  litterbox.post("/api.php", [&](const httplib::Request&, httplib::Response& res) {
    // A 307 asks for the same method and body at the new address. The upload body was already sent
    // once, so it has to be produced a second time for the next request.
    res.status = 307;
    res.set_header("Location", litterbox.url("/moved.php"));
  });
  litterbox.post("/moved.php", [](const httplib::Request&, httplib::Response& res) { res.set_content("https://l.example/2", "text/plain"); });
  start();
  auto reply = post("/api/cloud-video/upload", Json{{"url", "/assets/output/clip.mp4"}, {"service", "litterbox"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(litterbox.last().path, "/moved.php");
  // The second request carries all 5000 bytes again, not an empty or partly used body.
  EXPECT_EQ(litterbox.last().part("fileToUpload")->content, file);
}

}  // namespace
}  // namespace morvat
