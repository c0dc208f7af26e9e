// The Yuli gateway's veo 3.1 values: which model names take that API and what is sent for them,
// size and seconds, and the reference picture (data URL, stored file, guarded download without
// redirects).
#include "generation/video_yuli_veo.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "http/client.hpp"
#include "support/raw_listeners.hpp"
#include "video_gateway_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"

namespace morvat::generation {
namespace {

// Case, outer blanks and the separators between "veo", 3 and 1 do not matter, and every accepted
// spelling is sent as one of two names. The match covers the whole name, so "veo3.1-pro" is
// refused although it begins like an accepted one, and so is a blank inside the name.
TEST(YuliVeoValues, ModelsSizesAndSeconds) {
  for (const char* name : {"veo3.1", "VEO_3.1", "veo-3-1", "veo_3_1", " veo3.1 "}) {
    EXPECT_TRUE(yuli_is_veo_openai_model(Json(name))) << name;
    EXPECT_EQ(yuli_openai_model_name(Json(name)), "veo_3_1") << name;
  }
  for (const char* name : {"veo3.1-fast", "veo_3_1-fast", "Veo3.1Fast"}) {
    EXPECT_TRUE(yuli_is_veo_openai_model(Json(name))) << name;
    EXPECT_EQ(yuli_openai_model_name(Json(name)), "veo_3_1-fast") << name;
  }
  for (const char* name : {"veo3-fast", "veo3.1-pro", "veo 3.1", ""}) {
    EXPECT_FALSE(yuli_is_veo_openai_model(Json(name))) << name;
  }
  // Only the ratio written with a colon selects portrait. A value already in the sent form,
  // "9x16", is not recognised and falls to landscape like any other text.
  EXPECT_EQ(yuli_openai_size(Json(" 9:16 ")), "9x16");
  for (const char* ratio : {"9x16", "16:9", "1:1", ""}) EXPECT_EQ(yuli_openai_size(Json(ratio)), "16x9") << ratio;

  // Fractions are cut, not rounded: 7.9 becomes 7. Zero, negative and null values become 8, and 60
  // passes through, so no lower ceiling applies. The "8.5" row ends at 8 whether the text is cut
  // or replaced by the default, so it does not tell the two apart.
  const std::vector<std::pair<Json, std::string>> seconds = {{5, "5"},    {60, "60"},   {7.9, "7"},    {0, "8"},
                                                             {-3, "8"},   {"10", "10"}, {"8.5", "8"},  {nullptr, "8"}};
  for (const auto& [value, want] : seconds) EXPECT_EQ(yuli_video_seconds(value), want) << value.dump();
}

// Surroundings for fetching a reference picture on its own, without a generator. The directory
// must be declared before the locations, which are built from it.
struct YuliReference : ::testing::Test {
  morvat::test::TempDir dir;
  Locations loc = Locations::under(dir / "program", dir / "user");
  morvat::test::FakeUpstream host;
  http::Client client;

  std::optional<ReferenceFile> fetch(const std::string& url, std::uint64_t cap = helpers::kRemoteMediaMaxBytes) {
    helpers::RemoteFetchOptions options;
    options.max_bytes = cap;
    options.guard = http::UrlGuard{};
    return yuli_fetch_reference_bytes(client, loc, options, Json(url));
  }
};

// For a data URL the file name is made up: a fixed stem plus an extension taken from the media
// type, where "svg+xml" gives svg. A header without a type counts as PNG.
TEST_F(YuliReference, DataUrlsAndStoredFiles) {
  auto got = fetch("data:image/jpeg;base64," + base64::encode("JPEGDATA"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "input_reference.jpeg");
  EXPECT_EQ(got->mime, "image/jpeg");
  EXPECT_EQ(got->content, "JPEGDATA");

  got = fetch("data:image/svg+xml;base64");  // no comma: an empty file named from the header
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "input_reference.svg");
  EXPECT_EQ(got->content, "");
  got = fetch("data:;base64,QUJD");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->mime, "image/png");
  EXPECT_EQ(got->name, "input_reference.png");
  // Five base64 characters are one full group of four and a single left over, which cannot stand
  // for a byte, so the whole picture is dropped instead of being sent cut short.
  EXPECT_FALSE(fetch("data:image/png;base64,QUJDR"));  // malformed

  // A stored file keeps its own name, and its type follows from the extension. The eight bytes
  // written here are over the cap of 3 used further down.
  dir.write(loc.output_output_dir / "pic.png", "PNGDATA");
  got = fetch("/assets/output/pic.png");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "pic.png");
  EXPECT_EQ(got->mime, "image/png");
  EXPECT_EQ(got->content, "PNGDATA");
  EXPECT_FALSE(fetch("/assets/output/gone.png"));
  EXPECT_FALSE(fetch("/assets/output/pic.png", 3));  // over the byte cap
  // Neither a stored path, an http address nor a data URL: such values give no file.
  EXPECT_FALSE(fetch("relative/pic.png"));
  EXPECT_FALSE(fetch("ftp://h/pic.png"));
  EXPECT_FALSE(fetch(""));
}

