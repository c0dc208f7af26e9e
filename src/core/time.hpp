#pragma once
// Clock readings and the time stamp texts the stores and logs use.
#include <chrono>
#include <cstdint>
#include <string>

namespace morvat::timeutil {

using Clock = std::chrono::system_clock;

std::int64_t now_ms();      // integer milliseconds since the epoch (documents, canvases)
double now_seconds();       // float seconds since the epoch (history records, tasks)

// strftime-style formatting of a moment in local time or UTC ("%Y%m%d-%H%M%S" etc.).
std::string format_local(Clock::time_point t, const char* strftime_format);
std::string format_utc(Clock::time_point t, const char* strftime_format);
std::string local_stamp(const char* strftime_format);   // now, local time

// ISO 8601 text as the reference isoformat() writes it: "2026-12-16T20:53:03.123456" (the
// fraction is left out when it is zero); the UTC form may carry "+00:00" when `with_offset`.
std::string local_isoformat(Clock::time_point t);
std::string utc_isoformat(Clock::time_point t, bool with_offset = false);

}  // namespace morvat::timeutil
