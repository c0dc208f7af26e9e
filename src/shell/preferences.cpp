#include "shell/preferences.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "core/files.hpp"
#include "core/locations.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "http/binding.hpp"
#include "http/error.hpp"

namespace morvat::shell {

namespace {

namespace fs = std::filesystem;

constexpr const char* STORE_UNAVAILABLE = "本地偏好存储不可用";

bool accepted_theme(const std::string& theme) {
  return theme == "aurora-light" || theme == "studio-gray";
}

// Creates the folder and proves it writable with ".write-probe" (written, synced, deleted).
void prove_writable(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path probe = dir / ".write-probe";
  std::FILE* f = std::fopen(probe.c_str(), "wb");
  if (!f) throw std::system_error(errno, std::generic_category(), probe.string());
  const bool written = std::fwrite("ok", 1, 2, f) == 2 && std::fflush(f) == 0 &&
                       ::fsync(::fileno(f)) == 0;
  const int saved = errno;
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    std::error_code ignored;
    fs::remove(probe, ignored);
    throw std::system_error(saved, std::generic_category(), probe.string());
  }
  fs::remove(probe);
}

// Folders this process has proven writable with the full probe.
std::mutex proven_mutex;
std::set<fs::path> proven_dirs;

// The file's path once its folder is known to be usable; 503 when it is not. `full` runs the
// probe file (created, written, synced, deleted) every time, as a save does. A read runs it the
// first time it meets the folder, and afterwards only asks the system whether the folder is
// still there and writable: a probe file synced to disk on every read cost each GET a disk flush.
fs::path user_preferences_path(const Environment& env, bool full) {
  const fs::path dir = locations::app_data_dir(env) / "preferences";
  try {
    if (!full) {
      std::lock_guard lock(proven_mutex);
      std::error_code ec;
      if (proven_dirs.count(dir) && fs::is_directory(dir, ec) && ::access(dir.c_str(), W_OK) == 0)
        return dir / "user_preferences.json";
    }
    prove_writable(dir);
    std::lock_guard lock(proven_mutex);
    proven_dirs.insert(dir);
  } catch (const std::exception&) {
    std::lock_guard lock(proven_mutex);
    proven_dirs.erase(dir);
    throw http::Error(503, STORE_UNAVAILABLE);
  }
  return dir / "user_preferences.json";
}

Json load_user_preferences(const Environment& env) {
  std::optional<std::string> content;
  try {
    content = files::read(user_preferences_path(env, false));
  } catch (const std::system_error&) {
    // No verdict on the file: a save from an empty object would drop its other keys.
    throw http::Error(503, STORE_UNAVAILABLE);
  }
  if (!content) return Json::object();
  try {
    Json doc = json::parse(*content);
    return doc.is_object() ? doc : Json::object();
  } catch (const json::ParseError&) {
    return Json::object();
  }
}

void save(const Environment& env, const Json& payload) {
  const fs::path path = user_preferences_path(env, true);
  try {
    files::write_atomic(path, json::dump_pretty(payload, 2));
  } catch (const std::exception&) {
    throw http::Error(503, STORE_UNAVAILABLE);
  }
}

}  // namespace

http::Response get_user_preferences(const Environment& env) {
  const Json stored = load_user_preferences(env);
  const Json* theme = value::get(stored, "theme");
  const bool known = theme && theme->is_string() && accepted_theme(theme->get<std::string>());
  return http::Response::json(Json{{"theme", known ? *theme : Json(nullptr)}});
}

http::Response save_user_preferences(http::Request& request, const Environment& env) {
  http::Binder binder(request);
  const Json payload = binder.body_object();
  binder.finish();
  const Json* received = value::get(payload, "theme");
  const std::string theme =
      text::lower(text::trim(value::is_empty(received) ? std::string() : value::text_form(*received)));
  if (!accepted_theme(theme)) throw http::Error(400, "不支持的主题偏好");
  Json stored = load_user_preferences(env);
  stored["theme"] = theme;
  save(env, stored);
  return http::Response::json(Json{{"theme", theme}});
}

}  // namespace morvat::shell
