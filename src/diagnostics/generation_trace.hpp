#pragma once
// Generation tracing: every step of a generation announces itself as a small event that goes to
// the console and to data/generation-trace.log under the program folder, under the request's
// trace id, and becomes the request's current stage. A traced route answers any failure with
// one uniform reply naming the failed stage and the trace id, never provider internals.
//
// The trace id and stage live in the request's http::Context, passed explicitly. Code that
// hands work to another thread gives it a copy of the Context (then neither side sees what the
// other sets later); code the request calls and waits for shares the request's own.
//
// Event fields are lengths, counts, sizes, provider and model names, statuses and durations,
// never image data or credentials; the one prompt text is the final prompt an image request sends
// (COMPILED_PROMPT_READY), kept whole so an operator can see exactly what went out.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "diagnostics/capped_file.hpp"
#include "diagnostics/console.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

namespace morvat::diagnostics {

inline constexpr std::string_view GENERATION_TRACE_PREFIX = "[generation-trace] ";
inline constexpr std::string_view GENERATION_TRACE_FILE = "generation-trace.log";
inline constexpr std::string_view GENERATION_FAILED_DETAIL = "生成失败，请稍后重试。";
inline constexpr std::string_view GENERATION_RUNTIME_ERROR = "GENERATION_RUNTIME_ERROR";
inline constexpr std::string_view GENERATION_FIRST_STAGE = "REQUEST_RECEIVED";

// Where trace lines go: the console and <base_dir>/data/generation-trace.log. The file rotates
// like the diagnostics log (5 MiB, two older files) so it cannot fill the disk.
class GenerationTraceLog {
 public:
  explicit GenerationTraceLog(std::filesystem::path base_dir, LineSink console = stdout_lines(),
                              RotationPolicy policy = {});
  GenerationTraceLog(const GenerationTraceLog&) = delete;
  GenerationTraceLog& operator=(const GenerationTraceLog&) = delete;

  std::filesystem::path path() const { return data_dir_ / std::string(GENERATION_TRACE_FILE); }
  // Prints the line and appends it to the file (creating the data folder); a file-system
  // failure is ignored: the console still has the line.
  void write_line(std::string_view line);

 private:
  std::filesystem::path data_dir_;
  LineSink console_;
  CappedLogFile file_;
};

// The trace line of one event: the prefix, then {"event", "trace_id" ("-" when empty), the
// fields in order} with ", " / ": " separators, non-ASCII kept, control characters escaped (so
// it stays one line), and a value JSON cannot carry (NaN, infinity) as its text form. Fields
// named "event" or "trace_id" are left out: those names belong to the two leading members.
std::string generation_trace_line(std::string_view event, std::string_view trace_id,
                                  const Json& fields);

// Writes one event for the request whose context is `context` and makes `event` its stage.
void generation_trace(GenerationTraceLog& log, http::Context& context, std::string_view event,
                      const Json& fields = Json::object());
// An event outside any traced request: trace id "-".
void generation_trace(GenerationTraceLog& log, std::string_view event,
                      const Json& fields = Json::object());

// "GEN-" + local "%Y%m%d-%H%M%S" + "-" + six upper-case hex digits of a fresh uuid4.
std::string new_generation_trace_id();

// The name a trace gives a failure's type (exception_type): its C++ class name with namespaces,
// such as "morvat::Error" or "morvat::http::ClientError".
std::string exception_type_name(const std::exception& exc);

// The leading [A-Z][A-Z0-9_]+ run of an HTTP error's detail text ("RESULT_PARSE_FAILED: ..."
// -> "RESULT_PARSE_FAILED"); "GENERATION_RUNTIME_ERROR" for any other failure, an empty
// detail, or a detail that does not start with such a run.
std::string generation_error_code(const std::exception& exc);

// Wraps a route handler: each request gets a fresh trace id and an empty stage; a failure of
// the handler (other than a request-validation failure, which keeps its 422) is written as a
// FAILED_STAGE event and answered with {"detail", "error_code", "failed_stage", "trace_id"}
// under the HTTP error's status, or 500. The context's id and stage are put back afterwards.
http::Handler trace_generation_chat(http::Handler handler, GenerationTraceLog& log);

}  // namespace morvat::diagnostics