// The type comes from the response header with its parameters removed, and the name is built from
// that type, not from the URL, whose path here has no extension.
TEST_F(YuliReference, RemotePictures) {
  host.get("/pic", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("WEBP", "image/webp; charset=binary");
  });
  host.get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/pic"); });
  host.get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });

  auto got = fetch(host.url("/pic"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "input_reference.webp");
  EXPECT_EQ(got->mime, "image/webp");
  EXPECT_EQ(got->content, "WEBP");
  // The picture's host may be anyone's, so the gateway key must not travel with this request.
  EXPECT_FALSE(host.last().has_header("Authorization"));

  // Clears the first download from the record, so that the count below covers the redirecting
  // address alone.
  host.clear_requests();
  EXPECT_FALSE(fetch(host.url("/moved")));
  EXPECT_EQ(host.request_count(), 1u);  // the redirect is not followed
  EXPECT_FALSE(fetch(host.url("/missing")));
  EXPECT_FALSE(fetch(host.url("/pic"), 2));
  // The scheme is compared as written: the same address that worked above is refused once it
  // starts with HTTP in capitals.
  std::string upper = host.url("/pic");
  upper.replace(0, 4, "HTTP");
  EXPECT_FALSE(fetch(upper));
  EXPECT_FALSE(fetch("http://169.254.169.254/latest/meta-data"));  // link-local: refused by the guard
}

// Runs whole generations against the fake gateway. The provider entry takes its address from the
// fixture, so the fixture has to be declared first.
struct YuliGenerator : ::testing::Test {
  test::VideoGatewayFixture f;
  Json provider = test::VideoGatewayFixture::provider("yl", f.yuli);

  // The smallest request with values that need converting: the model becomes "veo_3_1-fast" and
  // the padded ratio "9x16".
  static models::CanvasVideoRequest request() {
    models::CanvasVideoRequest r;
    r.prompt = "一把椅子";
    r.model = "veo3.1-fast";
    r.aspect_ratio = " 9:16 ";
    r.duration = 6;
    return r;
  }
  // The handler holds copies of its arguments, since it runs long after this call has returned. A
  // test may call this again to change the answer for its next submission.
  void submit_answers(std::string body, int status = 200, std::string type = "application/json") {
    f.yuli.post("/v1/videos", [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    });
  }
  // The base URL is passed as the bare host; the generator itself adds the /v1/videos that the
  // fake listens on.
  Json generate(const models::CanvasVideoRequest& r) {
    return generate_yuli_openai_video(f.call(), r, provider, f.yuli.url(""), r.model);
  }
  // The part names of the first request the gateway saw (in name order: the fake sorts them).
  std::vector<std::string> part_names() const {
    // Reads the submission, which is the first request of a run, and therefore needs at least one
    // request since the last clearing.
    const auto requests = f.yuli.requests();
    std::vector<std::string> names;
    for (const auto& p : requests.front().parts) names.push_back(p.name);
    return names;
  }
  // The part names of a raw multipart body, in the order they were sent.
  static std::vector<std::string> sent_order(const std::string& body) {
    std::vector<std::string> names;
    const std::string marker = "Content-Disposition: form-data; name=\"";
    for (std::size_t at = body.find(marker); at != std::string::npos; at = body.find(marker, at + 1)) {
      const std::size_t start = at + marker.size();
      names.push_back(body.substr(start, body.find('"', start) - start));
    }
    return names;
  }
};

