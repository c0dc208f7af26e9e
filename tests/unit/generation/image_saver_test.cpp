/*
 * Saves image and video results through the real saver into a temporary folder, with a fake host
 * standing for the outside servers. An image result is a Json that carries base64 or a data URL,
 * or names a local or remote file; the saver returns the stored URL and writes the measured sizes
 * and conversion keys into that same Json. A refused image throws http::Error, while a video that
 * cannot be fetched gives back its own URL and a console line. The tests therefore look at four
 * things together: the returned URL, the Json, the folder's content and the collected lines.
 */
#include "generation/image_saver.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "core/base64.hpp"
#include "core/config.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "http/client.hpp"
#include "helpers/remote_download.hpp"
#include "http/error.hpp"
#include "http/outside_calls.hpp"
#include "image_fixtures.hpp"
#include "support/fake_upstream.hpp"
#include "support/file_faults.hpp"
#include "support/image_faults.hpp"
#include "support/temp_dir.hpp"

namespace morvat::generation {
namespace {

namespace fs = std::filesystem;

// Everything a save needs, fresh for each test. The order of the fields matters: config is built
// from dir, and deps from config and client, so each must be declared before the one that uses it.
// The log callback in deps appends to lines, which lets a test check what was said on the console
// as well as that nothing was.
struct Saving : ::testing::Test {
  morvat::test::TempDir dir;
  morvat::test::FakeUpstream host;
  Config config{Locations::under(dir / "program", dir / "user"), Environment(Environment::Variables{})};
  http::Client client;
  std::vector<std::string> lines;
  MediaSaveDeps deps{config, client, [this](std::string_view line) { lines.emplace_back(line); }, nullptr, 0};

  // stored() walks this folder, and a directory_iterator throws on one that does not exist, so it
  // has to be there even when a test saves nothing.
  void SetUp() override { fs::create_directories(config.locations().output_output_dir); }

  // File names come in directory order, which is unspecified; the tests compare the whole list
  // only when it holds at most one name.
  std::vector<std::string> stored() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(config.locations().output_output_dir)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  // Maps a returned URL back to its file: "/assets/output/x.png" loses its prefix and is read from
  // user/assets/output/x.png below the temporary folder.
  std::string read_stored(const std::string& url) const {
    return dir.read(fs::path("user/assets/output") / url.substr(std::string("/assets/output/").size()));
  }
  // The handler copies body and type because it runs later, after this function's parameters are
  // gone.
  void serve(const std::string& path, std::string body, const std::string& type) {
    host.get(path, [body, type](const httplib::Request&, httplib::Response& res) { res.set_content(body, type); });
  }
  // Saves an image that should be refused and returns the status and text in one string, such as
  // "502 ...". The image is taken by reference so that the caller can check afterwards that no
  // keys were added to it. An exception of another type is not caught here and fails the test.
  std::string failure(Json& image, const ImageSaveOptions& o = {}) {
    try {
      save_ai_image_to_output(deps, image, o);
    } catch (const http::Error& e) {
      return std::to_string(e.status()) + " " + e.detail().get<std::string>();
    }
    return "(no error)";
  }
};

Json b64(const std::string& bytes, const Json& mime = nullptr) {
  Json image = {{"type", "b64"}, {"value", base64::encode(bytes)}};
  // A null mime leaves the key out altogether, which is how the tests build a result that declares
  // no type.
  if (!mime.is_null()) image["mime_type"] = mime;
  return image;
}

TEST_F(Saving, Base64ExtensionsNamesAndKeys) {
  const Regex name(R"(MV-\d{8}-\d{6}-[0-9a-f]{4}\.(png|jpg|webp))");
  const struct {
    Json mime;
    std::string ext;
  } cases[] = {{"image/jpeg", ".jpg"}, {"IMAGE/JPG", ".jpg"}, {"image/webp", ".webp"}, {nullptr, ".png"},
               {"image/gif", ".png"}, {"image/jpeg;webp", ".jpg"}};
  const std::string picture = test::png(40, 30);
  // The bytes are the same PNG in each case, so the extension can only come from the declared
  // type. Case is ignored, a missing type or image/gif falls back to .png, and "image/jpeg;webp"
  // goes to .jpg although it also mentions webp.
  for (const auto& c : cases) {
    Json image = b64(picture, c.mime);
    const std::string url = save_ai_image_to_output(deps, image);
    ASSERT_TRUE(url.starts_with("/assets/output/")) << url;
    // 15 is the length of "/assets/output/", leaving the bare file name.
    const std::string file = url.substr(15);
    EXPECT_TRUE(name.fullmatch(file)) << file;
    EXPECT_TRUE(file.ends_with(c.ext)) << file;
    EXPECT_EQ(read_stored(url), picture);  // stored as received, never converted to the extension
  }
  Json image = b64(picture, "image/PNG");
  save_ai_image_to_output(deps, image);
  // Comparing the whole dump pins the names, values and order of the added keys. The caller's
  // mime_type keeps its spelling, while saved_mime is in lower case.
  EXPECT_EQ(image.dump(), R"({"type":"b64","value":")" + base64::encode(picture) +
                              R"(","mime_type":"image/PNG","actual_size":"40x30","provider_size":"40x30",)"
                              R"("postprocess_size":"40x30","saved_mime":"image/png","jpeg_quality":"",)"
                              R"("color_conversion":"none","resize_applied":false})");

