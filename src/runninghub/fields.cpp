/*
 * Turns the inputs of a ComfyUI API workflow into editable field records and nodeInfoList items,
 * and classifies single fields: their kind, their default, whether they hold a node link. One walk
 * over nodes and inputs feeds both list builders, so they hold the same inputs in the same order
 * with the same types. Links between nodes are skipped in that walk, because their value comes
 * from another node. Type inference and kind lookup share one media matcher and so go by the same
 * words. Nothing is kept between calls apart from the compiled patterns.
 */
#include "runninghub/fields.hpp"

#include <algorithm>
#include <optional>

#include "core/numbers.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "runninghub/values.hpp"

namespace morvat::runninghub {

namespace {

using detail::text_if_set;
using detail::text_of;

// The media kind named by an input's name and value, or "" (see runninghub_infer_workflow_field_type).
std::string_view media_kind(const Json& name, const Json& value) {
  // Built once, on first use. An underscore counts as a word character for \b, so "mask" matches
  // while "mask_strength" does not. The extension branch needs its dot, and the end of the text or
  // a "?" behind it.
  static const Regex kImage(R"(\b(?:image|img|mask|photo|picture)\b|\.(?:png|jpe?g|webp|gif|bmp)(?:\?|$))",
                            Regex::IgnoreCase);
  static const Regex kVideo(R"(\b(?:video|movie|mp4)\b|\.(?:mp4|webm|mov|m4v|mkv)(?:\?|$))", Regex::IgnoreCase);
  static const Regex kAudio(R"(\b(?:audio|sound|music|voice)\b|\.(?:mp3|wav|ogg|m4a|flac|aac)(?:\?|$))",
                            Regex::IgnoreCase);
  // Name first, value last: the $ in the patterns then stands for the end of the value.
  const std::string key = text::lower(text_if_set(name) + " " + text_if_set(value));
  // The first hit wins, so an input named "image" with the value "intro.mp4" is an image.
  if (kImage.contains(key)) return "image";
  if (kVideo.contains(key)) return "video";
  if (kAudio.contains(key)) return "audio";
  return {};
}

// False for empty text, so an empty id is compared as text and not as the number 0.
bool all_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// string_view::compare promises only the sign of its result; this brings it to exactly -1, 0 or 1.
int sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// Visits every literal input: (node id, node, input name, value text, inferred type).
template <class Visit>
void walk_inputs(const Json& workflow, Visit&& visit) {
  if (!workflow.is_object()) return;
  for (const auto& [node_id, node] : workflow.items()) {
    const Json* inputs = node.is_object() ? detail::object_member(node, "inputs") : nullptr;
    if (inputs == nullptr) continue;
    for (const auto& [name, input] : inputs->items()) {
      if (runninghub_is_workflow_link_value(input)) continue;
      // The type is inferred from the text that is handed out, not from the JSON value, so the
      // number 42 and the text "42" both become NUMBER.
      std::string value_text = text_of(input);
      std::string type = runninghub_infer_workflow_field_type(Json(name), Json(value_text));
      visit(node_id, node, name, std::move(value_text), std::move(type));
    }
  }
}

}  // namespace

// Media comes first: an input named "mask" is IMAGE even when its value is "true" or "12". Under a
// name without media words " 42 " is trimmed and becomes NUMBER, and an empty value falls through
// to TEXT.
std::string runninghub_infer_workflow_field_type(const Json& field_name, const Json& field_value) {
  const std::string_view media = media_kind(field_name, field_value);
  if (media == "image") return "IMAGE";
  if (media == "video") return "VIDEO";
  if (media == "audio") return "AUDIO";
  const std::string text(text::trim(text_if_set(field_value)));
  const std::string lowered = text::lower(text);
  if (lowered == "true" || lowered == "false") return "BOOLEAN";
  if (!text.empty() && num::parse_float(text)) return "NUMBER";
  return "TEXT";
}

// A type from the list below decides alone. Any other, "TEXT" included, is only a hint: a "TEXT"
// field named "video" is of kind "video".
std::string rh_field_kind(const Json& field) {
  const std::string type = text::upper(text::trim(text_if_set(value::get(field, "fieldType"))));
  if (type == "IMAGE") return "image";
  if (type == "VIDEO") return "video";
  if (type == "AUDIO") return "audio";
  if (type == "SLIDER") return "slider";
  if (type == "NUMBER" || type == "FLOAT" || type == "INTEGER" || type == "INT") return "number";
  if (type == "BOOLEAN" || type == "BOOL") return "boolean";
  const Json* name = value::get(field, "fieldName");
  const Json* v = value::get(field, "fieldValue");
  const std::string_view media = media_kind(name != nullptr ? *name : Json(), v != nullptr ? *v : Json());
  return media.empty() ? std::string("text") : std::string(media);
}

std::string rh_default_value(const Json& field) {
  const Json* v = value::get(field, "fieldValue");
  // An empty list leaves v null, which the next line turns into "". Only one level of list is
  // unwrapped.
  if (v != nullptr && v->is_array()) v = v->empty() ? nullptr : &v->front();
  if (v == nullptr || v->is_null() || v->is_object()) return {};
  return text_of(*v);
}

// The words are searched as substrings, so "noise_seed" counts. The blank between parts keeps a
// word from arising across two of them, as with "se" and "ed".
bool rh_is_seed_like_name(const std::vector<Json>& parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += text_if_set(parts[i]);
  }
  joined = text::lower(joined);
  for (std::string_view word : {"seed", "noise", "随机", "种子", "噪"}) {
    if (joined.find(word) != std::string::npos) return true;
  }
  return false;
}

