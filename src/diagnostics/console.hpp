#pragma once
// Where the diagnostics code writes its console lines. Tests pass a sink that collects them.
#include <functional>
#include <string_view>

namespace morvat::diagnostics {

// Receives one line without its line end.
using LineSink = std::function<void(std::string_view line)>;

// Writes each line and a line feed to standard output and flushes at once, so the console and
// any pipe reading it see the line immediately. Safe from any thread (one fwrite per line).
LineSink stdout_lines();

}  // namespace morvat::diagnostics
