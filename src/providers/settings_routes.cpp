/*
 * Serves the provider settings: two plain listings, a save, a masked token and four calls into
 * provider discovery. The save is the path that changes state: one pass over the entries builds
 * the records and an ordered set of environment updates, the checks follow, and only then are both
 * written together. The discovery routes share one pattern: bind the input, note whether the peer
 * is this machine, and give that flag to both the context and the discovery call.
 */
#include "providers/settings_routes.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "core/catalogues.hpp"
#include "core/config.hpp"
#include "core/env_file.hpp"
#include "core/files.hpp"
#include "core/keys.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/common.hpp"
#include "helpers/protocols.hpp"
#include "http/binding.hpp"
#include "http/error.hpp"
#include "http/security.hpp"
#include "providers/entries.hpp"
#include "providers/lookup.hpp"
#include "providers/values.hpp"

namespace morvat::providers {

namespace {

// Shared by every entry whose protocol is gemini-vertex, so when two such entries send a token in
// one save, the later one is stored.
constexpr std::string_view kVertexTokenEnv = "VERTEX_AI_ACCESS_TOKEN";

Json text_array(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

// An ordered update set: a later value for a name replaces the earlier one in its place.
void set_update(EnvUpdates& updates, const std::string& name, std::string value) {
  // Names must stay unique here, because several entries can write to the same variable in one
  // save.
  for (auto& [existing, old] : updates) {
    if (existing == name) {
      old = std::move(value);
      return;
    }
  }
  updates.emplace_back(name, std::move(value));
}

// A clear flag empties the variable; else a key that is not blank replaces it; else no change.
void apply_secret(EnvUpdates& updates, const std::string& name, bool clear, const std::optional<std::string>& secret) {
  // The clear flag wins over a key sent in the same request. A blank key adds no update, so the
  // stored one stays.
  if (clear) {
    set_update(updates, name, "");
  } else if (secret) {
    const std::string_view key = text::trim(*secret);
    if (!key.empty()) set_update(updates, name, std::string(key));
  }
}

// Comma-separated form of a model list for an environment variable; a missing list or one that is
// no array gives "", which empties the variable.
std::string joined(const Json& record, std::string_view list) {
  std::vector<std::string> names;
  const Json* items = value::get(record, list);
  if (items != nullptr && items->is_array()) {
    for (const Json& name : *items) names.push_back(helpers::value_text(name));
  }
  return text::join(names, ",");
}

models::Limits no_limits() { return models::Limits{}; }

// Binds the one body type that three of the discovery routes share and hands it on as plain JSON.
// The bound form is dereferenced only after `finish()`; keep that order.
Json bound_form(http::Request& request) {
  http::Binder binder(request);
  auto form = binder.body<models::TestConnectionPayload>(models::validator<models::TestConnectionPayload>(no_limits()));
  binder.finish();
  return models::to_json(*form);
}

// Judged by the address of the connected peer, not by a header the client sends.
bool from_this_machine(const http::Request& request) {
  return http::security::is_loopback_peer(request.peer_address);
}

}  // namespace

http::Response ai_models(const Settings& settings) {
  Json out = Json::object();
  out["chat_models"] = text_array(settings.chat_models);
  out["image_models"] = text_array(settings.image_models);
  out["video_models"] = text_array(settings.video_models);
  return http::Response::json(out);
}

http::Response api_providers(const ProviderStore& store) {
  return http::Response::json(Json{{"providers", store.public_api_providers()}});
}

// Each entry yields exactly one record or ends the save with an exception, so `records` and
// `entries` share their indexes. The reply is made from these records, not from a new read of the
// store.
Json save_api_provider_list(const std::vector<models::ApiProviderPayload>& entries, const ProviderStore& store,
                            Config& config, std::mutex& save_lock) {
  // Held from here to the reply, so the preparation and both writes of one save finish before
  // another save starts.
  std::lock_guard<std::mutex> guard(save_lock);
  EnvUpdates updates;
  Json records = Json::array();
  std::set<std::string> seen;
  std::optional<std::size_t> primary;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const models::ApiProviderPayload& entry = entries[i];
    // When several entries are flagged, the last one wins.
    if (entry.primary) primary = i;
    Json fields = models::to_json(entry);
    // The record goes into the provider file, so the API key leaves it here and travels through
    // `updates` instead.
    fields.erase("api_key");
    Json record = normalize_provider(fields, store.options());
    const std::string id = record["id"].get<std::string>();
    // Built-in apps and workflows that the sent list leaves out come back as hidden entries;
    // without this step the next merge with the definition would show them again.
    if (id == "runninghub") record = store.preserve_runninghub_hidden_overrides(record);
    // The comparison uses the normalised id, so two spellings that normalise to the same id count
    // as duplicates.
    if (!seen.insert(id).second) throw http::Error(400, "API 平台 ID 重复：" + id);

    const std::string key_env = helpers::provider_protocol(record) == "gemini-vertex" ? std::string(kVertexTokenEnv)
                                                                                      : keys::provider_key_env(id);
    apply_secret(updates, key_env, entry.clear_key, entry.api_key);
    if (id == "runninghub") {
      apply_secret(updates, keys::runninghub_wallet_key_env(), entry.clear_wallet_key, entry.wallet_api_key);
      // The id fixes the protocol, whatever the entry sent.
      record["protocol"] = "runninghub";
    }
    if (id == "volcengine") {
      apply_secret(updates, keys::volcengine_access_key_env(), entry.clear_volcengine_access_key_id,
                   entry.volcengine_access_key_id);
      apply_secret(updates, keys::volcengine_secret_key_env(), entry.clear_volcengine_secret_access_key,
                   entry.volcengine_secret_access_key);
      record["protocol"] = "volcengine";
    }
    if (id == "comfly") {
      // These fields are written as environment settings too. They are set on each save that
      // contains this entry, so `updates` is then not empty even when no key changed.
      set_update(updates, "COMFLY_BASE_URL", detail::member_of(record, "base_url"));
      set_update(updates, "IMAGE_MODELS", joined(record, "image_models"));
      set_update(updates, "CHAT_MODELS", joined(record, "chat_models"));
      set_update(updates, "VIDEO_MODELS", joined(record, "video_models"));
    }
    if (id == "modelscope") {
      set_update(updates, "MODELSCOPE_CHAT_MODELS", joined(record, "chat_models"));
      // The page shows lists that already hold the defaults, so what it sends is the user's
      // edit: a lower version would make the next load add the defaults back.
      const std::int64_t sent = detail::whole_number(record["ms_defaults_version"]).value_or(0);
      // A missing or unreadable version counts as 0 and is raised to the current one; a higher
      // version that was sent is kept.
      record["ms_defaults_version"] = std::max(sent, catalogues::MODELSCOPE_DEFAULTS_VERSION);
    }
    records.push_back(std::move(record));
  }
  if (records.empty()) throw http::Error(400, "至少保留一个 API 平台");
  if (primary) {
    // With entries 0 and 2 flagged, `primary` is 2 and only record 2 ends up true. Without a flag
    // the records keep what normalising gave them.
    for (std::size_t i = 0; i < records.size(); ++i) records[i]["primary"] = i == *primary;
  }
  // A key or setting that API/.env cannot hold is refused before anything is written.
  envfile::check_updates(updates);

