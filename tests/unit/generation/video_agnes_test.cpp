// The Agnes gateway's value rules: pixel sizes by ratio and resolution (halves to even), frame
// counts by duration.
#include "generation/video_agnes.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace morvat::generation {
namespace {

TEST(AgnesValues, Dimensions) {
  const std::vector<std::tuple<std::string, std::string, int, int>> cases = {
      {"", "", 1152, 648},         {"16:9", "480p", 720, 408},   {"16:9", "1080p", 1728, 976},
      {"9:16", "480p", 408, 720},  {"4:3", "480p", 640, 480},    {"3:4", "1080p", 1152, 1536},
      {"1:1", "720p", 768, 768},   {"21:9", "480p", 800, 336},   {"21:9", "1080P", 1920, 816},
      {"9:21", "480p", 336, 800},  {"3:2", "", 1152, 768},       {"3:2", "1080p", 1728, 1152},
      {" 4:3 ", "4k", 1024, 768},  {"16:9", " 480P ", 720, 408}, {" ", "", 1152, 768}};
  for (const auto& [ratio, resolution, width, height] : cases) {
    EXPECT_EQ(agnes_video_dimensions(ratio, resolution), std::pair(width, height)) << ratio << " " << resolution;
  }
}

TEST(AgnesValues, FrameCounts) {
  const std::vector<std::pair<Json, int>> cases = {{0, 121},   {nullptr, 121}, {30, 433},  {-3, 25},   {5.9, 121},
                                                   {"7", 169}, {"5.5", 121},   {"abc", 121}, {1, 25}, {10, 241}};
  for (const auto& [duration, frames] : cases) {
    EXPECT_EQ(agnes_video_frame_count(duration), std::pair(frames, 24)) << duration.dump();
  }
  EXPECT_EQ(agnes_video_frame_count(Json(1), Json(21)), std::pair(17, 21));  // (21 - 1) / 8 = 2.5 -> 2
  EXPECT_EQ(agnes_video_frame_count(Json(1), Json(0)), std::pair(25, 24));
  EXPECT_EQ(agnes_video_frame_count(Json(1), Json(5)), std::pair(9, 5));      // at least 9 frames
  EXPECT_EQ(agnes_video_frame_count(Json(18), Json(60)), std::pair(441, 60));
}

}  // namespace
}  // namespace morvat::generation