  // 40x30 and 80x60 are both 4:3, so the restoration only scales. provider_size keeps what the
  // upstream sent, and the other two sizes follow the stored picture.
  Json restored = b64(picture);
  save_ai_image_to_output(deps, restored, {.target_size = "80x60"});
  EXPECT_EQ(restored["postprocess_size"], "80x60");
  EXPECT_EQ(restored["actual_size"], "80x60");
  EXPECT_EQ(restored["provider_size"], "40x30");
  EXPECT_EQ(restored["resize_applied"], true);

  // Three characters without padding are no valid base64 here, so the failure comes from the
  // base64 step, before any picture decoding.
  Json bad = {{"type", "b64"}, {"value", "abc"}};
  EXPECT_EQ(failure(bad), "502 上游返回的文件无法识别为有效图片：base64 无法解码");
}

TEST_F(Saving, GateFailuresStoreNothing) {
  // With no explicit ratio, the requested 1024x1024 sets the target to 1:1, and 200x100 is twice
  // as wide as that.
  Json wide = b64(test::png(200, 100));
  EXPECT_EQ(failure(wide, {.size = "1024x1024", .provider_name = "P", .model = "M"}),
            "502 P / M 返回的图片比例与请求不一致：目标比例 1:1，实际 200x100。为避免构图比例明显失真，结果未保存。");
  // The measuring keys must not appear on a refused picture, or the caller would take it for a
  // saved one.
  EXPECT_FALSE(wide.contains("actual_size"));
  Json html = b64("<html>oops</html>");
  // A target size does not rescue bytes that are no picture: the gate still refuses them.
  // Searching with rfind from position 0 tests for a prefix, since the rest of the text comes from
  // the decoder.
  EXPECT_EQ(failure(html, {.target_size = "100x100"}).rfind("502 上游返回的文件无法识别为有效图片：", 0), 0u);
  EXPECT_TRUE(stored().empty());
}

