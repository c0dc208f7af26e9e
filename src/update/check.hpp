#pragma once
// GET /api/check-update: both sources' VERSION asked at once, the newest becomes the latest
// release, and its notes are fetched. Nothing is kept between calls.
#include <chrono>

#include "core/json.hpp"
#include "update/sources.hpp"

namespace morvat::update {

struct CheckTimings {
  double request_timeout = 5.0;                  // each VERSION request
  std::chrono::milliseconds wait{5500};          // for GitHub, then as long again for ModelScope
  double notes_timeout = 3.0;
};

// {"current", "github", "modelscope", "latest", "update_notes", "update_notes_sources",
//  "update_available", "reachable"}. Each source is asked on a detached thread of its own; a
// result that comes after its wait is dropped (the source reads as timed out).
Json check_update(const SourceAccess& access, const ReleaseSources& sources,
                  const std::string& current_version, const CheckTimings& timings = {});

}  // namespace morvat::update
