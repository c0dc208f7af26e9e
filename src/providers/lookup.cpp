/*
 * Chooses the configured platform that serves a call and settles the model, key or root URL that
 * goes with it. Lookups take a shared provider list from the store, search it by id and return
 * copies of entries. Image calls add one common test, that an entry is enabled, lists the model
 * and has its keys; the first choice, the fallback after a failure and the published remote route
 * rest on it. The ModelScope functions at the end build on the exact lookup and the store's
 * options.
 */
#include "providers/lookup.hpp"

#include <set>

#include "core/config.hpp"
#include "core/keys.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/common.hpp"
#include "http/error.hpp"
#include "providers/protocols.hpp"
#include "providers/values.hpp"

namespace morvat::providers {

namespace {

// A missing flag counts as enabled, whereas a missing "primary" flag below counts as not primary.
bool enabled(const Json& entry) {
  const Json* v = value::get(entry, "enabled");
  return v == nullptr || value::truthy(*v);
}

bool primary(const Json& entry) {
  const Json* v = value::get(entry, "primary");
  return v != nullptr && value::truthy(*v);
}

std::string entry_id(const Json& entry) { return helpers::member_text(entry, "id"); }

std::string target_of(std::string_view provider_id) { return text::lower(text::trim(provider_id)); }

// The comparison is exact, with no trimming or case folding here, and the first of several equal
// ids wins. The result points into `providers`, so the caller must keep that list alive while
// using it.
const Json* find_entry(const Json& providers, std::string_view id) {
  for (const Json& entry : providers) {
    if (entry_id(entry) == id) return &entry;
  }
  return nullptr;
}

void refuse_disabled(const Json& entry, std::string_view target) {
  if (enabled(entry)) return;
  std::string name = helpers::member_text(entry, "name");
  if (name.empty()) name = target;
  throw http::Error(400, "API 平台已禁用：" + name);
}

// The tests stop at the first failure, so keys are looked up only for enabled entries that list
// the model.
bool qualifies(const Config& config, const Json& entry, std::string_view model) {
  return enabled(entry) && provider_supports_image_model(entry, model) &&
         provider_has_image_credentials(config, entry);
}

// A whole number of a status list, or nullopt.
std::optional<std::int64_t> status_number(const Json& v) {
  // Booleans are turned away first so that true is not taken for a status number.
  if (v.is_boolean()) return std::nullopt;
  if (v.is_number() || v.is_string()) return detail::whole_number(v);
  return std::nullopt;
}

}  // namespace

// Three passes in falling preference. With a disabled primary "a", then enabled "modelscope" and
// "b", the result is "b". The last step may return a disabled entry, which get_api_provider then
// refuses.
std::string get_primary_provider_id(const Json& providers) {
  for (const Json& entry : providers) {
    if (primary(entry) && enabled(entry)) return entry_id(entry);
  }
  for (const Json& entry : providers) {
    if (enabled(entry) && entry_id(entry) != "modelscope") return entry_id(entry);
  }
  if (providers.empty()) return "modelscope";
  return entry_id(providers.front());
}

std::string get_primary_provider_id(const ProviderStore& store) {
  return get_primary_provider_id(*store.shared_api_providers());
}

Json get_api_provider(const ProviderStore& store, std::string_view provider_id) {
  // Holding the shared list keeps the entry behind the pointer alive until the return has copied
  // it.
  const auto list = store.shared_api_providers();
  const Json& providers = *list;
  std::string target = target_of(provider_id);
  // Only an empty or unknown id moves to the primary entry. A known but disabled one stays the
  // target and is refused below, so the caller learns of it instead of being served by another
  // platform.
  if (target.empty() || find_entry(providers, target) == nullptr) target = get_primary_provider_id(providers);
  const Json* entry = find_entry(providers, target);
  if (entry == nullptr) throw http::Error(400, "未找到 API 平台：" + target);
  refuse_disabled(*entry, target);
  return *entry;
}

Json get_api_provider_exact(const ProviderStore& store, std::string_view provider_id) {
  const auto list = store.shared_api_providers();
  const Json& providers = *list;
  const std::string target = target_of(provider_id);
  const Json* entry = find_entry(providers, target);
  if (entry == nullptr) {
    throw http::Error(400, "未找到 API 平台：" + (target.empty() ? std::string("(empty)") : target) +
                               "。新增平台未保存时请使用当前表单拉取模型。");
  }
  refuse_disabled(*entry, target);
  return *entry;
}

bool provider_has_image_credentials(const Config& config, const Json& provider) {
  const std::string id = text::lower(text::trim(helpers::member_text(provider, "id")));
  // Either of the two keys is enough here.
  if (id == "runninghub") {
    return !keys::runninghub_wallet_key_value(config).empty() ||
           !keys::provider_env_key_value(config, "runninghub").empty();
  }
  if (is_volcengine_provider(provider)) {
    if (!keys::volcengine_provider_api_key(config).empty()) return true;
    // Without the API key, the access key and the secret key count only as a pair.
    return !keys::volcengine_access_key_value(config).empty() && !keys::volcengine_secret_key_value(config).empty();
  }
  return !keys::provider_env_key_value(config, id).empty();
}

bool provider_supports_image_model(const Json& provider, std::string_view model) {
  const std::string wanted = text::lower(text::trim(model));
  const Json* models = value::get(provider, "image_models");
  // With no model named, a non-empty "image_models" is enough.
  if (wanted.empty()) return !value::is_empty(models);
  if (models == nullptr || !models->is_array()) return false;
  for (const Json& listed : *models) {
    // Whole names are compared, so "flux" does not match a listed "flux-pro".
    if (text::lower(text::trim(helpers::value_text(listed))) == wanted) return true;
  }
  return false;
}

Json resolve_image_provider(const ProviderStore& store, std::string_view provider_id, std::string_view model) {
  const auto list = store.shared_api_providers();
  const Json& providers = *list;
  const Config& config = store.config();
  const std::string target = target_of(provider_id);
  const std::string requested_model(text::trim(model));
  // A requested entry that is unknown or does not qualify raises no error here; the choice moves
  // on to the other entries.
  if (const Json* requested = find_entry(providers, target); requested != nullptr && qualifies(config, *requested, requested_model)) {
    return *requested;
  }
  // All qualifying entries are gathered before choosing, because the primary one may stand
  // anywhere in the list. If "a" is requested but lacks its key, "b" and "c" qualify and "c" is
  // primary, "c" is returned.
  std::vector<const Json*> candidates;
  for (const Json& entry : providers) {
    if (qualifies(config, entry, requested_model)) candidates.push_back(&entry);
  }
  const std::string primary_id = get_primary_provider_id(providers);
  for (const Json* candidate : candidates) {
    if (entry_id(*candidate) == primary_id) return *candidate;
  }
  // The primary entry is picked without regard to model or keys, so it may be absent from the
  // candidates; list order then decides.
  if (!candidates.empty()) return *candidates.front();
  throw http::Error(400, "未找到已启用且已配置密钥、可运行图像模型 " +
                             (requested_model.empty() ? std::string("默认图像模型") : requested_model) +
                             " 的 API 平台。");
}

std::optional<Json> resolve_image_provider_fallback(const ProviderStore& store, const Json& failed,
                                                    std::string_view model) {
  const std::string failed_id = text::lower(text::trim(helpers::member_text(failed, "id")));
  const std::string requested_model(text::trim(model));
  const auto list = store.shared_api_providers();
  for (const Json& entry : *list) {
    // Both ids are trimmed and lower-cased, so a difference in case or spacing cannot bring the
    // failed platform back. The primary entry gets no preference here.
    if (text::lower(text::trim(entry_id(entry))) == failed_id) continue;
    if (qualifies(store.config(), entry, requested_model)) return entry;
  }
  return std::nullopt;
}

bool remote_fallback_policy_allows(const Json& workflow_params, std::int64_t status_code,
                                   std::string_view error_text) {
  const Json empty = Json::object();
  const Json& params = workflow_params.is_object() ? workflow_params : empty;
  const Json* policy = detail::first_non_empty(params, {"remote_retry_policy", "remote_fallback_policy"});
  // A missing policy becomes an empty object, which allows nothing: it has neither statuses nor a
  // region entry.
  if (policy == nullptr) policy = &empty;
  if (!policy->is_object()) return false;

  std::set<std::int64_t> allowed;
  if (const Json* statuses = detail::first_non_empty(*policy, {"http_statuses", "statuses"})) {
    try {
      for (const Json& item : detail::walk_items(statuses, "statuses")) {
        auto n = status_number(item);
        // Thrown only to reach the handler below, so [429, "x"] allows no status at all, not even
        // 429. The region test further down still runs.
        if (!n) throw std::invalid_argument("not a whole number");
        allowed.insert(*n);
      }
    } catch (const std::exception&) {
      allowed.clear();  // one bad status discards the whole list
    }
  }
  // Zero, the default argument, means no status is known and does not match even when listed.
  if (status_code != 0 && allowed.count(status_code) != 0) return true;
  const std::string lowered = text::lower(error_text);
  // The text counts only when the status has not already allowed the route, and one of these
  // phrases must also be backed by a region entry in the policy.
  if (lowered.find("user location is not supported") != std::string::npos ||
      lowered.find("region unsupported") != std::string::npos) {
    const Json* region = detail::first_non_empty(*policy, {"region_unsupported", "regionUnsupported"});
    return region != nullptr;
  }
  return false;
}

std::optional<std::pair<Json, std::string>> remote_fallback_provider(const ProviderStore& store,
                                                                     const Json& workflow_params) {
  const Json* route = value::get(workflow_params, "remote_fallback_route");
  if (route == nullptr || !route->is_object()) return std::nullopt;
  const std::string provider_id(text::trim(helpers::value_text(detail::first_non_empty(*route, {"provider", "provider_id"}))));
  std::string model(text::trim(helpers::value_text(detail::first_non_empty(*route, {"model", "model_id"}))));
  if (provider_id.empty()) return std::nullopt;
  Json entry;
  try {
    // The resolver may settle on another platform when the named one does not qualify, so the
    // entry returned can differ from the route's provider. If none qualifies, its error is
    // swallowed and the route counts as absent.
    entry = resolve_image_provider(store, provider_id, model);
  } catch (const http::Error&) {
    return std::nullopt;
  }
  if (model.empty()) {
    // A route without a model takes the first one the chosen entry lists; the global setting steps
    // in when there is no filled array to take it from.
    const Json* models = value::get(entry, "image_models");
    if (models != nullptr && models->is_array() && !models->empty()) {
      model = helpers::value_text(models->front());
    } else {
      model = store.config().settings()->image_model;
    }
  }
  return std::make_pair(std::move(entry), std::move(model));
}

Json modelscope_provider_config(const ProviderStore& store) { return get_api_provider_exact(store, "modelscope"); }

std::string modelscope_api_key(const Config& config, std::string_view explicit_key) {
  for (const std::string& candidate :
       {std::string(explicit_key), keys::provider_env_key_value(config, "modelscope"), config.settings()->modelscope_api_key}) {
    // Emptiness is tested after the scheme word is removed, so a candidate that strips to nothing
    // gives way to the next one.
    std::string key = keys::strip_auth_scheme(candidate, "Bearer");
    if (!key.empty()) return key;
  }
  return "";
}

std::string modelscope_api_root(const ProviderStore& store, const Json& provider) {
  // An empty provider triggers the exact lookup, which throws a 400 when "modelscope" is not
  // configured or is disabled.
  const Json entry = value::is_empty(provider) ? modelscope_provider_config(store) : provider;
  const std::string& fallback = store.options().modelscope_chat_base_url;
  const Json* base_value = value::get(entry, "base_url");
  std::string base = detail::bare_url(value::is_empty(base_value) ? fallback : detail::text_of(base_value));
  // Covers a base URL that was set but shrinks to nothing in bare_url; the line above covers one
  // that was empty from the start.
  if (base.empty()) base = fallback;
  // A base "host" becomes "host/v1", and "host/v1" stays as it is.
  return text::ends_with(base, "/v1") ? base : base + "/v1";
}

std::string modelscope_image_api_root(const ProviderOptions& options) {
  // Reads only the option: the entry's own base URL plays no part, and no "/v1" is added.
  return detail::rstrip_slashes(options.modelscope_chat_base_url);
}

}  // namespace morvat::providers
