/*
 * Works out how to start the command-line tool, directly or inside WSL, and turns its raw bytes
 * back into text. The WSL switch from the configuration steers most of it: which program is
 * launched, whether arguments become one quoted shell line, how paths are written and how output
 * is decoded. The distribution listing is decoded and parsed first, then a choice made from it
 * supplies the extra arguments for the command. The functions keep no changing state; the patterns
 * they hold are built once and stay constant.
 */
#include "jimeng/launch.hpp"

#include <algorithm>
#include <limits>

#include "core/config.hpp"
#include "core/regex.hpp"
#include "core/tables.hpp"
#include "core/text.hpp"
#include "jimeng/mapping.hpp"
#include "platform/process.hpp"

namespace morvat::jimeng {

namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Characters outside this set make shell_quote wrap the whole argument. Bytes of non-ASCII text
// fail the test too, so such text is quoted.
bool is_bare_shell_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

// UTF-8, invalid sequences left out (not replaced).
std::string utf8_dropping_invalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // The loop advances by the decoded length even for invalid input, so it relies on that length
    // never being zero.
    const text::Decoded d = text::decode_one(s, i);
    if (d.valid) out.append(s.substr(i, d.length));
    i += d.length;
  }
  return out;
}

// Works in 16-bit units, low byte first. A surrogate pair becomes one code point: D83D DE00 gives
// 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
std::string utf16le_dropping_invalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const std::size_t units = s.size() / 2;  // a trailing odd byte cannot decode
  auto unit = [&](std::size_t k) {
    // The unsigned casts stop a byte of 0x80 or more from sign-extending and spoiling the other
    // half of the unit.
    return static_cast<char16_t>(static_cast<unsigned char>(s[2 * k]) |
                                 (static_cast<unsigned char>(s[2 * k + 1]) << 8));
  };
  for (std::size_t k = 0; k < units; ++k) {
    const char16_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (k + 1 < units) {
        // The next unit is only looked at here. It is consumed when it completes the pair;
        // otherwise the loop decodes it on its own.
        const char16_t v = unit(k + 1);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          text::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00));
          ++k;
        }
      }
      continue;  // a lone high surrogate is dropped
    }
    if (u >= 0xDC00 && u <= 0xDFFF) continue;
    text::append_utf8(out, u);
  }
  return out;
}

std::string without_nuls(std::string_view s) {
  std::string out(s);
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  return out;
}

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// Needs both "localhost" and "wsl", plus one of the three proxy words, so an ordinary error that
// mentions only localhost is kept.
bool is_proxy_warning(std::string_view line) {
  const std::string low = text::lower(line);
  return contains(low, "localhost") && contains(low, "wsl") &&
         (contains(low, "nat") || contains(low, "proxy") || contains(line, "代理"));
}

