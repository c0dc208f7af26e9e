/*
 * Builds filtered one-line JSON records, appends them to a size-capped log file, and serves that
 * log over three HTTP routes. A write goes through the record builder, which drops filtered names
 * and shapes the remaining values, and reaches the file as one compact line. Reading goes the
 * other way: the live file is split into lines and its tail is parsed line by line. The route
 * handlers check the caller first and then use these same functions. The host probe stands apart
 * and touches no log.
 */
#include "diagnostics/runtime_log.hpp"

#include <array>
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/locations.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "http/error.hpp"
#include "http/security.hpp"

namespace morvat::diagnostics {

namespace {

// Entries must be lower case: they are searched for inside the lower-cased field name, so "token"
// also catches "accessToken".
constexpr std::array<std::string_view, 8> kFilteredWords = {
    "password", "token", "secret", "cookie", "api_key", "prompt_text", "prompt_content", "base64"};
constexpr std::size_t kListItems = 10;
constexpr std::size_t kListItemChars = 80;
constexpr std::size_t kOtherChars = 160;
constexpr std::size_t kSectionChars = 64;
constexpr const char* kLocalOnly = "本地诊断接口仅限本机使用";
constexpr const char* kForeignOrigin = "Cross-origin request refused";
constexpr const char* kNotWritable = "诊断日志不可写";

// JSON has no notation for NaN or an infinity, and among the number kinds only a floating-point
// one can hold them.
bool is_non_finite(const Json& value) {
  return value.is_number_float() && !std::isfinite(value.get<double>());
}

// The local-only rule, plus the Origin test: a page from another site open in the user's
// browser connects from the loopback address as well.
void require_local_caller(const http::Request& request) {
  const std::string& peer = request.peer_address;
  if (peer != "127.0.0.1" && peer != "::1" && peer != "localhost")
    throw http::Error(403, kLocalOnly);
  // A request without an Origin header passes on its peer address alone.
  if (const std::string* origin = request.headers.find("origin")) {
    // An empty own origin refuses the request, so two empty texts can never count as a match.
    const std::string own = http::security::expected_origin(request);
    if (own.empty() || http::security::origin_of(*origin) != own)
      throw http::Error(403, kForeignOrigin);
  }
}

// Lines as a text-mode reader sees them: "\r\n" and a lone "\r" end a line too.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into `text`, which must outlive them. Empty lines in the middle are kept.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    // Steps over the second half of a "\r\n" pair, so "a\r\nb" gives two lines and not an empty
    // third one between them.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // A last line without a line end still counts; a text that ends in a line end adds no empty
  // line.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

bool is_filtered_field(std::string_view name) {
  const std::string lowered = text::lower(name);
  for (std::string_view word : kFilteredWords) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

namespace {

// The name filter applied at every depth of a nested value, so that a secret cannot reach the
// file as part of the text of a harmless outer field ({"request": {"token": ...}}).
Json without_filtered_members(const Json& value) {
  // A filtered name drops its whole subtree; the other members are copied and searched in turn.
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [name, member] : value.items()) {
      if (!is_filtered_field(name)) out[name] = without_filtered_members(member);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(without_filtered_members(item));
    return out;
  }
  return value;
}

}  // namespace

Json shape_field_value(const Json& value) {
  // Must come before the primitive test, which a non-finite float would pass as well and so be
  // stored as a number.
  if (is_non_finite(value)) return value::text_form(value);
  if (value.is_primitive()) return value;
  if (value.is_array()) {
    Json items = Json::array();
    for (const Json& item : value) {
      // Stops at the limit, so the rest of a long list is never turned into text.
      if (items.size() == kListItems) break;
      items.push_back(
          text::cp_cut(value::text_form(without_filtered_members(item)), kListItemChars));
    }
    return items;
  }
  // The filter has to run before the value becomes text, because afterwards there are no member
  // names left to test. The cut counts code points, so it cannot split a character.
  return text::cp_cut(value::text_form(without_filtered_members(value)), kOtherChars);
}

Json runtime_diagnostic_record(std::string_view section, const Json& fields,
                               timeutil::Clock::time_point now) {
  Json record = Json::object();
  record["timestamp"] = timeutil::utc_isoformat(now, true);
  record["section"] = section.empty() ? std::string("RUNTIME") : std::string(section);
  if (!fields.is_object()) return record;
  for (const auto& [name, value] : fields.items()) {
    if (is_filtered_field(name)) continue;
    record[name] = shape_field_value(value);
  }
  return record;
}

std::filesystem::path runtime_diagnostic_log_path(const Environment& env) {
  const std::filesystem::path folder = locations::app_data_dir(env) / "logs";
  // The error is dropped here. As the log asks for its path on each use, a folder deleted while
  // the program runs is made again at the next one.
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return folder / std::string(RUNTIME_DIAGNOSTIC_LOG_NAME);
}

void runtime_diagnostic_write(RuntimeDiagnosticsLog& log, std::string_view section,
                              const Json& fields) {
  std::string line;
  try {
    // The whole line is built before the file is touched, so a record that fails leaves no partial
    // line.
    line = json::dump_compact(runtime_diagnostic_record(section, fields, timeutil::Clock::now()));
  } catch (const std::exception&) {
    return;  // nothing the caller gave can stop it; a record that cannot be built is lost
  }
  // Joined to the record so that both go out in one append and no other thread's record can land
  // between them.
  line.push_back('\n');
  log.file().append(log.path(), line);
}

Json runtime_diagnostic_recent(RuntimeDiagnosticsLog& log, std::size_t max_lines) {
  Json records = Json::array();
  const auto content = log.file().read(log.path());
  if (!content || !text::is_valid_utf8(*content)) return records;
  const auto lines = split_lines(*content);
  // The test keeps the unsigned subtraction from wrapping: 300 lines with a limit of 120 start at
  // 180, while 50 lines start at 0.
  const std::size_t first = lines.size() > max_lines ? lines.size() - max_lines : 0;
  json::ParseOptions options;
  options.reject_bom = true;
  for (std::size_t i = first; i < lines.size(); ++i) {
    try {
      Json value = json::parse(lines[i], options);
      // Valid JSON that is not an object is left out too, so fewer records than `max_lines` may
      // come back.
      if (value.is_object()) records.push_back(std::move(value));
    } catch (const std::exception&) {
      // a damaged line is skipped on its own
    }
  }
  return records;
}

bool runtime_diagnostic_clear(RuntimeDiagnosticsLog& log) {
  return log.file().clear(log.path());
}

Json host_environment_probe(const Environment& env, std::optional<bool> animations) {
  Json report = Json::object();
  const bool remote = !env.value("SSH_CONNECTION").empty() || !env.value("SSH_CLIENT").empty() ||
                      !env.value("XRDP_SESSION").empty();
  report["remote_session"] = remote;
  // The setting has three states: nullopt gives false, null and no reduced motion; false gives
  // true, false and reduced motion expected; true gives true, true and none expected.
  report["client_area_animation_supported"] = animations.has_value();
  report["client_area_animation"] = animations ? Json(*animations) : Json(nullptr);
  report["reduce_motion_expected"] = animations.has_value() && !*animations;
  report["session_name"] = text::cp_cut(env.value("SESSIONNAME"), 40);
  report["windows_build"] = text::cp_cut(env.value("OS"), 60);
  // The standard library returns 0 when the count is unknown, which is reported as null.
  const unsigned cpus = std::thread::hardware_concurrency();
  if (cpus > 0) {
    report["cpu_count"] = cpus;
  } else {
    report["cpu_count"] = nullptr;
  }
  return report;
}

http::Response runtime_diagnostics(http::Request& request, RuntimeDiagnosticsLog& log) {
  require_local_caller(request);
  Json body = request.try_json().value_or(Json::object());
  if (!body.is_object()) body = Json::object();
  std::string section = "RUNTIME";
  // The section leaves the body before the write; otherwise it would return as a field and replace
  // the cut text in the record.
  if (auto it = body.find("section"); it != body.end()) {
    section = text::cp_cut(value::text_form(*it), kSectionChars);
    body.erase(it);
  }
  runtime_diagnostic_write(log, section, body);
  return http::Response::json({{"ok", true}});
}

http::Response runtime_diagnostics_summary(http::Request& request, RuntimeDiagnosticsLog& log) {
  require_local_caller(request);
  return http::Response::json({{"records", runtime_diagnostic_recent(log)}});
}

http::Response runtime_diagnostics_clear(http::Request& request, RuntimeDiagnosticsLog& log) {
  require_local_caller(request);
  if (!runtime_diagnostic_clear(log)) throw http::Error(503, kNotWritable);
  return http::Response::json({{"ok", true}});
}

// The handlers keep a reference to `log`, so it must outlive the router.
void register_routes(http::Router& router, RuntimeDiagnosticsLog& log) {
  router.post("/api/runtime-diagnostics",
              [&log](http::Request& r) { return runtime_diagnostics(r, log); });
  router.get("/api/runtime-diagnostics/summary",
             [&log](http::Request& r) { return runtime_diagnostics_summary(r, log); });
  router.post("/api/runtime-diagnostics/clear",
              [&log](http::Request& r) { return runtime_diagnostics_clear(r, log); });
}

}  // namespace morvat::diagnostics
