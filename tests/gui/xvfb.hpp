#pragma once
// A private X server for the window tests: Xvfb on the first free display number, started once
// per test process and stopped when the process ends. GTK reads DISPLAY when it starts, so the
// variable is set here, before any thread of the test exists.
#include <string>

namespace morvat::test {

// Starts the server on first use and returns its display name (":N"). Fails the calling test
// (an exception) when Xvfb cannot be started.
const std::string& xvfb_display();

}  // namespace morvat::test
