// References made local files for the Jimeng tool: every accepted form, the peer's trust for
// local paths, downloads through the guard, and the temporary files' lifetime.
#include "jimeng/references.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "http/client.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"

namespace morvat::jimeng {
namespace {

namespace fs = std::filesystem;

// Feeds one reference string at a time to jimeng_prepare_local_media and checks both the returned
// path or error and what stays on disk. SetUp lays out a configuration and an empty tmp directory
// under a fresh temporary directory; call() packs them into a JimengCall, and prepare() turns
// success and failure into the same kind of pair, so both compare alike. Files a preparation
// creates belong to the TempFiles it is given, so a test that inspects them must hold that object
// itself. temp_count() shows what tmp holds while the guard lives and after it is gone.
struct References : ::testing::Test {
  test::TempDir dir;
  std::unique_ptr<Config> config;
  http::Client client;
  test::FakeUpstream fake;

  void SetUp() override {
    config = std::make_unique<Config>(Locations::under(dir / "program", dir / "user"), Environment(Environment::Variables{}));
    fs::create_directories(config->locations().output_output_dir);
    // temp_count() iterates this directory, and directory_iterator throws when it is missing, so
    // it must exist even for tests that create no file.
    fs::create_directories(dir / "tmp");
  }
  // Port 0 matches no port the fake upstream can listen on, so its URLs are fetched by default;
  // passing the fake's own port brings the refusal.
  JimengCall call(bool loopback = true, int server_port = 0) {
    return JimengCall{.config = *config, .client = client, .run = {}, .cancel = nullptr,
                      .server_port = server_port, .peer_is_loopback = loopback, .temp_dir = dir / "tmp"};
  }
  std::size_t temp_count() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir / "tmp"), fs::directory_iterator()));
  }
  // The status and detail of the error a preparation throws, or (0, path) when it succeeds.
  std::pair<int, std::string> prepare(const std::string& ref, std::string_view kind = "image", bool loopback = true,
                                      TempFiles* temps = nullptr) {
    // Without a caller's guard this one removes the new files on return, so the path handed back
    // may name a file that no longer exists.
    TempFiles own;
    try {
      return {0, jimeng_prepare_local_media(call(loopback), ref, kind, temps ? *temps : own)};
    } catch (const Error& e) {
      // get<std::string>() throws if the detail is not a JSON string, so a structured detail would
      // fail the test rather than compare wrongly.
      return {e.status(), e.detail().get<std::string>()};
    }
  }
};

TEST_F(References, LocalFormsNameExistingFilesWithoutTemporaryCopies) {
  const fs::path stored = config->locations().output_output_dir / "a b.png";
  dir.write(fs::relative(stored, dir.path()), "png");
  const fs::path own = dir.write("mine/pic.png", "mine");

  EXPECT_EQ(prepare("   "), std::make_pair(0, std::string()));
  // Outer blanks are trimmed, the query is dropped and %20 is decoded, which leads to the stored
  // "a b.png".
  EXPECT_EQ(prepare(" /assets/output/a%20b.png?x=1 "), std::make_pair(0, stored.string()));
  EXPECT_EQ(prepare("/assets/"), std::make_pair(404, std::string("即梦参考素材不存在：/assets/")));
  EXPECT_EQ(prepare("/assets/output/../../user/x.png").first, 404);
  EXPECT_EQ(prepare("/output/missing.png").first, 404);
  EXPECT_EQ(prepare("file://" + own.string()), std::make_pair(0, own.string()));
  EXPECT_EQ(prepare("file://" + text::replace_all(own.string(), " ", "%20")).first, 0);
  EXPECT_EQ(prepare(own.string()), std::make_pair(0, own.string()));
  // A missing file answers 400 when named by a file URL, but 404 when named by a media URL as
  // above.
  EXPECT_EQ(prepare("file:///nowhere/x.png").first, 400);
  EXPECT_EQ(temp_count(), 0u);
}

TEST_F(References, LocalPathsFromOtherMachinesAreRefused) {
  const fs::path own = dir.write("mine/pic.png", "mine");
  for (const std::string& ref : {"file://" + own.string(), own.string()}) {
    const auto [status, detail] = prepare(ref, "image", false);
    EXPECT_EQ(status, 400) << ref;
    EXPECT_EQ(detail, "即梦 CLI 只支持本地文件参考素材，无法读取：" + ref);
  }
  // Local media URLs name this program's own media: anyone may use them.
  dir.write(fs::relative(config->locations().output_output_dir / "s.png", dir.path()), "png");
  EXPECT_EQ(prepare("/assets/output/s.png", "image", false).first, 0);
}

