/*
 * Builds a set of addresses that all lead to one origin, and works out the account service's root
 * from the environment. Redirecting starts from the default addresses and rewrites them in place,
 * so each keeps its own path and query.
 */
#include "core/upstreams.hpp"

namespace morvat {

namespace {

// "https://host:1/a/b?c" -> origin + "/a/b?c".
std::string moved(std::string_view url, std::string_view origin) {
  const auto scheme_end = url.find("://");
  const auto authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto rest = url.find_first_of("/?", authority);
  std::string out(origin);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (rest != std::string_view::npos) out += url.substr(rest);
  return out;
}

}  // namespace

Upstreams Upstreams::pointed_at(std::string_view origin) {
  Upstreams u;
  // A new URL field must be added to this list by hand, or it keeps its real address.
  for (std::string* url : {&u.comfly_base_url, &u.github_repo_url, &u.github_version_url,
                           &u.github_tree_url, &u.github_raw_root, &u.modelscope_repo_url,
                           &u.modelscope_file_api_root, &u.modelscope_tree_url,
                           &u.github_home_url, &u.modelscope_home_url,
                           &u.connectivity_reference_url,
                           &u.runninghub_default_base_url, &u.runninghub_model_registry_url,
                           &u.runninghub_llm_base_url, &u.volcengine_default_base_url,
                           &u.modelscope_chat_base_url, &u.vrtn_base_url,
                           &u.litterbox_upload_url, &u.temp_sh_upload_url}) {
    *url = moved(*url, origin);
  }
  for (std::string& url : u.runninghub_llm_models_urls) url = moved(url, origin);
  std::string_view host = origin;
  // An origin without a scheme leaves the default asset scheme in place.
  if (const auto p = host.find("://"); p != std::string_view::npos) {
    u.volcengine_ark_asset_scheme = std::string(host.substr(0, p));
    host.remove_prefix(p + 3);
  }
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  u.volcengine_ark_asset_host = std::string(host);
  u.runninghub_app_host = std::string(host);
  return u;
}

std::string vrtn_base_url(const Environment& env, std::string_view fallback) {
  std::string url = env.get("VRTN_BASE_URL").value_or(std::string(fallback));
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace morvat
