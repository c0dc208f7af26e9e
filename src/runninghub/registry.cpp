/*
 * Reads and builds model registry records as plain JSON. An answer of unknown shape is searched
 * for its list of records, a bare id is wrapped into a record, and a constant table supplies the
 * built-in ones. The functions share no state; the id reader is what lets records from these
 * different origins be compared with each other.
 */
#include "runninghub/registry.hpp"

#include <array>

#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/protocols.hpp"
#include "runninghub/values.hpp"

namespace morvat::runninghub {

namespace {

// Entries that are not objects are dropped, so a list of plain strings comes back as an empty
// array.
Json objects_of(const Json& list) {
  Json out = Json::array();
  for (const Json& item : list) {
    if (item.is_object()) out.push_back(item);
  }
  return out;
}

}  // namespace

std::string runninghub_model_id(const Json& item) {
  if (!item.is_object()) return {};
  const Json* v = detail::first_set(item, {"name_en", "id", "name", "endpoint"});
  return v == nullptr ? std::string() : std::string(text::trim(detail::text_of(*v)));
}

Json runninghub_registry_items_from_raw(const Json& raw) {
  // Pointers into `raw`, in order of preference; an absent key adds a null pointer, which the loop
  // skips.
  std::vector<const Json*> candidates{&raw};
  if (raw.is_object()) {
    for (std::string_view key : {"data", "models", "list", "items", "records", "result"}) {
      candidates.push_back(value::get(raw, key));
    }
  }
  for (const Json* candidate : candidates) {
    if (candidate == nullptr) continue;
    // The first array found ends the search, even when it is empty or holds no objects.
    if (candidate->is_array()) return objects_of(*candidate);
    if (candidate->is_object()) {
      // Named lists go before "data" inside an object, so {"data": [], "models": [{"id": "a"}]}
      // yields the models. For {"data": {"items": [...]}} the outer object offers no array, and
      // the items are found when "data" itself comes up as a candidate.
      const Json* taken = detail::first_set(*candidate, {"models", "list", "items", "records"});
      if (taken == nullptr) taken = value::get(*candidate, "data");
      if (taken != nullptr && taken->is_array()) return objects_of(*taken);
    }
  }
  return Json::array();
}

Json runninghub_registry_model_from_id(const Json& model_id, std::string_view output_type) {
  const std::string id(text::trim(detail::text_if_set(model_id)));
  // Callers that append the result get a null entry for a blank id; runninghub_model_id reads it
  // as "", so a merge by id leaves it out.
  if (id.empty()) return nullptr;
  std::string type = text::lower(text::trim(output_type));
  // Classification is the last resort: a type given by the caller, such as "chat" for gateway
  // models, is taken without looking at the id.
  if (type.empty()) type = helpers::classify_upstream_model(std::string_view(id));
  Json record = Json::object();
  record["name_en"] = id;
  record["endpoint"] = id;
  record["output_type"] = std::move(type);
  return record;
}

Json runninghub_registry_fallback() {
  struct Row {
    std::string_view name_en, endpoint, output_type;
  };
  // Here name_en and endpoint differ, unlike in records built from a bare id. runninghub_model_id
  // therefore reports the name_en column for these rows.
  static constexpr std::array<Row, 8> kRows = {{
      {"gpt-image-2/text-to-image-official-stable", "rhart-image-g-2-official/text-to-image", "image"},
      {"gpt-image-2/image-to-image-official-stable", "rhart-image-g-2-official/image-to-image", "image"},
      {"nano-banana/text-to-image-official-stable", "rhart-image-v1-official/text-to-image", "image"},
      {"nano-banana/edit-official-stable", "rhart-image-v1-official/edit", "image"},
      {"google/veo3.1-fast/text-to-video-channel-low-price", "rhart-video-v3.1-fast/text-to-video", "video"},
      {"sora-2/text-to-video-official-stable", "rhart-video-s-official/text-to-video", "video"},
      {"seedance-2.0-global/text-to-video", "bytedance/seedance-2.0-global/text-to-video", "video"},
      {"seedance-2.0-global/image-to-video", "bytedance/seedance-2.0-global/image-to-video", "video"},
  }};
  Json out = Json::array();
  for (const Row& row : kRows) {
    Json record = Json::object();
    record["name_en"] = row.name_en;
    record["endpoint"] = row.endpoint;
    record["output_type"] = row.output_type;
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace morvat::runninghub
