#pragma once
// The key-and-settings file API/.env: lines of NAME=value with "#" comments, read at start into the
// environment overlay, read directly by the key lookups, and rewritten when keys are saved.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/env.hpp"
#include "core/error.hpp"

namespace morvat {

namespace files {
class PairedFile;
}

// Names and values to write, in order. An empty value clears a key (its line stays, empty).
using EnvUpdates = std::vector<std::pair<std::string, std::string>>;

// A rewrite refused before anything changed: a name outside [A-Za-z_][A-Za-z0-9_]* or a value
// holding a line break or NUL (the one-line format cannot hold it). Answered as 400; the detail
// names the setting but never quotes a value.
class EnvUpdateRefused : public Error {
 public:
  explicit EnvUpdateRefused(std::string detail) : Error(400, Json(std::move(detail))) {}
};

// The file's bytes are not UTF-8 text. The message quotes nothing of the file.
struct EnvFileDecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace envfile {

enum class LineKind { Blank, Comment, Other, Setting };

struct ParsedLine {
  LineKind kind = LineKind::Blank;
  std::string name;        // Setting only: the text before the first "=", trimmed
  std::string value;       // Setting only: the value by the reading rule
};

// Classifies one line (trimmed first) and, for a setting, reads its name and value.
ParsedLine parse_line(std::string_view line);
// The value reading rule: trim; a "..." pair is unquoted with \\ and \" escapes; otherwise
// surrounding double quotes and then single quotes are stripped.
std::string read_value(std::string_view raw);
// The value writing rule: empty text or text holding white space, "#", "'" or '"' is quoted with
// backslashes doubled and double quotes escaped; anything else is written as it is.
std::string env_quote(std::string_view value);

// File bytes to text: a leading byte-order mark is dropped; throws EnvFileDecodeError unless the
// rest is valid UTF-8.
std::string decode(std::string_view bytes);
// Lines split at every line break of the splitlines set (LF, CR, CR LF, VT, FF, 0x1C-0x1E,
// U+0085, U+2028, U+2029).
std::vector<std::string> split_lines(std::string_view text);

// The value of the first setting line named `name` (compared exactly).
std::optional<std::string> find_value(std::string_view text, std::string_view name);

// What a rewrite produces: every line of a written name replaced (duplicates stay duplicates),
// other lines copied unchanged, new names appended in order, trailing white space of the whole
// text removed and one final line break added. A name given twice takes its last value.
std::string rewrite(std::string_view text, const EnvUpdates& updates);

// Names a rewrite accepts: [A-Za-z_][A-Za-z0-9_]*.
bool valid_setting_name(std::string_view name);
// Values a rewrite accepts: no line break of the splitlines set and no NUL, so that the value
// reads back unchanged and cannot add lines.
bool valid_setting_value(std::string_view value);
// Throws EnvUpdateRefused for the first name or value a rewrite would refuse. Callers that write
// other files along with API/.env check first, so a refusal leaves everything unchanged.
void check_updates(const EnvUpdates& updates);

}  // namespace envfile

struct EnvLoadResult {
  std::size_t applied = 0;              // variables set from the file
  std::vector<std::string> messages;    // one line per problem, meant for standard output
};

// One settings file. Rewrites are serialised by this object's mutex, so two saves of different
// names both persist; readers never see a half-written file because the rewrite replaces it
// atomically. It is the first file of the provider settings' save (files::PairedFile): while a
// save of it waits unfinished, loads and lookups read what was last answered and a rewrite starts
// from it.
class EnvFile {
 public:
  // `path` is API/.env below the user data folder; `data_dir` is the data folder created with it.
  EnvFile(std::filesystem::path path, std::filesystem::path data_dir);
  ~EnvFile();
  EnvFile(const EnvFile&) = delete;
  EnvFile& operator=(const EnvFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Creates the API folder (0700) and the data folder when missing, and an empty file (0600)
  // when missing; an existing file is left untouched. Never throws: problems come back as
  // messages ("初始化 API 配置目录失败: ...").
  std::vector<std::string> ensure_runtime_config_files() const;

  // Copies the file's settings into `env` without replacing variables that already exist, even
  // empty ones; of several lines of one name the first wins. A line whose name is empty or holds
  // NUL is skipped and reported by its number, and the load goes on. Never throws.
  EnvLoadResult load_env_file(Environment& env) const;

  // The value of `key` (trimmed; compared exactly) read from the file now; "" when the key is
  // empty, the file is missing or unreadable, or no line names it. Never throws.
  std::string read_api_env_value(std::string_view key) const;

  // Writes the values into the file and then into `env`. Refuses bad names and values with
  // EnvUpdateRefused before touching anything; a failure to read or write the file throws
  // (std::system_error, EnvFileDecodeError) and leaves both the file and `env` unchanged.
  void update_env_values(const EnvUpdates& updates, Environment& env);
  // The same, for a save of which the file is one part: `then` (the save's other part, such as
  // another file) runs once the file holds the new values, still under the rewrite lock and
  // before `env` changes. When it throws, the file's earlier bytes are put back (the old file is
  // kept under a second name until then, so putting it back is a rename that needs no room on a
  // full disk) and its exception goes on: a failed save leaves the file and `env` as they were.
  void update_env_values(const EnvUpdates& updates, Environment& env, const std::function<void()>& then);

  // The stop's last step: earlier content that an unfinished save left with this object goes back
  // in place (what cannot waits on disk for the next start). Idempotent; never throws.
  void finish() noexcept;

 private:
  std::filesystem::path path_;
  std::filesystem::path data_dir_;
  std::mutex rewrite_mutex_;
  std::unique_ptr<files::PairedFile> stored_;
};

}  // namespace morvat
