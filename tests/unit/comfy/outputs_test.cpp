// Output kinds, the preview and debug-text class tests, and the message of a failed run.
#include "comfy/outputs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/locations.hpp"
#include "helpers/remote_download.hpp"
#include "http/client.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"

namespace morvat::comfy {
namespace {

namespace fs = std::filesystem;

// The extension of the name comes before the format: a.png with a video format is still of kind
// "image", although is_video_output_item says yes to it. Without an extension the format decides,
// so "clip" with audio/wav is "audio". With neither, and for a null item, the kind is "file". The
// case of the extension does not matter, as render.PNG shows.
TEST(ComfyOutputs, KindsOfOutputFiles) {
  const struct {
    const char* item;
    const char* kind;
    bool video;
  } cases[] = {
      {R"({"filename": "render.PNG"})", "image", false},
      {R"({"filename": "a.png", "format": "video/h264-mp4"})", "image", true},
      {R"({"filename": "noext"})", "file", false},
      {R"({"filename": "model.glb"})", "file", false},
      {R"({"filename": "clip", "format": "audio/wav"})", "audio", false},
      {R"({"filename": "clip.webm"})", "video", true},
      {R"({"filename": "x", "format": "Sound"})", "audio", false},
      {R"({"filename": "notes.srt"})", "text", false},
      {R"({"filename": "x", "format": "application/json"})", "text", false},
      {"null", "file", false},
  };
  for (const auto& c : cases) {
    const Json item = Json::parse(c.item);
    EXPECT_EQ(comfy_output_kind(item), c.kind) << c.item;
    EXPECT_EQ(is_video_output_item(item), c.video) << c.item;
  }
}

// The two tests are independent of each other. A class may fail both, as SaveImage, KSampler and
// the empty name do; none of these cases passes both.
TEST(ComfyOutputs, PreviewAndDebugTextClasses) {
  const struct {
    const char* cls;
    bool preview;
    bool debug;
  } cases[] = {
      {"PreviewImage", true, false}, {"ImageCompare", true, false}, {"SaveImage", false, false},
      {"", false, false},            {"ShowText|pysssss", false, true}, {"Note", false, true},
      {"KSampler", false, false},    {"MyDebugNode", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(comfy_class_is_preview(c.cls), c.preview) << c.cls;
    EXPECT_EQ(comfy_class_is_debug_text(c.cls), c.debug) << c.cls;
  }
}

TEST(ComfyOutputs, MessageOfAFailedRun) {
  const std::string general = "ComfyUI 执行失败，请查看 ComfyUI 控制台或 history。";
  // Wraps the details in a failed history entry, behind an execution_start message that has to be
  // skipped. The closing text ends the message, the list of messages, the status and the entry, in
  // that order.
  auto err = [](const char* details) {
    return std::string(R"({"status": {"status_str": "error", "messages": [["execution_start", {}], ["execution_error", )") +
           details + "]]}}";
  };
  // Only a status_str of "error", in any case, gives a message; success, no status and a
  // non-object entry give an empty text. The general text stands in when no execution_error
  // carries an object. A missing node id shows as "?" and a missing type as nothing, and with both
  // missing the brackets go too. The exception message is trimmed, its type replaces it when
  // absent, and of several errors the last one counts, even with an interruption after it.
  const struct {
    std::string entry;
    std::string message;
  } cases[] = {
      {R"({"status": {"status_str": "success"}})", ""},
      {R"({"outputs": {}})", ""},
      {"[]", ""},
      {R"({"status": {"status_str": "ERROR"}})", general},
      {R"({"status": {"status_str": "error", "messages": [["execution_error", "x"], ["other", {}]]}})", general},
      {err(R"({"node_id": "12", "node_type": "KSampler", "exception_message": "out of memory"})"),
       "ComfyUI 执行失败（节点 12 KSampler）: out of memory"},
      {err(R"({"node_id": 12, "exception_message": " out of memory "})"), "ComfyUI 执行失败（节点 12 ）: out of memory"},
      {err(R"({"node_type": "X", "exception_type": "RuntimeError"})"), "ComfyUI 执行失败（节点 ? X）: RuntimeError"},
      {err(R"({"exception_message": "out of memory"})"), "ComfyUI 执行失败: out of memory"},
      {err(R"({})"), "ComfyUI 执行失败: ComfyUI 执行失败"},
      {R"({"status": {"status_str": "error", "messages": [["execution_error", {"exception_message": "first"}],
          ["execution_error", {"exception_message": "later"}], ["execution_interrupted", {}]]}})",
       "ComfyUI 执行失败: later"},
  };
  for (const auto& c : cases) EXPECT_EQ(comfy_history_error_message(Json::parse(c.entry)), c.message) << c.entry;
}

