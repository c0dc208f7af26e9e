/*
 * Joins each line and its line feed in one buffer, so a single fwrite carries both.
 */
#include "diagnostics/console.hpp"

#include <cstdio>
#include <string>

namespace morvat::diagnostics {

LineSink stdout_lines() {
  return [](std::string_view line) {
    std::string out(line);
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  };
}

}  // namespace morvat::diagnostics