  // The keys first, then the list, as one save: when the list cannot be written, API/.env gets its
  // earlier bytes back and the environment is never changed, so a failed request leaves the
  // provider file, API/.env and the environment as they were.
  const auto save_list = [&store, &records] { store.update([&records](const Json&) { return records; }); };
  if (updates.empty()) {
    save_list();
  } else {
    // `save_list` runs inside the update of API/.env, which is how a failed list write can still
    // undo the file. An exception also skips the reload below, so the loaded settings stay as they
    // were.
    config.env_file().update_env_values(updates, config.env(), save_list);
    config.reload_env_globals();
  }
  Json providers = Json::array();
  for (const Json& record : records) providers.push_back(store.public_provider(record));
  return Json{{"providers", std::move(providers)}};
}

http::Response save_providers(http::Request& request, const ProviderStore& store, Config& config,
                              std::mutex& save_lock) {
  http::Binder binder(request);
  auto entries = binder.body_list<models::ApiProviderPayload>(models::validator<models::ApiProviderPayload>(no_limits()));
  binder.finish();
  return http::Response::json(save_api_provider_list(entries, store, config, save_lock));
}

http::Response get_global_token(const http::Request& request, const Config& config) {
  // Loopback peers only (route option); a page of another site open in the user's browser
  // connects from the loopback address too, so its Origin (else Referer) is refused here.
  const std::string source = http::security::source_origin(request);
  const std::string own = http::security::expected_origin(request);
  // The comparison needs both origins; a request that names no source, as command-line clients
  // usually send, goes on.
  if (!source.empty() && !own.empty() && source != own) throw http::Error(403, "Cross-origin request refused");

  std::string token = modelscope_api_key(config);
  // The file is consulted only when the settings hold no key. A missing file leaves the token
  // empty, but an existing one that holds no JSON object is an error, not an empty answer.
  if (token.empty()) {
    const auto& file = config.locations().global_config_file;
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
      const Json doc = json::parse(files::read_or_throw(file));
      if (!doc.is_object()) throw std::runtime_error("global_config.json holds no JSON object");
      token = helpers::value_text(value::get(doc, "modelscope_token"));
    }
  }
  http::Response response = http::Response::json(Json{{"token", keys::mask_secret(token)}});
  response.set_header("Cache-Control", "no-store");
  return response;
}

// The form is bound before the upstream is contacted, and the locality flag goes in twice: once to
// shape the context and once to the test itself.
http::Response test_connection_route(http::Request& request, const DiscoveryContext& ctx) {
  const Json form = bound_form(request);
  const bool local = from_this_machine(request);
  return http::Response::json(test_provider_connection(context_for_peer(ctx, form, local), form, local));
}

http::Response probe_async_route(http::Request& request, const DiscoveryContext& ctx) {
  const Json form = bound_form(request);
  const bool local = from_this_machine(request);
  return http::Response::json(probe_async_endpoint(context_for_peer(ctx, form, local), form, local));
}

http::Response fetch_models_route(http::Request& request, const DiscoveryContext& ctx) {
  const Json form = bound_form(request);
  const bool local = from_this_machine(request);
  return http::Response::json(fetch_upstream_models_from_payload(context_for_peer(ctx, form, local), form, local));
}

// No body is bound here: the id in the path selects a saved entry, so the context is built from an
// empty object in place of a form.
http::Response fetch_saved_models_route(http::Request& request, const DiscoveryContext& ctx) {
  http::Binder binder(request);
  const std::string id = binder.path("provider_id");
  binder.finish();
  const bool local = from_this_machine(request);
  return http::Response::json(fetch_upstream_models(context_for_peer(ctx, Json::object(), local), id, local));
}

}  // namespace morvat::providers
