/*
 * Turns generation events into JSON lines and wraps a route handler so that its failures are
 * traced and answered in one form. The wrapper gives the request's context a fresh trace id and an
 * empty stage. Each event traced through that context overwrites the stage, so when the handler
 * throws, the last event tells how far it got. The earlier id and stage come back only after the
 * reply has been built.
 */
#include "diagnostics/generation_trace.hpp"

#include <cxxabi.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>
#include <utility>

#include "core/ids.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/value.hpp"
#include "http/binding.hpp"
#include "http/error.hpp"
#include "http/response.hpp"

namespace morvat::diagnostics {

namespace {

// NaN and infinities have no JSON form: they are written as their text.
Json writable(const Json& value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>()))
    return value::text_form(value);
  // Containers are rebuilt item by item, so a NaN deep inside a nested field is replaced too.
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(writable(item));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [k, v] : value.items()) out[k] = writable(v);
    return out;
  }
  return value;
}

// An empty result is the callers' signal to fall back: to the status number for the message, or to
// the general error code.
std::string detail_text(const Json& detail) {
  return value::is_empty(detail) ? std::string() : value::text_form(detail);
}

// Puts the trace id and stage back when the wrapped call ends, however it ends.
class ContextRestore {
 public:
  // Must be built before the wrapper changes either value. The context is held by reference and
  // has to outlive this object.
  explicit ContextRestore(http::Context& context)
      : context_(context), trace_id_(context.trace_id), trace_stage_(context.trace_stage) {}
  ~ContextRestore() {
    context_.trace_stage = std::move(trace_stage_);
    context_.trace_id = std::move(trace_id_);
  }
  ContextRestore(const ContextRestore&) = delete;
  ContextRestore& operator=(const ContextRestore&) = delete;

 private:
  http::Context& context_;
  std::string trace_id_;
  std::string trace_stage_;
};

// Both kinds of failure, HTTP errors and other exceptions, are reduced to this, so one function
// can trace and answer them.
struct Failure {
  int status;
  std::string error_code;
  std::string type;
  std::string message;
};

// C++ exceptions carry no stack of their own: the text names the traced entry point (the one
// entry we know, well within the 12-entry limit), then the failure's type and message.
std::string stack_text(const http::Request& request, const Failure& failure) {
  return "Traceback (most recent call last):\n  in trace_generation_chat: " + request.method +
         " " + request.path + "\n" + failure.type + ": " + failure.message;
}

http::Response failure_reply(GenerationTraceLog& log, const http::Request& request,
                             http::Context& context, const Failure& failure,
                             std::chrono::steady_clock::time_point started) {
  // Copied before generation_trace runs below, because that call sets the context's stage to
  // FAILED_STAGE. An empty stage means that no event was traced before the failure.
  const std::string failed_stage =
      context.trace_stage.empty() ? std::string(GENERATION_FIRST_STAGE) : context.trace_stage;
  const double elapsed =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
          .count();
  Json fields = Json::object();
  fields["failed_stage"] = failed_stage;
  fields["exception_type"] = failure.type;
  fields["exception_message"] = failure.message;
  fields["stack_trace"] = stack_text(request, failure);
  fields["elapsed_ms"] = num::round_to_int(elapsed);
  generation_trace(log, context, "FAILED_STAGE", fields);

  Json body = Json::object();
  // The client gets this fixed text and the error code; the exception's type, message and stack
  // text go to the trace alone.
  body["detail"] = GENERATION_FAILED_DETAIL;
  body["error_code"] = failure.error_code;
  body["failed_stage"] = failed_stage;
  body["trace_id"] = context.trace_id;
  return http::Response::json(body, failure.status);
}

}  // namespace

GenerationTraceLog::GenerationTraceLog(std::filesystem::path base_dir, LineSink console,
                                       RotationPolicy policy)
    : data_dir_(std::move(base_dir) / "data"), console_(std::move(console)), file_(policy) {}

void GenerationTraceLog::write_line(std::string_view line) {
  if (console_) console_(line);
  // The folder is made again for each line, so one deleted while the program runs comes back. The
  // error_code overload keeps a file-system failure from being thrown into the code being traced.
  std::error_code ignored;
  std::filesystem::create_directories(data_dir_, ignored);
  std::string record(line);
  record.push_back('\n');
  file_.append(path(), record);
}

