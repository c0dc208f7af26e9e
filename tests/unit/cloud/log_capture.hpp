#pragma once
// A proxy log in a temporary folder whose console lines are collected for inspection.
#include <string>
#include <string_view>
#include <vector>

#include "cloud/proxy_log.hpp"
#include "core/json.hpp"
#include "support/temp_dir.hpp"

namespace morvat::cloud::test {

struct LogCapture {
  morvat::test::TempDir dir;
  std::vector<std::string> lines;
  ProxyLog log{dir / "data" / "commercial-proxy.log",
               [this](std::string_view line) { lines.emplace_back(line); }};

  // The records written so far, as JSON objects.
  std::vector<Json> records() const {
    std::vector<Json> out;
    for (const std::string& line : lines) out.push_back(json::parse(line.substr(line.find('{'))));
    return out;
  }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const Json& r : records()) out.push_back(r["event"].get<std::string>());
    return out;
  }
};

}  // namespace morvat::cloud::test
