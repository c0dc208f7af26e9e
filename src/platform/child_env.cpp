/*
 * Turns the wanted variables into the NAME=value strings of a child's environment, passing each
 * pair, fixed or extra, through one check, so a single bad pair throws and no partial list is
 * returned.
 */
#include "platform/child_env.hpp"

#include <stdexcept>

namespace morvat::platform {

namespace {

std::string entry(std::string_view name, std::string_view value) {
  // An empty name is refused too; a value may hold "=", as the first one ends the name.
  if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
      value.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("environment entry cannot be passed to a child: " + std::string(name));
  }
  std::string out(name);
  out += '=';
  out += value;
  return out;
}

}  // namespace

std::vector<std::string> minimal_environment(const MinimalEnvironment& spec) {
  std::vector<std::string> env;
  env.push_back(entry("PATH", spec.path));
  env.push_back(entry("LANG", "C.UTF-8"));
  env.push_back(entry("HOME", spec.home.string()));
  env.push_back(entry("TMPDIR", spec.temp.string()));
  for (const auto& [name, value] : spec.extra) env.push_back(entry(name, value));
  return env;
}

}  // namespace morvat::platform
