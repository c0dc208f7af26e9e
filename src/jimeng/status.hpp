#pragma once
// The state of the Jimeng command-line tool "dreamina", as the provider connection test reads
// it: installed, logged_in, message (and, once the tool can be run here, raw, cli_version,
// version_ok, min_version).
#include "core/json.hpp"

namespace morvat {
class Environment;
}

namespace morvat::jimeng {

// The tool looked up on the program's PATH. Not found: installed false, logged_in false,
// message "未找到 dreamina CLI". Found: installed true, logged_in false, since its account query
// is not run by this version, with a message saying so, cli_version and version_ok null and
// min_version "1.4.2".
Json jimeng_status(const Environment& env);

}  // namespace morvat::jimeng
