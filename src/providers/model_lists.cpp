/*
 * Turns the text of a model-list answer into sorted lists of ids. read_model_list_answer checks
 * the value bound, parses, then checks the model bound; parse_upstream_models sorts the ids of a
 * decoded document into a catalog, which apply_agnes_model_defaults may extend. Counting and
 * reading both go through model_items, so the bound is checked against the same array that is
 * later walked. No state is kept between calls.
 */
#include "providers/model_lists.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/catalogues.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "providers/gemini.hpp"

namespace morvat::providers {

namespace {

// std::string compares as unsigned bytes, which for UTF-8 is code point order.
void sort_unique(std::vector<std::string>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// The search stops at the first non-empty member whatever its type: with a text in "data" and an
// array in "models" the result is nullptr, not the models. The pointer refers into `body`, which
// must outlive it.
const Json* model_items(const Json& body) {
  if (!body.is_object()) return nullptr;
  const Json* chosen = nullptr;
  for (std::string_view key : {"data", "models", "list"}) {
    chosen = value::get(body, key);
    if (!value::is_empty(chosen)) break;
  }
  return chosen != nullptr && chosen->is_array() ? chosen : nullptr;
}

const Json* raw_model_id(const Json& item) {
  if (item.is_string()) return &item;
  if (!item.is_object()) return nullptr;
  for (std::string_view key : {"id", "name", "model"}) {
    const Json* v = value::get(item, key);
    if (!value::is_empty(v)) return v;
  }
  return nullptr;
}

}  // namespace

std::string model_list_refusal(std::string_view subject, ModelListExcess excess) {
  std::string bound;
  switch (excess) {
    case ModelListExcess::Bytes:
      // A shift by 20 divides by 1,048,576, so 16,777,216 bytes are shown as 16.
      bound = std::to_string(kModelListMaxBytes >> 20) + " MiB";
      break;
    case ModelListExcess::Models:
      bound = std::to_string(kModelListMaxModels) + " 个模型";
      break;
    case ModelListExcess::Values:
      bound = std::to_string(kModelListMaxValues) + " 个值";
      break;
  }
  return std::string(subject) + " 返回的模型列表过大：超过 " + bound;
}

ModelListAnswer read_model_list_answer(std::string_view body) {
  // Counting may run to one past the bound, which is enough to tell an excess: exactly 1,000,000
  // values still pass.
  if (json::count_values(body, kModelListMaxValues + 1) > kModelListMaxValues) return {std::nullopt, ModelListExcess::Values};
  ModelListAnswer out;
  try {
    out.data = json::parse(body);
  } catch (const std::exception&) {
    return out;
  }
  if (listed_model_count(*out.data) > kModelListMaxModels) return {std::nullopt, ModelListExcess::Models};
  return out;
}

std::size_t listed_model_count(const Json& body) {
  const Json* items = model_items(body);
  return items == nullptr ? 0 : items->size();
}

UpstreamModelCatalog parse_upstream_models(const Json& body, std::string_view protocol) {
  UpstreamModelCatalog catalog;
  const Json* items = model_items(body);
  if (items == nullptr) return catalog;
  const bool gemini = is_gemini_native_protocol(protocol);
  std::unordered_set<std::string> gemini_images;
  for (const Json& item : *items) {
    const Json* raw = raw_model_id(item);
    if (value::is_empty(raw)) continue;
    std::string id = value::text_form(*raw);
    if (gemini) {
      id = gemini_model_id(Json(id));
      // Gemini's verdict needs the whole item, not just its id, so it is remembered by id until
      // the sorted list is split below.
      if (is_gemini_image_model(item)) gemini_images.insert(id);
    }
    catalog.all.push_back(std::move(id));
  }
  sort_unique(catalog.all);
  // Splitting after the sort classifies each id once and leaves the three kinds in order without
  // sorting them again. A kind other than "video" or "image" counts as chat.
  for (const std::string& id : catalog.all) {
    if (gemini_images.count(id) != 0) {
      catalog.image.push_back(id);
      continue;
    }
    const std::string kind = helpers::classify_upstream_model(std::string_view(id));
    (kind == "video" ? catalog.video : kind == "image" ? catalog.image : catalog.chat).push_back(id);
  }
  return catalog;
}

UpstreamModelCatalog apply_agnes_model_defaults(std::string_view base_url, const UpstreamModelCatalog& catalog,
                                                const helpers::GatewayHosts& hosts) {
  UpstreamModelCatalog out = catalog;
  const std::string base = text::lower(text::trim(base_url));
  // The empty host is tested first because finding an empty text succeeds at position 0 and would
  // match every base URL.
  if (hosts.agnes.empty() || base.find(hosts.agnes) == std::string::npos) return out;
  for (std::string_view id : catalogues::AGNES_DEFAULT_VIDEO_MODELS) {
    out.all.emplace_back(id);
    out.video.emplace_back(id);
  }
  // The defaults were appended at the end and may repeat an id the gateway already listed.
  sort_unique(out.all);
  sort_unique(out.video);
  return out;
}

Json id_list(const std::vector<std::string>& ids) {
  Json out = Json::array();
  for (const std::string& id : ids) out.push_back(id);
  return out;
}

}  // namespace morvat::providers
