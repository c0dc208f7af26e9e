/*
 * Turns clock readings into epoch numbers and into local or UTC text. The text functions share one
 * path: the moment is split into whole seconds and microseconds, the seconds become calendar
 * fields, and those go through either strftime or the ISO writer. Only the ISO forms use the
 * microseconds; the strftime forms discard them.
 */
#include "core/time.hpp"

#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace morvat::timeutil {

namespace {

struct Split {
  std::time_t seconds;
  int micros;  // 0..999999
};

// Floors toward minus infinity so moments before the epoch keep a non-negative fraction.
Split split(Clock::time_point t) {
  // One microsecond before the epoch gives us = -1: division truncates to secs 0 and rem -1, which
  // the correction below turns into secs -1 and micros 999999.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  auto secs = us / 1'000'000;
  auto rem = us % 1'000'000;
  if (rem < 0) {
    rem += 1'000'000;
    --secs;
  }
  return {static_cast<std::time_t>(secs), static_cast<int>(rem)};
}

std::tm to_tm(std::time_t secs, bool local) {
  std::tm tm{};
  // Both calls return null when the year does not fit the fields of tm, and that becomes an
  // exception for the caller.
  bool ok = local ? ::localtime_r(&secs, &tm) != nullptr : ::gmtime_r(&secs, &tm) != nullptr;
  if (!ok) throw std::runtime_error("time out of range");
  return tm;
}

std::string format_tm(const std::tm& tm, const char* fmt) {
  if (fmt == nullptr || *fmt == '\0') return {};
  // strftime returns 0 both for "too small" and for an empty result; grow a few times, then
  // accept the empty result (e.g. a format of only "%p" in a locale without AM/PM).
  std::vector<char> buf(128);
  // Six tries with buffers from 128 up to 131072 bytes; text that still does not fit comes back
  // empty, just like a format that yields nothing.
  for (int i = 0; i < 6; ++i) {
    std::size_t n = std::strftime(buf.data(), buf.size(), fmt, &tm);
    if (n > 0) return std::string(buf.data(), n);
    buf.resize(buf.size() * 4);
  }
  return {};
}

std::string iso(const std::tm& tm, int micros) {
  char out[40];
  int n = std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string s(out, static_cast<std::size_t>(n));
  if (micros != 0) {
    // Zero-padded to six digits, so 5 microseconds print as ".000005".
    n = std::snprintf(out, sizeof out, ".%06d", micros);
    s.append(out, static_cast<std::size_t>(n));
  }
  return s;
}

}  // namespace

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

double now_seconds() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
  return static_cast<double>(us) / 1e6;
}

std::string format_local(Clock::time_point t, const char* strftime_format) {
  return format_tm(to_tm(split(t).seconds, true), strftime_format);
}

std::string format_utc(Clock::time_point t, const char* strftime_format) {
  return format_tm(to_tm(split(t).seconds, false), strftime_format);
}

std::string local_stamp(const char* strftime_format) { return format_local(Clock::now(), strftime_format); }

std::string local_isoformat(Clock::time_point t) {
  Split s = split(t);
  return iso(to_tm(s.seconds, true), s.micros);
}

std::string utc_isoformat(Clock::time_point t, bool with_offset) {
  Split s = split(t);
  std::string out = iso(to_tm(s.seconds, false), s.micros);
  if (with_offset) out += "+00:00";
  return out;
}

}  // namespace morvat::timeutil
