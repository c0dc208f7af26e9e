/*
 * Builds the URLs for submitting a video task and for asking about it, as lists in order of
 * preference. Both builders classify the provider entry afresh through one function and append
 * fixed paths to the root, so submit and task URLs agree only if they are given the same entry and
 * root. The root should come without a trailing slash, since each appended path brings its own.
 */
#include "generation/video_endpoints.hpp"

#include "core/text.hpp"
#include "helpers/common.hpp"
#include "core/value.hpp"
#include "http/url.hpp"
#include "providers/protocols.hpp"

namespace morvat::generation {

namespace {

enum class Flavour { Agnes, Apimart, Ark, Yuli, Generic };

// The first match wins, so reordering the tests changes the URLs of an entry that satisfies two of
// them.
Flavour flavour_of(const helpers::GatewayHosts& hosts, const Json& provider) {
  if (helpers::is_agnes_provider(provider, "", hosts)) return Flavour::Agnes;
  if (providers::is_apimart_provider(provider)) return Flavour::Apimart;
  if (providers::is_volcengine_provider(provider)) return Flavour::Ark;
  if (helpers::is_yuli_provider(provider, hosts)) return Flavour::Yuli;
  return Flavour::Generic;
}

}  // namespace

bool video_root_has_path(std::string_view root) {
  const auto url = http::parse_url(root);
  // Text that does not parse is cut at the first "?" or "#": "host/api?x=1" leaves "host/api".
  // Without either mark, find_first_of gives npos and substr keeps the whole text.
  const std::string_view path = url ? std::string_view(url->path) : root.substr(0, root.find_first_of("?#"));
  // An empty path and "///" both count as no path, "/api/v3" as one.
  return path.find_first_not_of('/') != std::string_view::npos;
}

std::string video_provider_name(const Json& provider) {
  std::string name = helpers::member_text(provider, "name");
  return name.empty() ? helpers::member_text(provider, "id") : name;
}

std::string video_task_id_text(const Json& task_id) { return task_id.is_null() ? "" : value::text_form(task_id); }

std::vector<std::string> video_submit_url_candidates(const helpers::GatewayHosts& hosts, const Json& provider,
                                                     std::string_view base_url) {
  const std::string r(base_url);
  switch (flavour_of(hosts, provider)) {
    case Flavour::Agnes: return {r + "/v1/videos"};
    case Flavour::Apimart: return {r.ends_with("/v1") ? r + "/videos/generations" : r + "/v1/videos/generations"};
    case Flavour::Ark: return {video_root_has_path(r) ? r : r + "/api/v3/contents/generations/tasks"};
    case Flavour::Yuli: return {r + "/v1/video/create"};
    case Flavour::Generic: break;
  }
  return {r + "/v1/videos/generations", r + "/v2/videos/generations"};
}

std::vector<std::string> video_task_url_candidates(const helpers::GatewayHosts& hosts, const Json& provider,
                                                   std::string_view base_url, const Json& task_id,
                                                   std::string_view submit_url) {
  const std::string r(base_url);
  const std::string id = video_task_id_text(task_id);
  switch (flavour_of(hosts, provider)) {
    case Flavour::Agnes: {
      // Form encoding in two steps: spaces are first left as they are, then turned into "+". A
      // plus in the id is already "%2B" by then, so "a b+c" becomes "a+b%2Bc" and the two stay
      // distinct.
      std::string query = text::percent_encode(id, " ");
      for (char& c : query) {
        if (c == ' ') c = '+';
      }
      return {r + "/agnesapi?video_id=" + query, r + "/v1/videos/" + text::percent_encode(id, "")};
    }
    case Flavour::Apimart:
      return {(r.ends_with("/v1") ? r + "/tasks/" : r + "/v1/tasks/") + id + "?language=zh"};
    case Flavour::Ark:
      // Must take the same branch as the submit URL, because the task id is appended to the
      // address the task was created at.
      return {video_root_has_path(r) ? r + "/" + id : r + "/api/v3/contents/generations/tasks/" + id};
    case Flavour::Yuli: return {r + "/v1/videos/" + id, r + "/v1/video/query?id=" + id};
    case Flavour::Generic: break;
  }
  const std::string v1 = r + "/v1/videos/generations/" + id;
  const std::string t = r + "/v1/tasks/" + id;
  const std::string v2 = r + "/v2/videos/generations/" + id;
  // The version that took the submission is asked first. With the default empty submit_url the v1
  // order applies.
  if (submit_url.find("/v2/videos/generations") != std::string_view::npos) return {v2, v1, t};
  return {v1, t, v2};
}

}  // namespace morvat::generation