// Covers one finished submission from request to stored file. The answer already carries a video
// URL, which the fake file host serves, so the result points to a local copy under /assets/output/
// instead of the remote address.
TEST_F(YuliGenerator, MultipartFieldsThenTheReference) {
  submit_answers(R"({"id": 0, "video_url": ")" + f.files.url("/videos/y.mp4") + R"("})");
  f.serve_video("y.mp4", "MP4Y");
  models::CanvasVideoRequest r = request();
  // Two references, the second without a URL: just one input_reference part is expected on the
  // wire.
  r.images = {models::AIReference{}, models::AIReference{}};
  r.images[0].url = "data:image/jpeg;base64," + base64::encode("JPG");
  const Json result = generate(r);

  // The wire order, seen by a plain socket.
  morvat::test::ScriptedServer raw({morvat::test::ScriptedServer::reply(200, R"({"video_url": "https://x/v.mp4"})")});
  // A second generation, sent to the socket only. The fake gateway's record still holds the first
  // one, which the checks below read.
  generate_yuli_openai_video(f.call(), r, provider, raw.url(""), r.model);
  EXPECT_EQ(sent_order(raw.body(0)),
            (std::vector<std::string>{"model", "prompt", "seconds", "size", "watermark", "input_reference"}));

  // A copy, so the part pointers taken from it below stay valid while they are used.
  const auto sent = f.yuli.requests().front();
  EXPECT_EQ(sent.header("Authorization"), "Bearer yl-key");
  EXPECT_EQ(sent.header("Accept"), "application/json");
  EXPECT_TRUE(sent.header("Content-Type").starts_with("multipart/form-data; boundary="));
  EXPECT_EQ(sent.part("model")->content, "veo_3_1-fast");
  EXPECT_EQ(sent.part("prompt")->content, "一把椅子");
  EXPECT_EQ(sent.part("seconds")->content, "6");
  EXPECT_EQ(sent.part("size")->content, "9x16");
  EXPECT_EQ(sent.part("watermark")->content, "false");
  // A plain field must carry no filename, since a form parser would otherwise take it for an
  // uploaded file.
  EXPECT_EQ(sent.part("model")->filename, "");
  const auto* file = sent.part("input_reference");
  EXPECT_EQ(file->filename, "input_reference.jpeg");
  EXPECT_EQ(file->content_type, "image/jpeg");
  EXPECT_EQ(file->content, "JPG");

  // Already finished: not polled; an id of 0 counts as none.
  EXPECT_EQ(result["task_id"], nullptr);
  EXPECT_EQ(result["raw"]["id"], 0);
  ASSERT_EQ(result["videos"].size(), 1u);
  EXPECT_TRUE(result["videos"][0].get<std::string>().starts_with("/assets/output/VID-")) << testing::PrintToString(f.console);
  EXPECT_TRUE(f.pauses.empty());
}

// A reference that cannot be used does not stop the generation: the form goes out with its five
// plain fields and no file. The four addresses are an empty one, a redirect, a link-local host and
// a scheme in capitals.
TEST_F(YuliGenerator, ReferencesThatAreNotSent) {
  submit_answers(R"({"video_url": "https://x/v.mp4"})");
  f.files.get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/pic"); });
  std::vector<std::string> urls = {"", f.files.url("/moved"), "http://169.254.169.254/latest", "HTTPS://x/a.png"};
  for (const std::string& url : urls) {
    // Without this, part_names would keep reading the first round's form.
    f.yuli.clear_requests();
    models::CanvasVideoRequest r = request();
    r.images = {models::AIReference{}, models::AIReference{}};
    r.images[0].url = url;
    r.images[1].url = "data:image/png;base64,QUJD";  // never used: only the first image counts
    generate(r);
    EXPECT_EQ(part_names(), (std::vector<std::string>{"model", "prompt", "seconds", "size", "watermark"})) << url;
    EXPECT_EQ(f.yuli.requests().front().parts.front().filename, "") << url;
  }
  // Counted over all four rounds: only the redirecting address ever reached the file host.
  EXPECT_EQ(f.files.request_count(), 1u);  // the redirect was not followed
}

// An id without a video starts polling at the submit address followed by the id. The result then
// carries the final polling answer as "raw", and a video that cannot be fetched, as from the
// made-up host here, is returned under its remote address.
TEST_F(YuliGenerator, TaskIsPolledOnTheGatewayTaskUrls) {
  submit_answers(R"({"id": "task_5"})");
  f.yuli.get("/v1/videos/*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status": "completed", "video_url": "https://x/done.mp4"})", "application/json");
  });
  const Json result = generate(request());
  EXPECT_EQ(f.yuli.last().target, "/v1/videos/task_5");
  EXPECT_EQ(result["task_id"], "task_5");
  EXPECT_EQ(result["videos"], Json::array({"https://x/done.mp4"}));
  EXPECT_EQ(result["raw"]["status"], "completed");
}

TEST_F(YuliGenerator, AnswersThatFail) {
  // Valid JSON with neither an id nor a video leaves nothing to poll or fetch, so the answer
  // itself is quoted in the error.
  submit_answers("{}");
  try {
    generate(request());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), 502);
    EXPECT_EQ(e.detail(), "视频生成成功但没有返回视频：{}");
  }
  // 613 characters long, so the cut at 300 in the message shows.
  const std::string page = "<html>" + std::string(600, 'x') + "</html>";
  submit_answers(page, 200, "text/html");
  try {
    generate(request());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), 502);
    EXPECT_EQ(e.detail(), "玉玉API 视频接口返回非 JSON 响应（状态 200）：" + page.substr(0, 300));
  }
  // A refused submission surfaces as the HTTP client's error with status and body intact, unlike
  // the two cases above. A 302 belongs here as well, because redirects are not followed.
  for (int status : {401, 302}) {
    submit_answers(R"({"error": "no"})", status);
    try {
      generate(request());
      ADD_FAILURE();
    } catch (const http::ClientError& e) {
      EXPECT_EQ(e.kind(), http::ClientError::Kind::Status);
      EXPECT_EQ(e.status(), status);
      EXPECT_EQ(e.body(), R"({"error": "no"})");
    }
  }
}

}  // namespace
}  // namespace morvat::generation
