/*
 * Reads and rewrites a settings file of NAME=value lines and carries its values into the
 * environment overlay. The envfile functions work on text alone: they parse lines, quote values
 * and merge updates while keeping comments and unknown lines. EnvFile adds the disk side: loading
 * fills only variables that are not set yet, while an update checks the names and values, rewrites
 * the file under a lock and then overwrites the variables. Loading and single lookups report
 * trouble softly, as messages or an empty string, but a failed update throws.
 */
#include "core/env_file.hpp"

#include <optional>
#include <system_error>
#include <unordered_map>

#include "core/files.hpp"
#include "core/files_paired.hpp"
#include "core/text.hpp"

namespace morvat {

namespace fs = std::filesystem;

namespace envfile {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// An empty value is written as "" so that it is visibly set. A backslash alone needs no quotes,
// because read_value undoes escapes only inside double quotes.
bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  for (char32_t cp : text::to_u32(value)) {
    if (cp == U'#' || cp == U'\'' || cp == U'"' || text::is_space(cp)) return true;
  }
  return false;
}

}  // namespace

// A line such as "=x" still counts as a Setting, with an empty name; load_env_file skips it with a
// message.
ParsedLine parse_line(std::string_view line) {
  ParsedLine out;
  const std::string_view trimmed = text::trim(line);
  if (trimmed.empty()) {
    out.kind = LineKind::Blank;
  } else if (trimmed.front() == '#') {
    out.kind = LineKind::Comment;
  } else if (const auto eq = trimmed.find('='); eq == std::string_view::npos) {
    out.kind = LineKind::Other;
  } else {
    out.kind = LineKind::Setting;
    out.name = std::string(text::trim(trimmed.substr(0, eq)));
    out.value = read_value(trimmed.substr(eq + 1));
  }
  return out;
}

std::string read_value(std::string_view raw) {
  const std::string_view value = text::trim(raw);
  // The size check keeps a lone double quote from counting as both the opening and the closing
  // one.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    const std::string_view inner = value.substr(1, value.size() - 2);
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\' && i + 1 < inner.size() && (inner[i + 1] == '\\' || inner[i + 1] == '"')) {
        out.push_back(inner[++i]);
      } else {
        out.push_back(inner[i]);
      }
    }
    return out;
  }
  return std::string(text::trim_chars(text::trim_chars(value, "\""), "'"));
}

// The inverse of read_value for quoted values: a"b c is written as "a\"b c" and reads back
// unchanged.
std::string env_quote(std::string_view value) {
  if (!needs_quotes(value)) return std::string(value);
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string decode(std::string_view bytes) {
  // The mark has to go before parsing, or it would become part of the first name. A rewrite
  // therefore saves the file without it.
  if (bytes.substr(0, kBom.size()) == kBom) bytes.remove_prefix(kBom.size());
  if (!text::is_valid_utf8(bytes)) throw EnvFileDecodeError("the file is not valid UTF-8 text");
  return std::string(bytes);
}

std::vector<std::string> split_lines(std::string_view text) { return text::splitlines(text); }

// The first line with the name wins, as in load_env_file, where a later duplicate finds the
// variable already set.
std::optional<std::string> find_value(std::string_view text, std::string_view name) {
  for (const std::string& line : split_lines(text)) {
    ParsedLine parsed = parse_line(line);
    if (parsed.kind == LineKind::Setting && parsed.name == name) return std::move(parsed.value);
  }
  return std::nullopt;
}

// Replaces lines in place and appends names the text does not have. Updating A to 3 and B to 4 in
// the lines A=1, #x, A=2 gives A=3, #x, A=3, B=4.
std::string rewrite(std::string_view text, const EnvUpdates& updates) {
  // Later values of a repeated name win; the name keeps its first position.
  std::vector<std::pair<std::string, std::string>> ordered;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& [name, value] : updates) {
    auto [it, inserted] = index.try_emplace(name, ordered.size());
    if (inserted) {
      ordered.emplace_back(name, value);
    } else {
      ordered[it->second].second = value;
    }
  }

  std::vector<bool> written(ordered.size(), false);
  std::string out;
  out.reserve(text.size() + 64 * ordered.size());
  bool first = true;
  auto append_line = [&](std::string_view line) {
    if (!first) out.push_back('\n');
    out += line;
    first = false;
  };

  for (const std::string& line : split_lines(text)) {
    const ParsedLine parsed = parse_line(line);
    if (parsed.kind == LineKind::Setting) {
      if (auto it = index.find(parsed.name); it != index.end()) {
        const auto& [name, value] = ordered[it->second];
        append_line(name + "=" + env_quote(value));
        // Only keeps the name from being appended below. Further lines with the same name are
        // still replaced, so no old value stays behind in a duplicate.
        written[it->second] = true;
        continue;
      }
    }
    append_line(line);
  }
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    if (!written[i]) append_line(ordered[i].first + "=" + env_quote(ordered[i].second));
  }

  // Blank lines at the end are dropped and one newline is put back, so repeated saves do not make
  // the file grow.
  std::string result(text::rtrim(out));
  result.push_back('\n');
  return result;
}