// The save runs after the upstream has answered: a step that finds no thread, descriptor or
// memory in the image library never refuses it. The mask composite keeps the picture unmasked,
// the size restoration keeps its own size (the keys as without a target), and a step that only
// measures it (the size probe, the ratio gate's decoding) keeps it unmeasured; the picture is
// stored as received either way, never a failure of the upstream's picture.
TEST_F(Saving, AShortageOfTheImageLibraryKeepsThePictureAtEveryStep) {
  using morvat::test::ImageCalls;
  const std::string picture = test::png(40, 30);
  dir.write("user/assets/output/x.png", picture);
  const Json base = {{"url", "data:image/png;base64," + base64::encode(test::png(40, 30, {10, 200, 10, 255}, "RGB"))}};
  const Json mask = {{"url", "data:image/png;base64," + base64::encode(test::png(4, 3, {0, 0, 0, 255}))}};
  const Json carried = b64(picture);
  const Json local = {{"type", "url"}, {"value", "/assets/output/x.png"}};
  // One save during a shortage. calls picks which image library calls fail: with Saves the size
  // can still be measured as 40x30, with Every nothing decodes and actual_size stays empty.
  struct Case {
    const char* name;
    ImageCalls calls;
    Json image;
    ImageSaveOptions options;
    const char* actual_size;  // "" when it could not be measured
    const char* line;         // the console line of a step that went without
  };
  const Case cases[] = {
      {"mask composite", ImageCalls::Saves, carried, {.base_ref = base, .mask_ref = mask}, "40x30",
       "masked edit composite skipped: "},
      {"mask composite in place", ImageCalls::Saves, local, {.base_ref = base, .mask_ref = mask}, "40x30",
       "masked edit composite skipped: "},
      {"size restoration", ImageCalls::Saves, carried, {.target_size = "80x60"}, "40x30", "size restoration skipped: "},
      {"size restoration, nothing decodes", ImageCalls::Every, carried, {.target_size = "80x60"}, "",
       "size restoration skipped: "},
      {"size probe and checks", ImageCalls::Every, carried, {}, "", ""},
      {"ratio check", ImageCalls::Every, carried, {.expected_aspect_ratio = "4:3"}, "", ""},
      {"ratio check skipped", ImageCalls::Every, carried, {.skip_ratio_check = true}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the save writes its keys into the Json while the table stays constant.
    Json image = c.image;
    // Lines of an earlier case would otherwise satisfy this case's search for its console line.
    lines.clear();
    std::string url;
    {
      // The shortage lasts only for this block, around the save itself. Requiring at least one
      // failed call proves that the case really reached the image library; without that it could
      // pass with nothing having gone wrong.
      morvat::test::FailingImageCalls shortage({.calls = c.calls});
      url = save_ai_image_to_output(deps, image, c.options);
      EXPECT_GT(shortage.failed(), 0);
    }
    // In the in-place case the URL is x.png itself, so a failed composite must leave the existing
    // file whole and not half replaced.
    EXPECT_EQ(dir.read("user/assets/output/x.png"), picture);
    EXPECT_EQ(read_stored(url), picture);
    EXPECT_EQ(image["actual_size"], c.actual_size);
    // The size restoration cases asked for 80x60 but kept 40x30, so the result must not claim a
    // resize.
    EXPECT_EQ(image["resize_applied"], false);
    EXPECT_EQ(image["jpeg_quality"], "");
    // An empty expected line means that the case makes no demand on the console; it does not check
    // for silence. Otherwise one line must begin with the given words, and the reason after them
    // is left open.
    const bool said = std::string_view(c.line).empty() ||
                      std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(c.line); });
    EXPECT_TRUE(said) << c.line;
    // Removes the newly stored file but keeps x.png, which the in-place case and the final folder
    // check need.
    if (url != "/assets/output/x.png") fs::remove(config.locations().output_output_dir / url.substr(15));
  }
  EXPECT_EQ(stored(), std::vector<std::string>{"x.png"});
}

