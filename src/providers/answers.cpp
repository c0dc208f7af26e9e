#include "providers/answers.hpp"

#include <vector>

#include "core/tables.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/common.hpp"
#include "helpers/provider_answers.hpp"
#include "http/error.hpp"
#include "providers/gemini.hpp"
#include "providers/values.hpp"

namespace morvat::providers {

namespace {

constexpr int kMaxDepth = 8;

Json url_result(const Json& value) {
  Json result = Json::object();
  result["type"] = "url";
  result["value"] = value;
  return result;
}

Json b64_result(const Json& value) {
  Json result = Json::object();
  result["type"] = "b64";
  result["value"] = value;
  return result;
}

bool accepted_url(const Json& v) {
  return v.is_string() && helpers::looks_like_generated_image_url(std::string_view(v.get_ref<const std::string&>()));
}

}  // namespace

std::string text_from_chat_response(const Json& data) {
  const Json& answer = helpers::unwrap_apimart_response(data);
  const Json* choices = value::get(answer, "choices");
  if (value::is_empty(choices) || !choices->is_array()) return "";
  const Json& first = choices->front();
  const Json* message = value::get(first, "message");
  if (value::is_empty(message) || !message->is_object()) return "";
  const Json* content = value::get(*message, "content");
  if (content == nullptr || content->is_null()) return "";
  if (content->is_string()) return content->get<std::string>();
  if (content->is_array()) {
    std::vector<std::string> texts;
    for (const Json& part : *content) {
      if (!part.is_object()) continue;
      const Json* piece = detail::first_non_empty(part, {"text"});
      if (piece == nullptr) piece = value::get(part, "content");
      std::string t = detail::text_of(piece);
      if (!t.empty()) texts.push_back(std::move(t));
    }
    return text::join(texts, "\n");
  }
  return value::text_form(*content);
}

std::optional<Json> extract_image_flexible(const Json& node, int depth) {
  if (depth > kMaxDepth || node.is_null()) return std::nullopt;
  if (node.is_string()) {
    if (accepted_url(node)) return url_result(node);
    return std::nullopt;
  }
  if (node.is_array()) {
    for (const Json& item : node) {
      if (auto found = extract_image_flexible(item, depth + 1)) return found;
    }
    return std::nullopt;
  }
  if (!node.is_object()) return std::nullopt;

  for (std::string_view key : tables::IMAGE_BASE64_KEY_HINTS) {
    const Json* v = value::get(node, key);
    if (v == nullptr || !v->is_string()) continue;
    const std::string_view trimmed = text::trim(v->get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    Json result = b64_result(std::string(trimmed));
    const Json* mime = detail::first_non_empty(node, {"mime_type", "mimeType"});
    result["mime_type"] = mime != nullptr ? *mime : Json("image/png");
    return result;
  }
  for (std::string_view key : tables::IMAGE_OUTPUT_KEY_HINTS) {
    const Json* v = value::get(node, key);
    if (v != nullptr && accepted_url(*v)) return url_result(*v);
    if (v != nullptr) {
      if (auto found = extract_image_flexible(*v, depth + 1)) return found;
    }
  }
  for (std::string_view key : tables::IMAGE_CONTAINER_KEY_HINTS) {
    const Json* v = value::get(node, key);
    if (v == nullptr) continue;
    if (auto found = extract_image_flexible(*v, depth + 1)) return found;
  }
  return std::nullopt;
}

Json extract_image(const Json& data) {
  if (auto inline_image = extract_gemini_inline_image(data)) return std::move(*inline_image);

  const Json* answer = &data;
  // A task wrapper: {"data": {"result": {...}}}.
  if (const Json* inner = value::get(*answer, "data");
      inner != nullptr && inner->is_object() && value::get(*inner, "result") != nullptr &&
      value::get(*inner, "result")->is_object()) {
    answer = inner;
  }
  // A task's result list.
  if (const Json* result = value::get(*answer, "result"); result != nullptr && result->is_object()) {
    const Json* images = value::get(*result, "images");
    if (!value::is_empty(images) && images->is_array()) {
      const Json* url = value::get(images->front(), "url");
      if (url != nullptr && url->is_array() && !url->empty()) {
        const Json& first = url->front();
        return url_result(first.is_string() ? first : Json(value::text_form(first)));
      }
      if (url != nullptr && url->is_string() && !url->get_ref<const std::string&>().empty()) return url_result(*url);
    }
  }
  if (auto found = extract_image_flexible(*answer, 0)) return *found;
  // A double wrapper: {"data": {"data": {...}}}.
  if (const Json* inner = value::get(*answer, "data"); inner != nullptr && inner->is_object()) {
    if (const Json* twice = value::get(*inner, "data"); twice != nullptr && twice->is_object()) answer = twice;
  }
  const Json* list = value::get(*answer, "data");
  if (value::is_empty(list) || !list->is_array()) throw http::Error(502, "生图接口没有返回图片数据");
  const Json& first = list->front();
  if (const Json* url = value::get(first, "url"); url != nullptr && url->is_string() && !url->get_ref<const std::string&>().empty()) {
    return url_result(*url);
  }
  if (const Json* b64 = value::get(first, "b64_json"); b64 != nullptr && b64->is_string() && !b64->get_ref<const std::string&>().empty()) {
    return b64_result(*b64);
  }
  if (auto found = extract_image_flexible(first, 0)) return *found;
  throw http::Error(502, "无法识别生图接口返回格式");
}

}  // namespace morvat::providers
