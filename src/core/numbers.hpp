#pragma once
// Numbers as the formats' reference behaviour reads, rounds and prints them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvat::num {

// Round half to even, to `ndigits` decimal places (negative allowed), like the reference round().
double round_half_even(double x, int ndigits = 0);
// Nearest integer, ties to even.
std::int64_t round_to_int(double x);

// Shortest text that reads back as the same double: "1.0", "0.1", "1e-05", "1e+16", "inf",
// "-inf", "nan" (exponent form below 1e-4 and from 1e16 up).
std::string float_repr(double x);
// The same, appended to `out` (for writers that build one long text).
void append_float_repr(std::string& out, double x);
// The same, written at `out`, which has room for kFloatReprMax bytes; returns the end.
inline constexpr std::size_t kFloatReprMax = 32;
char* write_float_repr(char* out, double x);

// Lenient parsing of settings text like the reference int()/float(): surrounding white space is
// allowed, one sign, "_" between digits; float() also accepts "inf", "infinity", "nan" in any case
// and exponents. Anything else is nullopt (so is an int out of 64-bit range).
std::optional<std::int64_t> parse_int(std::string_view s);
std::optional<double> parse_float(std::string_view s);

// Settings helpers: parse, else the default.
std::int64_t int_or(std::string_view s, std::int64_t fallback);
double float_or(std::string_view s, double fallback);

template <class T>
constexpr T clamp(T v, T lo, T hi) { return v < lo ? lo : (hi < v ? hi : v); }

}  // namespace morvat::num
