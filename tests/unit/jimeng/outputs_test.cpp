// What a Jimeng tool run produced, stored as local media: the rules for files the tool reports,
// web URLs, the failure reason, the one re-query by submit id and the pending task.
#include "jimeng/outputs.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/text.hpp"
#include "jimeng/pending_error.hpp"
#include "support/image_faults.hpp"
#include "unit/jimeng/call_fixture.hpp"

namespace morvat::jimeng {
namespace {

using namespace test_support;
using Outputs = CallFixture;

TEST_F(Outputs, ReportedFilesAreCopiedOnlyFromTheRunsDownloadFolderWhenTheyAreMedia) {
  const fs::path downloads = dir / "downloads";
  const fs::path png = dir.write("downloads/sub/Shot.PNG", kPng);
  const fs::path mov = dir.write("downloads/clip.MOV", kMp4);
  const fs::path text = dir.write("downloads/fake.png", "not a picture");
  const fs::path odd = dir.write("downloads/clip.dat", kMp4);
  const fs::path outside = dir.write("elsewhere/real.png", kPng);
  fs::create_symlink(outside, downloads / "link.png");
  const fs::path stored = dir.write(fs::relative(results() / "kept.png", dir.path()), kPng);

  const std::string copied = jimeng_local_output_url(call(), png.string(), "image", downloads);
  EXPECT_TRUE(copied.starts_with("/assets/output/MV-") && copied.ends_with(".png")) << copied;
  const std::string video = jimeng_local_output_url(call(), mov.string(), "video", downloads);
  EXPECT_TRUE(video.starts_with("/assets/output/VID-") && video.ends_with(".mov")) << video;
  EXPECT_EQ(jimeng_local_output_url(call(), stored.string(), "image", downloads), "/assets/output/kept.png");
  EXPECT_EQ(jimeng_local_output_url(call(), stored.string(), "image"), "/assets/output/kept.png");
  EXPECT_EQ(stored_count(), 3u);

  for (const fs::path& skipped : {text, odd, outside, downloads / "link.png", downloads / "sub", dir / "missing.png",
                                  fs::path()}) {
    EXPECT_EQ(jimeng_local_output_url(call(), skipped.string(), "image", downloads), "") << skipped;
  }
  EXPECT_EQ(jimeng_local_output_url(call(), png.string(), "image"), "");  // no folder named for this call
  EXPECT_EQ(stored_count(), 3u);
}

TEST_F(Outputs, ValuesByForm) {
  const fs::path stored = dir.write(fs::relative(results() / "a b.png", dir.path()), kPng);
  EXPECT_EQ(jimeng_store_output_value(call(), " /assets/output/missing.png "), "/assets/output/missing.png");
  EXPECT_EQ(jimeng_store_output_value(call(), "file://" + text::replace_all(stored.string(), " ", "%20")),
            "/assets/output/a b.png");
  EXPECT_EQ(jimeng_store_output_value(call(), "   "), "");
  // Not a WSL run: a /mnt/ path is a plain path, and this one names nothing.
  EXPECT_EQ(jimeng_store_output_value(call(), "/mnt/c/tmp/x.mp4", "video"), "");

  EXPECT_TRUE(jimeng_store_output_value(call(), fake.url("/img.png")).starts_with("/assets/output/MV-"));
  EXPECT_TRUE(jimeng_store_output_value(call(), fake.url("/clip.mp4"), "video").starts_with("/assets/output/VID-"));
  // A video that cannot be saved keeps its web URL; an image fails.
  EXPECT_EQ(jimeng_store_output_value(call(), fake.url("/gone.mp4"), "video"), fake.url("/gone.mp4"));
  EXPECT_TRUE(detail([&] { jimeng_store_output_value(call(), fake.url("/gone.png"), "audio"); }).starts_with("502 "));
}

// The answer is the only record of a run's outputs: one that fails takes the copies made before
// it with it, and leaves a file the reply named where it was.
TEST_F(Outputs, AnOutputThatFailsTakesTheCopiesBeforeItWithIt) {
  const fs::path downloads = dir / "downloads";
  const fs::path shot = dir.write("downloads/shot.png", kPng);
  const fs::path kept = dir.write(fs::relative(results() / "kept.png", dir.path()), kPng);
  const Json raw = {{"images", {kept.string(), "/assets/output/kept.png", fake.url("/img.png"), shot.string(),
                                fake.url("/gone.png")}}};
  EXPECT_TRUE(detail([&] { jimeng_store_outputs(call(), raw, "image", true, downloads); }).starts_with("502 "));
  EXPECT_EQ(stored_count(), 1u);
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(runs.empty());  // a failed output is no reason to ask again
  // Without the failing output every copy is kept.
  Json whole = raw;
  whole["images"].erase(whole["images"].end() - 1);
  EXPECT_EQ(jimeng_store_outputs(call(), whole, "image", true, downloads).size(), 3u);
  EXPECT_EQ(stored_count(), 3u);
}

// The tool has made its file: with no thread, descriptor or memory to look at it, a file of a
// media extension in its folder is copied unlooked-at, never taken for no media.
TEST_F(Outputs, AShortageOfTheImageLibraryStillCopiesTheToolsFile) {
  const fs::path downloads = dir / "downloads";
  const fs::path shot = dir.write("downloads/shot.png", kPng);
  test::FailingImageCalls shortage;
  const std::vector<std::string> urls = jimeng_store_outputs(call(), Json{{"images", {shot.string()}}}, "image", true, downloads);
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_TRUE(urls[0].starts_with("/assets/output/MV-")) << urls[0];
  EXPECT_GT(shortage.failed(), 0);
  EXPECT_EQ(stored_count(), 1u);
}

TEST_F(Outputs, FailureReasonWinsAndNothingIsFetched) {
  const Json raw = {{"gen_status", "fail"}, {"fail_reason", "内容违规"}, {"images", {fake.url("/img.png")}}};
  EXPECT_EQ(detail([&] { jimeng_store_outputs(call(), raw); }), "502 即梦生成失败：内容违规");
  // The tool's reason is quoted by its head only.
  const Json long_reason = {{"gen_status", "fail"}, {"fail_reason", std::string(900, 'x')}};
  EXPECT_EQ(detail([&] { jimeng_store_outputs(call(), long_reason); }), "502 即梦生成失败：" + std::string(300, 'x'));
  EXPECT_EQ(fake.request_count(), 0u);
  // A success status with a message that says success is no failure.
  const Json ok = Json::array({{{"status", "success"}, {"message", "success"}},
                               {{"images", {fake.url("/img.png"), fake.url("/img.png")}}}});
  EXPECT_EQ(jimeng_store_outputs(call(), ok).size(), 1u);
}

TEST_F(Outputs, NoMediaAndNoSubmitIdIsAFailureQuotingTheReply) {
  const Json raw = {{"text", "没有结果"}, {"n", 1}};
  EXPECT_EQ(detail([&] { jimeng_store_outputs(call(), raw); }),
            "502 即梦 CLI 未返回可用媒体结果：{\"text\": \"没有结果\", \"n\": 1}");
  EXPECT_EQ(jimeng_status_text(Json(std::string(900, 'x'))).size(), 300u);
  EXPECT_EQ(jimeng_status_text(Json(nullptr)), "None");
  EXPECT_TRUE(runs.empty());
}

TEST_F(Outputs, ASubmitIdAloneIsAskedForOnceIntoAFolderOfItsOwn) {
  answer = [](const fs::path& folder) {
    std::ofstream(folder / "result.mp4", std::ios::binary) << kMp4;
    return Json{{"submit_id", "s1"}, {"gen_status", "success"}, {"videos", {(folder / "result.mp4").string()}}};
  };
  const std::vector<std::string> urls = jimeng_store_outputs(call(), Json{{"data", {{"submit_id", "s1"}}}}, "video");
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_TRUE(urls[0].starts_with("/assets/output/VID-") && urls[0].ends_with(".mp4")) << urls[0];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0][0], "query_result");
  EXPECT_EQ(runs[0][1], "--submit_id=s1");
  EXPECT_EQ(timeouts[0], std::chrono::seconds(300));
  EXPECT_EQ(seen_download_dir.parent_path(), config->locations().data_dir / "jimeng-downloads");
  EXPECT_FALSE(fs::exists(seen_download_dir));
}

