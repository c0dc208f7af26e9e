// The still-queued Jimeng task and its 202 payload.
#include <gtest/gtest.h>

#include "jimeng/pending_error.hpp"

namespace morvat {
namespace {

TEST(JimengPending, ErrorKeepsItsFieldsAndDefaults) {
  // With no arguments the id is empty, so what() ends right after the equals sign.
  const jimeng::JimengPendingError plain;
  EXPECT_EQ(plain.submit_id(), "");
  EXPECT_EQ(plain.kind(), "image");
  EXPECT_EQ(plain.queue_info(), Json::object());
  EXPECT_STREQ(plain.what(), "jimeng pending submit_id=");

  // An empty kind is an image task's.
  const jimeng::JimengPendingError kindless("abc", "");
  EXPECT_EQ(kindless.kind(), "image");
  EXPECT_EQ(jimeng::pending_payload(kindless)["kind"], "image");

  // An array is valid JSON but not an object, so queue_info falls back to {}, while the kind and
  // raw text passed with it are kept.
  const jimeng::JimengPendingError odd("abc", "video", Json::array({1, 2}), "raw text");
  EXPECT_EQ(odd.kind(), "video");
  EXPECT_EQ(odd.queue_info(), Json::object());
  EXPECT_EQ(odd.raw(), "raw text");
  EXPECT_STREQ(odd.what(), "jimeng pending submit_id=abc");
}

// Zero counts as a known number, so 0/0 still names a place. A null or absent queue_idx gives the
// generating text instead, even when queue_length is known.
TEST(JimengPending, MessageNamesTheQueuePlaceOnlyWhenBothNumbersAreKnown) {
  const std::string queued = "即梦云端排队中（第 ";
  const std::string generating = "即梦任务仍在生成中，任务未丢失。submit_id=t9";
  struct Case {
    Json queue_info;
    std::string message;
  } cases[] = {
      {{{"queue_idx", 1}, {"queue_length", 4}},
       queued + "1/4 位），任务未丢失，可继续等待或手动查询。submit_id=t9"},
      // Values in their text form, whatever their JSON type.
      {{{"queue_idx", "2"}, {"queue_length", 5.0}},
       queued + "2/5.0 位），任务未丢失，可继续等待或手动查询。submit_id=t9"},
      {{{"queue_idx", 0}, {"queue_length", 0}},
       queued + "0/0 位），任务未丢失，可继续等待或手动查询。submit_id=t9"},
      {{{"queue_idx", nullptr}, {"queue_length", 3}}, generating},
      {{{"queue_length", 3}}, generating},
      {Json::object(), generating},
  };
  for (const auto& c : cases) {
    // Names the case in a failure, since all of them share the same checks.
    SCOPED_TRACE(c.queue_info.dump());
    const jimeng::JimengPendingError error("t9", "image", c.queue_info);
    EXPECT_EQ(jimeng::pending_message(error), c.message);
    // The payload repeats the message but carries queue_info unchanged: "2" stays a string and 5.0
    // a number.
    const Json payload = jimeng::pending_payload(error);
    EXPECT_EQ(payload["message"], c.message);
    EXPECT_EQ(payload["queue_info"], c.queue_info);
  }
}

}  // namespace
}  // namespace morvat