TEST_F(Saving, LocalUrls) {
  const std::string picture = test::png(40, 30);
  dir.write("user/assets/output/x.png", picture);
  // The time stamp shows that a local file without a mask is only measured: writing back the same
  // bytes would keep the content check happy but could move the time.
  const auto stamp = fs::last_write_time(dir / "user/assets/output/x.png");
  Json image = {{"type", "url"}, {"value", "/assets/output/x.png"}};
  EXPECT_EQ(save_ai_image_to_output(deps, image), "/assets/output/x.png");
  EXPECT_EQ(dir.read("user/assets/output/x.png"), picture);
  EXPECT_EQ(fs::last_write_time(dir / "user/assets/output/x.png"), stamp);
  // No file was written, so there is no saved type to name, yet the key is still there: type and
  // value plus the seven added keys make 9.
  EXPECT_EQ(image["saved_mime"], "");
  EXPECT_EQ(image.size(), 9u);

  // With a mask the composite replaces the file's content under the same name.
  const Json base = {{"url", "data:image/png;base64," + base64::encode(test::png(40, 30, {10, 200, 10, 255}, "RGB"))}};
  // The default mode "L" uses only the first channel value, so this mask is plain black with no
  // alpha channel. The composite then takes the base everywhere, which is why the pixel at (5, 5)
  // turns from grey 90 to the base's 10, 200, 10. The mask is only 4x3, so it also has to be
  // fitted to the 40x30 picture.
  const Json mask = {{"url", "data:image/png;base64," + base64::encode(test::png(4, 3, {0, 0, 0, 255}))}};
  Json masked = {{"type", "url"}, {"value", "/assets/output/x.png"}};
  EXPECT_EQ(save_ai_image_to_output(deps, masked, {.base_ref = base, .mask_ref = mask}), "/assets/output/x.png");
  EXPECT_EQ(test::pixel_at(dir.read("user/assets/output/x.png"), 5, 5), (std::array<std::uint8_t, 4>{10, 200, 10, 255}));
  EXPECT_EQ(stored(), std::vector<std::string>{"x.png"});

  // An unreadable base (a folder) never fails the save: the provider's picture is kept.
  fs::create_directories(dir / "user/assets/input/folder.png");
  Json kept = b64(picture);
  save_ai_image_to_output(deps, kept, {.base_ref = {{"url", "/assets/input/folder.png"}}, .mask_ref = mask});
  EXPECT_EQ(kept["provider_size"], "40x30");

  // A local URL whose file is gone is handed back as it came and is no error. Nothing could be
  // measured, so the Json stays at its three keys.
  Json missing = {{"type", "url"}, {"value", "/assets/output/gone.png"}, {"x", 1}};
  EXPECT_EQ(save_ai_image_to_output(deps, missing), "/assets/output/gone.png");
  EXPECT_EQ(missing.size(), 3u);
  // None of these saves writes to the console, including the one with the unreadable base.
  EXPECT_TRUE(lines.empty());
}

// A data URL in an image result is the picture itself: decoded like base64 and typed by its
// header, never sent to the HTTP client (which has no such scheme).
TEST_F(Saving, DataUrlsAreThePictureItself) {
  const std::string picture = test::png(40, 30);
  const struct {
    std::string type, ext, saved_mime;
  } cases[] = {{"image/png", ".png", "image/png"}, {"image/JPEG", ".jpg", "image/jpeg"}, {"image/webp", ".webp", "image/webp"}};
  // As with base64, the header alone decides the extension and the bytes stay PNG. "image/JPEG"
  // shows that its case is ignored and that saved_mime is written in lower case.
  for (const auto& c : cases) {
    Json image = {{"type", "url"}, {"value", "data:" + c.type + ";base64," + base64::encode(picture)}};
    const std::string url = save_ai_image_to_output(deps, image);
    EXPECT_TRUE(url.ends_with(c.ext)) << c.type << " " << url;
    EXPECT_EQ(read_stored(url), picture);
    EXPECT_EQ(image["actual_size"], "40x30");
    EXPECT_EQ(image["saved_mime"], c.saved_mime);
  }
  // A data URL passes the same ratio check as other pictures, and the count below shows that the
  // refused one was not stored.
  Json wide = {{"type", "url"}, {"value", "data:image/png;base64," + base64::encode(test::png(200, 100))}};
  EXPECT_EQ(failure(wide, {.expected_aspect_ratio = "1:1"}).rfind("502 上游供应商 / 当前模型 返回的图片比例与请求不一致", 0), 0u);
  EXPECT_EQ(stored().size(), std::size(cases));
  EXPECT_TRUE(lines.empty());
}

