/*
 * Reads the assistant's text or the generated image out of answers whose shape differs from
 * service to service. The image readers work in two steps: a locator walks the answer and returns
 * a Located that points into it, then image_result() builds the result object, copying the value
 * or moving it out. Until that second step is done the answer must stay alive and unchanged.
 * locate_image() tries fixed shapes before and after the generic locate_flexible(), and throws
 * where the generic search would only return nullopt.
 */
#include "providers/answers.hpp"

#include <optional>
#include <utility>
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

// The root counts as 0 and the test is `>`, so depths 0 to 8 are looked at and depth 9 ends the
// search. An array uses up a level as well as its items.
constexpr int kMaxDepth = 8;

// Where an answer's image is: its kind, the member that holds the value (taken as it stands, or
// trimmed), or a value made from that member, and the declared type of a base64 picture.
struct Located {
  const char* type = "url";
  // Points into the answer and owns nothing; null means the value is in `made` instead.
  const Json* node = nullptr;
  bool trimmed = false;
  Json made;
  std::optional<Json> mime;
};

Located at_node(const char* type, const Json& node) { return Located{type, &node, false, Json(), std::nullopt}; }

bool accepted_url(const Json& v) {
  return v.is_string() && helpers::looks_like_generated_image_url(std::string_view(v.get_ref<const std::string&>()));
}

// Depth-first, and the first match wins: order in an array, and order of the key tables in an
// object, decide between several images.
std::optional<Located> locate_flexible(const Json& node, int depth) {
  if (depth > kMaxDepth || node.is_null()) return std::nullopt;
  if (node.is_string()) {
    if (accepted_url(node)) return at_node("url", node);
    return std::nullopt;
  }
  if (node.is_array()) {
    for (const Json& item : node) {
      if (auto found = locate_flexible(item, depth + 1)) return found;
    }
    return std::nullopt;
  }
  if (!node.is_object()) return std::nullopt;

  // Base64 members are tried before URLs, so an object with both yields the picture itself. A
  // blank one is passed over and the next key gets its turn.
  for (std::string_view key : tables::IMAGE_BASE64_KEY_HINTS) {
    const Json* v = value::get(node, key);
    if (v == nullptr || !v->is_string()) continue;
    if (text::trim(v->get_ref<const std::string&>()).empty()) continue;
    Located found = at_node("b64", *v);
    found.trimmed = true;
    const Json* mime = detail::first_non_empty(node, {"mime_type", "mimeType"});
    found.mime = mime != nullptr ? *mime : Json("image/png");
    return found;
  }
  for (std::string_view key : tables::IMAGE_OUTPUT_KEY_HINTS) {
    const Json* v = value::get(node, key);
    if (v != nullptr && accepted_url(*v)) return at_node("url", *v);
    // Reached by nested objects and arrays under an output key; a string that failed the URL test
    // fails it again in the call and the loop goes on.
    if (v != nullptr) {
      if (auto found = locate_flexible(*v, depth + 1)) return found;
    }
  }
  for (std::string_view key : tables::IMAGE_CONTAINER_KEY_HINTS) {
    const Json* v = value::get(node, key);
    if (v == nullptr) continue;
    if (auto found = locate_flexible(*v, depth + 1)) return found;
  }
  return std::nullopt;
}

