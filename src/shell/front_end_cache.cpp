/*
 * Each save handler reduces the request body to a fixed set of keys, writes the result and answers
 * with that same document, so the front end sees exactly what was stored. Each read handler builds
 * the path afresh, treats a missing and an unparsable file alike, and falls back to the defaults
 * for the support settings or to 404 for the other two. The remote configuration passes the same
 * check on saving and on reading, because a file on disk may have changed in between. The handlers
 * share no state in memory: the files are the only link between a save and a later read.
 */
#include "shell/front_end_cache.hpp"

#include <exception>
#include <optional>
#include <string>

#include "core/files.hpp"
#include "core/locations.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "http/binding.hpp"
#include "http/error.hpp"

namespace morvat::shell {

namespace {

// Sent with status 503 by the save handlers alone; a failed read answers the defaults or an
// English 404 body instead.
constexpr const char* SUPPORT_UNAVAILABLE = "Support Config 本地缓存不可用";
constexpr const char* REMOTE_UNAVAILABLE = "Remote Config 本地缓存不可用";
constexpr const char* HELP_UNAVAILABLE = "Help Center 本地缓存不可用";

// Optional top-level sections of the remote configuration. One that is missing or not an object is
// dropped without an error, and a top-level key that is neither listed here nor set by the
// normalizer never reaches the file.
constexpr const char* REMOTE_SECTIONS[] = {
    "feature_routes",     "provider_routes", "model_routes",
    "prompt_versions",    "feature_parameters", "timeouts",
    "retry_policy",       "fallback_policy", "maintenance_flags",
};

// <app data>/<folder>/<name>, the folder created when missing (throws when it cannot be).
fs::path cache_path(const Environment& env, const char* folder, const char* name) {
  const fs::path dir = locations::app_data_dir(env) / folder;
  // Runs for reads too, so the first read already creates the folder; a folder that exists is no
  // error.
  fs::create_directories(dir);
  return dir / name;
}

// The stored document when it is a JSON value; nullopt when the file is missing or damaged.
std::optional<Json> read_document(const fs::path& path) {
  const auto content = files::read(path);
  if (!content) return std::nullopt;
  try {
    // Only a parse error counts as damage; another exception goes on to the catch of the calling
    // handler.
    return json::parse(*content);
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
}

void write_document(const fs::path& path, const Json& document) {
  files::write_atomic(path, json::dump_pretty(document, 2));
}

// The text form of the first of the keys that is not blank; "" when all are blank.
std::string first_text(const Json& payload, std::initializer_list<const char*> keys) {
  // The order of the keys is their priority: with a blank "published_at" the value of "updated_at"
  // is taken.
  for (const char* key : keys) {
    const Json* v = value::get(payload, key);
    if (!value::is_empty(v)) return value::text_form(*v);
  }
  return "";
}

Json body_object(http::Request& request) {
  http::Binder binder(request);
  Json payload = binder.body_object();
  binder.finish();
  return payload;
}

Json error_object(const char* text) { return Json{{"error", text}}; }

}  // namespace

// The keys double as the list of accepted ones: reading and saving both loop over this object and
// ignore what is not in it.
Json support_config_defaults() {
  return Json{
      {"support_qq", "800012345"},
      {"support_hours", "工作日 09:00 - 18:00"},
      {"support_help_enabled", true},
      {"support_help_url", ""},
      {"support_message",
       "使用软件、生成失败、授权或账号遇到问题时，请联系 Morvat 客服团队。"},
  };
}

Json normalize_remote_config_cache(const Json& received) {
  // Anything but an object becomes an empty one, which then fails the status check instead of
  // needing a check of its own.
  const Json payload = received.is_object() ? received : Json::object();
  // Case and outer blanks do not count, so " published " passes as "PUBLISHED".
  const std::string status =
      text::upper(text::trim(first_text(payload, {"status", "publish_status"})));
  const std::string version =
      std::string(text::trim(first_text(payload, {"config_manifest_version", "manifest_version"})));
  const Json* configs = value::get(payload, "configs");
  // Tested before the format, so a document with both faults is refused as not published.
  if (status != "PUBLISHED") throw http::Error(400, "Remote Config 不是 PUBLISHED 配置");
  if (version.empty() || !configs || !configs->is_object()) {
    throw http::Error(400, "Remote Config 格式无效");
  }
  Json out = Json::object();
  out["config_manifest_version"] = version;
  out["configs"] = *configs;
  // The output uses the key names that are looked up first above, so a stored document passes this
  // function again when it is read back.
  out["status"] = "PUBLISHED";
  out["published_at"] = first_text(payload, {"published_at", "updated_at"});
  for (const char* section : REMOTE_SECTIONS) {
    const Json* v = value::get(payload, section);
    if (v && v->is_object()) out[section] = *v;
  }
  return out;
}

Json normalize_help_center_cache(const Json& payload) {
  auto text_or = [&](const char* key, const char* fallback) {
    const Json* v = value::get(payload, key);
    // A blank value counts as missing and takes the fallback; any other value is stored as text,
    // whatever its JSON type.
    return value::is_empty(v) ? std::string(fallback) : value::text_form(*v);
  };
  const Json* faq = value::get(payload, "faq");
  Json out = Json::object();
  out["version"] = text_or("version", "1.0");
  out["title"] = text_or("title", "MorvatAI·vivive使用指南");
  out["client_version"] = text_or("client_version", "Morvat 1.0.0 RC2");
  out["updated_at"] = text_or("updated_at", "");
  // Fixed: a format named in the payload is ignored.
  out["content_format"] = "markdown";
  out["status"] = text_or("status", "PUBLISHED");
  out["content"] = text_or("content", "");
  out["faq"] = faq && faq->is_array() ? *faq : Json::array();
  return out;
}

http::Response get_support_config_cache(const Environment& env) {
  Json stored = Json::object();
  try {
    if (auto doc = read_document(cache_path(env, "config", "support_config.json"));
        doc && doc->is_object()) {
      stored = std::move(*doc);
    }
  } catch (const std::exception&) {
    // No folder: the defaults are answered.
  }
  Json out = support_config_defaults();
  // A key found in the file wins even when its value is null or of another type than the default.
  for (auto& [key, value] : out.items()) {
    if (auto it = stored.find(key); it != stored.end()) value = *it;
  }
  return http::Response::json(out);
}

http::Response save_support_config_cache(http::Request& request, const Environment& env,
                                         const diagnostics::LineSink& console) {
  // Read ahead of the try block, so a refused body keeps its own error and is not turned into a
  // 503.
  const Json payload = body_object(request);
  Json out = support_config_defaults();
  // Starts from the defaults and not from the stored file: a body with only "support_qq" puts the
  // other four keys back to their defaults.
  for (auto& [key, value] : out.items()) {
    if (auto it = payload.find(key); it != payload.end()) value = *it;
  }
  try {
    // The path is built inside the try, so a folder that cannot be created is answered like a
    // failed write.
    write_document(cache_path(env, "config", "support_config.json"), out);
  } catch (const std::exception& e) {
    console(std::string("support config cache unavailable: ") + e.what());
    throw http::Error(503, SUPPORT_UNAVAILABLE);
  }
  return http::Response::json(out);
}

http::Response get_remote_config_cache(const Environment& env) {
  try {
    if (auto doc = read_document(cache_path(env, "config", "remote-config.json"))) {
      // A refusal that would be a 400 on saving is caught here and ends as the 404 below.
      return http::Response::json(normalize_remote_config_cache(*doc));
    }
  } catch (const std::exception&) {
    // No folder, or a stored document that is no longer acceptable.
  }
  return http::Response::json(error_object("remote config cache unavailable"), 404);
}

http::Response save_remote_config_cache(http::Request& request, const Environment& env) {
  // Outside the try, so the 400 of the check reaches the client unchanged.
  const Json normalized = normalize_remote_config_cache(body_object(request));
  try {
    write_document(cache_path(env, "config", "remote-config.json"), normalized);
  } catch (const std::exception&) {
    throw http::Error(503, REMOTE_UNAVAILABLE);
  }
  return http::Response::json(normalized);
}

http::Response get_help_center_cache(const Environment& env) {
  try {
    if (auto doc = read_document(cache_path(env, "help", "help_center.json"));
        doc && doc->is_object()) {
      // Answered as stored: unlike the remote configuration, it is not normalized again.
      return http::Response::json(*doc);
    }
  } catch (const std::exception&) {
  }
  return http::Response::json(error_object("help cache unavailable"), 404);
}

http::Response save_help_center_cache(http::Request& request, const Environment& env,
                                      const diagnostics::LineSink& console) {
  const Json normalized = normalize_help_center_cache(body_object(request));
  try {
    write_document(cache_path(env, "help", "help_center.json"), normalized);
  } catch (const std::exception& e) {
    console(std::string("help center cache unavailable: ") + e.what());
    throw http::Error(503, HELP_UNAVAILABLE);
  }
  return http::Response::json(normalized);
}

}  // namespace morvat::shell