struct Downloads : ::testing::Test {
  test::TempDir dir;
  // Program and user folders both lie inside the temporary folder, so nothing is written outside
  // it.
  Locations loc = Locations::under(dir / "program", dir / "user");
  test::FakeUpstream comfy;
  http::Client client;
  std::vector<std::string> lines;
  diagnostics::LineSink console = [this](std::string_view l) { lines.emplace_back(l); };
  // Needs the port of the fake server, so comfy has to stay declared above it.
  std::string server = "127.0.0.1:" + std::to_string(comfy.port());

  // stored() walks this folder, and directory_iterator throws when it does not exist.
  void SetUp() override { fs::create_directories(loc.output_output_dir); }
  std::vector<std::string> stored() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(loc.output_output_dir)) names.push_back(e.path().filename().string());
    return names;
  }
  // Drops the 15 characters of "/assets/output/" to get the stored name, then makes the path
  // relative to the temporary folder, the way dir.read takes it. The URL must be one of a stored
  // file.
  std::string stored_bytes(const std::string& url) const {
    return dir.read(fs::relative(loc.output_output_dir / url.substr(std::string("/assets/output/").size()), dir.path()));
  }
};

TEST_F(Downloads, OutputsLandByteForByteUnderCompactNames) {
  std::string big(300'000, '\0');
  // The low byte of i * 7 runs through all 256 values, zero and line breaks included, so any
  // handling of the body as text would change it.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  comfy.get("/view", [&big](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("filename") == "gone.png") {
      res.status = 404;
      return;
    }
    res.set_content(req.get_param_value("filename") == "big.png" ? big : "RIFFwav", "application/octet-stream");
  });
  // The name on disk starts with "MV-" and keeps the extension of the source; neither the original
  // name nor the "p_" passed in is at its start.
  const std::string url = download_comfy_output(client, loc, server, Json{{"filename", "big.png"}}, "p_", console);
  EXPECT_TRUE(url.starts_with("/assets/output/MV-")) << url;
  EXPECT_TRUE(url.ends_with(".png"));
  EXPECT_EQ(stored_bytes(url), big);
  // A missing subfolder is sent as an empty one, and a missing type as "output".
  EXPECT_EQ(comfy.last().target, "/view?filename=big.png&subfolder=&type=output");

  // The name has no extension here, so ".wav" must come from the format, and the audio kind gives
  // "AUD-" in place of "MV-".
  const std::string audio =
      download_comfy_output(client, loc, server, Json::parse(R"({"filename": "我的 clip", "format": "audio/wav",
        "subfolder": "a b/c", "type": "temp"})"), "p_", console);
  EXPECT_TRUE(audio.starts_with("/assets/output/AUD-") && audio.ends_with(".wav")) << audio;
  // The name is sent as percent-encoded UTF-8 with %20 for a space, while the slash inside the
  // subfolder stays as it is.
  EXPECT_EQ(comfy.last().target, "/view?filename=%E6%88%91%E7%9A%84%20clip&subfolder=a%20b/c&type=temp");

  // A missing file: no local file, this server's view URL instead.
  const auto before = stored();
  EXPECT_EQ(download_comfy_output(client, loc, server, Json{{"filename", "gone.png"}}, "p_", console),
            "/api/view?filename=gone.png&subfolder=&type=output");
  // The same names as before the call: the 404 left neither an empty nor a partial file behind.
  EXPECT_EQ(stored(), before);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("下载 ComfyUI 输出失败: ")) << lines.back();
  // An item without a file name throws instead of falling back, since there is no name to build a
  // view URL from.
  EXPECT_THROW(download_comfy_output(client, loc, server, Json::object(), "p_", console), std::exception);
}

