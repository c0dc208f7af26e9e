/*
 * Tests the mask helpers that work on references and stored files. A "/assets/output/..." URL is
 * resolved through Locations to a file under the user directory, composited with the base and mask
 * references, and written back in place; the URL comes back unchanged whether or not that
 * succeeded. A temporary directory holds the files, the sink collects log lines, and injected
 * faults stand in for a shortage or a full disk. The visual reference helper returns a data URL,
 * or an empty string when the base names no picture it takes.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/base64.hpp"
#include "core/locations.hpp"
#include "generation/mask_compose.hpp"
#include "image_fixtures.hpp"
#include "support/file_faults.hpp"
#include "support/image_faults.hpp"
#include "support/temp_dir.hpp"

namespace morvat::generation {
namespace {

namespace fs = std::filesystem;
using test::solid;

Json data_ref(const std::string& bytes) { return {{"url", "data:image/png;base64," + base64::encode(bytes)}}; }

TEST(LocalWorkflowMask, CompositesTheStoredOutputInPlace) {
  morvat::test::TempDir dir;
  const Locations loc = Locations::under(dir / "program", dir / "user");
  std::vector<std::string> lines;
  auto sink = [&](std::string_view line) { lines.emplace_back(line); };
  const std::string output = test::jpeg(64, 32, {250, 10, 10, 0});
  const fs::path file = dir.write("user/assets/output/out.jpg", output);
  media::Image half = solid("RGBA", 16, 8, {0, 0, 0, 255});
  // Whitens the left half: y * 16 is the first pixel of a row, and 8 * 4 bytes cover eight RGBA
  // pixels.
  for (int y = 0; y < 8; ++y) std::fill_n(&half.pixels[static_cast<std::size_t>(y * 16) * 4], 8 * 4, 255);
  const Json base = data_ref(test::png(32, 16, {10, 10, 240, 255}, "RGB"));
  const Json mask = data_ref(media::encode_png(half));

  EXPECT_EQ(restore_local_workflow_mask(loc, "/assets/output/out.jpg", base, mask, sink), "/assets/output/out.jpg");
  const std::string after = dir.read("user/assets/output/out.jpg");
  EXPECT_EQ(media::probe(after).format, "JPEG");
  // Red belongs to the stored output and blue to the base, so one channel on each side tells which
  // picture a pixel came from.
  EXPECT_GT(test::pixel_at(after, 5, 16)[0], 200);   // the workflow's pixels on the left
  EXPECT_GT(test::pixel_at(after, 58, 16)[2], 200);  // the base's on the right

  // A bare text mask, a remote or missing output: nothing read or written.
  const auto stamp = fs::last_write_time(file);
  EXPECT_EQ(restore_local_workflow_mask(loc, "/assets/output/out.jpg", base, Json("/assets/m.png"), sink),
            "/assets/output/out.jpg");
  EXPECT_EQ(restore_local_workflow_mask(loc, "https://x/out.jpg", base, mask, sink), "https://x/out.jpg");
  EXPECT_EQ(restore_local_workflow_mask(loc, "/assets/output/none.jpg", base, mask, sink), "/assets/output/none.jpg");
  // The timestamp would reveal a rewrite even if the bytes were the same.
  EXPECT_EQ(fs::last_write_time(file), stamp);

  // An undecodable mask: the same bytes written back, and the composite's own line.
  EXPECT_EQ(restore_local_workflow_mask(loc, "/assets/output/out.jpg", base, data_ref("no image"), sink),
            "/assets/output/out.jpg");
  EXPECT_EQ(dir.read("user/assets/output/out.jpg"), after);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("masked edit composite skipped: ", 0), 0u);
}

// The run's output is kept as it was stored when the composite cannot be made for want of a
// thread, descriptor or memory, or written back for want of disk: the URL comes back, one line.
TEST(LocalWorkflowMask, AShortageOrAFullDiskLeavesTheOutputAsStored) {
  morvat::test::TempDir dir;
  const Locations loc = Locations::under(dir / "program", dir / "user");
  std::vector<std::string> lines;
  auto sink = [&](std::string_view line) { lines.emplace_back(line); };
  const std::string output = test::png(16, 8, {250, 10, 10, 255}, "RGB");
  dir.write("user/assets/output/out.png", output);
  const Json base = data_ref(test::png(16, 8, {10, 10, 240, 255}, "RGB"));
  // Opaque black keeps the base everywhere, so a composite that did go through would turn the red
  // output blue and fail the byte comparison below.
  const Json mask = data_ref(test::png(16, 8, {0, 0, 0, 255}));
  struct Case {
    const char* name;
    // shared_ptr<void> lets unrelated fault types share one signature and still runs the right
    // destructor, which ends the fault.
    std::function<std::shared_ptr<void>()> fault;
    const char* line;
  };
  // The expected line shows which stage gave up: the composite reports its own failure, while a
  // failed write is reported by the restore around it.
  const Case cases[] = {
      {"no thread for the image library",
       [] { return std::make_shared<morvat::test::FailingImageCalls>(); }, "masked edit composite skipped: "},
      {"a full disk",
       [] {
         // The path part confines the failing writes to the output folder.
         return std::make_shared<morvat::test::FailingFileCalls>(morvat::test::FileFault{
             .call = morvat::test::FileCall::Write, .path_part = "assets/output", .error = ENOSPC});
       },
       "local workflow mask restore skipped: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    {
      // The fault lives just for this block, so the file is read back below with normal file
      // calls.
      const auto fault = c.fault();
      EXPECT_EQ(restore_local_workflow_mask(loc, "/assets/output/out.png", base, mask, sink), "/assets/output/out.png");
    }
    EXPECT_EQ(dir.read("user/assets/output/out.png"), output);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
  }
}

TEST(VisualMaskReference, ReferencesThatNameNoPicture) {
  morvat::test::TempDir dir;
  const Locations loc = Locations::under(dir / "program", dir / "user");
  std::vector<std::string> lines;
  auto sink = [&](std::string_view line) { lines.emplace_back(line); };
  const Json mask = data_ref(test::png(4, 4, {0, 0, 0, 255}));
  // Bare text and a remote URL are ordinary cases, not failures, so neither leaves a log line.
  EXPECT_EQ(visual_mask_reference_data_url(loc, Json("text"), mask, sink), "");
  EXPECT_EQ(visual_mask_reference_data_url(loc, Json{{"url", "https://x/a.png"}}, mask, sink), "");
  EXPECT_TRUE(lines.empty());
  // The base is 8x4 and the mask 4x4, so differing shapes are accepted. The opaque mask marks
  // nothing as editable, and a picture is returned all the same.
  const std::string url = visual_mask_reference_data_url(loc, data_ref(test::png(8, 4)), mask, sink);
  EXPECT_EQ(url.rfind("data:image/png;base64,", 0), 0u);
}

}  // namespace
}  // namespace morvat::generation
