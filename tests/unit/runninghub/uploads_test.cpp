// The classic upload a run makes for each reference, and the OpenAPI v2 reference upload.
#include <gtest/gtest.h>

#include <string>

#include "core/error.hpp"
#include "http/error.hpp"
#include "runninghub/uploads.hpp"
#include "unit/runninghub/fixture.hpp"

namespace morvat::runninghub {
namespace {

using namespace std::chrono_literals;
// Short limits make a classic upload that hangs fail within seconds instead of stalling the test
// run.
const http::Timeouts kQuick{.connect = 2s, .read = 5s, .write = 5s};

// Points the provider at a fake server and puts one reference file on disk. Both upload routes
// answer with the current status and reply, which a test may change between calls.
struct Uploads : ::testing::Test {
  Uploads() {
    f.write_providers(Json::array({{{"id", "runninghub"}, {"base_url", f.fake.url("")}}}).dump());
    f.dir.write("user/assets/input/x.png", "PNGDATA");
    // The handler captures this and reads the members when a request arrives, not when it is
    // registered.
    f.fake.post("/task/openapi/upload", [this](const httplib::Request&, httplib::Response& s) {
      s.status = status;
      s.set_content(reply, "application/json");
    });
    f.fake.post("/openapi/v2/media/upload/binary", [this](const httplib::Request&, httplib::Response& s) {
      s.status = status;
      s.set_content(reply, "application/json");
    });
  }
  std::string classic(const Json& address) {
    return runninghub_upload_local_to_filename(f.ctx(), provider(), address, false, kQuick);
  }
  Json provider() const { return Json{{"id", "runninghub"}, {"base_url", f.fake.url("")}}; }
  // Counts POST requests alone, because a remote reference is first fetched by GET from the same
  // fake server and must not pass for an upload.
  std::size_t uploads() const {
    std::size_t n = 0;
    for (const auto& r : f.fake.requests()) n += r.method == "POST";
    return n;
  }

