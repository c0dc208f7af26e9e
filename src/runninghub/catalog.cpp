/*
 * Sorts registry records into model lists and resolves one model text to a definition. The two
 * functions that take a context fetch the registry and hand its records to the two that work on
 * plain JSON, so the sorting and matching need no fetch of their own. Record ids come from
 * runninghub_model_id in both paths, so an id listed in the catalog finds its record again while
 * the registry still holds it.
 */
#include "runninghub/catalog.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/catalogues.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/protocols.hpp"
#include "runninghub/registry.hpp"
#include "runninghub/registry_sources.hpp"
#include "runninghub/values.hpp"

namespace morvat::runninghub {

namespace {

constexpr std::string_view kOpenApiPrefix = "openapi/v2/";

// Sorting comes first because std::unique drops only adjacent repeats: b, a, b becomes a, b.
Json sorted_distinct(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  Json out = Json::array();
  for (std::string& id : ids) out.push_back(std::move(id));
  return out;
}

// Only the given list is checked, so an id already in `all` through the other list is added there
// again; sorted_distinct removes the repeat later.
template <std::size_t N>
void add_missing(std::vector<std::string>& list, std::vector<std::string>& all, const tables::Texts<N>& table) {
  for (std::string_view id : table) {
    if (std::find(list.begin(), list.end(), id) == list.end()) {
      list.emplace_back(id);
      all.emplace_back(id);
    }
  }
}

std::string output_type_of(const Json& record) {
  const Json* v = detail::first_set(record, {"output_type", "outputType"});
  return text::lower(text::trim(detail::text_of(v)));
}

std::string trimmed_path(const Json* v) {
  return std::string(text::trim_chars(text::trim(detail::text_of(v)), "/"));
}

}  // namespace

Json runninghub_registry_payload(const Json& items) {
  std::vector<std::string> image, video, all;
  std::vector<std::string> chat(catalogues::RUNNINGHUB_FALLBACK_CHAT_MODELS.begin(),
                                catalogues::RUNNINGHUB_FALLBACK_CHAT_MODELS.end());
  if (items.is_array()) {
    for (const Json& record : items) {
      std::string id = runninghub_model_id(record);
      if (id.empty()) continue;
      // A record of another type enters no list and does not count in the total.
      const std::string type = output_type_of(record);
      if (type == "image") {
        image.push_back(id);
        all.push_back(std::move(id));
      } else if (type == "video") {
        video.push_back(id);
        all.push_back(std::move(id));
      }
    }
  }
  add_missing(image, all, catalogues::RUNNINGHUB_DEFAULT_IMAGE_MODELS);
  add_missing(video, all, catalogues::RUNNINGHUB_DEFAULT_VIDEO_MODELS);
  for (std::string_view id : catalogues::RUNNINGHUB_FALLBACK_CHAT_MODELS) all.emplace_back(id);

  Json out = Json::object();
  // The total is taken from the list without repeats and before that list is moved into "all". An
  // id that is both an image and a video model counts once.
  Json all_ids = sorted_distinct(std::move(all));
  out["total"] = all_ids.size();
  out["image_models"] = sorted_distinct(std::move(image));
  out["chat_models"] = sorted_distinct(std::move(chat));
  out["video_models"] = sorted_distinct(std::move(video));
  out["all"] = std::move(all_ids);
  out["protocol"] = "runninghub";
  return out;
}

Json runninghub_models_payload(const Context& ctx, const Json& provider) {
  RegistryRead read = fetch_runninghub_model_registry(ctx, provider, true);
  Json out = runninghub_registry_payload(read.models);
  // Copied out now, because the loop below moves the values out of read.meta.
  const std::string source = read.meta.value("source", "");
  Json raw = Json::object();
  raw["registry_count"] = read.models.size();
  for (auto& [key, item] : read.meta.items()) raw[key] = std::move(item);
  out["raw"] = std::move(raw);
  out["message"] = source == "fallback" ? std::string("RunningHub 模型接口未返回完整列表，当前显示内置兜底模型。")
                                        : "RunningHub 模型列表来自 " + source;
  return out;
}

Json runninghub_model_definition_in(const Json& registry, const Json& model) {
  // Blanks go before slashes, so " /a/b/ " becomes "a/b".
  const std::string wanted(text::trim_chars(text::trim(detail::text_if_set(model)), "/"));
  if (!wanted.empty() && registry.is_array()) {
    for (const Json& record : registry) {
      const std::string endpoint = trimmed_path(value::get(record, "endpoint"));
      // The first match wins. A record without an endpoint cannot match through it: wanted is not
      // empty here, and it never ends in "/" as the bare prefix does.
      if (wanted == runninghub_model_id(record) || wanted == endpoint ||
          wanted == std::string(kOpenApiPrefix) + endpoint) {
        return record;
      }
    }
  }
  // With no match, "openapi/v2/a/b" gives the endpoint "a/b" while name_en keeps the whole text.
  // An empty text falls back to the first built-in image model as its endpoint.
  std::string endpoint = text::starts_with(wanted, kOpenApiPrefix) ? wanted.substr(kOpenApiPrefix.size()) : wanted;
  if (endpoint.empty()) endpoint = std::string(catalogues::RUNNINGHUB_DEFAULT_IMAGE_MODELS[0]);
  Json out = Json::object();
  out["name_en"] = wanted;
  out["endpoint"] = std::move(endpoint);
  out["output_type"] = helpers::classify_upstream_model(std::string_view(wanted));
  out["params"] = Json::array();
  return out;
}

Json runninghub_model_definition(const Context& ctx, const Json& provider, const Json& model) {
  return runninghub_model_definition_in(fetch_runninghub_model_registry(ctx, provider, true).models, model);
}

}  // namespace morvat::runninghub
