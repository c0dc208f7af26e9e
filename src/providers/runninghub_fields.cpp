/*
 * Builds one complete field record from a raw object and an earlier record of the same field, so
 * that each output key gets a value even when both are empty. The helpers carry the different
 * rules for what counts as given: text keys pass over empty values, while flags, options and the
 * bounds take the first side that has the key at all. The node id and field name are settled
 * before the rest, because the record's id and label can be derived from them.
 */
#include "providers/runninghub_fields.hpp"

#include <cmath>
#include <string>

#include "core/numbers.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "providers/values.hpp"

namespace morvat::providers {

namespace {

using detail::first_non_empty;

// Text form of a scalar as the field record writes it (null: "").
std::string scalar_text(const Json* v) { return detail::text_of(v); }

// The first non-empty of the raw chain, then the fallback's key, in text form; "" when none.
std::string first_text(const Json& raw, std::initializer_list<std::string_view> keys,
                       const Json& fallback, std::string_view fallback_key) {
  if (const Json* v = first_non_empty(raw, keys)) return scalar_text(v);
  const Json* f = value::get(fallback, fallback_key);
  return value::is_empty(f) ? std::string() : scalar_text(f);
}

const Json* present(const Json& obj, std::string_view key) { return value::get(obj, key); }

// A key present in `raw` decides even when its value is falsy, so `enabled` false there beats true
// in the fallback. The default applies only when neither side has the key.
bool flag(const Json& raw, const Json& fallback, std::string_view key, bool default_value) {
  if (const Json* v = present(raw, key)) return value::truthy(*v);
  if (const Json* v = present(fallback, key)) return value::truthy(*v);
  return default_value;
}

// The value keeps its JSON type: a `min` of 5 stays a number and "5" stays a string.
Json unconverted(const Json& raw, const Json& fallback, std::string_view key) {
  if (const Json* v = present(raw, key)) return *v;
  if (const Json* v = present(fallback, key)) return *v;
  return "";
}

// An empty list or string in `raw` still counts as given and clears the earlier options. A value
// that is neither string nor array gives an empty list.
Json options_of(const Json& raw, const Json& fallback) {
  const Json* source = present(raw, "options");
  if (source == nullptr) source = present(fallback, "options");
  Json out = Json::array();
  if (source == nullptr) return out;
  if (source->is_string()) {
    // A run of commas and line breaks counts as one separator, and blank pieces are dropped: "a,
    // b\n\nc" gives a, b, c.
    static const Regex separators(R"([\r\n,]+)");
    for (const std::string& piece : separators.split(source->get_ref<const std::string&>())) {
      std::string_view t = text::trim(piece);
      if (!t.empty()) out.push_back(std::string(t));
    }
  } else if (source->is_array()) {
    for (const Json& item : *source) {
      std::string t(text::trim(value::text_form(item)));  // null reads "None"
      if (!t.empty()) out.push_back(std::move(t));
    }
  }
  return out;
}

std::int64_t image_order(const Json& raw, const Json& fallback) {
  const Json* v = first_non_empty(raw, {"imageOrder", "image_order"});
  if (v == nullptr) {
    const Json* f = value::get(fallback, "imageOrder");
    if (value::is_empty(f)) return 0;
    v = f;
  }
  // Lists, objects and null skip the conversion and reach the throw, as does a string that holds
  // no whole number; none of them turns into 0.
  if (v->is_number() || v->is_boolean() || v->is_string()) {
    if (auto n = detail::whole_number(*v)) return *n;
  }
  throw InvalidFieldValue("invalid imageOrder: " + value::repr(*v));
}

}  // namespace

Json runninghub_normalize_field(const Json& raw_in, const Json& fallback_in) {
  const Json empty = Json::object();
  const Json& fallback = fallback_in.is_object() ? fallback_in : empty;
  const Json& raw = raw_in.is_object() ? raw_in : empty;

  Json options = options_of(raw, fallback);
  // `nodeId` is the last choice before the fallback's id, so a raw record with `nodeId` 12 and no
  // other id key gets the id "12".
  const std::string id_candidate(text::trim(first_text(raw, {"id", "fieldId", "key", "nodeId"}, fallback, "id")));
  std::string node_id;
  // The fallback's `nodeId` ranks above the `node_id` spelling in `raw`, which counts only when
  // neither side has a `nodeId`.
  if (const Json* v = first_non_empty(raw, {"nodeId"})) {
    node_id = scalar_text(v);
  } else if (const Json* f = value::get(fallback, "nodeId"); !value::is_empty(f)) {
    node_id = scalar_text(f);
  } else if (const Json* n = first_non_empty(raw, {"node_id"})) {
    node_id = scalar_text(n);
  }
  node_id = std::string(text::trim(node_id));
  const std::string field_name(text::trim(first_text(raw, {"fieldName", "inputName", "name"}, fallback, "fieldName")));

  Json field_value_source = nullptr;
  bool found = false;
  // Only null or a missing key moves the search on. An empty `fieldValue` ends it, so a cleared
  // input stays "" instead of taking `defaultValue` or the earlier record's value.
  for (std::string_view key : {"fieldValue", "defaultValue", "value"}) {
    const Json* v = present(raw, key);
    if (v != nullptr && !v->is_null()) {
      field_value_source = *v;
      found = true;
      break;
    }
  }
  if (!found) {
    const Json* f = present(fallback, "fieldValue");
    field_value_source = f != nullptr ? *f : Json("");
  }
  std::string field_value;
  // Objects and lists become JSON text, so `fieldValue` is a string in the finished record.
  if (field_value_source.is_object() || field_value_source.is_array()) {
    field_value = json::dump(field_value_source);
  } else {
    field_value = scalar_text(&field_value_source);
  }

  std::string label;
  if (const Json* v = first_non_empty(raw, {"label", "title"})) {
    label = scalar_text(v);
  } else if (!field_name.empty()) {
    // The field name outranks the fallback's label, so an earlier label returns only when no field
    // name is known from either side.
    label = field_name;
  } else if (const Json* f = value::get(fallback, "label"); !value::is_empty(f)) {
    label = scalar_text(f);
  }

  Json out = Json::object();
  // The composed id needs every id source to be blank: `node_id` 12 with `fieldName` "text" and no
  // fallback gives "12::text".
  out["id"] = id_candidate.empty() ? node_id + "::" + field_name : id_candidate;
  out["nodeId"] = node_id;
  out["fieldName"] = field_name;
  out["fieldValue"] = field_value;
  std::string field_type = first_text(raw, {"fieldType"}, fallback, "fieldType");
  out["fieldType"] = field_type.empty() ? std::string("TEXT") : field_type;
  out["label"] = label;
  out["enabled"] = flag(raw, fallback, "enabled", true);
  out["sourceFromUpstream"] = flag(raw, fallback, "sourceFromUpstream", true);
  out["group"] = first_text(raw, {"group"}, fallback, "group");
  out["note"] = first_text(raw, {"note"}, fallback, "note");
  out["options"] = std::move(options);
  out["random_enabled"] = flag(raw, fallback, "random_enabled", false);
  out["min"] = unconverted(raw, fallback, "min");
  out["max"] = unconverted(raw, fallback, "max");
  out["step"] = unconverted(raw, fallback, "step");
  out["imageOrder"] = image_order(raw, fallback);
  out["required"] = flag(raw, fallback, "required", false);
  return out;
}

}  // namespace morvat::providers
