// The RunningHub asset upload route over real sockets: a scripted RunningHub and a second fake as
// the media host. What goes out as the multipart form, where the key travels, which addresses
// are refused before anything is fetched, and how each reply is answered.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "core/files.hpp"
#include "core/json.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_upstream.hpp"

namespace morvat {
namespace {

using test::AppFixture;
using test::FakeUpstream;

constexpr const char* kKey = "rh-main-key-0001";
constexpr const char* kWallet = "rh-wallet-key-0002";
// The lengths are given because the second part starts with a zero byte, where a plain literal
// would end. The blank after \xff matters as well: without it the b of body would be read as
// another hex digit. Any text handling on the way to the form would damage these bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\x01\xff body", 8);

struct Call {
  int status;
  Json body;
};

class RunningHubUploads : public ::testing::Test {
 protected:
  RunningHubUploads() {
    // There is one upload path, so a single scripted reply is enough. The lock guards it between
    // the test's thread and the fake server's.
    rh.post("/task/openapi/upload", [this](const httplib::Request&, httplib::Response& s) {
      std::lock_guard lock(m);
      s.status = std::get<0>(reply);
      s.set_content(std::get<1>(reply), std::get<2>(reply));
    });
    files::write_atomic(f.user_data_dir() / "data" / "api_providers.json",
                        Json::array({{{"id", "runninghub"}, {"name", "RunningHub"}, {"base_url", rh.url("")}}}).dump());
    // The blank in the name makes the tests write %20 in the address, so a local upload works only
    // if the path is decoded.
    files::write_atomic(f.user_data_dir() / "assets" / "input" / "a b.png", kPng);
  }

  void script(int status, std::string body, std::string type = "application/json") {
    std::lock_guard lock(m);
    reply = {status, std::move(body), std::move(type)};
  }
  Call upload(const Json& body) const {
    const auto r = f.request("POST", "/api/runninghub/upload-asset", {{"Content-Type", "application/json"}}, body.dump());
    return {r.status, json::parse(r.body)};
  }

