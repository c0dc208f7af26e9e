/*
 * Checks which access log entries are let through and which are dropped as routine noise. Entries
 * come either from access_log_record, which supplies five arguments and the message, or are put
 * together by hand to show what happens when the arguments are incomplete. The filter returns true
 * for an entry to keep, and it is const, so one object serves all rows.
 */
#include "diagnostics/access_log.hpp"

#include <gtest/gtest.h>

namespace morvat::diagnostics {
namespace {

TEST(QuietAccessLog, AnsweredRequests) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    bool passes;
  };
  // Path, method and status decide together. A 304 is quiet for the queue status and /meta paths
  // but is kept for a single canvas, where a PUT answered 200 is kept as well. Error answers on
  // quiet paths pass, so failures stay visible.
  const Case cases[] = {
      {"GET", "/api/queue_status", 200, false},
      {"GET", "/api/queue_status?t=1", 200, false},
      {"GET", "/api/queue_status", 304, false},
      {"GET", "/api/queue_status", 500, true},
      {"GET", "/api/canvases/c1/meta", 200, false},
      {"GET", "/api/canvases/c1/meta", 304, false},
      {"GET", "/api/canvases/c1/meta", 404, true},
      {"POST", "/api/canvases/c1/meta", 200, false},
      {"POST", "/api/canvases", 200, false},
      {"GET", "/api/canvases/c1", 200, false},
      {"GET", "/api/canvases/c1", 304, true},
      {"PUT", "/api/canvases/c1", 200, true},
      {"POST", "/api/canvases/c1/touch", 200, true},
      {"DELETE", "/api/canvases/c1/purge", 200, true},
      {"GET", "/api/canvases/trash", 200, false},
      {"GET", "/api/canvases/trash", 400, true},
      {"GET", "/api/config", 200, true},
      {"GET", "/api/queue_statusx", 200, false},  // a plain substring test on the message
  };
  const QuietAccessLogFilter filter;
  for (const Case& c : cases) {
    EXPECT_EQ(filter.filter(access_log_record("127.0.0.1:5000", c.method, c.target, "1.1", c.status)),
              c.passes)
        << c.method << " " << c.target << " " << c.status;
  }
}

TEST(QuietAccessLog, EntriesWithoutFiveArguments) {
  const QuietAccessLogFilter filter;
  struct Case {
    const char* name;
    Json args;
    std::string message;
    bool passes;
  };
  // The arguments are client, method, target, HTTP version and status. From three on they are
  // used, and a missing or non-numeric status counts as 0, which is no error: the first row is
  // dropped although its message ends in 500. With fewer, or with no list, the message text
  // decides, so there a 500 does let the entry pass.
  const Case cases[] = {
      {"three arguments: status 0, quiet path dropped", {"c", "POST", "/api/queue_status"},
       "c - \"POST /api/queue_status HTTP/1.1\" 500", false},
      {"four arguments likewise", {"c", "PUT", "/api/canvases/trash", "1.1"}, "x", false},
      {"status text that is not all digits counts as 0",
       {"c", "PUT", "/api/canvases", "1.1", "5xx"}, "x", false},
      {"not a list: the message alone decides (GET ... 200)", "args",
       "c - \"GET /api/canvases HTTP/1.1\" 200", false},
      {"not a list, /meta rule", nullptr, "c - \"GET /api/canvases/a/meta HTTP/1.1\" 200", false},
      {"too few arguments, other path", {"c", "GET"}, "c - \"GET /api/config HTTP/1.1\" 200",
       true},
      {"too few arguments, quiet path answered 500", {"c"},
       "c - \"GET /api/queue_status HTTP/1.1\" 500", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(filter.filter({c.args, c.message}), c.passes) << c.name;
}

// The query string stays in the message, which is why the substring rules also match targets that
// carry one.
TEST(QuietAccessLog, MessageText) {
  EXPECT_EQ(access_log_record("1.2.3.4:80", "GET", "/a?b=1", "1.1", 404).message,
            "1.2.3.4:80 - \"GET /a?b=1 HTTP/1.1\" 404");
}

}  // namespace
}  // namespace morvat::diagnostics
