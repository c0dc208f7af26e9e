/*
 * Builds access entries and decides which of them the log keeps. An entry is judged first by its
 * separate arguments and then by its finished message, so one with too few arguments can still be
 * recognised from its text. Either test can drop it; it passes when neither matches.
 */
#include "diagnostics/access_log.hpp"

#include <string_view>

#include "core/tables.hpp"
#include "core/value.hpp"

namespace morvat::diagnostics {

namespace {

// The status argument when its text is all decimal digits, else 0. An over-long digit run is
// clamped: it is certainly not below 400.
long long status_of(const Json& arg) {
  const std::string digits = value::text_form(arg);
  if (digits.empty() || digits.size() > 9) return digits.empty() ? 0 : 999999999;
  // Nine digits at most reach this loop, so the sum cannot overflow: "404" grows as 4, 40, 404.
  long long status = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

bool is_dynamic_quiet_path(std::string_view path) {
  for (std::string_view prefix : tables::QUIET_ACCESS_PREFIXES) {
    if (path.starts_with(prefix) && path.ends_with("/meta")) return true;
  }
  return false;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

AccessLogRecord access_log_record(const std::string& client, const std::string& method,
                                  const std::string& target, const std::string& http_version,
                                  int status) {
  AccessLogRecord record;
  record.args = Json::array({client, method, target, http_version, status});
  record.message = client + " - \"" + method + " " + target + " HTTP/" + http_version + "\" " +
                   std::to_string(status);
  return record;
}

bool QuietAccessLogFilter::filter(const AccessLogRecord& record) const {
  const Json& args = record.args;
  if (args.is_array() && args.size() >= 3) {
    const std::string target = value::text_form(args[2]);
    // Without a '?' the search gives npos, and substr then keeps the whole target.
    const std::string_view path = std::string_view(target).substr(0, target.find('?'));
    // A missing or non-numeric status becomes 0, which is below 400, so a quiet path is still
    // dropped.
    const long long status = args.size() >= 5 ? status_of(args[4]) : 0;
    const bool quiet = tables::contains(tables::QUIET_ACCESS_PATHS, path) ||
                       is_dynamic_quiet_path(path);
    if (quiet && status < 400) return false;
  }
  const std::string_view message = record.message;
  // The quote ends the request part, so a 200 inside the path does not count.
  const bool answered_200 = contains(message, "\" 200");
  for (std::string_view path : tables::QUIET_ACCESS_PATHS) {
    if (answered_200 && contains(message, "\"GET " + std::string(path))) return false;
  }
  if (contains(message, "GET /api/canvases/") && contains(message, "/meta") && answered_200)
    return false;
  return true;
}

}  // namespace morvat::diagnostics
