#pragma once
// The bridge's own trace, commercial-proxy.log: one line per event, "[commercial-proxy] " and a
// JSON object of the event and its fields (", " and ": ", UTF-8 kept). Fields named exactly
// payload, password, token, secret or body are never written. Each line also goes to the console.
// The file rotates like the other logs (5 MiB, 3 files) and lines end in LF.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "diagnostics/capped_file.hpp"
#include "diagnostics/console.hpp"

namespace morvat::cloud {

// Named values in the order they are to appear.
using LogFields = std::vector<std::pair<std::string, Json>>;

// The record line without its line end.
std::string proxy_log_line(std::string_view event, const LogFields& fields);

class ProxyLog {
 public:
  ProxyLog(std::filesystem::path file, diagnostics::LineSink console)
      : file_(std::move(file)), console_(std::move(console)) {}

  // Appends one record. A file that cannot be written loses the record silently; the console
  // line comes first, so it is never lost with the file.
  void write(std::string_view event, const LogFields& fields = {});

  const std::filesystem::path& file() const noexcept { return file_; }

 private:
  std::filesystem::path file_;
  diagnostics::LineSink console_;
  diagnostics::CappedLogFile capped_;
};

}  // namespace morvat::cloud
