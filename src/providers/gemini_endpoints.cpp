#include "providers/gemini_endpoints.hpp"

#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "http/error.hpp"
#include "media/references.hpp"
#include "providers/gemini.hpp"
#include "providers/protocols.hpp"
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
  std::string v = text::lower(text::trim(detail::text_of(&detail::member_or(p, key, Json(fallback)))));
  return v.empty() ? fallback : v;
}

VertexAddress vertex_address(const Json& p) {
  VertexAddress a;
  a.location = lower_member_or(p, "vertex_location", "us-central1");
  a.publisher = lower_member_or(p, "vertex_publisher", "google");
  a.base = detail::bare_url(detail::member_of(p, "base_url"));
  if (a.base.empty()) a.base = vertex_regional_base_url(a.location);
  if (text::ends_with(a.base, "/v1")) a.base = detail::rstrip_slashes(std::string_view(a.base).substr(0, a.base.size() - 3));
  return a;
}

const Json& as_entry(const Json& provider) {
  static const Json empty = Json::object();
  return provider.is_object() ? provider : empty;
}

}  // namespace

std::string vertex_regional_base_url(const std::string& location) {
  return "https://" + location + "-" + std::string(VERTEX_AI_REGIONAL_HOST);
}

std::string vertex_api_root(const Json& provider) {
  const Json& p = as_entry(provider);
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

namespace {

constexpr int kInlineReferenceEdge = 1536;
constexpr std::size_t kMaxReferenceParts = 16;

bool has_endpoint_override(const Json& provider) {
  return !text::trim(detail::member_of(provider, "image_generation_endpoint")).empty();
}

}  // namespace

std::string gemini_endpoint_url(const Settings& settings, const Json& provider, std::string_view model) {
  return provider_endpoint_url(settings, as_entry(provider), "image_generation_endpoint",
                               "/v1beta/models/" + text::percent_encode(model, "") + ":generateContent");
}

std::string vertex_endpoint_url(const Settings& settings, const Json& provider, const Json& model) {
  const std::string call = "/" + text::percent_encode(gemini_model_name(model), "") + ":generateContent";
  const Json& p = as_entry(provider);
  if (has_endpoint_override(p)) return provider_endpoint_url(settings, p, "image_generation_endpoint", call);
  return vertex_api_root(p) + call;
}

namespace {

// The inline part of a "data:image/...;base64," text; null when it is none.
Json inline_part(std::string_view value) {
  if (!value.starts_with("data:image/")) return Json();
  const std::size_t sep = value.find(";base64,");
  if (sep == std::string_view::npos) return Json();
  std::string mime(value.substr(5, sep - 5));
  Json inline_data = Json::object();
  inline_data["mimeType"] = mime.empty() ? std::string("image/png") : std::move(mime);
  inline_data["data"] = std::string(value.substr(sep + 8));
  return Json{{"inlineData", std::move(inline_data)}};
}

}  // namespace

Json gemini_reference_part(const Locations& loc, const Json& ref, const diagnostics::LineSink& console) {
  // A data URL names no stored file and would come back unchanged: its text is read in place.
  if (const Json* url = value::get(ref, "url"); url != nullptr && url->is_string()) {
    const std::string& text = url->get_ref<const std::string&>();
    if (text.starts_with("data:")) return inline_part(text);
  }
  std::string value = media::reference_to_data_url(loc, ref, kInlineReferenceEdge, console);
  if (value.empty()) return Json();
  if (value.starts_with("data:")) return inline_part(value);
  if (value.starts_with("http://") || value.starts_with("https://")) {
    Json file_data = Json::object();
    file_data["mimeType"] = "image/png";
    file_data["fileUri"] = std::move(value);
    return Json{{"fileData", std::move(file_data)}};
  }
  return Json();
}

Json gemini_generate_content_variants(const Locations& loc, std::string_view prompt, std::string_view size,
                                      const Json& reference_images, const diagnostics::LineSink& console) {
  Json parts = Json::array();
  if (reference_images.is_array()) {
    std::size_t taken = 0;
    for (const Json& ref : reference_images) {
      if (taken++ == kMaxReferenceParts) break;
      Json part = gemini_reference_part(loc, ref, console);
      if (!part.is_null()) parts.push_back(std::move(part));
    }
  }
  Json variants = Json::array();
  variants.push_back(build_gemini_generate_content_payload(prompt, parts, gemini_image_config(size)));
  variants.push_back(build_gemini_generate_content_payload(prompt, std::move(parts)));
  return variants;
}

}  // namespace morvat::providers
