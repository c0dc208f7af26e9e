/*
 * Turns a provider entry into Vertex AI URLs. Both public URL builders first replace a non-object
 * entry with an empty one, then read base, location and publisher through the same helper, so the
 * two addresses agree on defaults. The model root also needs a project and throws without one,
 * while the publisher list does not.
 */
#include "providers/gemini_endpoints.hpp"

#include "core/text.hpp"
#include "http/error.hpp"
#include "providers/options.hpp"
#include "providers/values.hpp"

namespace morvat::providers {

namespace {

// Location, publisher and base of a Vertex entry; every value placed in a path is encoded with
// no character exempt, "/" included.
struct VertexAddress {
  std::string base;
  std::string location;
  std::string publisher;
};

std::string lower_member_or(const Json& p, std::string_view key, const char* fallback) {
  // The fallback applies twice: for a missing member here, and on the next line for one that is
  // blank after trimming, so "  " as location gives "us-central1".
  std::string v = text::lower(text::trim(detail::text_of(&detail::member_or(p, key, Json(fallback)))));
  return v.empty() ? fallback : v;
}

VertexAddress vertex_address(const Json& p) {
  VertexAddress a;
  a.location = lower_member_or(p, "vertex_location", "us-central1");
  a.publisher = lower_member_or(p, "vertex_publisher", "google");
  a.base = detail::bare_url(detail::member_of(p, "base_url"));
  if (a.base.empty()) a.base = vertex_regional_base_url(a.location);
  // Both callers append "/v1/" themselves, so "host/v1" is cut to "host" here; otherwise the path
  // would hold "/v1/v1".
  if (text::ends_with(a.base, "/v1")) a.base = detail::rstrip_slashes(std::string_view(a.base).substr(0, a.base.size() - 3));
  return a;
}

const Json& as_entry(const Json& provider) {
  // Static because a reference is returned: a local object would be gone before the caller reads
  // it.
  static const Json empty = Json::object();
  return provider.is_object() ? provider : empty;
}

}  // namespace

std::string vertex_regional_base_url(const std::string& location) {
  return "https://" + location + "-" + std::string(VERTEX_AI_REGIONAL_HOST);
}

std::string vertex_api_root(const Json& provider) {
  const Json& p = as_entry(provider);
  // Trimmed but not lower-cased, unlike location and publisher.
  const std::string project(text::trim(detail::member_of(p, "vertex_project_id")));
  if (project.empty()) throw http::Error(400, "Vertex AI 未配置 Google Cloud Project ID");
  const VertexAddress a = vertex_address(p);
  return a.base + "/v1/projects/" + text::percent_encode(project, "") + "/locations/" +
         text::percent_encode(a.location, "") + "/publishers/" + text::percent_encode(a.publisher, "") +
         "/models";
}

std::string vertex_publisher_models_url(const Json& provider) {
  const VertexAddress a = vertex_address(as_entry(provider));
  return a.base + "/v1/publishers/" + text::percent_encode(a.publisher, "") + "/models";
}

}  // namespace morvat::providers
