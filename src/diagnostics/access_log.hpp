#pragma once
// Keeps the access lines of successful polls (queue status, the canvas list and trash, each
// canvas's /meta, every GET under /api/canvases answered 200) out of the access log; every
// other line passes. Stateless, so one filter serves every thread.
#include <string>

#include "core/json.hpp"

namespace morvat::diagnostics {

// One access-log entry as the server hands it over: its arguments (client "host:port",
// method, target with query, HTTP version, status) and its message with them filled in.
struct AccessLogRecord {
  Json args;            // an array; anything else counts as no arguments
  std::string message;  // '<client> - "<method> <target> HTTP/<version>" <status>'
};

// The entry of one answered request, message included.
AccessLogRecord access_log_record(const std::string& client, const std::string& method,
                                  const std::string& target, const std::string& http_version,
                                  int status);

class QuietAccessLogFilter {
 public:
  // True to let the entry through, false to drop it.
  bool filter(const AccessLogRecord& record) const;
};

}  // namespace morvat::diagnostics