  // Both fakes are declared before f, so they outlive the app that talks to them.
  FakeUpstream rh;
  FakeUpstream media;
  AppFixture f{{.env = {{"RUNNINGHUB_API_KEY", kKey}, {"RUNNINGHUB_WALLET_API_KEY", kWallet}}}};
  std::mutex m;
  // The default is a success without a fileType, which leaves the route to fill that in from the
  // file's own type.
  std::tuple<int, std::string, std::string> reply{200, R"({"code": 0, "data": {"fileName": "api/u.png"}})",
                                                   "application/json"};
};

TEST_F(RunningHubUploads, LocalAndRemoteMediaGoOutAsTheForm) {
  // Blanks around the address are trimmed, %20 is decoded to find the file, and the query is
  // dropped. The fileType in the answer is the file's image/png, as the scripted reply names none.
  Call r = upload({{"url", "  /assets/input/a%20b.png?v=2  "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, Json::parse(R"({"success": true, "data": {"fileName": "api/u.png", "fileType": "image/png"}})"));
  auto sent = rh.last();
  // Asserted rather than expected, because the lines below dereference the parts.
  ASSERT_EQ(sent.parts.size(), 3u);
  EXPECT_EQ(sent.part("apiKey")->content, kKey);
  EXPECT_EQ(sent.part("fileType")->content, "input");
  const test::RecordedPart* file = sent.part("file");
  EXPECT_EQ(file->filename, "a b.png");
  EXPECT_EQ(file->content_type, "image/png");
  EXPECT_EQ(file->content, kPng);
  EXPECT_EQ(sent.header("authorization"), std::string("Bearer ") + kKey);
  // A boundary that changes follows the type, so only the start is compared.
  EXPECT_EQ(sent.header("content-type").rfind("multipart/form-data", 0), 0u);

  // A remote file keeps its name as written and its whole type; the wallet key in part and header;
  // RunningHub's own fileType wins.
  media.get("/m/*", [](const httplib::Request&, httplib::Response& s) { s.set_content("WEBP", "image/webp; q=1"); });
  script(200, R"({"code": "0", "data": {"fileName": "api/w.webp", "fileType": "image"}})");
  // Query and fragment are cut from the remote name, but %20 stays encoded, whereas the local file
  // above went out under its decoded name.
  r = upload({{"url", media.url("/m/b%20c.webp?sig=1#frag")}, {"useWallet", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["data"], Json::parse(R"({"fileName": "api/w.webp", "fileType": "image"})"));
  sent = rh.last();
  EXPECT_EQ(sent.part("apiKey")->content, kWallet);
  EXPECT_EQ(sent.header("authorization"), std::string("Bearer ") + kWallet);
  file = sent.part("file");
  EXPECT_EQ(file->filename, "b%20c.webp");
  EXPECT_EQ(file->content_type, "image/webp; q=1");
  EXPECT_EQ(file->content, "WEBP");
  for (const auto& q : media.requests()) {
    EXPECT_FALSE(q.has_header("authorization"));
    EXPECT_EQ(q.target.find(kKey), std::string::npos);
  }
}

TEST_F(RunningHubUploads, RefusedAddressesFetchAndSendNothing) {
  media.get("/forbidden.png", [](const httplib::Request&, httplib::Response& s) { s.status = 403; });
  files::write_atomic(f.user_data_dir() / "assets" / "input" / "empty.png", "");
  // This address names a file that exists and could be uploaded by its local path. It is refused
  // because it leads back to the app's own port.
  const std::string self = "http://127.0.0.1:" + std::to_string(f.port()) + "/assets/input/a%20b.png";
  // The two climbing paths cover plain dots and percent-encoded ones; checking only the raw text
  // would let the second through. Each refusal quotes the address as it was given, still encoded.
  // The last two rows are accepted as addresses and fail later, one on the download and one on an
  // empty file.
  const struct {
    Json body;
    std::string detail;
  } cases[] = {
      {Json::object(), "url 必填"},
      {{{"url", "   "}}, "url 必填"},
      {{{"url", "data:image/png;base64,AAAA"}}, "不支持的素材地址：data:image/png;base64,AAAA"},
      {{{"url", "http://169.254.169.254/latest.png"}}, "不支持的素材地址：http://169.254.169.254/latest.png"},
      {{{"url", self}}, "不支持的素材地址：" + self},
      {{{"url", "/assets/input/../../API/.env"}}, "不支持的素材地址：/assets/input/../../API/.env"},
      {{{"url", "/assets/input/%2e%2e/%2e%2e/API/.env"}}, "不支持的素材地址：/assets/input/%2e%2e/%2e%2e/API/.env"},
      {{{"url", "/assets/input/"}}, "不支持的素材地址：/assets/input/"},
      {{{"url", media.url("/forbidden.png")}}, "下载素材失败 HTTP 403"},
      {{{"url", "/assets/input/empty.png"}}, "素材为空，无法上传到 RunningHub"},
  };
  for (const auto& c : cases) {
    const Call r = upload(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body["detail"], c.detail) << c.body;
  }
  // Counted after the whole table, so not one of the rows may have sent an upload.
  EXPECT_EQ(rh.request_count(), 0u);
  EXPECT_EQ(media.request_count(), 1u);  // only the 403
  // A url of the wrong type is a 422 from body validation, not one of the 400 refusals above.
  EXPECT_EQ(upload({{"url", 5}}).status, 422);
}

TEST_F(RunningHubUploads, RepliesOfRunningHub) {
  const std::string long_msg(900, 'q');
  // A JSON error is quoted as it is if short, or cut to 300 bytes: 9 before the text of msg, then
  // 291 of the 900 q. The HTTP status outweighs the body, so a 500 stays an error even with code 0
  // and a fileName. With status 200, data must be an object with a fileName that is not empty.
  const struct {
    int status;
    std::string body, type;
    int want;
    std::string detail;  // "" : the prefix only
    std::string prefix;
  } cases[] = {
      {401, R"({"code": 401, "msg": "无效"})", "application/json", 401, R"({"code": 401, "msg": "无效"})", ""},
      {401, R"({"msg": ")" + long_msg + R"("})", "application/json", 401, (R"({"msg": ")" + long_msg).substr(0, 300), ""},
      {500, "<html>oops</html>", "text/html", 502, "", "上传素材到 RunningHub 失败："},
      {500, R"({"code": 0, "data": {"fileName": "api/x.png"}})", "application/json", 500, "", "{"},
      {200, R"({"code": 0, "data": "api/x.png"})", "application/json", 400,
       R"(RunningHub 上传失败：{"code": 0, "data": "api/x.png"})", ""},
      {200, R"({"code": 0, "data": {"fileName": ""}})", "application/json", 400, "", "RunningHub 上传失败："},
      {200, R"({"code": 1, "msg": "文件类型不支持"})", "application/json", 400, "文件类型不支持", ""},
      {200, std::string(R"({"code": 1, "msg": "bad key )") + kKey + "\"}", "application/json", 400, "", "bad key "},
  };
  for (const auto& c : cases) {
    script(c.status, c.body, c.type);
    // The same file as in the first test, addressed by the shorter /input/ form, which has to be
    // accepted as well.
    const Call r = upload({{"url", "/input/a%20b.png"}});
    EXPECT_EQ(r.status, c.want) << c.body;
    const std::string detail = r.body["detail"].get<std::string>();
    if (!c.detail.empty()) { EXPECT_EQ(detail, c.detail) << c.body; }
    // An empty prefix matches at position 0, so this line decides only the rows that give one.
    EXPECT_EQ(detail.rfind(c.prefix, 0), 0u) << detail;
    EXPECT_EQ(detail.find(kKey), std::string::npos) << detail;
  }
}

}  // namespace
}  // namespace morvat
