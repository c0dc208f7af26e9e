/*
 * Builds the JSON defaults for RunningHub apps and workflows and for ModelScope LoRAs. Small
 * helpers fill in one entry each, so entries of a kind share the same keys, and three accessors
 * assemble them into arrays. Each array is built on the first call and kept for the life of the
 * program; callers get a const reference to that shared value and must copy it before changing
 * anything.
 */
#include "core/catalogues.hpp"

namespace morvat::catalogues {

namespace {

// The ModelScope account that publishes the built-in LoRAs.
constexpr const char* kLoraPublisher = "MorvatAI";

Json runninghub_field(const char* node_id, const char* field_name, const char* field_value,
                      const char* field_type, bool random_enabled, const char* min,
                      const char* max, const char* step) {
  Json f = Json::object();
  // Node and field name together make the id, as in "100::image", so fields with the same name on
  // different nodes stay distinct.
  f["id"] = std::string(node_id) + "::" + field_name;
  f["nodeId"] = node_id;
  f["fieldName"] = field_name;
  f["fieldValue"] = field_value;
  f["fieldType"] = field_type;
  f["label"] = field_name;
  f["enabled"] = true;
  f["sourceFromUpstream"] = true;
  f["group"] = "AI 应用参数";
  f["note"] = field_name;
  f["options"] = Json::array();
  f["random_enabled"] = random_enabled;
  // Limits are text like the value itself; an input without limits passes "", which keeps the keys
  // present in each field.
  f["min"] = min;
  f["max"] = max;
  f["step"] = step;
  f["imageOrder"] = 0;
  f["required"] = false;
  return f;
}

Json runninghub_app(const char* id, const char* title) {
  Json app = Json::object();
  app["id"] = id;
  // The same id is stored under both keys, so a change must reach both. runninghub_workflow does
  // likewise with "workflowId".
  app["appId"] = id;
  app["title"] = title;
  app["note"] = "";
  app["thumbnail"] = "";
  app["enabled"] = true;
  return app;
}

Json runninghub_workflow(const char* id, const char* title) {
  Json wf = Json::object();
  wf["id"] = id;
  wf["workflowId"] = id;
  wf["title"] = title;
  wf["note"] = "";
  wf["thumbnail"] = "";
  wf["enabled"] = true;
  wf["optionalImageMode"] = "prune-workflow";
  return wf;
}

Json lora(const char* name_in_repo, const char* name, const char* target_model) {
  Json entry = Json::object();
  // The id is the publisher account and the repository name joined by a slash, so name_in_repo
  // must match the published repository, while name is free display text.
  entry["id"] = std::string(kLoraPublisher) + "/" + name_in_repo;
  entry["name"] = name;
  entry["target_model"] = target_model;
  entry["strength"] = 0.8;
  entry["enabled"] = true;
  entry["note"] = "";
  return entry;
}

}  // namespace

const Json& runninghub_default_apps() {
  // The lambda lets the first app receive its fields before the array becomes const. The seed
  // field is the one with random_enabled set, ranging from 1 to 4294967295, the largest unsigned
  // 32-bit value.
  static const Json apps = [] {
    Json first = runninghub_app("2058517022748798977", "2511-风格迁移");
    first["fields"] = Json::array({
        runninghub_field("100", "image",
                         "pasted/57ef7dc980b6446bca366caaf3f94eb12b22b23f78aa30e294b39cabd7d0187b.png",
                         "IMAGE", false, "", "", ""),
        runninghub_field("112", "image",
                         "8cff63ee4b3e0285ca85ab90a52e26746df84ed0dec0be9d76c679cbb62a247d.png",
                         "IMAGE", false, "", "", ""),
        runninghub_field("14", "seed", "3250470112", "INT", true, "1", "4294967295", "1"),
    });
    return Json::array({std::move(first), runninghub_app("1997622492837646338", "2511-光线迁移")});
  }();
  return apps;
}

const Json& runninghub_default_workflows() {
  static const Json workflows = Json::array({
      runninghub_workflow("2058554058318897153", "GPT-Image-2-图片编辑"),
      runninghub_workflow("2058541134623891458", "NanoBanana-2-图片编辑"),
  });
  return workflows;
}

// A change to this list goes with a higher MODELSCOPE_DEFAULTS_VERSION, which marks older saved
// entries as due for the new defaults.
const Json& modelscope_default_loras() {
  static const Json loras = Json::array({
      lora("film", "Z-Image Film", "Tongyi-MAI/Z-Image-Turbo"),
      lora("Qwen-Image-2512-Film", "Qwen Image 2512 Film", "Qwen/Qwen-Image-2512"),
      lora("Klein-enhance", "Klein enhance", "black-forest-labs/FLUX.2-klein-9B"),
  });
  return loras;
}

}  // namespace morvat::catalogues