// Stricter than Environment::valid_name: a name like MY-KEY is loaded from a file edited by hand
// but is refused in an update.
bool valid_setting_name(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name.front())) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// A line break would end the setting early, and the rest of the value would be read as a line of
// its own.
bool valid_setting_value(std::string_view value) {
  return value.find('\0') == std::string_view::npos && !text::has_line_break(value);
}

// Throws at the first bad entry. The message may give the setting's name but not its value.
void check_updates(const EnvUpdates& updates) {
  for (const auto& [name, value] : updates) {
    if (!valid_setting_name(name)) {
      throw EnvUpdateRefused("设置名称不合法：只能包含英文字母、数字和下划线，且不能以数字开头");
    }
    if (!valid_setting_value(value)) {
      throw EnvUpdateRefused("设置 " + name + " 的值不能包含换行符或 NUL 字符");
    }
  }
}

}  // namespace envfile

// The paired file is built from the member path_, because the parameter has been moved from.
EnvFile::EnvFile(fs::path path, fs::path data_dir)
    : path_(std::move(path)), data_dir_(std::move(data_dir)), stored_(std::make_unique<files::PairedFile>(path_)) {}

EnvFile::~EnvFile() = default;

void EnvFile::finish() noexcept { stored_->finish(); }

namespace {

// Creates the folder of the settings file; a folder this call creates is private to the user.
void create_private_folder(const fs::path& folder) {
  if (fs::is_directory(folder)) return;
  fs::create_directories(folder);
  // Applies to the last folder only; parents created on the way keep their default permissions.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

}  // namespace

std::vector<std::string> EnvFile::ensure_runtime_config_files() const {
  std::vector<std::string> messages;
  try {
    create_private_folder(path_.parent_path());
    fs::create_directories(data_dir_);
    if (!fs::exists(path_)) {
      if (files::create_exclusive(path_, "")) {
        // Only a file made by this call is restricted, so the permissions of an existing file are
        // left as they are.
        fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
      }
    }
  } catch (const std::exception& e) {
    // Caught here so that a read-only or full disk becomes a message and start-up goes on.
    messages.push_back(std::string("初始化 API 配置目录失败: ") + e.what());
  }
  return messages;
}

EnvLoadResult EnvFile::load_env_file(Environment& env) const {
  EnvLoadResult result;
  try {
    const std::optional<std::string> bytes = stored_->read();
    // A missing file is not a problem: nothing is applied and no message is added.
    if (!bytes) return result;
    // Decoding comes before the first variable is set, so a file that is not valid text changes
    // nothing.
    const std::string content = envfile::decode(*bytes);
    const std::vector<std::string> lines = envfile::split_lines(content);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const envfile::ParsedLine parsed = envfile::parse_line(lines[i]);
      if (parsed.kind != envfile::LineKind::Setting) continue;
      if (!Environment::valid_name(parsed.name) || !Environment::valid_value(parsed.value)) {
        // Skip just this line: dropping every later key because of one typo loses settings.
        result.messages.push_back("加载 API/.env 失败: 第 " + std::to_string(i + 1) +
                                  " 行的名称为空或含有不允许的字符，已跳过");
        continue;
      }
      // Variables that already exist win over the file and are not counted in `applied`.
      if (env.set_if_absent(parsed.name, parsed.value)) ++result.applied;
    }
  } catch (const std::exception& e) {
    result.messages.push_back(std::string("加载 API/.env 失败: ") + e.what());
  }
  return result;
}

std::string EnvFile::read_api_env_value(std::string_view key) const {
  // Parsed names are trimmed, so the key is trimmed too, or a stray space would never match.
  const std::string_view name = text::trim(key);
  if (name.empty()) return "";
  try {
    const std::optional<std::string> bytes = stored_->read();
    if (!bytes) return "";
    // A missing file, a missing name, an empty value and a read error all give "", and the caller
    // cannot tell them apart.
    return envfile::find_value(envfile::decode(*bytes), name).value_or("");
  } catch (const std::exception&) {
    return "";
  }
}

void EnvFile::update_env_values(const EnvUpdates& updates, Environment& env) {
  update_env_values(updates, env, {});
}

void EnvFile::update_env_values(const EnvUpdates& updates, Environment& env, const std::function<void()>& then) {
  // Checked before the lock and before the disk is touched, so a refused update leaves no trace.
  envfile::check_updates(updates);

  // Held from reading the old text to setting the environment. Otherwise two saves could start
  // from the same text, and the later one would lose the other's change.
  std::lock_guard lock(rewrite_mutex_);
  create_private_folder(path_.parent_path());
  // What an unfinished save refused goes first: the rewrite starts from what was last answered.
  stored_->settle();
  // Stays empty when there is no file yet, and the rewrite then consists of the updates alone.
  std::string current;
  if (fs::exists(path_)) current = envfile::decode(files::read_or_throw(path_));
  // When `then` fails, the old file comes back and its failure is what the caller hears.
  stored_->write(envfile::rewrite(current, updates), fs::perms::owner_read | fs::perms::owner_write, then);
  // Only a saved file reaches the environment, so a failed save changes nothing.
  env.set_all(updates);
}

}  // namespace morvat
