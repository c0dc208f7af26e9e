#include "providers/gemini.hpp"

#include <algorithm>
#include <vector>

#include "core/text.hpp"
#include "core/value.hpp"
#include "generation/size_rules.hpp"
#include "helpers/image_parsing.hpp"
#include "helpers/protocols.hpp"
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

std::string gemini_model_id(const Json& raw_name) {
  std::string id(text::trim(text_of(&raw_name)));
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
      if (key != "name") searchable += ' ';
      searchable += text::lower(text::trim(detail::member_of(model, key)));
    }
    const Json* listed = value::get(model, "supportedGenerationMethods");
    if (listed != nullptr && listed->is_array()) {
      for (const Json& method : *listed) methods.push_back(text::lower(text_of(&method)));
    }
  } else if (model.is_string()) {
    id = text::lower(gemini_model_id(model));
    searchable = id;
  } else {
    return false;
  }
  if (id.empty()) return false;
  if (searchable.find("imagen") != std::string::npos) return true;
  const bool mentions_image = searchable.find("image") != std::string::npos;
  if (text::starts_with(id, "gemini-")) {
    return mentions_image && std::find(methods.begin(), methods.end(), "generatecontent") != methods.end();
  }
  return mentions_image;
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

namespace {

// The inline object of a part: "inlineData" when not empty, else "inline_data"; nullptr when
// neither is there.
Json* inline_object(Json& part) {
  for (const char* key : {"inlineData", "inline_data"}) {
    auto it = part.find(key);
    if (it != part.end() && (key == std::string_view("inline_data") || !value::is_empty(*it))) return &*it;
  }
  return nullptr;
}

std::string marker(std::string_view kind, const Json* value) {
  return "<" + std::string(kind) + ":" + std::to_string(redacted_length(value)) + ">";
}

void redact_inline_data(Json& part) {
  Json* inline_data = inline_object(part);
  if (inline_data == nullptr || !inline_data->is_object()) return;
  auto it = inline_data->find("data");
  if (it != inline_data->end()) *it = marker("base64", &*it);
}

// Every object part of the "parts" list of each object in `list`, where `content_of` gives the
// object holding the parts.
template <typename ContentOf, typename Visit>
void visit_parts(Json& list, ContentOf content_of, Visit visit) {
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
  if (value == nullptr || value::is_empty(*value)) return 0;
  return text::cp_length(value->is_string() ? value->get_ref<const std::string&>() : value::text_form(*value));
}

Json build_gemini_generate_content_payload(std::string_view prompt, Json image_parts, const Json& image_config) {
  Json parts = Json::array();
  parts.push_back(Json{{"text", std::string(text::trim(prompt))}});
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
  if (!value::is_empty(image_config)) config["imageConfig"] = image_config;
  Json payload = Json::object();
  payload["contents"] = Json::array({std::move(content)});
  payload["generationConfig"] = std::move(config);
  return payload;
}

Json redact_gemini_payload(const Json& payload) {
  if (!payload.is_object()) return not_an_object(payload);
  Json copy = payload;
  auto contents = copy.find("contents");
  if (contents != copy.end()) visit_parts(*contents, [](Json& item) { return &item; }, redact_inline_data);
  return copy;
}

Json redact_gemini_response(const Json& data) {
  if (!data.is_object()) return not_an_object(data);
  Json copy = data;
  auto candidates = copy.find("candidates");
  if (candidates == copy.end()) return copy;
  static Json no_content = Json::object();
  visit_parts(
      *candidates,
      [](Json& candidate) -> Json* {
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
  return gemini_model_id(Json(helpers::selected_model(model, "gemini-3-pro-image")));
}

Json gemini_image_config(std::string_view size) {
  Json config = Json::object();
  if (helpers::parse_size_pair(size).usable()) {
    auto [ratio, resolution] = generation::apimart_size_resolution(size);
    config["aspectRatio"] = ratio;
    config["imageSize"] = text::upper(resolution);
    return config;
  }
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

}  // namespace morvat::providers
