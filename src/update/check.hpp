#pragma once
// GET /api/check-update: both sources' VERSION asked at once, the newest becomes the latest
// release, and its notes are fetched. Nothing is kept between calls.
#include <chrono>

#include "core/json.hpp"
#include "http/outside_calls.hpp"
#include "http/work_place.hpp"
#include "update/sources.hpp"

namespace morvat::update {

struct CheckTimings {
  double request_timeout = 5.0;                  // each VERSION request
  std::chrono::milliseconds wait{5500};          // for GitHub, then as long again for ModelScope
  double notes_timeout = 3.0;
};

// {"current", "github", "modelscope", "latest", "update_notes", "update_notes_sources",
//  "update_available", "reachable"}. Each source is asked as a job of `executor` (the checks'
// own, apart from every other outside call, which the program's stop joins) when a thread is
// free for it now, never queued; each job carries `place` (the asking request's connection), so
// the sources count within that request's share. A result that comes after its wait is dropped
// (the source reads as timed out), and once the check has taken its results the requests of its
// sources still running are cut. A source whose job never runs (no thread for it, or dropped by
// the stop) is not waited for and reads as not started; when neither source runs, the check is
// refused: throws executor.refusal() (503).
Json check_update(const SourceAccess& access, const ReleaseSources& sources,
                  const std::string& current_version, http::OutsideCallExecutor& executor,
                  const CheckTimings& timings = {}, const http::WorkPlace& place = {});

}  // namespace morvat::update
