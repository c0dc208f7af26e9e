#pragma once
// Getting the Jimeng tool "dreamina" started and understood: its settings, the direct or WSL mode,
// the executable, the WSL distribution, the argument vector (with the shell line that finds the
// tool inside WSL), path forms for both sides, the decoding of its output, the poll time and the
// version. Everything is read again at each call; nothing here starts a process.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvat {
class Config;
class Environment;
}  // namespace morvat

namespace morvat::jimeng {

// The setting from the environment overlay when it is there and not empty, else straight from
// API/.env ("" when neither has it). Not trimmed.
std::string jimeng_env_value(const Config& config, std::string_view key);

// JIMENG_USE_WSL, trimmed and lower-cased, is one of "1", "wsl", "true", "on", "yes".
bool jimeng_use_wsl(const Config& config);

// WSL mode: the wsl.exe (else wsl) found on the overlay's PATH, else the bare "wsl.exe".
// Direct mode: JIMENG_BIN, else DREAMINA_BIN (the first non-empty one, then trimmed; not checked),
// else dreamina, dreamina.exe, dreamina.cmd on the PATH; "" when none.
std::string jimeng_cli_executable(const Config& config);

// The names of a `wsl -l -q` listing (UTF-16 or UTF-8): NULs and outer blanks removed, leading
// "*" removed, empty lines skipped.
std::vector<std::string> parse_wsl_distributions(std::string_view listing);

struct DistroChoice {
  std::vector<std::string> args;  // "-d" and a name, or nothing (WSL's default)
  std::string console_line;       // the fallback notice to print, or ""
};
// The configured name (trimmed) when the listing is empty or holds it; otherwise the first listed
// name matching ^Ubuntu($|-), with a notice when a configured name was missing.
DistroChoice choose_wsl_distribution(std::string_view configured, const std::vector<std::string>& names);

// The shell line's start in WSL mode: load the profiles, find dreamina, run it. Exactly 291
// characters, ending in a blank.
extern const std::string_view kWslPrelude;

// One argument for a POSIX shell: "" -> '', safe characters bare, else single-quoted.
std::string shell_quote(std::string_view arg);

// The argument vector. Direct: exe and the arguments. WSL: exe, `distro_args`, "-e", "sh", "-lc"
// and the prelude followed by the quoted arguments.
std::vector<std::string> jimeng_command(const std::vector<std::string>& clean_args, const std::string& exe,
                                        bool use_wsl, const std::vector<std::string>& distro_args);

// Backslashes to slashes, then "X:/rest" -> "/mnt/x/rest".
std::string windows_path_to_wsl(std::string_view path);
// Trimmed, then "/mnt/x/rest" -> "X:\rest" with backslashes.
std::string wsl_path_to_windows(std::string_view path);
// The path as the tool must be given it in the current mode.
std::string jimeng_cli_path_arg(const Config& config, std::string_view path);

// UTF-16LE (dropping what does not decode) when a NUL is among the first 200 bytes, else UTF-8
// without a leading BOM, invalid sequences dropped.
std::string decode_wsl_output(std::string_view data);
// Lines without NULs, trimmed; empty lines and WSL's localhost/NAT/proxy warnings dropped.
std::string jimeng_clean_wsl_stderr(std::string_view text);
// (output text, error text), both trimmed. WSL: decode_wsl_output and the stderr cleaning; direct:
// UTF-8 with U+FFFD for invalid bytes.
// The captured bytes are taken over (valid UTF-8 of a direct run is not copied).
std::pair<std::string, std::string> jimeng_decode_cli_output(std::string out, std::string err, bool use_wsl);
// One line of a running child (the login), as the output above decodes its whole text; standard
// error lines are also cleaned.
std::string decode_cli_line(std::string_view line, bool use_wsl, bool is_stderr);

// JIMENG_POLL_SECONDS of the environment overlay (never API/.env): a whole number held to 1..3600;
// `fallback` when absent, empty or not a whole number.
std::int64_t jimeng_poll_seconds(const Environment& env, std::int64_t fallback);
// The same with the start-up default.
std::int64_t jimeng_poll_seconds(const Config& config);

using CliVersion = std::array<std::int64_t, 3>;
// The first "digits.digits.digits" (ASCII digits) anywhere in the text.
std::optional<CliVersion> jimeng_parse_version(std::string_view text);
// Not below the lowest accepted version, compared element by element.
bool jimeng_version_ok(const CliVersion& version);
std::string version_text(const CliVersion& version);  // "1.4.2"

}  // namespace morvat::jimeng
