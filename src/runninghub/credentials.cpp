#include "runninghub/credentials.hpp"

#include "core/keys.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "http/url.hpp"
#include "providers/lookup.hpp"
#include "providers/protocols.hpp"
#include "runninghub/values.hpp"

namespace morvat::runninghub {

const char* const kMissingKeyDetail = "未配置 RunningHub API Key，请在 RH 设置中填写。";

namespace {

// A key the record itself carries, trimmed.
std::string record_key(const Json& record, std::string_view member) {
  const Json* v = value::get(record, member);
  if (v == nullptr || v->is_null()) return {};
  return std::string(text::trim(detail::text_of(*v)));
}

bool same_origin(std::string_view a, std::string_view b) {
  const auto x = http::parse_url(a);
  const auto y = http::parse_url(b);
  return x && y && http::same_origin(*x, *y);
}

// Whether the saved key of `owner_id` may serve `record`: the record is the saved entry itself,
// or its base URL has that entry's origin (for "runninghub" also the default's).
bool saved_key_serves(const Context& ctx, const Json& record, bool looked_up, std::string_view owner_id) {
  if (!ctx.stored_keys) return false;
  if (looked_up) return true;
  const std::string target = runninghub_base_url(ctx, record);
  if (owner_id == "runninghub" && same_origin(target, ctx.store.options().runninghub_default_base_url)) return true;
  const Json providers = ctx.store.load_api_providers();
  for (const Json& entry : providers) {
    if (detail::text_of(value::get(entry, "id")) == owner_id) return same_origin(target, runninghub_base_url(ctx, entry));
  }
  return false;
}

}  // namespace

std::string runninghub_base_url(const Context& ctx, const Json& provider) {
  return providers::runninghub_endpoint_url(ctx.store.options(), provider, "");
}

Json runninghub_provider(const Context& ctx) { return providers::get_api_provider_exact(ctx.store, "runninghub"); }

std::string runninghub_api_key(const Context& ctx, const Json& provider, bool use_wallet, bool prefer_wallet) {
  const bool looked_up = value::is_empty(provider);
  const Json record = looked_up ? runninghub_provider(ctx) : provider;
  const std::string id = detail::text_of(value::get(record, "id"));
  const Environment& env = ctx.config.env();

  std::string free_key = record_key(record, "api_key");
  if (free_key.empty() && saved_key_serves(ctx, record, looked_up, id)) {
    free_key = env.value(keys::provider_key_env(id));
  }
  std::string api_key = free_key;
  if (use_wallet || prefer_wallet) {
    std::string wallet_key = record_key(record, "wallet_api_key");
    if (wallet_key.empty() && saved_key_serves(ctx, record, looked_up, "runninghub")) {
      wallet_key = env.value(keys::runninghub_wallet_key_env());
    }
    if (!wallet_key.empty()) api_key = std::move(wallet_key);
  }
  if (api_key.empty()) throw http::Error(400, kMissingKeyDetail);
  return api_key;
}

http::HeaderList runninghub_api_headers(const Context& ctx, const Json& provider) {
  std::string api_key = record_key(provider, "api_key");
  if (api_key.empty()) api_key = runninghub_api_key(ctx, provider);
  return {{"Authorization", keys::bearer_auth_value(api_key)},
          {"Accept", "application/json"},
          {"Content-Type", "application/json"}};
}

http::HeaderList runninghub_app_headers(const Context& ctx, bool json_body, bool use_wallet) {
  http::HeaderList headers{{"Host", ctx.config.upstreams().runninghub_app_host}};
  const Json entry = runninghub_provider(ctx);
  if (ctx.stored_keys) {
    const Environment& env = ctx.config.env();
    std::string key;
    if (use_wallet) key = env.value(keys::runninghub_wallet_key_env());
    if (key.empty()) key = env.value(keys::provider_key_env(detail::text_of(value::get(entry, "id"))));
    if (!key.empty()) headers.emplace_back("Authorization", keys::bearer_auth_value(key));
  }
  if (json_body) headers.emplace_back("Content-Type", "application/json");
  return headers;
}

}  // namespace morvat::runninghub
