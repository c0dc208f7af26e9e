#include "shell/preferences.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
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

// The file's path after the probe; 503 when the folder cannot be used.
fs::path user_preferences_path(const Environment& env) {
  const fs::path dir = locations::app_data_dir(env) / "preferences";
  try {
    prove_writable(dir);
  } catch (const std::exception&) {
    throw http::Error(503, STORE_UNAVAILABLE);
  }
  return dir / "user_preferences.json";
}

Json load_user_preferences(const Environment& env) {
  const auto content = files::read(user_preferences_path(env));
  if (!content) return Json::object();
  try {
    Json doc = json::parse(*content);
    return doc.is_object() ? doc : Json::object();
  } catch (const json::ParseError&) {
    return Json::object();
  }
}

void save(const Environment& env, const Json& payload) {
  const fs::path path = user_preferences_path(env);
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
