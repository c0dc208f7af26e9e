/*
 * Builds the records of the shipped platforms and folds them into a loaded provider list.
 * default_api_providers() makes fresh records from options, settings and catalogues;
 * merge_default_api_providers() copies the loaded list, then handles one platform after another,
 * filling gaps in a saved record or appending the built-in one. The Jimeng pass comes last and
 * goes over the whole list. The merge works through pointers into that list, so each must be
 * looked up after the last append and dropped before the next.
 */
#include "providers/builtins.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "core/catalogues.hpp"
#include "helpers/common.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "models/settings.hpp"
#include "providers/entries.hpp"
#include "providers/gemini.hpp"
#include "providers/protocols.hpp"
#include "providers/values.hpp"

namespace morvat::providers {

namespace {

template <std::size_t N>
Json text_list(const tables::Texts<N>& names) {
  Json out = Json::array();
  for (std::string_view name : names) out.push_back(std::string(name));
  return out;
}

Json text_list(const std::vector<std::string>& names) {
  Json out = Json::array();
  for (const std::string& name : names) out.push_back(name);
  return out;
}

// The members every built-in shares, up to `primary`.
Json builtin_head(std::string_view id, std::string_view name, const std::string& base_url,
                  std::string_view protocol, std::string_view mode) {
  Json entry = Json::object();
  entry["id"] = id;
  entry["name"] = name;
  entry["base_url"] = base_url;
  entry["protocol"] = protocol;
  entry["image_request_mode"] = mode;
  entry["image_generation_endpoint"] = "";
  entry["image_edit_endpoint"] = "";
  entry["enabled"] = true;
  entry["primary"] = false;
  return entry;
}

// `version` records which ModelScope defaults the lists already hold; the platforms without such
// seeding pass 0.
void set_lists(Json& entry, Json image, Json chat, Json video, Json loras, std::int64_t version) {
  entry["image_models"] = std::move(image);
  entry["chat_models"] = std::move(chat);
  entry["video_models"] = std::move(video);
  entry["ms_loras"] = std::move(loras);
  entry["ms_defaults_version"] = version;
}

// A list member as a list ([] when empty or not a list).
Json list_of(const Json& record, std::string_view key) {
  const Json* v = value::get(record, key);
  return v != nullptr && v->is_array() ? *v : Json::array();
}

// Order is kept and repeats are not removed here; callers put first the names that should lead and
// pass the result to a cleaning step.
Json concat(Json first, const Json& second) {
  for (const Json& item : second) first.push_back(item);
  return first;
}

// Names cleaned as model lists are (the merge never fails: names it cannot keep are left out).
Json cleaned(const Json& names) {
  // The whole list is tried at once. If that throws, each name is tried alone, so one bad name
  // costs only itself and not the user's other models.
  try {
    return model_list_from_values(names);
  } catch (const std::exception&) {
    Json out = Json::array();
    for (const Json& name : names) {
      try {
        for (Json& kept : model_list_from_values(Json::array({name}))) {
          // Each name went through a call of its own that could not see the earlier ones, so
          // repeats have to be caught here: "a", bad, "a" gives just "a".
          if (std::find(out.begin(), out.end(), kept) == out.end()) out.push_back(std::move(kept));
        }
      } catch (const std::exception&) {
      }
    }
    return out;
  }
}

bool empty_member(const Json& record, std::string_view key) { return value::is_empty(value::get(record, key)); }

// The first record whose id member equals `id` exactly, or nullptr.
Json* saved(Json& list, std::string_view id) {
  // The match is exact, with no trimming or case folding. The pointer goes into `list` and may
  // dangle once a record is appended.
  for (Json& record : list) {
    const Json* v = value::get(record, "id");
    if (v != nullptr && v->is_string() && *v == id) return &record;
  }
  return nullptr;
}

const Json& builtin(const Json& builtins, std::string_view id) {
  for (const Json& record : builtins) {
    if (record.value("id", "") == id) return record;
  }
  // Static, so the returned reference stays valid when no record matches.
  static const Json none = Json::object();
  return none;
}

// A missing, empty or non-whole version counts as 0, which makes the merge treat the record as
// never seeded.
std::int64_t seeded_version(const Json& record) {
  const Json* v = value::get(record, "ms_defaults_version");
  if (value::is_empty(v)) return 0;
  return detail::whole_number(*v).value_or(0);
}

template <std::size_t N>
Json without_legacy(const Json& names, const tables::Texts<N>& legacy) {
  Json out = Json::array();
  for (const Json& name : names) {
    // Names are trimmed only for the comparison; those kept are passed on as they were.
    if (!tables::contains(legacy, text::trim(helpers::value_text(name)))) out.push_back(name);
  }
  return out;
}

}  // namespace

Json default_api_providers(const ProviderOptions& options, const Settings& settings) {
  Json modelscope = builtin_head("modelscope", "ModelScope", options.modelscope_chat_base_url, "openai", "openai");
  // The current version is stored with the lists, so a later merge does not seed this record a
  // second time. The chat models come from the settings here, while an upgrade in the merge adds
  // the catalogue's.
  set_lists(modelscope, text_list(catalogues::MODELSCOPE_DEFAULT_IMAGE_MODELS),
            text_list(settings.modelscope_chat_models), Json::array(), catalogues::modelscope_default_loras(),
            catalogues::MODELSCOPE_DEFAULTS_VERSION);

  Json runninghub = builtin_head("runninghub", "RunningHub", options.runninghub_default_base_url, "runninghub", "openai");
  set_lists(runninghub, Json::array(), Json::array(), Json::array(), Json::array(), 0);
  runninghub["rh_apps"] = catalogues::runninghub_default_apps();
  runninghub["rh_workflows"] = catalogues::runninghub_default_workflows();

  Json gemini = builtin_head("gemini-native", "Gemini Native", options.gemini_native_default_base_url,
                             GEMINI_NATIVE_PROTOCOL, GEMINI_NATIVE_IMAGE_MODE);
  set_lists(gemini, Json::array({"gemini-2.5-flash-image", "gemini-3-pro-image"}), Json::array(),
            Json::array(), Json::array(), 0);

  Json volcengine = builtin_head("volcengine", "火山引擎", options.volcengine_default_base_url, "volcengine", "openai");
  set_lists(volcengine, Json::array(), Json::array(), text_list(catalogues::VOLCENGINE_DEFAULT_VIDEO_MODELS),
            Json::array(), 0);
  volcengine["volcengine_project_name"] = models::VOLCENGINE_DEFAULT_PROJECT_NAME;
  volcengine["volcengine_region"] = models::VOLCENGINE_DEFAULT_REGION;

  return Json::array({std::move(modelscope), std::move(runninghub), std::move(gemini), std::move(volcengine)});
}

Json merge_default_api_providers(const Json& providers, const Json& builtins,
                                 const std::optional<Json>& static_runninghub,
                                 const StaticRunningHubFiles& files) {
  // Everything below changes this copy. Anything but an array counts as an empty list, so all the
  // built-ins get appended.
  Json list = providers.is_array() ? providers : Json::array();

  // ModelScope.
  const Json& ms_builtin = builtin(builtins, "modelscope");
  if (Json* ms = saved(list, "modelscope")) {
    // Only an empty address is filled in; one the user entered stays. `ms_builtin` is const, so []
    // cannot add a missing member: `builtins` must hold complete records.
    if (empty_member(*ms, "base_url")) (*ms)["base_url"] = ms_builtin["base_url"];
    // Runs once for each rise of the defaults version: defaults are put ahead of the user's own
    // entries and the new version is stored. After that the lists are left alone, so a default
    // model the user deletes stays deleted until the version rises again.
    if (seeded_version(*ms) < catalogues::MODELSCOPE_DEFAULTS_VERSION) {
      (*ms)["image_models"] = cleaned(concat(text_list(catalogues::MODELSCOPE_DEFAULT_IMAGE_MODELS), list_of(*ms, "image_models")));
      (*ms)["chat_models"] = cleaned(concat(text_list(catalogues::MODELSCOPE_DEFAULT_CHAT_MODELS), list_of(*ms, "chat_models")));
      (*ms)["ms_loras"] = normalize_ms_loras(concat(catalogues::modelscope_default_loras(), list_of(*ms, "ms_loras")));
      (*ms)["ms_defaults_version"] = catalogues::MODELSCOPE_DEFAULTS_VERSION;
    }
  } else {
    list.push_back(ms_builtin);
  }

  // RunningHub.
  const Json& rh_default = static_runninghub ? *static_runninghub : builtin(builtins, "runninghub");
  // Unlike ModelScope there is no version check: the app and workflow lists are merged with the
  // default's entries on every call.
  if (Json* rh = saved(list, "runninghub")) {
    if (empty_member(*rh, "base_url")) (*rh)["base_url"] = rh_default.value("base_url", Json(""));
    const Json* protocol = value::get(*rh, "protocol");
    // An empty protocol or exactly "openai" is replaced; a different value is kept.
    if (value::is_empty(protocol) || (protocol->is_string() && *protocol == "openai")) (*rh)["protocol"] = "runninghub";
    // A missing or malformed list becomes [], so all three members are arrays afterwards.
    for (std::string_view key : {"image_models", "chat_models", "video_models"}) {
      (*rh)[std::string(key)] = cleaned(list_of(*rh, key));
    }
    (*rh)["rh_apps"] = merge_runninghub_system_entries(files, list_of(rh_default, "rh_apps"), list_of(*rh, "rh_apps"), "app");
    (*rh)["rh_workflows"] = merge_runninghub_system_entries(files, list_of(rh_default, "rh_workflows"),
                                                            list_of(*rh, "rh_workflows"), "workflow");
  } else {
    list.push_back(rh_default);
  }

  // Gemini Native.
  const Json& gemini_builtin = builtin(builtins, "gemini-native");
  if (Json* gemini = saved(list, "gemini-native")) {
    if (empty_member(*gemini, "base_url")) (*gemini)["base_url"] = gemini_builtin["base_url"];
    (*gemini)["protocol"] = GEMINI_NATIVE_PROTOCOL;
    (*gemini)["image_request_mode"] = GEMINI_NATIVE_IMAGE_MODE;
    // The user's list replaces the built-in models instead of being joined to them; the built-in
    // ones step in only when it is empty. Protocol and request mode, by contrast, are overwritten
    // on every merge.
    Json own = list_of(*gemini, "image_models");
    (*gemini)["image_models"] = cleaned(own.empty() ? gemini_builtin["image_models"] : own);
  } else {
    list.push_back(gemini_builtin);
  }

  // Volcano Engine.
  const Json& volc_builtin = builtin(builtins, "volcengine");
  // Looked up after the earlier platforms have done their appends, so this pointer and `legacy`
  // stay good until the append below.
  Json* volc = saved(list, "volcengine");
  const Json* legacy = nullptr;
  for (const Json& record : list) {
    const Json* id = value::get(record, "id");
    const bool is_volcengine_id = id != nullptr && id->is_string() && *id == "volcengine";
    // Finds the first platform that speaks this protocol under another id. It is used only when no
    // record has the built-in id.
    if (!is_volcengine_id && text::lower(detail::member_of(record, "protocol")) == "volcengine") {
      legacy = &record;
      break;
    }
  }
  if (volc != nullptr) {
    if (empty_member(*volc, "base_url")) (*volc)["base_url"] = volc_builtin["base_url"];
    (*volc)["protocol"] = "volcengine";
    for (const auto& [key, fallback] : {std::pair<const char*, std::string_view>{"volcengine_project_name", models::VOLCENGINE_DEFAULT_PROJECT_NAME},
                                        {"volcengine_region", models::VOLCENGINE_DEFAULT_REGION}}) {
      // Missing and blank values both end as the default: "   " trims to "" and takes the
      // fallback, while " x " is saved as "x".
      std::string value(text::trim(detail::text_of(&detail::member_or(*volc, key, Json(std::string(fallback))))));
      (*volc)[key] = value.empty() ? std::string(fallback) : value;
    }
  } else if (legacy != nullptr) {
    // Starts from the built-in record, so id, name, project and region are the built-in ones; only
    // the address and the model lists are taken over from the legacy entry.
    Json record = volc_builtin;
    record["base_url"] = detail::member_or(*legacy, "base_url", volc_builtin["base_url"]);
    Json images = cleaned(list_of(*legacy, "image_models"));
    // Tested after cleaning, so a list whose names were all dropped falls back to the built-in
    // models as well.
    record["image_models"] = images.empty() ? cleaned(list_of(volc_builtin, "image_models")) : images;
    record["chat_models"] = cleaned(list_of(*legacy, "chat_models"));
    Json videos = cleaned(list_of(*legacy, "video_models"));
    record["video_models"] = videos.empty() ? cleaned(list_of(volc_builtin, "video_models")) : videos;
    // The record must be complete by now: appending can move the list's storage and leave `legacy`
    // pointing nowhere.
    list.push_back(std::move(record));  // the legacy entry stays as it is
  } else {
    list.push_back(volc_builtin);
  }

  // Jimeng: the tool runs locally and always offers the current model names.
  for (Json& record : list) {
    // Matches by is_jimeng_provider() and not by one id, so several entries can be updated; none
    // is added when there is no match.
    if (!record.is_object() || !is_jimeng_provider(record)) continue;
    record["protocol"] = "jimeng";
    record["base_url"] = "";
    // Retired names go out first, then the current ones are added behind the user's own: with
    // "old" retired, ["old", "mine"] becomes "mine" followed by the defaults.
    record["image_models"] = cleaned(concat(without_legacy(list_of(record, "image_models"), catalogues::JIMENG_LEGACY_IMAGE_MODELS),
                                            text_list(catalogues::JIMENG_DEFAULT_IMAGE_MODELS)));
    record["video_models"] = cleaned(concat(without_legacy(list_of(record, "video_models"), catalogues::JIMENG_LEGACY_VIDEO_MODELS),
                                            text_list(catalogues::JIMENG_DEFAULT_VIDEO_MODELS)));
  }
  return list;
}

}  // namespace morvat::providers