TEST_F(Outputs, UnusableFilesOfTheReQueryLeaveTheTaskPending) {
  const fs::path outside = dir.write("elsewhere/real.png", kPng);
  answer = [&](const fs::path& folder) {
    std::ofstream(folder / "note.png") << "text";
    fs::create_symlink(outside, folder / "link.png");
    return Json{{"submit_id", "s2"},
                {"queue_info", {{"queue_idx", 3}, {"queue_length", 10}}},
                {"images", {(folder / "note.png").string(), (folder / "link.png").string(), outside.string()}}};
  };
  try {
    jimeng_store_outputs(call(), Json{{"submit_id", "s2"}});
    ADD_FAILURE() << "no pending error";
  } catch (const JimengPendingError& e) {
    EXPECT_EQ(e.submit_id(), "s2");
    EXPECT_EQ(e.kind(), "image");
    EXPECT_EQ(pending_payload(e)["message"],
              "即梦云端排队中（第 3/10 位），任务未丢失，可继续等待或手动查询。submit_id=s2");
  }
  EXPECT_EQ(runs.size(), 1u);
  EXPECT_EQ(stored_count(), 0u);
}

TEST_F(Outputs, AFailedReQueryIsReportedWithItsReply) {
  answer = [](const fs::path&) { return Json{{"status", "failed"}, {"error", "bad"}}; };
  EXPECT_EQ(detail([&] { jimeng_store_outputs(call(), Json{{"submit_id", "s3"}}); }),
            "502 即梦任务已返回但没有下载到媒体：{\"status\": \"failed\", \"error\": \"bad\"}");
  // The runner's own errors pass unchanged.
  answer = [](const fs::path&) -> Json { throw Error(504, "即梦 CLI 执行超时：dreamina query_result --submit_id=s4"); };
  EXPECT_EQ(detail([&] { jimeng_store_outputs(call(), Json{{"submit_id", "s4"}}); }),
            "504 即梦 CLI 执行超时：dreamina query_result --submit_id=s4");
  // Without the re-query the submit id alone is a pending task at once.
  EXPECT_THROW(jimeng_store_outputs(call(), Json{{"task_id", "s5"}}, "video", false), JimengPendingError);
  EXPECT_EQ(runs.size(), 2u);
}

TEST_F(Outputs, LeftoverDownloadFoldersGoAtStart) {
  dir.write(fs::relative(config->locations().data_dir / "jimeng-downloads/query_x/a.png", dir.path()), "x");
  remove_download_leftovers(config->locations());
  EXPECT_TRUE(fs::is_empty(config->locations().data_dir / "jimeng-downloads"));
  const fs::path root = dir / "user-none";
  remove_download_leftovers(Locations::under(dir / "p2", root));  // no folder: nothing to do
}

}  // namespace
}  // namespace morvat::jimeng