Located locate_image(const Json& data) {
  if (const Json* inline_data = find_gemini_inline_data(data)) {
    Located found = at_node("b64", *value::get(*inline_data, "data"));
    const Json* mime = detail::first_non_empty(*inline_data, {"mimeType", "mime_type"});
    found.mime = mime != nullptr ? *mime : Json("image/png");
    return found;
  }

  const Json* answer = &data;
  // A task wrapper: {"data": {"result": {...}}}.
  if (const Json* inner = value::get(*answer, "data");
      inner != nullptr && inner->is_object() && value::get(*inner, "result") != nullptr &&
      value::get(*inner, "result")->is_object()) {
    // With {"data": {"result": {"images": [{"url": ["u"]}]}}} the reading goes on from the inner
    // object, so "u" is found below just as in an unwrapped answer.
    answer = inner;
  }
  // A task's result list.
  if (const Json* result = value::get(*answer, "result"); result != nullptr && result->is_object()) {
    const Json* images = value::get(*result, "images");
    if (!value::is_empty(images) && images->is_array()) {
      const Json* url = value::get(images->front(), "url");
      if (url != nullptr && url->is_array() && !url->empty()) {
        const Json& first = url->front();
        // Taken without accepted_url(): its place in the result list is enough to make it the
        // image.
        if (first.is_string()) return at_node("url", first);
        Located made;
        // `node` stays null and `type` keeps its default "url", so image_result() takes `made`.
        made.made = value::text_form(first);
        return made;
      }
      if (url != nullptr && url->is_string() && !url->get_ref<const std::string&>().empty()) return at_node("url", *url);
    }
  }
  if (auto found = locate_flexible(*answer, 0)) return std::move(*found);
  // A double wrapper: {"data": {"data": {...}}}.
  if (const Json* inner = value::get(*answer, "data"); inner != nullptr && inner->is_object()) {
    // Steps down two levels, and the list is then read one further: {"data": {"data": {"data":
    // [item]}}} ends at item.
    if (const Json* twice = value::get(*inner, "data"); twice != nullptr && twice->is_object()) answer = twice;
  }
  const Json* list = value::get(*answer, "data");
  if (value::is_empty(list) || !list->is_array()) throw http::Error(502, "生图接口没有返回图片数据");
  const Json& first = list->front();
  // The generic search has already come back empty, so a URL that accepted_url() turned down can
  // still be used here as the first item's own.
  if (const Json* url = value::get(first, "url"); url != nullptr && url->is_string() && !url->get_ref<const std::string&>().empty()) {
    return at_node("url", *url);
  }
  if (const Json* b64 = value::get(first, "b64_json"); b64 != nullptr && b64->is_string() && !b64->get_ref<const std::string&>().empty()) {
    return at_node("b64", *b64);
  }
  // Depth starts again at 0 for this item, so nesting that lay beyond the limit when counted from
  // the whole answer can be reached now.
  if (auto found = locate_flexible(first, 0)) return std::move(*found);
  throw http::Error(502, "无法识别生图接口返回格式");
}

// Values from this size on (pictures the answer carries) move out of an answer the caller hands
// over; smaller ones are copied, and the answer stays whole.
constexpr std::size_t kTakenFrom = std::size_t{1} << 20;

bool large_text(const Json& v) { return v.is_string() && v.get_ref<const std::string&>().size() >= kTakenFrom; }

// The image result {"type", "value", "mime_type"?}. `take`: a large value is moved out of the
// answer (its member left null) instead of copied; only for an answer the caller owns.
Json image_result(Located&& found, bool take) {
  Json result = Json::object();
  json::reserve_members(result, 3);  // growing it later would copy the value, which may be the picture
  result["type"] = found.type;
  if (found.node == nullptr) {
    result["value"] = std::move(found.made);
  } else if (take && large_text(*found.node)) {
    Json& value = result["value"];
    // Casting const away holds only because `take` is set by take_image() alone, whose caller
    // passes a mutable answer.
    value = std::move(*const_cast<Json*>(found.node));
    if (found.trimmed) {
      std::string& text = value.get_ref<std::string&>();
      const std::string_view kept = text::trim(text);
      // Offset and length are worked out before the erase, which shifts the characters `kept`
      // looks at. For "  QUJD\n" they are 2 and 4: erasing leaves "QUJD\n", resizing "QUJD", with
      // no second copy of the picture.
      const std::size_t from = static_cast<std::size_t>(kept.data() - text.data()), length = kept.size();
      text.erase(0, from);
      text.resize(length);
    }
  } else {
    result["value"] = found.trimmed ? Json(std::string(text::trim(found.node->get_ref<const std::string&>()))) : *found.node;
  }
  // Left out when nothing was declared or assumed: for URLs, and for a b64_json taken straight
  // from the first list item.
  if (found.mime) result["mime_type"] = std::move(*found.mime);
  return result;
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
      // A part's "text" wins; "content" is read only when that is missing or empty. Parts that
      // give no text add no blank line.
      const Json* piece = detail::first_non_empty(part, {"text"});
      if (piece == nullptr) piece = value::get(part, "content");
      std::string t = detail::text_of(piece);
      if (!t.empty()) texts.push_back(std::move(t));
    }
    return text::join(texts, "\n");
  }
  // Content that is neither string nor list, such as a number or an object, is still returned, in
  // its text form.
  return value::text_form(*content);
}

std::optional<Json> extract_image_flexible(const Json& value, int depth) {
  if (auto found = locate_flexible(value, depth)) return image_result(std::move(*found), false);
  return std::nullopt;
}

Json extract_image(const Json& data) { return image_result(locate_image(data), false); }

Json take_image(Json& data) { return image_result(locate_image(data), true); }

}  // namespace morvat::providers