TEST_F(Downloads, ACutTransferLeavesNoFile) {
  comfy.get("/view", [](const httplib::Request&, httplib::Response& res) {
    // A chunked body announces no length, so the client already has 7 bytes in hand when the
    // connection breaks. The break must count as a failure and not as the end of a short file.
    res.set_chunked_content_provider("image/png", [](size_t, httplib::DataSink& sink) {
      sink.write("partial", 7);
      return false;  // the connection drops mid-body
    });
  });
  EXPECT_EQ(download_comfy_output(client, loc, server, Json{{"filename", "a.png"}}, "p_", console),
            "/api/view?filename=a.png&subfolder=&type=output");
  EXPECT_TRUE(stored().empty());
  // The fallback of download_image depends on the path: a "/view" address is led through this
  // server under "/api", any other becomes a full address on the ComfyUI server.
  EXPECT_EQ(download_image(client, loc, server, "/view?filename=a.png", "p_", console), "/api/view?filename=a.png");
  EXPECT_EQ(download_image(client, loc, server, "/other", "p_", console), "http://" + server + "/other");
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(lines.back().starts_with("下载图片失败: "));
}

// An output is bounded like every remote media file and asked for without transfer compression.
TEST_F(Downloads, OutputsAreBoundedAndStoredAsSent) {
  // The length has to be given. The fourth byte is zero, and without the 29 the string would end
  // after three bytes.
  const std::string gzipped("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x4c\x1c\x05\xa3\x60\x14\x0c\x77\x00\x00\x03\xda\x38\x9a\xe8\x03\x00\x00", 29);  // 1000 "a" bytes
  comfy.get("/view", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("filename") == "huge.png") {
      // A declared length past the bound is refused as it is announced (the body never comes).
      res.set_content_provider(helpers::kRemoteMediaMaxBytes + 1, "image/png", [this](size_t, size_t, httplib::DataSink&) {
        // Nothing is sent before the provider gives up, so the quick refusal can rest only on the
        // declared length, one byte over the bound.
        comfy.wait_for_stop(std::chrono::seconds(60));
        return false;
      });
      return;
    }
    res.set_content(gzipped, "image/png");
    // The body is labelled as compressed although the client did not ask for that. A client that
    // unpacked it would store 1000 bytes instead of these 29.
    res.set_header("Content-Encoding", "gzip");
  });
  EXPECT_EQ(download_comfy_output(client, loc, server, Json{{"filename", "huge.png"}}, "p_", console),
            "/api/view?filename=huge.png&subfolder=&type=output");
  // The reason follows the same prefix as other failed downloads, and the caller again gets the
  // view URL.
  EXPECT_EQ(lines.back(), "下载 ComfyUI 输出失败: 文件太大，无法下载");
  EXPECT_TRUE(stored().empty());
  const std::string url = download_comfy_output(client, loc, server, Json{{"filename", "z.png"}}, "p_", console);
  EXPECT_EQ(stored_bytes(url), gzipped);  // never inflated
  EXPECT_FALSE(comfy.last().has_header("accept-encoding"));
}

TEST_F(Downloads, TextOutputNames) {
  // A text extension is kept in any case (notes.md, Data.JSON); other names get ".txt" added, so
  // report.PDF becomes report.PDF.txt and ".hidden" becomes .hidden.txt. Of "a/b:c" only the part
  // after the slash stays, with the colon turned into an underscore. An empty name becomes
  // comfy_text.txt. A text value is written without quotes, any other JSON indented by two spaces
  // with its characters unescaped.
  const struct {
    Json value;
    const char* name;
    const char* ends;  // the stored name after "TXT-<stamp>-<hex>"
    const char* content;
  } cases[] = {
      {"hello", "", "_comfy_text.txt", "hello"},
      {"# n", "notes.md", "_notes.md", "# n"},
      {"x", "report.PDF", "_report.PDF.txt", "x"},
      {"x", "a/b:c", "_b_c.txt", "x"},
      {"x", "Data.JSON", "_Data.JSON", "x"},
      {"x", ".hidden", "_.hidden.txt", "x"},
      {Json::parse(R"({"名": [1, 2]})"), "", "_comfy_text.txt", "{\n  \"名\": [\n    1,\n    2\n  ]\n}"},
  };
  for (const auto& c : cases) {
    const std::string url = save_comfy_text_output(loc, c.value, "p_", c.name);
    EXPECT_TRUE(url.starts_with("/assets/output/TXT-")) << url;
    EXPECT_TRUE(url.ends_with(c.ends)) << url;
    EXPECT_EQ(stored_bytes(url), c.content) << url;
  }
}

}  // namespace
}  // namespace morvat::comfy
