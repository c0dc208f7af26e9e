/*
 * Checks the number helpers with tables of input and expected result: printing a double, rounding
 * half to even, and reading integers and floats from text. A loop walks each table and puts the
 * input or expected text into the failure message, so a new case is one more row. What a row's
 * equality can't show, such as the sign of a zero or a thrown exception, is asserted on its own
 * after the loop.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/numbers.hpp"

namespace morvat::num {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(NumbersRepr, ShortestRoundTrip) {
  struct Case {
    double x;
    const char* text;
  };
  // The expected text has the fewest digits that read back as the same double. Near
  // 1234567890123456.7 doubles lie 0.25 apart, so the stored value ends in .75 and one decimal is
  // enough. The rows also fix where exponents start: 1e-4 and 9999999999999998.0 are written out,
  // 1e-05 and 1e16 are not.
  const Case cases[] = {
      {1.0, "1.0"}, {0.1, "0.1"}, {1e-05, "1e-05"}, {2.5e-05, "2.5e-05"}, {1e-4, "0.0001"},
      {1e16, "1e+16"}, {1.5e16, "1.5e+16"}, {9999999999999998.0, "9999999999999998.0"},
      {123456789012345.0, "123456789012345.0"}, {1234567890123456.7, "1234567890123456.8"},
      {100.0, "100.0"}, {12345678.9, "12345678.9"}, {-0.0, "-0.0"}, {0.0, "0.0"}, {-2.5, "-2.5"},
      {5e-324, "5e-324"}, {1e22, "1e+22"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e100, "1e+100"}, {kInf, "inf"}, {-kInf, "-inf"}, {std::nan(""), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_repr(c.x), c.text) << c.text;
}

TEST(NumbersRound, HalfEvenOnTheExactValue) {
  struct Case {
    double x;
    int ndigits;
    double expected;
  };
  const Case cases[] = {
      {2.675, 2, 2.67},        // 2.675 is really 2.67499999...
      {0.125, 2, 0.12},        // exact tie: to even
      {0.375, 2, 0.38},
      {0.285, 2, 0.28},
      {1.005, 2, 1.0},
      {0.5, 0, 0.0},
      {1.5, 0, 2.0},
      {2.5, 0, 2.0},
      {-2.5, 0, -2.0},
      {1234.5, -1, 1230.0},
      {1250.0, -2, 1200.0},    // tie at hundreds: to even
      {1350.0, -2, 1400.0},
      {1250.0001, -2, 1300.0}, // a fraction breaks the tie
      {50.0, -2, 0.0},
      {150.0, -2, 200.0},
      {5e-324, 323, 0.0},
      {1.5, 400, 1.5},         // more digits than a double has: unchanged
      {1e300, 2, 1e300},
  };
  for (const auto& c : cases) {
    // -0.0 == 0.0 holds, so this comparison can't see a lost sign; the signbit checks below do.
    EXPECT_EQ(round_half_even(c.x, c.ndigits), c.expected) << c.x << " @" << c.ndigits;
  }
  // Signed zeros and non-finite values pass through as the reference keeps them.
  EXPECT_TRUE(std::signbit(round_half_even(-0.5, 0)));
  EXPECT_TRUE(std::signbit(round_half_even(-0.4, 0)));
  // Rounding to a place far above the value gives zero, which still keeps the sign of the input.
  EXPECT_TRUE(std::signbit(round_half_even(-123.456, -400)));
  EXPECT_FALSE(std::signbit(round_half_even(123.456, -309)));
  EXPECT_EQ(round_half_even(kInf, 2), kInf);
  EXPECT_TRUE(std::isnan(round_half_even(std::nan(""), 2)));
  // In units of 1e308 the largest double is about 1.8, which rounds to 2, and 2e308 doesn't fit in
  // a double.
  EXPECT_THROW(round_half_even(1.7976931348623157e308, -308), std::overflow_error);
}

TEST(NumbersRound, ToInteger) {
  struct Case {
    double x;
    std::int64_t expected;
  };
  const Case cases[] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {-0.5, 0}, {-1.5, -2}, {2.4999, 2}, {-7.6, -8}};
  for (const auto& c : cases) EXPECT_EQ(round_to_int(c.x), c.expected) << c.x;
  EXPECT_THROW(round_to_int(kInf), std::out_of_range);
  EXPECT_THROW(round_to_int(std::nan("")), std::out_of_range);
  // Finite, but above the largest 64-bit integer, about 9.22e18.
  EXPECT_THROW(round_to_int(1e19), std::out_of_range);
}

TEST(NumbersParse, Int) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> expected;
  };
  // Underscores count only singly between digits, and a number out of range gives nullopt rather
  // than the nearest limit. The smallest value needs its own row because its magnitude is one more
  // than the largest positive value.
  const Case cases[] = {
      {" 12 ", 12}, {"+12", 12}, {"-0", 0}, {"1_000", 1000}, {"0_0", 0}, {"007", 7},
      {"１２３", 123}, {"\xE3\x80\x80 42\xE2\x80\x83", 42}, {"٣", 3},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt}, {"99999999999999999999", std::nullopt},
      {"1__0", std::nullopt}, {"_1", std::nullopt}, {"1_", std::nullopt}, {"", std::nullopt},
      {" ", std::nullopt}, {"1.0", std::nullopt}, {"- 1", std::nullopt}, {"12a", std::nullopt},
      {"0x10", std::nullopt}, {"+", std::nullopt}, {"1 2", std::nullopt}, {"\xFF" "1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_int(c.text), c.expected) << c.text;
  EXPECT_EQ(int_or(" 5 ", 9), 5);
  EXPECT_EQ(int_or("five", 9), 9);
}

TEST(NumbersParse, Float) {
  struct Case {
    std::string text;
    std::optional<double> expected;
  };
  // Unlike integers, floats out of range still parse: too large gives infinity, too small gives
  // zero. The close pairs sit on either side of a rounding midpoint: 3e-324 is over half the
  // smallest double, 5e-324, and rounds up to it, while 2e-324 falls to zero.
  const Case cases[] = {
      {"1e5", 1e5}, {".5", 0.5}, {"5.", 5.0}, {"1.e5", 1e5}, {"00.5", 0.5}, {" 2.5 ", 2.5},
      {"1E-3", 0.001}, {"-0", -0.0}, {"inf", kInf}, {"-Infinity", -kInf}, {"iNF", kInf},
      {"1_000.5", 1000.5}, {"1e1_0", 1e10}, {"1e500", kInf}, {"-1e500", -kInf}, {"1e-400", 0.0},
      {"１.５", 1.5}, {"1e-310", 1e-310}, {"3e-324", 5e-324}, {"2e-324", 0.0},
      {"1.7976931348623158e308", 1.7976931348623157e308}, {"1.7976931348623159e308", kInf}, {"infinit", std::nullopt}, {"1_.5", std::nullopt}, {"1._5", std::nullopt},
      {"1_e5", std::nullopt}, {"e5", std::nullopt}, {".", std::nullopt}, {"1e", std::nullopt},
      {"1e+", std::nullopt}, {"0x10", std::nullopt}, {"1.5j", std::nullopt}, {"- 1", std::nullopt},
      {"", std::nullopt}, {"_1.0", std::nullopt}, {"1..2", std::nullopt}, {"nan1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_float(c.text), c.expected) << c.text;
  for (const char* nan : {"nan", "+nan", "-NaN"}) {
    auto v = parse_float(nan);
    // ASSERT ends the test here, since reading *v from an empty optional would be undefined.
    ASSERT_TRUE(v.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*v)) << nan;
  }
  EXPECT_TRUE(std::signbit(*parse_float("-1e-400")));
  EXPECT_TRUE(std::signbit(*parse_float("-0.0")));
  EXPECT_EQ(float_or("x", 1.5), 1.5);
}

}  // namespace
}  // namespace morvat::num
