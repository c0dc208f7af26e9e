#include "providers/gemini.hpp"

#include "core/text.hpp"
#include "core/value.hpp"
#include "http/error.hpp"
#include "providers/options.hpp"
#include "providers/values.hpp"

namespace morvat::providers {

using detail::text_of;

bool is_gemini_native_protocol(std::string_view protocol) {
  const std::string p = text::lower(text::trim(protocol));
  return p == "gemini" || p == GEMINI_NATIVE_PROTOCOL;
}

std::string gemini_protocol_text(const Json& protocol) { return text_of(&protocol); }

std::string vertex_api_root(const Json& provider) {
  const Json empty = Json::object();
  const Json& p = provider.is_object() ? provider : empty;
  const std::string project(text::trim(detail::member_of(p, "vertex_project_id")));
  std::string location = text::lower(text::trim(text_of(&detail::member_or(p, "vertex_location", Json("us-central1")))));
  std::string publisher = text::lower(text::trim(text_of(&detail::member_or(p, "vertex_publisher", Json("google")))));
  if (location.empty()) location = "us-central1";
  if (publisher.empty()) publisher = "google";
  if (project.empty()) throw http::Error(400, "Vertex AI 未配置 Google Cloud Project ID");

  std::string base = detail::bare_url(detail::member_of(p, "base_url"));
  if (base.empty()) base = "https://" + location + "-" + std::string(VERTEX_AI_REGIONAL_HOST);
  if (text::ends_with(base, "/v1")) base = detail::rstrip_slashes(std::string_view(base).substr(0, base.size() - 3));
  return base + "/v1/projects/" + text::percent_encode(project, "") + "/locations/" +
         text::percent_encode(location, "") + "/publishers/" + text::percent_encode(publisher, "") +
         "/models";
}

std::optional<Json> extract_gemini_inline_image(const Json& data) {
  const Json* candidates = value::get(data, "candidates");
  if (candidates == nullptr || !candidates->is_array()) return std::nullopt;
  for (const Json& candidate : *candidates) {
    if (!candidate.is_object()) continue;
    const Json* content = detail::first_non_empty(candidate, {"content"});
    if (content == nullptr || !content->is_object()) continue;
    const Json* parts = value::get(*content, "parts");
    if (parts == nullptr || !parts->is_array()) continue;
    for (const Json& part : *parts) {
      if (!part.is_object()) continue;
      const Json* inline_data = detail::first_non_empty(part, {"inlineData", "inline_data"});
      if (inline_data == nullptr || !inline_data->is_object()) continue;
      const Json* bytes = value::get(*inline_data, "data");
      if (value::is_empty(bytes)) continue;
      const Json* mime = detail::first_non_empty(*inline_data, {"mimeType", "mime_type"});
      Json result = Json::object();
      result["type"] = "b64";
      result["value"] = *bytes;
      result["mime_type"] = mime != nullptr ? *mime : Json("image/png");
      return result;
    }
  }
  return std::nullopt;
}

}  // namespace morvat::providers
