/*
 * Checks the conversion of clock readings to ISO and strftime-style text, and the two readings of
 * the current time. Fixed instants are built from epoch seconds and microseconds, so UTC results
 * can be compared with literals. Local results depend on the machine's time zone and are compared
 * with one another instead.
 */
#include "core/time.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace morvat::timeutil {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

Clock::time_point at(long long secs, long long micros = 0) {
  // The cast to the clock's own tick is needed because that tick may differ from a microsecond.
  // Parts of opposite sign simply add up: at(-1, 999999) is one microsecond before the epoch.
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(seconds(secs) + microseconds(micros)));
}

TEST(Time, UtcIsoformatLeavesOutAZeroFraction) {
  struct Case {
    Clock::time_point t;
    bool offset;
    std::string expected;
  };
  const Case cases[] = {
      {at(1700000000), false, "2023-11-14T22:13:20"},
      {at(1700000000, 123456), false, "2023-11-14T22:13:20.123456"},
      {at(1700000000, 1), false, "2023-11-14T22:13:20.000001"},
      {at(1700000000, 500000), true, "2023-11-14T22:13:20.500000+00:00"},
      {at(0), true, "1970-01-01T00:00:00+00:00"},
      {at(-1, 999999), false, "1969-12-31T23:59:59.999999"},  // before the epoch: floor, not truncate
      {at(951782400), false, "2000-02-29T00:00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(utc_isoformat(c.t, c.offset), c.expected);
}

TEST(Time, StrftimeFormats) {
  Clock::time_point t = at(1700000000, 654321);
  EXPECT_EQ(format_utc(t, "%Y%m%d-%H%M%S"), "20231114-221320");
  EXPECT_EQ(format_utc(t, "%Y-%m-%d %H:%M:%S"), "2023-11-14 22:13:20");
  // strftime returns 0 both for empty output and for a full buffer, so an empty format must not be
  // taken for a call to retry.
  EXPECT_EQ(format_utc(t, ""), "");
  // Output longer than the first buffer.
  std::string many;
  // One hundred four-digit years make 400 characters.
  for (int i = 0; i < 100; ++i) many += "%Y";
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "2023";
  EXPECT_EQ(format_utc(t, many.c_str()), expected);
}

TEST(Time, LocalFormsAgreeWithEachOther) {
  Clock::time_point t = at(1700000000, 123456);
  EXPECT_EQ(local_isoformat(t), format_local(t, "%Y-%m-%dT%H:%M:%S") + ".123456");
  EXPECT_EQ(local_isoformat(at(1700000000)), format_local(at(1700000000), "%Y-%m-%dT%H:%M:%S"));
}

TEST(Time, NowReadingsUseTheSameClock) {
  std::int64_t ms = now_ms();
  double secs = now_seconds();
  // The bound lies in 2020 when read as milliseconds; a reading in seconds would fall far below
  // it.
  EXPECT_GT(ms, 1'600'000'000'000);
  EXPECT_LT(std::fabs(secs * 1000.0 - static_cast<double>(ms)), 60'000.0);
  // Microsecond precision: no finer digits than that.
  double micros = secs * 1e6;
  EXPECT_LT(std::fabs(micros - std::round(micros)), 1.0);
}

}  // namespace
}  // namespace morvat::timeutil
