#pragma once
// What the Jimeng generations use of the running program: settings, the HTTP client, the tool
// runner bound to a cancel flag and this server's port.
#include "jimeng/tool_call.hpp"

namespace morvat::app {

class App;

jimeng::JimengServices jimeng_services(App& app);

}  // namespace morvat::app
