/*
 * Reads the JSON of the Gemini API: it compares protocol names, cuts model names down to ids,
 * sorts model list entries into image models and others, and digs the first inline image out of an
 * answer. The functions share no state and work only on the values passed in. The image model test
 * builds on the id rule, and the image result builds on the search. That search returns a pointer
 * into the caller's document, which must outlive it.
 */
#include "providers/gemini.hpp"

#include <algorithm>
#include <vector>

#include "core/text.hpp"
#include "core/value.hpp"
#include "providers/options.hpp"
#include "providers/values.hpp"

namespace morvat::providers {

using detail::text_of;

bool is_gemini_native_protocol(std::string_view protocol) {
  const std::string p = text::lower(text::trim(protocol));
  return p == "gemini" || p == GEMINI_NATIVE_PROTOCOL;
}

std::string gemini_protocol_text(const Json& protocol) { return text_of(&protocol); }

std::string gemini_model_id(const Json& raw_name) {
  std::string id(text::trim(text_of(&raw_name)));
  // The prefix is tested after trimming, so " models/abc " becomes "abc"; 7 is the length of
  // "models/".
  if (text::starts_with(id, "models/")) id.erase(0, 7);
  return id;
}

bool is_gemini_image_model(const Json& model) {
  std::string id;
  std::string searchable;
  std::vector<std::string> methods;
  if (model.is_object()) {
    const Json* first = detail::first_non_empty(model, {"name", "id", "model"});
    id = text::lower(gemini_model_id(first != nullptr ? *first : Json()));
    for (std::string_view key : {"name", "id", "model", "displayName", "description"}) {
      // The space keeps a word from forming across two fields: "im" followed by "agen" does not
      // read as "imagen".
      if (key != "name") searchable += ' ';
      searchable += text::lower(text::trim(detail::member_of(model, key)));
    }
    const Json* listed = value::get(model, "supportedGenerationMethods");
    if (listed != nullptr && listed->is_array()) {
      for (const Json& method : *listed) methods.push_back(text::lower(text_of(&method)));
    }
  } else if (model.is_string()) {
    id = text::lower(gemini_model_id(model));
    // A bare name brings no methods, so a "gemini-" name given as a string passes only if it
    // mentions "imagen".
    searchable = id;
  } else {
    return false;
  }
  if (id.empty()) return false;
  // Decided before the "gemini-" branch, so an entry that mentions "imagen" needs no
  // "generateContent".
  if (searchable.find("imagen") != std::string::npos) return true;
  const bool mentions_image = searchable.find("image") != std::string::npos;
  if (text::starts_with(id, "gemini-")) {
    return mentions_image && std::find(methods.begin(), methods.end(), "generatecontent") != methods.end();
  }
  return mentions_image;
}

const Json* find_gemini_inline_data(const Json& data) {
  const Json* candidates = value::get(data, "candidates");
  if (candidates == nullptr || !candidates->is_array()) return nullptr;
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
      // A part without data does not end the search; the next part is tried, then the next
      // candidate.
      if (value::is_empty(value::get(*inline_data, "data"))) continue;
      return inline_data;
    }
  }
  return nullptr;
}

std::optional<Json> extract_gemini_inline_image(const Json& data) {
  const Json* inline_data = find_gemini_inline_data(data);
  if (inline_data == nullptr) return std::nullopt;
  const Json* mime = detail::first_non_empty(*inline_data, {"mimeType", "mime_type"});
  Json result = Json::object();
  result["type"] = "b64";
  // The dereference relies on the search having skipped objects whose "data" is missing or empty.
  result["value"] = *value::get(*inline_data, "data");
  result["mime_type"] = mime != nullptr ? *mime : Json("image/png");
  return result;
}

}  // namespace morvat::providers