  test::Fixture f{{{"RUNNINGHUB_API_KEY", "k-1"}}};
  int status = 200;
  std::string reply = R"({"code": "0", "data": {"fileName": "api/x.png"}})";
};

TEST_F(Uploads, ClassicUploadOfAReference) {
  f.fake.get("/dir/", [](const httplib::Request&, httplib::Response& s) { s.set_content("BYTES", "image/x; v=1"); });
  f.fake.get("/empty.png", [](const httplib::Request&, httplib::Response& s) { s.set_content("", "image/png"); });
  f.fake.get("/gone.png", [](const httplib::Request&, httplib::Response& s) { s.status = 404; });

  // Nothing usable: "" and nothing sent.
  for (const Json& address : {Json(), Json(""), Json("data:image/png;base64,AA"), Json("HTTP://h/x.png"),
                              Json("/assets/input/deleted.png"), Json(f.fake.url("/empty.png"))}) {
    EXPECT_EQ(classic(address), "") << address;
  }
  EXPECT_EQ(uploads(), 0u);
  // A reference that cannot be fetched is an error, unlike an empty body, which yields "" above.
  // In both cases no upload may follow.
  EXPECT_THROW(classic(f.fake.url("/gone.png")), http::ClientError);
  EXPECT_EQ(uploads(), 0u);

  // The address is trimmed, and /assets/input/x.png is read from user/assets/input/x.png in the
  // fixture's folder.
  EXPECT_EQ(classic(" /assets/input/x.png "), "api/x.png");
  auto sent = f.fake.last();
  // The classic route carries the key as a form part; the OpenAPI upload sends it in the
  // authorization header instead.
  EXPECT_EQ(sent.part("apiKey")->content, "k-1");
  EXPECT_EQ(sent.part("file")->filename, "x.png");
  EXPECT_EQ(sent.part("file")->content, "PNGDATA");
  // This URL ends in a slash and so has no file name, hence "asset.bin". The content type of the
  // download is passed on with its parameter.
  EXPECT_EQ(classic(f.fake.url("/dir/")), "api/x.png");
  sent = f.fake.last();
  EXPECT_EQ(sent.part("file")->filename, "asset.bin");
  EXPECT_EQ(sent.part("file")->content_type, "image/x; v=1");

  // The reply decides, whatever its status.
  status = 500;
  // The code may be the number 0 here or the text "0" as in the default reply; both mean success.
  reply = R"({"code": 0, "data": {"fileName": "api/y.png"}})";
  EXPECT_EQ(classic("/input/x.png"), "api/y.png");
  status = 200;
  // Success needs a file name as well, so code 0 with an empty one is refused. The error carries
  // msg when there is one and otherwise the whole reply as JSON text. An answer that is not an
  // object takes the same path.
  const struct {
    std::string reply, detail;
  } refused[] = {
      {R"({"code": 0, "data": {"fileName": ""}})", R"(RunningHub 上传素材失败：{"code": 0, "data": {"fileName": ""}})"},
      {R"({"code": 1, "msg": "拒绝"})", "拒绝"},
      {R"([])", "RunningHub 上传素材失败：[]"},
  };
  for (const auto& c : refused) {
    reply = c.reply;
    try {
      classic("/input/x.png");
      ADD_FAILURE() << c.reply;
    } catch (const Error& e) {
      EXPECT_EQ(e.status(), 502);
      EXPECT_EQ(e.detail(), c.detail);
    }
  }
}

TEST_F(Uploads, OpenApiReferenceUpload) {
  const Context ctx = f.ctx();
  // A remote URL is handed back as it is. A missing file, a data URL and a record without a URL
  // give "". The request count below confirms that none of them reached the server.
  EXPECT_EQ(runninghub_upload_reference(ctx, provider(), {{"url", "https://cdn.example/a.png"}}), "https://cdn.example/a.png");
  EXPECT_EQ(runninghub_upload_reference(ctx, provider(), {{"url", "/output/missing.png"}}), "");
  EXPECT_EQ(runninghub_upload_reference(ctx, provider(), {{"url", "data:image/png;base64,AA"}}), "");
  EXPECT_EQ(runninghub_upload_reference(ctx, provider(), Json::object()), "");
  EXPECT_EQ(f.fake.request_count(), 0u);

  // An empty url is passed over for the one inside data, and download_url is preferred to url when
  // both are filled.
  const struct {
    std::string reply, url;
  } answers[] = {
      {R"({"url": "", "data": {"fileUrl": "https://rh/f.png"}})", "https://rh/f.png"},
      {R"({"url": "https://rh/u.png", "download_url": "https://rh/d.png"})", "https://rh/d.png"},
  };
  for (const auto& c : answers) {
    reply = c.reply;
    // The query "?v=1" must be cut off before the file is looked up; otherwise x.png would not be
    // found.
    EXPECT_EQ(runninghub_upload_reference(ctx, provider(), {{"url", "/assets/input/x.png?v=1"}}), c.url);
  }
  const auto sent = f.fake.last();
  EXPECT_EQ(sent.path, "/openapi/v2/media/upload/binary");
  EXPECT_EQ(sent.header("authorization"), "Bearer k-1");
  EXPECT_EQ(sent.parts.at(0).name, "file");
  EXPECT_EQ(sent.parts.at(0).filename, "x.png");
  // The type follows from the file name, as the bytes "PNGDATA" are not a real image.
  EXPECT_EQ(sent.parts.at(0).content_type, "image/png");
  EXPECT_EQ(sent.parts.at(0).content, "PNGDATA");

  // A successful status without any URL is still an error, reported as 502 with the whole reply.
  reply = R"({"data": {"name": "x"}})";
  try {
    runninghub_upload_reference(ctx, provider(), {{"url", "/assets/input/x.png"}});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), 502);
    EXPECT_EQ(e.detail(), R"(RunningHub 上传图片未返回 download_url：{"data": {"name": "x"}})");
  }
  // The status counts on this route: 503 throws, whereas the classic upload accepted a good reply
  // with status 500.
  status = 503;
  EXPECT_THROW(runninghub_upload_reference(ctx, provider(), {{"url", "/assets/input/x.png"}}), http::ClientError);
  // No key: refused before the file is opened.
  test::Fixture bare;
  // The file exists, so the refusal can only come from the missing key.
  bare.dir.write("user/assets/input/x.png", "P");
  EXPECT_THROW(runninghub_upload_reference(bare.ctx(), Json::object(), {{"url", "/assets/input/x.png"}}), Error);
}

}  // namespace
}  // namespace morvat::runninghub