// Expects digits only; an empty view gives 0. The check runs before the multiplication: the
// largest v let through is 922337203685477570, and ten times that plus 9 still fits. Beyond it the
// result is the maximum, so a huge version part compares as very large instead of overflowing.
std::int64_t saturating_number(std::string_view digits) {
  std::int64_t v = 0;
  for (char c : digits) {
    if (v > std::numeric_limits<std::int64_t>::max() / 10 - 10) return std::numeric_limits<std::int64_t>::max();
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// Ends with the quoted program and a space, so that arguments can be appended directly. Output of
// the profile files is discarded to keep it out of the tool's own. The program is looked up on the
// PATH first, then up to four levels below the home directory; if neither finds it, the shell
// exits with 127.
const std::string_view kWslPrelude =
    ". ~/.profile >/dev/null 2>&1 || true; . ~/.bashrc >/dev/null 2>&1 || true; "
    "DREAMINA_BIN=$(command -v dreamina || find \"$HOME\" -maxdepth 4 -type f -name dreamina 2>/dev/null | "
    "head -n 1); if [ -z \"$DREAMINA_BIN\" ]; then echo 'dreamina CLI not found in WSL' >&2; exit 127; fi; "
    "\"$DREAMINA_BIN\" ";

// A variable that is set but empty counts as unset, so the API settings are consulted then too.
std::string jimeng_env_value(const Config& config, std::string_view key) {
  std::string v = config.env().value(key);
  if (!v.empty()) return v;
  return config.read_api_env_value(key);
}

bool jimeng_use_wsl(const Config& config) {
  const std::string v = text::lower(text::trim(jimeng_env_value(config, "JIMENG_USE_WSL")));
  return v == "1" || v == "wsl" || v == "true" || v == "on" || v == "yes";
}

// In WSL mode the result is never empty, because the bare name stands in when the search fails.
// Otherwise a configured program is returned without checking that it exists, and an empty result
// means nothing was configured or found.
std::string jimeng_cli_executable(const Config& config) {
  const std::string path = config.env().value("PATH");
  auto first_found = [&](std::initializer_list<std::string_view> names) -> std::string {
    for (std::string_view name : names) {
      if (auto found = platform::find_executable(name, path)) return found->string();
    }
    return {};
  };
  if (jimeng_use_wsl(config)) {
    std::string wsl = first_found({"wsl.exe", "wsl"});
    return wsl.empty() ? "wsl.exe" : wsl;
  }
  std::string configured = jimeng_env_value(config, "JIMENG_BIN");
  if (configured.empty()) configured = jimeng_env_value(config, "DREAMINA_BIN");
  configured = trimmed(configured);
  if (!configured.empty()) return configured;
  return first_found({"dreamina", "dreamina.exe", "dreamina.cmd"});
}

// Takes the undecoded bytes of the listing. Leading asterisks are removed along with the space
// after them, so "* Ubuntu" yields "Ubuntu"; blank lines are skipped.
std::vector<std::string> parse_wsl_distributions(std::string_view listing) {
  std::vector<std::string> names;
  for (const std::string& line : text::splitlines(decode_wsl_output(listing))) {
    std::string name = trimmed(without_nuls(line));
    if (name.empty()) continue;
    name.erase(0, name.find_first_not_of('*'));
    name = trimmed(name);
    names.push_back(std::move(name));
  }
  return names;
}

// A configured name is accepted if it is listed, or if the list is empty and there is nothing to
// check it against. Otherwise console_line reports the mismatch and the first Ubuntu entry is
// used: "Ubuntu" and "Ubuntu-22.04" match, "Ubuntu2" does not. With no match args stays empty,
// which leaves the choice to WSL's default.
DistroChoice choose_wsl_distribution(std::string_view configured_raw, const std::vector<std::string>& names) {
  static const Regex ubuntu("^Ubuntu($|-)");
  DistroChoice choice;
  const std::string configured = trimmed(configured_raw);
  if (!configured.empty()) {
    if (names.empty() || std::find(names.begin(), names.end(), configured) != names.end()) {
      choice.args = {"-d", configured};
      return choice;
    }
    std::string listed;
    for (const std::string& n : names) listed += (listed.empty() ? "'" : ", '") + n + "'";
    choice.console_line = "JIMENG_WSL_DISTRO=" + configured + " 不存在，已回退自动选择。可用发行版：[" + listed + "]";
  }
  for (const std::string& n : names) {
    if (ubuntu.search(n)) {
      choice.args = {"-d", n};
      break;
    }
  }
  return choice;
}

// An empty argument must become a pair of quotes, or it would vanish from the command line. A
// single quote inside closes the quoting, adds a double-quoted quote and reopens it: it's becomes
// 'it'"'"'s'.
std::string shell_quote(std::string_view arg) {
  if (arg.empty()) return "''";
  if (std::all_of(arg.begin(), arg.end(), is_bare_shell_char)) return std::string(arg);
  return "'" + text::replace_all(arg, "'", "'\"'\"'") + "'";
}

// Run directly, the arguments stay separate and need no quoting; distro_args is ignored. Through
// WSL, sh -lc takes a single command string, so they are quoted and joined behind the prelude:
// {"text2image", "--prompt=a b"} ends the line as text2image '--prompt=a b'.
std::vector<std::string> jimeng_command(const std::vector<std::string>& clean_args, const std::string& exe,
                                        bool use_wsl, const std::vector<std::string>& distro_args) {
  std::vector<std::string> argv{exe};
  if (!use_wsl) {
    argv.insert(argv.end(), clean_args.begin(), clean_args.end());
    return argv;
  }
  std::string line(kWslPrelude);
  for (std::size_t i = 0; i < clean_args.size(); ++i) {
    if (i > 0) line += ' ';
    line += shell_quote(clean_args[i]);
  }
  argv.insert(argv.end(), distro_args.begin(), distro_args.end());
  for (const char* a : {"-e", "sh", "-lc"}) argv.emplace_back(a);
  argv.push_back(std::move(line));
  return argv;
}

// "C:\a\b.png" becomes "/mnt/c/a/b.png". A path without a drive keeps its place, but its
// backslashes still turn into slashes.
std::string windows_path_to_wsl(std::string_view path) {
  static const Regex drive("^([A-Za-z]):/(.*)$");
  std::string p = text::replace_all(path, "\\", "/");
  const auto m = drive.match(p);
  if (!m) return p;
  return "/mnt/" + text::ascii_lower(m->group(1)) + "/" + std::string(m->group(2));
}

// The reverse mapping: "/mnt/c/a/b.png" becomes "C:\a\b.png". Other paths come back trimmed but
// otherwise unchanged.
std::string wsl_path_to_windows(std::string_view path) {
  static const Regex mounted("^/mnt/([A-Za-z])/(.*)$");
  const std::string p = trimmed(path);
  const auto m = mounted.match(p);
  if (!m) return p;
  std::string drive(m->group(1));
  // Clearing bit 0x20 upper-cases an ASCII letter (0x63 to 0x43), and the pattern admits nothing
  // else here.
  drive[0] = static_cast<char>(drive[0] & ~0x20);
  return drive + ":\\" + text::replace_all(m->group(2), "/", "\\");
}

std::string jimeng_cli_path_arg(const Config& config, std::string_view path) {
  return jimeng_use_wsl(config) ? windows_path_to_wsl(path) : std::string(path);
}

std::string decode_wsl_output(std::string_view data) {
  if (data.empty()) return {};
  // ASCII characters in UTF-16LE carry a zero high byte, so a NUL near the start marks that
  // encoding. Only the first 200 bytes are searched; without a NUL there, the data is read as
  // UTF-8.
  if (data.substr(0, 200).find('\0') != std::string_view::npos) return utf16le_dropping_invalid(data);
  if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
  return utf8_dropping_invalid(data);
}

std::string jimeng_clean_wsl_stderr(std::string_view text_in) {
  std::string out;
  for (const std::string& raw : text::splitlines(text_in)) {
    const std::string line = trimmed(without_nuls(raw));
    if (line.empty() || is_proxy_warning(line)) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return trimmed(out);
}

std::pair<std::string, std::string> jimeng_decode_cli_output(std::string out, std::string err, bool use_wsl) {
  // Tool outputs can be megabytes: decode without a copy where the bytes are already valid and
  // trim in place.
  auto decode = [use_wsl](std::string bytes) {
    std::string t;
    if (use_wsl) {
      t = decode_wsl_output(bytes);
    } else if (text::is_valid_utf8(bytes)) {
      t = std::move(bytes);
    } else {
      t = text::sanitize_utf8(bytes);
    }
    const std::string_view kept = text::trim(t);
    if (kept.empty()) return std::string();
    // The view points into t, so the offset is taken before t changes. Cutting the tail first
    // keeps that offset valid: for "  ok\n" front is 2, the string shrinks to 4 characters, then
    // loses its first 2.
    const std::size_t front = static_cast<std::size_t>(kept.data() - t.data());
    t.resize(front + kept.size());
    t.erase(0, front);
    return t;
  };
  std::string err_text = decode(std::move(err));
  if (use_wsl) err_text = jimeng_clean_wsl_stderr(err_text);
  std::string out_text = decode(std::move(out));
  return {std::move(out_text), std::move(err_text)};
}

// The encoding is judged for this line alone. A stderr line is cleaned with or without WSL, and
// comes back empty if it was just the proxy warning; a stdout line keeps its surrounding spaces.
std::string decode_cli_line(std::string_view line, bool use_wsl, bool is_stderr) {
  std::string decoded = use_wsl ? decode_wsl_output(line) : text::sanitize_utf8(line);
  return is_stderr ? jimeng_clean_wsl_stderr(decoded) : decoded;
}

// Only a parsed value is clamped, so "9999" gives 3600; the fallback is returned as it is.
std::int64_t jimeng_poll_seconds(const Environment& env, std::int64_t fallback) {
  const std::optional<std::string> raw = env.get("JIMENG_POLL_SECONDS");
  if (!raw || raw->empty()) return fallback;
  const std::optional<std::int64_t> n = whole_number(*raw);
  if (!n) return fallback;
  return std::clamp<std::int64_t>(*n, 1, 3600);
}

std::int64_t jimeng_poll_seconds(const Config& config) {
  return jimeng_poll_seconds(config.env(), config.settings()->jimeng_default_poll_seconds);
}

// Takes the first three-part number anywhere in the text: "v1.4.2-beta" gives 1, 4, 2. Two parts
// alone, as in "1.4", give no version.
std::optional<CliVersion> jimeng_parse_version(std::string_view text_in) {
  static const Regex version("([0-9]+)\\.([0-9]+)\\.([0-9]+)");
  const auto m = version.search(text_in);
  if (!m) return std::nullopt;
  return CliVersion{saturating_number(m->group(1)), saturating_number(m->group(2)),
                    saturating_number(m->group(3))};
}

// Parts are compared as numbers from the left, so 1.10.0 ranks above 1.9.5, which a text
// comparison would reverse.
bool jimeng_version_ok(const CliVersion& v) {
  const auto& min = tables::JIMENG_MIN_CLI_VERSION;
  return v >= CliVersion{min[0], min[1], min[2]};
}

std::string version_text(const CliVersion& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

}  // namespace morvat::jimeng
