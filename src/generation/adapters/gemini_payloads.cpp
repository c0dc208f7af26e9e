/*
 * Builds the JSON bodies and addresses of Gemini generateContent calls, and shortened copies of
 * requests and answers for debug output. gemini_generate_content_variants leads the body path: it
 * turns references into image parts, then has the payload builder wrap them with the prompt twice.
 * The redaction functions copy their input and walk its parts through visit_parts, so the JSON
 * that is posted or parsed for the image stays as it was.
 */
#include "generation/adapters/gemini_payloads.hpp"

#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "generation/size_rules.hpp"
#include "helpers/image_parsing.hpp"
#include "helpers/protocols.hpp"
#include "media/references.hpp"
#include "providers/gemini.hpp"
#include "providers/gemini_endpoints.hpp"
#include "providers/protocols.hpp"
#include "providers/values.hpp"

namespace morvat::generation {

namespace {

// The inline object of a part: "inlineData" when not empty, else "inline_data"; nullptr when
// neither is there.
Json* inline_object(Json& part) {
  // The two spellings are not treated alike: an empty inlineData falls through to inline_data,
  // while inline_data is returned even when empty. Comparing with a string_view compares the
  // characters, not the pointers.
  for (const char* key : {"inlineData", "inline_data"}) {
    auto it = part.find(key);
    if (it != part.end() && (key == std::string_view("inline_data") || !value::is_empty(*it))) return &*it;
  }
  return nullptr;
}

// For a 1200-character value and the kind "base64" this gives "<base64:1200>": the size stays
// visible, the content does not.
std::string marker(std::string_view kind, const Json* value) {
  return "<" + std::string(kind) + ":" + std::to_string(redacted_length(value)) + ">";
}

void redact_inline_data(Json& part) {
  Json* inline_data = inline_object(part);
  if (inline_data == nullptr || !inline_data->is_object()) return;
  auto it = inline_data->find("data");
  // marker() measures the old value before the assignment replaces it. The MIME type beside it is
  // kept.
  if (it != inline_data->end()) *it = marker("base64", &*it);
}

// Every object part of the "parts" list of each object in `list`, where `content_of` gives the
// object holding the parts.
template <typename ContentOf, typename Visit>
void visit_parts(Json& list, ContentOf content_of, Visit visit) {
  // Answers come from outside and may have another shape, so each level is checked and a mismatch
  // is skipped rather than thrown.
  if (!list.is_array()) return;
  for (Json& item : list) {
    if (!item.is_object()) continue;
    Json* content = content_of(item);
    if (content == nullptr || !content->is_object()) continue;
    auto parts = content->find("parts");
    if (parts == content->end() || !parts->is_array()) continue;
    for (Json& part : *parts) {
      if (part.is_object()) visit(part);
    }
  }
}

Json not_an_object(const Json& value) { return Json{{"value", value::text_form(value)}}; }

}  // namespace

std::size_t redacted_length(const Json* value) {
  // The null test must come first, as the pointer is followed right after it. A value that is no
  // string is measured by its text form.
  if (value == nullptr || value::is_empty(*value)) return 0;
  return text::cp_length(value->is_string() ? value->get_ref<const std::string&>() : value::text_form(*value));
}

Json build_gemini_generate_content_payload(std::string_view prompt, Json image_parts, const Json& image_config) {
  Json parts = Json::array();
  parts.push_back(Json{{"text", std::string(text::trim(prompt))}});
  // The default argument is null, which is no array, so a prompt without references gives the text
  // part alone. image_parts is the function's own copy, which is why its elements may be moved
  // out.
  if (image_parts.is_array()) {
    for (Json& part : image_parts) {
      if (part.is_object()) parts.push_back(std::move(part));
    }
  }
  Json content = Json::object();
  content["role"] = "user";
  content["parts"] = std::move(parts);
  Json config = Json::object();
  config["responseModalities"] = Json::array({"TEXT", "IMAGE"});
  // Left out altogether when empty, rather than sent as null or {}; the second variant relies on
  // this.
  if (!value::is_empty(image_config)) config["imageConfig"] = image_config;
  Json payload = Json::object();
  payload["contents"] = Json::array({std::move(content)});
  payload["generationConfig"] = std::move(config);
  return payload;
}

Json redact_gemini_payload(const Json& payload) {
  if (!payload.is_object()) return not_an_object(payload);
  // Copies the whole payload, image data included, before shortening it; with large references
  // that is costly, hence for debug output only.
  Json copy = payload;
  auto contents = copy.find("contents");
  // In a request each entry of "contents" holds its "parts" directly, so the entry itself is
  // handed back.
  if (contents != copy.end()) visit_parts(*contents, [](Json& item) { return &item; }, redact_inline_data);
  return copy;
}

Json redact_gemini_response(const Json& data) {
  if (!data.is_object()) return not_an_object(data);
  Json copy = data;
  auto candidates = copy.find("candidates");
  if (candidates == copy.end()) return copy;
  // Stands in for a candidate without content. visit_parts finds no "parts" in it and moves on, so
  // this shared object is never written to.
  static Json no_content = Json::object();
  visit_parts(
      *candidates,
      [](Json& candidate) -> Json* {
        // Answers nest one level deeper than requests: candidate, then "content", then "parts".
        auto it = candidate.find("content");
        return it != candidate.end() && !value::is_empty(*it) ? &*it : &no_content;
      },
      [](Json& part) {
        redact_inline_data(part);
        auto signature = part.find("thoughtSignature");
        if (signature != part.end()) *signature = marker("redacted", &*signature);
      });
  return copy;
}

std::string gemini_model_name(const Json& model) {
  return providers::gemini_model_id(Json(helpers::selected_model(model, "gemini-3-pro-image")));
}

Json gemini_image_config(std::string_view size) {
  Json config = Json::object();
  // The forms are tried in order: a pixel size, a tier word, a ratio, then the fallback.
  if (helpers::parse_size_pair(size).usable()) {
    auto [ratio, resolution] = apimart_size_resolution(size);
    config["aspectRatio"] = ratio;
    config["imageSize"] = text::upper(resolution);
    return config;
  }
  // Lower case and outer blanks are accepted: " 2k " becomes "2K" and gives "1:1" with "2K".
  const std::string word = text::upper(text::trim(size));
  if (word == "1K" || word == "2K" || word == "4K") {
    config["aspectRatio"] = "1:1";
    config["imageSize"] = word;
    return config;
  }
  // Digits, blanks, ":", blanks, digits: the ratio as written, blanks removed.
  const std::size_t colon = word.find(':');
  const auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // "16 : 9" is cut at its first colon into "16" and "9" and gives "16:9" with "1K". "16:9:1"
  // leaves "9:1" on the right, which is not all digits, so it drops to the fallback.
  if (colon != std::string::npos) {
    const std::string_view w = text::trim(std::string_view(word).substr(0, colon));
    const std::string_view h = text::trim(std::string_view(word).substr(colon + 1));
    if (digits(w) && digits(h)) {
      config["aspectRatio"] = std::string(w) + ":" + std::string(h);
      config["imageSize"] = "1K";
      return config;
    }
  }
  config["aspectRatio"] = "1:1";
  config["imageSize"] = "2K";
  return config;
}

namespace {

constexpr int kInlineReferenceEdge = 1536;
constexpr std::size_t kMaxReferenceParts = 16;

const Json& as_entry(const Json& provider) {
  // Static because a reference is returned: a local object would be gone by the time the caller
  // reads it.
  static const Json empty = Json::object();
  return provider.is_object() ? provider : empty;
}

bool has_endpoint_override(const Json& provider) {
  // An override of blanks only counts as not set.
  return !text::trim(providers::detail::member_of(provider, "image_generation_endpoint")).empty();
}

}  // namespace

std::string gemini_endpoint_url(const Settings& settings, const Json& provider, std::string_view model) {
  // With no characters exempted, a "/" inside the model name becomes "%2F" and cannot add a path
  // segment.
  return providers::provider_endpoint_url(settings, as_entry(provider), "image_generation_endpoint",
                                          "/v1beta/models/" + text::percent_encode(model, "") + ":generateContent");
}

std::string vertex_endpoint_url(const Settings& settings, const Json& provider, const Json& model) {
  const std::string call = "/" + text::percent_encode(gemini_model_name(model), "") + ":generateContent";
  const Json& p = as_entry(provider);
  // Tested before vertex_api_root, which throws when the entry has no project; an entry with its
  // own address needs none.
  if (has_endpoint_override(p)) return providers::provider_endpoint_url(settings, p, "image_generation_endpoint", call);
  return providers::vertex_api_root(p) + call;
}

namespace {

// The inline part of a "data:image/...;base64," text; null when it is none.
Json inline_part(std::string_view value) {
  // For "data:image/png;base64,AAAA" sep is 14: the type is the 9 characters from 5, "image/png",
  // and the data starts at 14 + 8 = 22, "AAAA". A data URL that is not an image or not base64
  // gives null.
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
    // Final for data URLs: one that inline_part turns down gives null and is not passed on to
    // reference_to_data_url.
    if (text.starts_with("data:")) return inline_part(text);
  }
  // The result decides the kind of part: a data URL goes inline, a web address becomes a file
  // part, and empty or other text gives no part.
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
      // Counts references, not parts: taken runs from 0 to 15 for the first 16, and the
      // seventeenth stops the loop. A reference that yields null has used up its place.
      if (taken++ == kMaxReferenceParts) break;
      Json part = gemini_reference_part(loc, ref, console);
      if (!part.is_null()) parts.push_back(std::move(part));
    }
  }
  Json variants = Json::array();
  // This call copies parts and the next one moves them. Swapping the two modes would leave the
  // second payload without its pictures.
  variants.push_back(build_gemini_generate_content_payload(prompt, parts, gemini_image_config(size)));
  variants.push_back(build_gemini_generate_content_payload(prompt, std::move(parts)));
  return variants;
}

}  // namespace morvat::generation
