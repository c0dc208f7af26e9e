#pragma once
// The process environment as the program sees it: an overlay filled once from the real environment
// at start and changed only here. glibc's setenv is not thread-safe, so nothing in the program calls
// it; child processes receive an explicit snapshot instead.
#include <map>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvat {

// A name or value the environment cannot hold: an empty name, a name with "=" or NUL, a value
// with NUL. The message never quotes the value.
struct EnvError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

class Environment {
 public:
  using Variables = std::map<std::string, std::string, std::less<>>;

  Environment() = default;
  explicit Environment(Variables vars);   // throws EnvError for a name or value it cannot hold
  Environment(const Environment& other);
  Environment& operator=(const Environment& other);

  // The real environment of this process, read once (call it before other threads start).
  static Environment from_process();

  // Unset and empty are different: nullopt means unset.
  std::optional<std::string> get(std::string_view name) const;
  // The value, or `fallback` when unset (an empty value is returned as it is).
  std::string get_or(std::string_view name, std::string_view fallback) const;
  // The value, or "" when unset.
  std::string value(std::string_view name) const;
  bool contains(std::string_view name) const;

  void set(std::string_view name, std::string_view value);
  // Sets the variable only when it does not exist yet; true when it was set.
  bool set_if_absent(std::string_view name, std::string_view value);
  // Sets several variables at once: a reader sees all of them changed or none.
  void set_all(const std::vector<std::pair<std::string, std::string>>& values);

  // A copy for a child process, and the same as "NAME=value" texts for an environment block.
  Variables snapshot() const;
  std::vector<std::string> envp() const;

  // Names the environment can hold: not empty, no "=", no NUL. Values: no NUL.
  static bool valid_name(std::string_view name);
  static bool valid_value(std::string_view value);

 private:
  mutable std::shared_mutex mutex_;
  Variables vars_;
};

}  // namespace morvat