std::string generation_trace_line(std::string_view event, std::string_view trace_id,
                                  const Json& fields) {
  Json record = Json::object();
  record["event"] = event;
  record["trace_id"] = trace_id.empty() ? std::string_view("-") : trace_id;
  if (fields.is_object()) {
    for (const auto& [name, value] : fields.items()) {
      // Without this skip, a field of the same name would overwrite the leading member set above.
      if (name == "event" || name == "trace_id") continue;
      record[name] = writable(value);
    }
  }
  json::DumpOptions options;
  options.separators = json::Separators::Spaced;
  options.ensure_ascii = false;
  return std::string(GENERATION_TRACE_PREFIX) + json::dump(record, options);
}

void generation_trace(GenerationTraceLog& log, http::Context& context, std::string_view event,
                      const Json& fields) {
  // Set before the line goes out, so the stage already names this event even if the console sink
  // throws.
  context.trace_stage = std::string(event);
  log.write_line(generation_trace_line(event, context.trace_id, fields));
}

void generation_trace(GenerationTraceLog& log, std::string_view event, const Json& fields) {
  log.write_line(generation_trace_line(event, "", fields));
}

std::string exception_type_name(const std::exception& exc) {
  // typeid on a reference to a polymorphic object gives the type that was really thrown, not
  // std::exception. The demangled text is allocated with malloc, hence std::free as the deleter;
  // if demangling fails, the raw name is returned.
  const char* mangled = typeid(exc).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

std::string new_generation_trace_id() {
  // The random part tells apart requests that start in the same second. Six hex digits give about
  // 16.7 million values, so a repeat is unlikely but not ruled out.
  return "GEN-" + timeutil::local_stamp("%Y%m%d-%H%M%S") + "-" +
         text::upper(ids::uuid4_hex().substr(0, 6));
}

std::string generation_error_code(const std::exception& exc) {
  // The pointer form of dynamic_cast yields null for any other exception type instead of throwing.
  const auto* error = dynamic_cast<const http::Error*>(&exc);
  if (error == nullptr) return std::string(GENERATION_RUNTIME_ERROR);
  const std::string detail = detail_text(error->detail());
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t n = 0;
  if (!detail.empty() && upper(detail[0])) {
    n = 1;
    while (n < detail.size() && (upper(detail[n]) || digit(detail[n]) || detail[n] == '_')) ++n;
  }
  // A single capital is taken for the start of ordinary words, not a code. "NO_KEY: missing" stops
  // at n = 6 and gives "NO_KEY"; "Not found" stops at n = 1 and gives the general code.
  if (n < 2) return std::string(GENERATION_RUNTIME_ERROR);
  return detail.substr(0, n);
}

http::Handler trace_generation_chat(http::Handler handler, GenerationTraceLog& log) {
  // The log is captured by reference, so it must outlive the returned handler.
  return [handler = std::move(handler), &log](http::Request& request) -> http::Response {
    http::Context& context = *request.context;
    // Stands outside the try block so that the catch clauses still see this request's trace id and
    // stage when they build the reply.
    ContextRestore restore(context);
    context.trace_id = new_generation_trace_id();
    context.trace_stage.clear();
    const auto started = std::chrono::steady_clock::now();
    try {
      return handler(request);
    } catch (const http::ValidationError&) {
      throw;  // a request that does not validate never counts as a generation failure
    } catch (const http::Error& e) {
      // An http::Error is a std::exception as well, so this clause must come before the general
      // one, which would answer 500 in place of the error's own status.
      std::string message = detail_text(e.detail());
      if (message.empty()) message = std::to_string(e.status());
      return failure_reply(log, request, context,
                           {e.status(), generation_error_code(e), exception_type_name(e), message}, started);
    } catch (const std::exception& e) {
      return failure_reply(log, request, context,
                           {500, std::string(GENERATION_RUNTIME_ERROR), exception_type_name(e), e.what()},
                           started);
    }
  };
}

}  // namespace morvat::diagnostics
