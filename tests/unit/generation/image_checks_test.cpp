/*
 * Checks the gate that generated image bytes must pass and the slot check that only reports on a
 * ratio. The gate returns the decoded size or throws an Error, whose text detail_of hands back for
 * comparison. The slot check answers a default SlotCheck for input it cannot judge.
 */
#include "generation/image_checks.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "image_fixtures.hpp"

namespace morvat::generation {
namespace {

using test::png;

// Returns the text of the Error that call throws, expecting status 502. If nothing is thrown, the
// marker it returns matches no expected message, so the caller's comparison fails.
std::string detail_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), 502);
    return e.detail().get<std::string>();
  }
  return "<no error>";
}

TEST(SaveGate, RatioWithinFourPercent) {
  // 1064/1024 is 1.0391 and passes as 1:1; one pixel more gives 1.0401, just past the limit.
  EXPECT_EQ(validate_generated_image_bytes(png(1064, 1024), "", "", "", "", "1:1"), (helpers::SizePair{1064, 1024}));
  EXPECT_EQ(detail_of([] { validate_generated_image_bytes(png(1065, 1024), "", "", "", "", "1:1"); }),
            "上游供应商 / 当前模型 返回的图片比例与请求不一致：目标比例 1:1，实际 1065x1024。为避免构图比例明显失真，结果未保存。");
  // An explicit ratio wins over the size: 192x108 is 16:9, although 1024x1024 would ask for 1:1.
  EXPECT_EQ(validate_generated_image_bytes(png(192, 108), "1024x1024", "", "p", "m", "16:9"), (helpers::SizePair{192, 108}));
  // Without a ratio the requested size decides; without either only decoding is checked.
  EXPECT_EQ(detail_of([] { validate_generated_image_bytes(png(150, 100), "1024x1536", "high", " Gate ", "gpt-x"); }),
            "Gate / gpt-x 返回的图片比例与请求不一致：目标比例 2:3，实际 150x100。为避免构图比例明显失真，结果未保存。");
  EXPECT_EQ(validate_generated_image_bytes(png(150, 100), "auto"), (helpers::SizePair{150, 100}));
}

TEST(SaveGate, UndecodableAndTruncatedBytes) {
  const std::string html = "<html><body>502 Bad Gateway</body></html>";
  EXPECT_EQ(detail_of([&] { validate_generated_image_bytes(html); }).rfind("上游返回的文件无法识别为有效图片：", 0), 0u);
  EXPECT_EQ(image_bytes_dimensions(html), "");
  EXPECT_EQ(_aspect_ratio_slot_check(std::string_view(html), "1:1"), SlotCheck{});

  const std::string whole = png(300, 200, {1, 2, 3, 255}, "RGB");
  // Half the file still holds the PNG header, so the size reads as 300x200 while decoding the
  // pixels fails.
  const std::string cut = whole.substr(0, whole.size() / 2);
  EXPECT_EQ(image_bytes_dimensions(cut), "300x200");
  EXPECT_EQ(detail_of([&] { validate_generated_image_bytes(cut, "300x200"); }).rfind("上游返回的文件无法识别为有效图片：", 0), 0u);
  EXPECT_EQ(_aspect_ratio_slot_check(std::string_view(cut), "1:1"), SlotCheck{});
}

TEST(SlotCheck, ExplicitRatiosOnly) {
  const Json result = {{"type", "b64"}, {"value", base64::encode(png(150, 100))}};
  EXPECT_EQ(_aspect_ratio_slot_check(result, ""), SlotCheck{});
  EXPECT_EQ(_aspect_ratio_slot_check(result, "2:3"), (SlotCheck{false, "150x100"}));
  EXPECT_EQ(_aspect_ratio_slot_check(result, "3:2"), (SlotCheck{true, "150x100"}));
  EXPECT_EQ(_aspect_ratio_slot_check(Json{{"type", "url"}, {"value", "http://x/a.png"}}, "2:3"), SlotCheck{});
  // Without a type the value is not judged, although it holds a readable picture.
  EXPECT_EQ(_aspect_ratio_slot_check(Json{{"value", result["value"]}}, "2:3"), SlotCheck{});
  EXPECT_EQ(_aspect_ratio_slot_check(Json{{"type", "b64"}, {"value", "%%%"}}, "2:3"), SlotCheck{});
}

}  // namespace
}  // namespace morvat::generation
