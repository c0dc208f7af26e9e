#pragma once
// The runtime diagnostics log of the desktop client: a JSON-lines file in the application data
// folder that the launcher, the 3D pipeline and the web front end write to. Field names that
// suggest secrets or prompt content are dropped and large values are cut before anything is
// written, so the file holds neither. Three loopback-only routes let the front end add a
// record, read the most recent ones and empty the file; a host probe records why the front
// end may have throttled its animations.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "diagnostics/capped_file.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace morvat::diagnostics {

inline constexpr std::uintmax_t RUNTIME_DIAGNOSTIC_MAX_BYTES = 5242880;  // 5 MiB
inline constexpr int RUNTIME_DIAGNOSTIC_ROTATIONS = 3;  // live file + ".1" + ".2"
inline constexpr std::size_t RUNTIME_DIAGNOSTIC_SUMMARY_LINES = 120;
inline constexpr std::string_view RUNTIME_DIAGNOSTIC_LOG_NAME = "runtime-ui-diagnostics.log";

// True when the lower-cased field name contains one of the filtered words (password, token,
// secret, cookie, api_key, prompt_text, prompt_content, base64).
bool is_filtered_field(std::string_view name);
// A field value as stored: scalars as they are (a non-finite number as its text), a list as
// its first 10 items in text form cut to 80 code points, anything else as its text form cut
// to 160 code points. Nested members with filtered names are left out of those texts.
Json shape_field_value(const Json& value);
// One record: {"timestamp": UTC ISO text at `now`, "section": section or "RUNTIME", kept
// fields...}. A kept field named timestamp or section replaces that member in place.
Json runtime_diagnostic_record(std::string_view section, const Json& fields,
                               timeutil::Clock::time_point now);

// <app data folder>/logs/runtime-ui-diagnostics.log, LOCALAPPDATA read afresh; creates the
// logs folder when missing and ignores a failure to do so.
std::filesystem::path runtime_diagnostic_log_path(const Environment& env);

// The process's one writer of the log (it owns the lock that serialises size test, rotation
// and append). `env` must outlive it.
class RuntimeDiagnosticsLog {
 public:
  explicit RuntimeDiagnosticsLog(const Environment& env)
      : env_(env), file_({RUNTIME_DIAGNOSTIC_MAX_BYTES, RUNTIME_DIAGNOSTIC_ROTATIONS}) {}

  std::filesystem::path path() const { return runtime_diagnostic_log_path(env_); }
  CappedLogFile& file() { return file_; }

 private:
  const Environment& env_;
  CappedLogFile file_;
};

// Appends one filtered record from any thread. A file-system failure loses the record
// silently: diagnostics must never break the caller. `fields` is an object (anything else
// counts as no fields).
void runtime_diagnostic_write(RuntimeDiagnosticsLog& log, std::string_view section,
                              const Json& fields = Json::object());
// The JSON objects among the last `max_lines` lines of the live file, oldest first; damaged
// lines are skipped; a missing, unreadable or non-UTF-8 file gives [].
Json runtime_diagnostic_recent(RuntimeDiagnosticsLog& log,
                               std::size_t max_lines = RUNTIME_DIAGNOSTIC_SUMMARY_LINES);
// Empties the live file; false when it cannot be written.
bool runtime_diagnostic_clear(RuntimeDiagnosticsLog& log);

// Facts about the host session: remote_session, client_area_animation_supported,
// client_area_animation, reduce_motion_expected, session_name, windows_build, cpu_count.
// On Linux a remote session is one reached over SSH or xrdp. `animations` is the desktop's
// setting for animating window contents as the window toolkit reads it (nullopt: it could not
// be read, which reports as unsupported). Never fails.
Json host_environment_probe(const Environment& env, std::optional<bool> animations = std::nullopt);

// ----- routes ---------------------------------------------------------------------------------
// Each refuses, with 403, a peer other than this machine's loopback address and a request
// whose Origin header is present but not this server's own (a page in the user's browser is a
// loopback peer too), before reading or writing anything.

// POST /api/runtime-diagnostics: the body's "section" (text form, cut to 64) and its other
// members as fields; a body that is not a JSON object counts as {}. {"ok": true}.
http::Response runtime_diagnostics(http::Request& request, RuntimeDiagnosticsLog& log);
// GET /api/runtime-diagnostics/summary: {"records": [...]} of the last 120 lines.
http::Response runtime_diagnostics_summary(http::Request& request, RuntimeDiagnosticsLog& log);
// POST /api/runtime-diagnostics/clear: {"ok": true}; 503 "诊断日志不可写" when not writable.
http::Response runtime_diagnostics_clear(http::Request& request, RuntimeDiagnosticsLog& log);

// Registers the three routes above in their order (they touch the disk: worker pool).
void register_routes(http::Router& router, RuntimeDiagnosticsLog& log);

}  // namespace morvat::diagnostics
