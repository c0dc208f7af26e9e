/*
 * Keeps environment variables in a map guarded by a shared mutex, so that many readers can run
 * beside each other and a writer runs alone. Values enter from the real process block, from a
 * given map or through the setters, and the setters and the map constructor check names and values
 * first. Reads hand out copies, so nothing a caller holds changes under a later write.
 */
#include "core/env.hpp"

#include <mutex>

extern char** environ;

namespace morvat {

namespace {

// The messages leave out the name and the value, which may be a secret.
void check(std::string_view name, std::string_view value) {
  if (!Environment::valid_name(name)) {
    throw EnvError("environment variable name is empty or holds '=' or NUL");
  }
  if (!Environment::valid_value(value)) {
    throw EnvError("environment variable value holds NUL");
  }
}

}  // namespace

Environment::Environment(Variables vars) {
  for (const auto& [name, value] : vars) check(name, value);
  vars_ = std::move(vars);
}

// Only the variables are copied, under the other object's lock; the new object has its own mutex.
Environment::Environment(const Environment& other) : vars_(other.snapshot()) {}

Environment& Environment::operator=(const Environment& other) {
  if (this != &other) {
    // The other object's lock is released before this one's is taken. Two threads assigning a to b
    // and b to a therefore cannot block each other.
    Variables copy = other.snapshot();
    std::unique_lock lock(mutex_);
    vars_ = std::move(copy);
  }
  return *this;
}

Environment Environment::from_process() {
  Variables vars;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // Split at the first "=", so "A=b=c" is the name A with the value "b=c".
    const auto eq = text.find('=');
    // An entry without "=" or with an empty name cannot be looked up by name; skip it.
    if (eq == std::string_view::npos || eq == 0) continue;
    // The first entry of a name wins, as getenv would return it.
    vars.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  Environment env;
  env.vars_ = std::move(vars);
  return env;
}

std::optional<std::string> Environment::get(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::string Environment::get_or(std::string_view name, std::string_view fallback) const {
  std::shared_lock lock(mutex_);
  auto it = vars_.find(name);
  return it == vars_.end() ? std::string(fallback) : it->second;
}

std::string Environment::value(std::string_view name) const { return get_or(name, ""); }

bool Environment::contains(std::string_view name) const {
  std::shared_lock lock(mutex_);
  return vars_.find(name) != vars_.end();
}

void Environment::set(std::string_view name, std::string_view value) {
  check(name, value);
  std::unique_lock lock(mutex_);
  vars_.insert_or_assign(std::string(name), std::string(value));
}

bool Environment::set_if_absent(std::string_view name, std::string_view value) {
  check(name, value);
  std::unique_lock lock(mutex_);
  // A variable that exists with an empty value counts as present and is kept.
  return vars_.try_emplace(std::string(name), std::string(value)).second;
}

void Environment::set_all(const std::vector<std::pair<std::string, std::string>>& values) {
  // Everything is checked before the first change, so one bad pair leaves all variables as they
  // were. For a repeated name the last value wins.
  for (const auto& [name, value] : values) check(name, value);
  std::unique_lock lock(mutex_);
  for (const auto& [name, value] : values) vars_.insert_or_assign(name, value);
}

Environment::Variables Environment::snapshot() const {
  std::shared_lock lock(mutex_);
  return vars_;
}

std::vector<std::string> Environment::envp() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> out;
  out.reserve(vars_.size());
  for (const auto& [name, value] : vars_) out.push_back(name + "=" + value);
  return out;
}

bool Environment::valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool Environment::valid_value(std::string_view value) {
  return value.find('\0') == std::string_view::npos;
}

}  // namespace morvat