// Every encoding of a data URL reads as the picture it holds, wherever the answer put it (as a
// URL, or as base64 with its header); one the program cannot decode is the upstream's bad file.
TEST_F(Saving, DataUrlsOfEveryEncodingAndTheUndecodable) {
  const std::string picture = test::png(40, 30);
  std::string escaped;
  // Escapes each byte with an upper-case first digit and a lower-case second one, so 0xff becomes
  // "%Ff" and the decoder must take both cases. The bytes are read as unsigned because a negative
  // char would index outside the digit strings.
  for (const unsigned char c : picture) escaped += "%" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789abcdef"[c & 15];
  // A null failure means that the row must be stored; an empty one means that it must be refused,
  // with only the common prefix checked because the decoder's own words follow. In the second row
  // "%49%48%44%52" is turned back into IHDR, mixing plain and escaped bytes in one URL.
  const struct {
    const char* name;
    Json image;
    const char* failure;  // nullptr: stored as the picture
  } rows[] = {
      {"percent-encoded", {{"type", "url"}, {"value", "data:image/png," + escaped}}, nullptr},
      {"percent-encoded, plain bytes left as they are",
       {{"type", "url"}, {"value", "data:image/png," + text::replace_all(escaped, "%49%48%44%52", "IHDR")}}, nullptr},
      {"base64 with a data URL header", {{"type", "b64"}, {"value", "data:image/png;base64," + base64::encode(picture)}}, nullptr},
      {"base64 that is none", {{"type", "url"}, {"value", "data:image/png;base64,abc"}}, "data URL 无法解码"},
      {"a broken escape", {{"type", "url"}, {"value", "data:image/png,%89PN%G"}}, "data URL 无法解码"},
      {"no comma", {{"type", "url"}, {"value", "data:image/png;base64"}}, "data URL 无法解码"},
      {"b64 that is none", {{"type", "b64"}, {"value", "a"}}, "base64 无法解码"},
      {"decoded, but no picture", {{"type", "url"}, {"value", "data:image/png,hello"}}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Json image = row.image;
    if (row.failure == nullptr) {
      EXPECT_EQ(read_stored(save_ai_image_to_output(deps, image)), picture);
      EXPECT_EQ(image["actual_size"], "40x30");
    } else {
      const std::string detail = failure(image);
      EXPECT_TRUE(detail.starts_with(std::string("502 上游返回的文件无法识别为有效图片：") + row.failure)) << detail;
    }
  }
  // Only the three rows with a null failure leave a file.
  EXPECT_EQ(stored().size(), 3u);
}

// On a full disk, a picture the answer names or carries (base64, a data URL) is 507 without the
// media folder's path, and nothing of it is left.
TEST_F(Saving, EveryPictureOnAFullDiskSaysSoWithoutAPath) {
  const std::string picture = test::png(40, 30);
  serve("/picture", picture, "image/png");
  const Json images[] = {{{"type", "url"}, {"value", host.url("/picture")}},
                         b64(picture),
                         {{"type", "url"}, {"value", "data:image/png;base64," + base64::encode(picture)}}};
  // Only writes to paths containing assets/output fail, with the system's error for a full disk,
  // so the fake host and the download itself keep working.
  morvat::test::FailingFileCalls full({.call = morvat::test::FileCall::Write, .path_part = "assets/output", .error = ENOSPC});
  for (const Json& given : images) {
    Json image = given;
    EXPECT_EQ(failure(image), "507 磁盘空间不足，无法保存") << given["type"];
    EXPECT_FALSE(image.contains("actual_size"));
  }
  // At least one failed write for each of the three pictures; the lower bound leaves room for a
  // save that tries more than one write.
  EXPECT_GE(full.failed(), 3);
  EXPECT_TRUE(stored().empty());
}

TEST_F(Saving, RemoteImages) {
  const std::string picture = test::png(40, 30);
  serve("/a", picture, "image/jpeg");
  serve("/b", picture, "image/JPEG");
  serve("/c", picture, "text/plain");
  const struct {
    std::string path, ext, mime;
  } cases[] = {{"/a", ".jpg", "image/jpeg"}, {"/b", ".png", "image/JPEG"}, {"/c", ".png", "text/plain"}};
  // A downloaded picture takes its type from the Content-Type header, matched by exact case:
  // "image/JPEG" falls back to .png here, unlike in a data URL. saved_mime repeats the header as
  // sent, even "text/plain".
  for (const auto& c : cases) {
    Json image = {{"type", "url"}, {"value", host.url(c.path)}};
    const std::string url = save_ai_image_to_output(deps, image);
    EXPECT_TRUE(url.ends_with(c.ext)) << c.path << " " << url;
    EXPECT_EQ(image["saved_mime"], c.mime);
    // The host of a result picture must not receive credentials.
    EXPECT_EQ(host.last().header("Authorization"), "");
  }
  Json gone = {{"type", "url"}, {"value", host.url("/missing")}};
  const std::size_t before = stored().size();
  EXPECT_EQ(failure(gone).rfind("502 下载或校验上游图片失败：", 0), 0u);
  EXPECT_EQ(stored().size(), before);
  // The three good downloads said nothing, so the single line belongs to the missing picture.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("保存上游图片失败: ", 0), 0u);

  serve("/wide", test::png(200, 100), "image/png");
  Json wide = {{"type", "url"}, {"value", host.url("/wide")}};
  EXPECT_EQ(failure(wide, {.expected_aspect_ratio = "1:1"}).rfind("502 上游供应商 / 当前模型 返回的图片比例与请求不一致", 0), 0u);
  // A downloaded picture that fails the ratio check is logged too, which makes this the second
  // line.
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_FALSE(wide.contains("actual_size"));
}

TEST_F(Saving, RemoteVideos) {
  serve("/v/clip.MOV", "movie", "video/mp4");
  serve("/v/plain", "webm!", "video/webm");
  serve("/v/qt", "qt", "video/quicktime");
  serve("/v/other", "bin", "application/octet-stream");
  serve("/v/x.mkv", "mkv", "video/webm");
  serve("/v/y.mkv", "mkv", "video/x-matroska");
  const struct {
    std::string path, ext;
  } cases[] = {{"/v/clip.MOV", ".mov"}, {"/v/plain", ".webm"},          {"/v/qt", ".mov"},
               {"/v/other?name=a.webm", ".mp4"}, {"/v/x.mkv", ".webm"}, {"/v/y.mkv", ".mp4"}};
  const Regex name(R"(/assets/output/VID-\d{8}-\d{6}-[0-9a-f]{4}\.(mp4|webm|mov))");
  // The suffix of the URL path comes first, in any case: clip.MOV gives .mov although it is sent
  // as video/mp4. An unknown suffix such as .mkv leaves the choice to the content type, and .mp4
  // is the last resort. The query is ignored, so "?name=a.webm" has no say.
  for (const auto& c : cases) {
    const std::string url = save_remote_video_to_output(deps, host.url(c.path));
    EXPECT_TRUE(name.fullmatch(url)) << url;
    EXPECT_TRUE(url.ends_with(c.ext)) << c.path << " " << url;
  }
  EXPECT_EQ(read_stored(save_remote_video_to_output(deps, host.url("/v/clip.MOV"))), "movie");
  EXPECT_TRUE(lines.empty());

  // An empty URL and one already in the output folder come back unchanged, the second without
  // needing the file to exist.
  EXPECT_EQ(save_remote_video_to_output(deps, ""), "");
  EXPECT_EQ(save_remote_video_to_output(deps, "/assets/output/v.mp4"), "/assets/output/v.mp4");

  // The target of this redirect is a video that downloads well by itself, so getting the first URL
  // back shows that redirects are not followed for videos.
  host.get("/v/moved", [this](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", host.url("/v/plain"));
  });
  host.get("/v/cut", [](const httplib::Request&, httplib::Response& res) {
    // Announces 100000 bytes and sends 7, so the body can be recognised as incomplete.
    res.set_content_provider(100000, "video/mp4", [](std::size_t, std::size_t, httplib::DataSink& sink) {
      sink.write("partial", 7);
      return false;  // the connection drops mid-body
    });
  });
  const std::size_t before = stored().size();
  for (const char* path : {"/v/moved", "/v/cut", "/v/none"}) {
    // Unlike a picture, a video that cannot be stored does not throw: the caller keeps the remote
    // URL.
    EXPECT_EQ(save_remote_video_to_output(deps, host.url(path)), host.url(path)) << path;
  }
  EXPECT_EQ(stored().size(), before);  // no partial or temporary file stays
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_EQ(line.rfind("保存上游视频失败: ", 0), 0u) << line;
}

// gzip of 1000 "a" bytes: a body a host may send compressed although nobody asked.
const std::string kGzipped("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x4c\x1c\x05\xa3\x60\x14\x0c\x77\x00\x00\x03\xda\x38\x9a\xe8\x03\x00\x00", 29);

// A picture or a video an outside answer names is bounded like every remote media file and asked
// for without transfer compression; its failures quote outside texts cut and name no path of
// this machine.
TEST_F(Saving, RemoteMediaIsBoundedStoredAsSentAndFailsInFewWords) {
  // A declared length past the bound is refused as it is announced (the body never comes).
  host.get("/huge", [this](const httplib::Request&, httplib::Response& res) {
    // The declared length is one byte over the bound, the smallest that must be refused.
    res.set_content_provider(helpers::kRemoteMediaMaxBytes + 1, "video/mp4", [this](size_t, size_t, httplib::DataSink&) {
      // Holds the body back until the host stops or a minute passes, so a client that waited for
      // data instead of judging the announced length would hang here.
      host.wait_for_stop(std::chrono::seconds(60));
      return false;
    });
  });
  host.get("/gzipped", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kGzipped, "video/mp4");
    res.set_header("Content-Encoding", "gzip");
  });
  Json huge = {{"type", "url"}, {"value", host.url("/huge")}};
  EXPECT_EQ(failure(huge), "502 下载或校验上游图片失败：文件太大，无法下载");
  EXPECT_EQ(save_remote_video_to_output(deps, host.url("/huge")), host.url("/huge"));
  EXPECT_EQ(lines.back(), "保存上游视频失败: 文件太大，无法下载");
  EXPECT_TRUE(stored().empty());
  const std::string video = save_remote_video_to_output(deps, host.url("/gzipped"));
  EXPECT_EQ(read_stored(video), kGzipped);  // stored as sent, never inflated
  EXPECT_FALSE(host.last().has_header("accept-encoding"));
  // The last request so far was for a video, so a picture is asked for again to check the headers
  // of the image path as well.
  Json picture = {{"type", "url"}, {"value", host.url("/huge")}};
  failure(picture);
  EXPECT_FALSE(host.last().has_header("accept-encoding"));

  // A result URL of megabytes, past what libcurl takes: said so, in a few words.
  lines.clear();
  Json long_url = {{"type", "url"}, {"value", host.url("/" + std::string(9'000'000, 'a'))}};
  const std::string detail = failure(long_url);
  EXPECT_TRUE(detail.starts_with("502 下载或校验上游图片失败：URL longer than the HTTP client accepts (http://")) << detail.substr(0, 200);
  // Counted in characters and not bytes, because the Chinese prefix takes several bytes for each
  // character. At most 300 characters may follow it, whatever the length of the URL.
  EXPECT_LE(text::to_u32(detail).size(), std::string("502 下载或校验上游图片失败：").size() + 300);
  ASSERT_EQ(lines.size(), 1u);
  // The console line is bounded as well, here in bytes.
  EXPECT_LE(lines[0].size(), 1000u);

  // A full disk: the reply says so without the media folder's path.
  serve("/picture", test::png(40, 30), "image/png");
  morvat::test::FailingFileCalls full({.call = morvat::test::FileCall::Write, .path_part = "assets/output", .error = ENOSPC});
  Json kept = {{"type", "url"}, {"value", host.url("/picture")}};
  EXPECT_EQ(failure(kept), "507 磁盘空间不足，无法保存");
  EXPECT_GT(full.failed(), 0);
  EXPECT_FALSE(kept.contains("actual_size"));
}

}  // namespace
}  // namespace morvat::generation
