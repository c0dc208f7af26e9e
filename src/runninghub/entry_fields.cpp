#include "runninghub/entry_fields.hpp"

#include <array>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "core/value.hpp"
#include "runninghub/fields.hpp"
#include "runninghub/values.hpp"

namespace morvat::runninghub {

namespace {

constexpr std::array<std::string_view, 10> kPromptWords = {"prompt",  "positive", "negative", "text",  "caption",
                                                           "description", "关键词", "提示词",   "正向", "负向"};
constexpr std::int64_t kNoImageOrder = 9999;

// What the comparison reads of a field, computed once per field.
struct SortKey {
  bool image = false;
  std::int64_t image_order = kNoImageOrder;
  std::string node_id;
  std::string field_name;
};

SortKey sort_key(const Json& field) {
  SortKey k;
  k.image = rh_field_kind(field) == "image";
  if (k.image) {
    const Json* order = field.is_object() ? value::get(field, "imageOrder") : nullptr;
    if (!value::is_empty(order)) {
      const std::optional<std::int64_t> n = detail::whole_number(*order);
      if (n && *n != 0) k.image_order = *n;
    }
  }
  k.node_id = detail::member_text(field, "nodeId");
  k.field_name = detail::member_text(field, "fieldName");
  return k;
}

int sign(int v) { return (v > 0) - (v < 0); }

int compare(const SortKey& a, const SortKey& b) {
  if (a.image && b.image && a.image_order != b.image_order) return a.image_order < b.image_order ? -1 : 1;
  if (a.image != b.image) return a.image ? -1 : 1;
  if (const int c = rh_natural_cmp(a.node_id, b.node_id); c != 0) return c;
  return sign(a.field_name.compare(b.field_name));
}

std::string trimmed_member(const Json& field, std::string_view key) {
  return std::string(text::trim(detail::member_text(field, key)));
}

}  // namespace

std::string rh_field_role(const Json& field) {
  const std::string kind = rh_field_kind(field);
  if (kind != "text") return kind;
  const std::string words = text::lower(detail::member_text(field, "fieldName") + " " +
                                        detail::member_text(field, "label") + " " + detail::member_text(field, "group"));
  for (std::string_view w : kPromptWords) {
    if (words.find(w) != std::string::npos) return "prompt";
  }
  return "text";
}

int rh_field_cmp(const Json& a, const Json& b) { return compare(sort_key(a), sort_key(b)); }

Json rh_sort_fields(const Json& fields) {
  if (!fields.is_array()) return Json::array();
  std::vector<std::size_t> order;
  std::vector<SortKey> keys;
  keys.reserve(fields.size());
  for (const Json& f : fields) keys.push_back(sort_key(f));
  // Binary insertion: each field goes after every placed field it does not come before, so equal
  // fields keep their order; an inconsistent comparison only changes the order, never the set.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::size_t lo = 0, hi = order.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (compare(keys[i], keys[order[mid]]) < 0) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(lo), i);
  }
  Json out = Json::array();
  for (std::size_t i : order) out.push_back(fields[i]);
  return out;
}

MediaIndexes rh_field_indexes(const Json& fields) {
  MediaIndexes out;
  std::map<std::string, std::size_t> counters;
  for (const Json& field : rh_sort_fields(fields)) {
    const std::string kind = rh_field_kind(field);
    if (kind != "image" && kind != "video" && kind != "audio") continue;
    out[{trimmed_member(field, "nodeId"), trimmed_member(field, "fieldName")}] = counters[kind]++;
  }
  return out;
}

std::optional<Json> runninghub_workflow_param_value(const Json& field, const Json& workflow_params) {
  if (!field.is_object() || !workflow_params.is_object()) return std::nullopt;
  const std::string node_id = trimmed_member(field, "nodeId");
  const std::string name = trimmed_member(field, "fieldName");
  const std::string id = trimmed_member(field, "id");
  std::vector<std::string> keys;
  if (!id.empty()) keys.push_back(id);
  if (!node_id.empty() && !name.empty()) keys.push_back(node_id + "::" + name);
  if (!name.empty()) keys.push_back(name);
  if (name == "resolution") keys.insert(keys.end(), {"workflow_resolution", "resolution"});
  if (name == "denoise" || name == "input_noise_scale" || name == "latent_noise_scale") {
    keys.insert(keys.end(), {"workflow_denoise", "upscale_denoise", "denoise"});
  }
  for (const std::string& key : keys) {
    const Json* v = value::get(workflow_params, key);
    if (v == nullptr || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty())) continue;
    return *v;
  }
  return std::nullopt;
}

}  // namespace morvat::runninghub