int rh_natural_cmp(std::string_view x, std::string_view y) {
  if (x == y) return 0;
  // Digits are compared without conversion, so a long id cannot overflow. "10" against "9" is two
  // significant digits against one, hence 1; "007" against "7" is equal once the zeros are cut,
  // hence 0 although the texts differ.
  if (all_ascii_digits(x) && all_ascii_digits(y)) {
    const auto significant = [](std::string_view s) {
      const std::size_t first = s.find_first_not_of('0');
      return first == std::string_view::npos ? std::string_view() : s.substr(first);
    };
    const std::string_view a = significant(x), b = significant(y);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return sign(a.compare(b));
  }
  // UTF-8 byte order is code point order.
  return sign(x.compare(y));
}

// The size is tested before the elements are read. ["4", 0] is a link; ["4", 0.5], ["4", "0"] and
// a list of three are literal values.
bool runninghub_is_workflow_link_value(const Json& value) {
  return value.is_array() && value.size() == 2 && value[0].is_string() &&
         (value[1].is_number_integer() || value[1].is_boolean());
}

Json runninghub_collect_workflow_fields(const Json& workflow) {
  Json out = Json::array();
  walk_inputs(workflow, [&](const std::string& node_id, const Json& node, const std::string& name,
                            std::string value_text, std::string type) {
    const Json* meta = detail::object_member(node, "_meta");
    const Json* group = meta != nullptr ? detail::first_set(*meta, {"title"}) : nullptr;
    if (group == nullptr) group = detail::first_set(node, {"class_type", "_class", "type"});
    // Read here because `type` is moved into the record a few lines down.
    const bool image = type == "IMAGE";
    Json field = Json::object();
    field["id"] = node_id + "::" + name;
    field["nodeId"] = node_id;
    field["fieldName"] = name;
    field["fieldValue"] = std::move(value_text);
    field["fieldType"] = std::move(type);
    field["label"] = name;
    field["enabled"] = false;
    field["sourceFromUpstream"] = true;
    field["group"] = text_if_set(group);
    field["note"] = "";
    field["imageOrder"] = 0;
    field["required"] = image;
    out.push_back(std::move(field));
  });
  return out;
}

// Values and types come from the workflow itself, not from saved field records, so edits made to
// those records do not show here.
Json runninghub_workflow_node_info_list(const Json& workflow) {
  Json out = Json::array();
  walk_inputs(workflow, [&](const std::string& node_id, const Json&, const std::string& name, std::string value_text,
                            std::string type) {
    Json item = Json::object();
    item["nodeId"] = node_id;
    item["fieldName"] = name;
    item["fieldValue"] = std::move(value_text);
    item["fieldType"] = std::move(type);
    item["source"] = "workflow";
    out.push_back(std::move(item));
  });
  return out;
}

bool runninghub_is_saved_link_field(const Json& field) {
  const Json* v = value::get(field, "fieldValue");
  if (v == nullptr || !v->is_string()) return false;
  const std::string_view text = text::trim(v->get_ref<const std::string&>());
  // The brackets are a cheap test that spares ordinary text the parser and its exception.
  if (!text::starts_with(text, "[") || !text::ends_with(text, "]")) return false;
  try {
    return runninghub_is_workflow_link_value(json::parse(text));
  } catch (const std::exception&) {
    // Bracketed text that is no JSON, such as "[a cat]", is an ordinary value.
    return false;
  }
}

}  // namespace morvat::runninghub
