#pragma once
// Which RunningHub key a request carries and the two header sets RunningHub requests use: the
// bearer JSON headers of the OpenAPI v2 (built for the entry the caller holds) and the headers of
// the classic task API (always for the built-in "runninghub" entry, with a fixed Host). Keys are
// read from the environment at every call and never cached, logged or returned to a client.
//
// A saved key goes only to RunningHub: a record (such as the one the settings page builds from
// its form) that carries no key of its own gets the saved key of its id only when its base URL
// has the origin of the saved entry with that id (for "runninghub" also the default's origin).
#include <string>

#include "core/json.hpp"
#include "http/error.hpp"
#include "runninghub/context.hpp"

namespace morvat::runninghub {

// "未配置 RunningHub API Key，请在 RH 设置中填写。"
extern const char* const kMissingKeyDetail;

// The enabled "runninghub" entry of the provider list; 400 when it is missing or disabled.
Json runninghub_provider(const Context& ctx);

// The key for `provider` (an empty value: the "runninghub" entry): the wallet key when
// `use_wallet` or `prefer_wallet` asks for it and one exists, else the ordinary key. A key the
// record carries (api_key, wallet_api_key; trimmed) comes first, then the environment. 400
// kMissingKeyDetail when none is found.
std::string runninghub_api_key(const Context& ctx, const Json& provider = Json(), bool use_wallet = false,
                               bool prefer_wallet = false);

// Authorization (Bearer and the ordinary key, never the wallet key), Accept and Content-Type, both
// "application/json". 400 kMissingKeyDetail without a key.
http::HeaderList runninghub_api_headers(const Context& ctx, const Json& provider = Json());
inline http::HeaderList runninghub_json_headers(const Context& ctx, const Json& provider = Json()) {
  return runninghub_api_headers(ctx, provider);
}

// Host (the main site's host name), Authorization when a key exists in the environment (the
// wallet key when asked for and present, else the ordinary key), Content-Type
// "application/json" when `json_body`. Fails only when the "runninghub" entry is missing or
// disabled.
http::HeaderList runninghub_app_headers(const Context& ctx, bool json_body = true, bool use_wallet = false);

// The record's base URL, else the default one, trimmed and without trailing "/".
std::string runninghub_base_url(const Context& ctx, const Json& provider);

}  // namespace morvat::runninghub
