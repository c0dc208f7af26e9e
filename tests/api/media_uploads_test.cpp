// The reference uploads over real sockets: multipart uploads into the uploads folder, base64
// bodies, and the relay of pictures to ComfyUI servers (fakes on 127.0.0.1).
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <string>

#include "app/app.hpp"
#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "media/uploads.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/form_body.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

// Checks the upload routes by sending real HTTP requests to a running app, then comparing the JSON
// records in the replies with the bytes and number of files in the input folder. The Uploads
// fixture holds the app and that folder, and the multipart and base64 tests use it, while the
// classification table calls the media functions directly. The relay test builds its own apps,
// whose COMFYUI_INSTANCES setting lists fake servers. For a server that does not answer it uses a
// port whose listener has just gone: the local fake is destroyed on return and only its number
// survives.
int closed_port() {
  test::FakeUpstream gone;
  return gone.port();
}

struct Uploads : ::testing::Test {
  test::AppFixture f;
  // Initialised from f, so it must stay declared after it; members are built in the order they are
  // declared.
  const fs::path input = f.app().locations().output_input_dir;

  test::HttpReply post(const std::string& target, const test::FormBody& form) {
    // The header must come from the same form as the body, because it carries the boundary that
    // separates the parts.
    return f.request("POST", target, {{"Content-Type", form.content_type()}}, form.body());
  }
  test::HttpReply post_json(const std::string& target, const Json& body) {
    return f.request("POST", target, {{"Content-Type", "application/json"}}, body.dump());
  }
  std::size_t stored_count() {
    // Counts the entries of the input folder. With the error_code overloads a folder that does not
    // exist yet gives the end iterator, so the answer is 0 and nothing is thrown.
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(input, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
};

TEST(UploadClassification, KindAndExtensionByTheFirstRowThatHolds) {
  struct Case {
    const char* filename;
    const char* mime;
    const char* kind;
    const char* ext;
  };
  // A known type beats the name: clip.png sent as video/mp4 becomes a .mp4 video. Without a usable
  // type the lower-cased extension decides, so photo.JPG gives .jpg. A type is matched whole here:
  // "application/pdf; x=1" is not recognised and "doc" ends as .bin. An image type outside the
  // table, such as svg, still counts as an image and gets .png. A dot in a folder name or at the
  // start of a name makes no extension.
  const Case cases[] = {
      {"clip.png", "video/mp4", "video", ".mp4"},          {"photo.JPG", "", "image", ".jpg"},
      {"scan", "image/jpeg", "image", ".jpg"},             {"tool.exe", "application/octet-stream", "file", ".exe"},
      {"blob", "application/x-unknown", "file", ".bin"},   {"doc", "application/pdf", "file", ".pdf"},
      {"doc", "application/pdf; x=1", "file", ".bin"},     {"a.mov", "", "video", ".mov"},
      {"a", "video/quicktime", "video", ".mov"},           {"a", "video/webm", "video", ".webm"},
      {"a.flv", "", "video", ".flv"},                      {"a", "audio/x-wav", "audio", ".wav"},
      {"a", "audio/mp4", "audio", ".m4a"},                 {"a", "audio/mpeg", "audio", ".mp3"},
      {"song.FLAC", "", "audio", ".flac"},                 {"a", "image/webp", "image", ".webp"},
      {"a", "image/svg+xml", "image", ".png"},             {"notes.md", "", "file", ".md"},
      {"page.html", "text/html", "file", ".html"},         {"plain", "", "file", ".bin"},
      {"dir.d/noext", "", "file", ".bin"},                 {".hidden", "", "file", ".bin"},
      {"a\\b\\c.PDF", "", "file", ".pdf"},
  };
  for (const Case& c : cases) {
    // Two steps, as the extension is taken from the file name first and then weighed against the
    // type.
    const auto got = media::classify_ai_upload(media::upload_extension(c.filename), c.mime);
    EXPECT_EQ(got.kind, c.kind) << c.filename << " " << c.mime;
    EXPECT_EQ(got.ext, c.ext) << c.filename << " " << c.mime;
  }
}

TEST_F(Uploads, RecordsInOrderCopiesEqualThePartsAndPicturesAreStoredOnce) {
  // The explicit length is 8 signature bytes plus 12 bytes of text, 20 in all.
  const std::string png("\x89PNG\r\n\x1a\nsame picture", 20);
  // Roles and variants are matched to parts by position. Position 1 gets the role "mask", position
  // 2 has no role because the list is shorter than the parts, and position 3 has variant flag 1.
  test::FormBody form;
  form.file("files", "", "", "image/png")  // empty: skipped, but keeps its position
      .file("files", "x.png", png, "image/png")
      .file("files", "x.png", png, "IMAGE/PNG")
      .file("files", "tool.exe", "MZ", "application/octet-stream")
      .field("roles", R"(["", "mask"])")
      .field("variants", R"([0, 0, 0, 1])");
  auto reply = post("/api/ai/upload", form);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json files = json::parse(reply.body)["files"];
  // Four parts give three records, since the empty one leaves no entry in the reply.
  ASSERT_EQ(files.size(), 3u);
  const Json& mask = files[0];
  const std::vector<std::string> keys = {"url", "name", "stored_name", "kind", "mime", "reused"};
  std::vector<std::string> got;
  // The keys are collected into a vector, so the comparison checks their order as well as their
  // presence.
  for (auto it = mask.begin(); it != mask.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);
  EXPECT_TRUE(mask["stored_name"].get<std::string>().starts_with("mask_REF-")) << mask;
  EXPECT_EQ(mask["url"], "/assets/input/" + mask["stored_name"].get<std::string>());
  EXPECT_EQ(mask["name"], "x.png");
  EXPECT_EQ(mask["kind"], "image");
  EXPECT_EQ(mask["reused"], false);
  EXPECT_EQ(files::read(input / mask["stored_name"].get<std::string>()), png);
  // The same picture without a role is a different store; the variant flag of position 3 marks
  // the program as an edited variant.
  EXPECT_TRUE(files[1]["stored_name"].get<std::string>().starts_with("REF-")) << files[1];
  // This part was sent as IMAGE/PNG; the record carries the type in lower case.
  EXPECT_EQ(files[1]["mime"], "image/png");
  EXPECT_TRUE(files[2]["stored_name"].get<std::string>().starts_with("edit_REF-")) << files[2];
  EXPECT_TRUE(files[2]["stored_name"].get<std::string>().ends_with(".exe"));
  EXPECT_EQ(files[2]["kind"], "file");

  // The same picture again is the same stored file.
  test::FormBody again;
  again.file("files", "y.png", png, "image/png").field("roles", "mask");  // no JSON: no roles
  reply = post("/api/ai/upload", again);
  const Json reused = json::parse(reply.body)["files"][0];
  // Had "mask" been taken as a role, the name would match files[0] instead of this record without
  // a role.
  EXPECT_EQ(reused["stored_name"], files[1]["stored_name"]);
  EXPECT_EQ(reused["reused"], true);
  EXPECT_EQ(reused["name"], "y.png");
  // One mask, one plain picture and one program; the second request added nothing.
  EXPECT_EQ(stored_count(), 3u);
}

TEST_F(Uploads, TheLimitHoldsExactlyAndEarlierPartsStay) {
  const std::string exact(media::kMaxUploadBytes, 'a');
  test::FormBody form;
  // The middle part is one byte over the limit. The part before it has exactly the limit and must
  // be accepted.
  form.file("files", "exact.bin", exact).file("files", "big.bin", exact + "b").file("files", "after.txt", "later");
  auto reply = post("/api/ai/upload", form);
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(detail_of(reply), "big.bin 超过 50MB，无法上传");
  // Only exact.bin is on disk: the refusal does not undo it, and after.txt, which follows the big
  // part, is not stored.
  EXPECT_EQ(stored_count(), 1u);

  test::FormBody nameless;
  // With no file name to quote, the message falls back to a general word for a file.
  nameless.file("files", "", exact + "b");
  EXPECT_EQ(detail_of(post("/api/ai/upload", nameless)), "文件 超过 50MB，无法上传");

  // A form with other fields but no "files" part fails validation, so the answer is 422 and not an
  // empty list.
  test::FormBody none;
  none.field("roles", "[]");
  EXPECT_EQ(post("/api/ai/upload", none).status, 422);
}

TEST_F(Uploads, Base64BodiesAndDataUrls) {
  const std::string webp = "RIFF\x10\0\0\0WEBPVP8 ";
  const std::string url = "data:image/webp;base64," + base64::encode(webp);
  // Blanks and line breaks around the data URL must not stop its prefix from being recognised.
  auto reply = post_json("/api/ai/upload-base64", {{"data", "  " + url + "\n"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json record = json::parse(reply.body)["files"][0];
  std::vector<std::string> got;
  for (auto it = record.begin(); it != record.end(); ++it) got.push_back(it.key());
  // Unlike the multipart records, these have no "mime" key.
  EXPECT_EQ(got, (std::vector<std::string>{"url", "name", "stored_name", "kind", "reused"}));
  EXPECT_TRUE(record["stored_name"].get<std::string>().ends_with(".webp")) << record;
  // With no name in the request, the stored name serves as the display name.
  EXPECT_EQ(record["name"], record["stored_name"]);
  EXPECT_EQ(record["kind"], "image");
  EXPECT_EQ(files::read(input / record["stored_name"].get<std::string>()), webp);

  record = json::parse(post_json("/api/ai/upload-base64", {{"data", url}, {"name", "a.mp4"}}).body)["files"][0];
  // The .mp4 of the given name outweighs the image/webp of the data URL, for the kind as well as
  // for the stored extension.
  EXPECT_EQ(record["kind"], "video");
  EXPECT_TRUE(record["stored_name"].get<std::string>().ends_with(".mp4")) << record;
  EXPECT_EQ(record["name"], "a.mp4");

  // Whatever is not audio, video or a picture is stored as a picture.
  record = json::parse(post_json("/api/ai/upload-base64",
                                 {{"data", base64::encode("%PDF-1.4")}, {"content_type", "application/pdf; v=1"}})
                           .body)["files"][0];
  EXPECT_EQ(record["kind"], "image");
  EXPECT_TRUE(record["stored_name"].get<std::string>().ends_with(".png"));

  // Text after the padding that completes a group is ignored; characters outside the alphabet
  // are skipped.
  reply = post_json("/api/ai/upload-base64", {{"data", "QU*JD\nRA==tail"}, {"name", "n.txt"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Dropping "*" and the line break leaves QUJD, which decodes to ABC. RA== then adds D and ends
  // the data, so "tail" is not decoded.
  EXPECT_EQ(files::read(input / json::parse(reply.body)["files"][0]["stored_name"].get<std::string>()), "ABCD");

  struct Case {
    std::string data;
    int status;
    const char* detail;
  };
  // A character outside ASCII is an error, although a stray "*" is skipped. QUJDRA ends in a group
  // of two without padding. A data URL with no comma, or with nothing after it, counts as empty.
  // The size limit applies to the decoded bytes, so the last row is one byte over even though its
  // text is about a third longer.
  const Case refusals[] = {
      {"QUJD√", 400, "数据无法解码"},        {"QUJDRA", 400, "数据无法解码"}, {"", 400, "内容为空"},
      {"data:image/png;base64", 400, "内容为空"}, {"data:image/png;base64,", 400, "内容为空"},
      {base64::encode(std::string(media::kMaxUploadBytes + 1, 'z')), 413, "超过 50MB"},
  };
  const std::size_t before = stored_count();
  for (const Case& c : refusals) {
    reply = post_json("/api/ai/upload-base64", {{"data", c.data}});
    // The data is cut to 40 characters because the last row would otherwise put many megabytes
    // into a failure message.
    EXPECT_EQ(reply.status, c.status) << c.data.substr(0, 40);
    EXPECT_EQ(detail_of(reply), c.detail) << c.data.substr(0, 40);
  }
  // No refused body may leave a file behind.
  EXPECT_EQ(stored_count(), before);
  // The exact limit still passes.
  reply = post_json("/api/ai/upload-base64", {{"data", base64::encode(std::string(media::kMaxUploadBytes, 'z'))}});
  EXPECT_EQ(reply.status, 200);
}

TEST(UploadRelay, TheLastAcceptingServerNamesTheFile) {
  test::FakeUpstream refusing, accepting;
  refusing.post("/upload/image", [](const httplib::Request&, httplib::Response& res) {
    // The failing server also sends a name, which proves that the body of an error answer is not
    // used.
    res.status = 500;
    res.set_content(R"({"name":"wrong.png"})", "application/json");
  });
  accepting.post("/upload/image", [](const httplib::Request& req, httplib::Response& res) {
    // For b.png the accepting server answers {"subfolder":""} without a name, so the relay has to
    // fall back to the uploaded file name. For x.png it answers with the name a.png.
    const std::string name = req.get_file_value("image").filename == "b.png" ? "" : R"("name":"a.png")";
    res.set_content("{" + name + (name.empty() ? R"("subfolder":"")" : "") + "}", "application/json");
  });
  // The order is a dead port, a server answering 500, then one that accepts, so the relay must
  // carry on after both kinds of failure.
  const std::string instances = "127.0.0.1:" + std::to_string(closed_port()) + ",127.0.0.1:" +
                                std::to_string(refusing.port()) + ",127.0.0.1:" + std::to_string(accepting.port());
  test::AppFixture f({.env = {{"COMFYUI_INSTANCES", instances}}});
  test::FormBody form;
  form.file("files", "x.png", "PIXELS", "image/png").file("files", "b.png", "MORE", "image/png");
  auto reply = f.request("POST", "/api/upload", {{"Content-Type", form.content_type()}}, form.body());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json::parse(reply.body), json::parse(R"({"files":[{"comfy_name":"a.png"},{"comfy_name":"b.png"}]})"));
  const auto sent = accepting.requests();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[0].parts.size(), 1u);
  EXPECT_EQ(sent[0].parts[0].name, "image");
  EXPECT_EQ(sent[0].parts[0].filename, "x.png");
  EXPECT_EQ(sent[0].parts[0].content_type, "image/png");
  EXPECT_EQ(sent[0].parts[0].content, "PIXELS");
  // Failing on the first file does not take a server out of use; it is tried again for the second.
  EXPECT_EQ(refusing.request_count(), 2u);
  std::error_code ec;
  // A folder that was never created sets ec, and that counts as empty too.
  EXPECT_TRUE(fs::is_empty(f.app().locations().output_input_dir, ec) || ec);  // nothing kept here

  // When no server takes the file, the request fails as a whole with 500.
  test::AppFixture none({.env = {{"COMFYUI_INSTANCES", "127.0.0.1:" + std::to_string(closed_port())}}});
  reply = none.request("POST", "/api/upload", {{"Content-Type", form.content_type()}}, form.body());
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(detail_of(reply), "Failed to upload to any backend");
}

}  // namespace
}  // namespace morvat