TEST_F(References, DataUrlsBecomeTemporaryFilesNamedByType) {
  TempFiles temps;
  // The kind says video, yet the file ends in .png: the type stated in the URL comes before the
  // kind.
  const auto [status, path] = prepare("data:image/png;base64," + base64::encode("PNGDATA"), "video", true, &temps);
  ASSERT_EQ(status, 0) << path;
  EXPECT_EQ(fs::path(path).parent_path(), dir / "tmp");
  EXPECT_TRUE(fs::path(path).filename().string().starts_with("jimeng_ref_"));
  EXPECT_TRUE(path.ends_with(".png"));
  EXPECT_EQ(dir.read(fs::relative(path, dir.path())), "PNGDATA");
  ASSERT_EQ(temps.paths().size(), 1u);

  // With no type before ";base64" the kind decides, and audio gives .mp3.
  const auto audio = prepare("data:;base64,QUJD", "audio", true, &temps);
  EXPECT_TRUE(audio.second.ends_with(".mp3")) << audio.second;
  EXPECT_EQ(prepare("data:image/png,abc"), std::make_pair(400, std::string("即梦参考素材 data URL 缺少 base64 数据")));
  EXPECT_EQ(prepare("data:image/png;base64,QUJ").first, 400);  // bad padding: nothing written
  // The PNG and the audio file are both still there because temps is alive; the refused URLs added
  // nothing.
  EXPECT_EQ(temp_count(), 2u);
  for (const std::string& ref : {std::string("ftp://host/x.png"), std::string("HTTP://host/x.png"), std::string(200, 'z')}) {
    const auto [code, detail] = prepare(ref);
    EXPECT_EQ(code, 400);
    // Only the 200-character reference is cut, to its first 120; the two URLs are shorter and are
    // quoted whole. The upper-case scheme is refused like an unknown one.
    EXPECT_EQ(detail, "即梦 CLI 只支持本地文件参考素材，无法读取：" + ref.substr(0, 120));
  }
}

TEST_F(References, DownloadsKeepTheUrlsExtensionElseTheTypesElseTheKinds) {
  // The handler takes its content type from the query and echoes the path, so each URL below
  // chooses the type that the download sees.
  fake.get("/files/*", [](const httplib::Request& req, httplib::Response& res) {
    const std::string type = req.has_param("type") ? req.get_param_value("type") : "application/octet-stream";
    res.set_content("BODY" + req.path, type);
  });
  TempFiles temps;
  {
    // The extension comes from the URL's path with its case kept; neither the query nor the
    // generic content type changes it.
    const auto [status, path] = prepare(fake.url("/files/Ref.JPG?x=1"), "image", true, &temps);
    ASSERT_EQ(status, 0) << path;
    EXPECT_TRUE(path.ends_with(".JPG")) << path;
    EXPECT_EQ(dir.read(fs::relative(path, dir.path())), "BODY/files/Ref.JPG");
  }
  EXPECT_TRUE(prepare(fake.url("/files/noext?type=image/webp"), "image", true, &temps).second.ends_with(".webp"));
  // The type arrives with a parameter behind it and is not matched as image/webp, so the video
  // kind supplies .mp4.
  EXPECT_TRUE(prepare(fake.url("/files/noext?type=image/webp;%20q=1"), "video", true, &temps).second.ends_with(".mp4"));
  EXPECT_EQ(temps.paths().size(), 3u);
  EXPECT_TRUE(fake.last().header("authorization").empty());
}

TEST_F(References, FailedOrRefusedDownloadsLeaveNoFile) {
  fake.get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  {
    TempFiles temps;
    const auto [status, detail] = prepare(fake.url("/gone"), "image", true, &temps);
    // The upstream's 404 is reported as 502, with the original status kept only in the text.
    EXPECT_EQ(status, 502);
    EXPECT_EQ(detail, "远程文件下载失败：HTTP 404");
    // This server's own port is never fetched.
    TempFiles more;
    try {
      jimeng_prepare_local_media(call(true, fake.port()), fake.url("/gone"), "image", more);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.status(), 502);
      EXPECT_TRUE(e.detail().get<std::string>().starts_with("远程文件下载失败：")) << e.detail();
    }
    // The one request is the first download; the refused URL never reached the fake.
    EXPECT_EQ(fake.request_count(), 1u);
  }
  EXPECT_EQ(temp_count(), 0u);
}

TEST_F(References, TheGuardRemovesEveryFileOfTheCallButNoUserFile) {
  const fs::path own = dir.write("mine/pic.png", "mine");
  {
    TempFiles temps;
    prepare("data:image/png;base64,QUJD", "image", true, &temps);
    // The user's own path is returned as it is and not entered in temps, which is why it outlives
    // the guard.
    prepare(own.string(), "image", true, &temps);
    prepare("data:image/png;base64,QUJD", "image", true, &temps);
    // Preparing the same data URL twice gives two separate files, not one shared file.
    EXPECT_EQ(temp_count(), 2u);
    temps.add(dir / "tmp" / "already-gone");  // a file that cannot be removed is skipped
  }
  EXPECT_EQ(temp_count(), 0u);
  EXPECT_TRUE(fs::exists(own));
}

}  // namespace
}  // namespace morvat::jimeng
