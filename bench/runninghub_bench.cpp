// The RunningHub client's heavy computations: the RunningHub record merged with stored workflows
// of 200 KB for display (files read and the static definition parsed at every call), the catalogue
// of a large registry with the LLM chat list, the field lists of a 500-node workflow, the saved
// workflow library (list and save over large stores) and the nodeInfoList of 300 fields.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "core/config.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "providers/model_lists.hpp"
#include "providers/store.hpp"
#include "http/request.hpp"
#include "runninghub/catalog.hpp"
#include "runninghub/entry_runs.hpp"
#include "runninghub/library_routes.hpp"
#include "runninghub/seeds.hpp"
#include "runninghub/fields.hpp"
#include "runninghub/registry.hpp"
#include "runninghub/registry_sources.hpp"
#include "runninghub/workflow_store.hpp"
#include "runninghub/workflow_sync.hpp"

namespace {

namespace fs = std::filesystem;
using morvat::Json;

// A ComfyUI workflow in API form of `nodes` nodes, six inputs each (one of them a link).
Json workflow(int nodes) {
  Json out = Json::object();
  for (int n = 1; n <= nodes; ++n) {
    Json inputs = Json::object();
    inputs["text"] = "a low oak sofa, node " + std::to_string(n);
    inputs["seed"] = 1000 + n;
    inputs["cfg"] = 7.5;
    inputs["image"] = "input_" + std::to_string(n) + ".png";
    inputs["enabled"] = true;
    inputs["model"] = Json::array({std::to_string(n > 1 ? n - 1 : 1), 0});
    out[std::to_string(n)] = {{"class_type", "CLIPTextEncode"}, {"inputs", std::move(inputs)},
                              {"_meta", {{"title", "节点 " + std::to_string(n)}}}};
  }
  return out;
}

// A stored workflow configuration of about 200 KB (its workflowJson).
Json stored_config(const std::string& id) {
  Json wf = workflow(1);
  wf["1"]["inputs"]["text"] = std::string(200 * 1024, 'x');
  return {{"workflowId", id},
          {"title", "工作流 " + id},
          {"description", "bench"},
          {"fields", Json::array({{{"nodeId", "1"}, {"fieldName", "text"}, {"fieldValue", "sofa"}}})},
          {"workflowJson", std::move(wf)},
          {"optionalImageMode", "prune-workflow"},
          {"raw", Json::object()},
          {"updatedAt", 1700000000000}};
}

struct StoreSetup {
  fs::path dir;
  std::unique_ptr<morvat::Config> config;
  std::mutex global_lock, workflow_lock;
  std::unique_ptr<morvat::providers::ProviderStore> providers;
  std::unique_ptr<morvat::runninghub::WorkflowStore> workflows;

  explicit StoreSetup(int count) {
    dir = fs::temp_directory_path() / ("morvat-rh-bench-" + std::to_string(count));
    fs::remove_all(dir);
    config = std::make_unique<morvat::Config>(morvat::Locations::under(dir / "program", dir / "user"),
                                              morvat::Environment(morvat::Environment::Variables{}), morvat::Upstreams());
    const auto quiet = [](std::string_view) {};
    providers = std::make_unique<morvat::providers::ProviderStore>(
        *config, global_lock, morvat::providers::ProviderOptions::from(config->upstreams()), quiet);
    workflows = std::make_unique<morvat::runninghub::WorkflowStore>(
        config->locations().runninghub_workflow_store_file, workflow_lock, quiet);
    Json store = Json::object();
    for (int i = 0; i < count; ++i) store["wf-" + std::to_string(i)] = stored_config("wf-" + std::to_string(i));
    morvat::runninghub::save_runninghub_workflow_store(workflows->path(), store);
    // A shipped definition with two templates, parsed at each merge.
    fs::create_directories(config->locations().static_runninghub_api_providers_file.parent_path());
    morvat::files::write_atomic(config->locations().static_runninghub_api_providers_file,
                                Json{{"providers", {{{"id", "runninghub"},
                                                     {"name", "RunningHub"},
                                                     {"rh_workflows", {stored_config("tpl-1"), stored_config("tpl-2")}}}}}}
                                    .dump());
  }
  ~StoreSetup() { fs::remove_all(dir); }
};

void BM_RunningHubDisplayMerge(benchmark::State& state) {
  StoreSetup setup(static_cast<int>(state.range(0)));
  Json record;
  for (const Json& p : setup.providers->load_api_providers()) {
    if (p["id"] == "runninghub") record = p;
  }
  for (auto _ : state) {
    Json merged = morvat::runninghub::runninghub_provider_with_workflow_store(*setup.providers, *setup.workflows, record);
    benchmark::DoNotOptimize(merged);
  }
}
BENCHMARK(BM_RunningHubDisplayMerge)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_RunningHubCatalog2000Records1000Chat(benchmark::State& state) {
  Json records = Json::array();
  const char* types[] = {"image", "video", "chat", "IMAGE "};
  for (int i = 0; i < 2000; ++i) {
    records.push_back({{"name_en", "vendor/model-" + std::to_string((i * 7919) % 2000)},
                       {"endpoint", "vendor/endpoint-" + std::to_string(i)},
                       {"output_type", types[i % 4]},
                       {"params", Json::array({{{"fieldKey", "prompt"}, {"type", "STRING"}}})}});
  }
  Json chat = Json::array();
  for (int i = 0; i < 1000; ++i) chat.push_back({{"id", "llm/chat-" + std::to_string((i * 613) % 1000)}});
  const std::string registry_text = Json{{"data", {{"models", records}}}}.dump();
  const std::string chat_text = Json{{"object", "list"}, {"data", chat}}.dump();
  for (auto _ : state) {
    const Json items = morvat::runninghub::runninghub_registry_items_from_raw(morvat::json::parse(registry_text));
    Json chat_models = Json::array();
    for (const std::string& id : morvat::providers::parse_upstream_models(morvat::json::parse(chat_text), "openai").all) {
      chat_models.push_back(morvat::runninghub::runninghub_registry_model_from_id(Json(id), "chat"));
    }
    const Json merged = morvat::runninghub::runninghub_registry_with_chat_models(items, chat_models);
    Json payload = morvat::runninghub::runninghub_registry_payload(merged);
    benchmark::DoNotOptimize(payload);
  }
}
BENCHMARK(BM_RunningHubCatalog2000Records1000Chat)->Unit(benchmark::kMillisecond);

void BM_RunningHubWorkflowFields500Nodes(benchmark::State& state) {
  const Json wf = workflow(500);
  for (auto _ : state) {
    Json fields = morvat::runninghub::runninghub_collect_workflow_fields(wf);
    Json nodes = morvat::runninghub::runninghub_workflow_node_info_list(wf);
    benchmark::DoNotOptimize(fields);
    benchmark::DoNotOptimize(nodes);
  }
}
BENCHMARK(BM_RunningHubWorkflowFields500Nodes)->Unit(benchmark::kMillisecond);

// GET /api/runninghub/workflows: 100 stored workflows of 200 KB, 100 provider elements.
void BM_RunningHubLibraryList100(benchmark::State& state) {
  StoreSetup setup(100);
  Json elements = Json::array();
  for (int i = 0; i < 100; ++i) {
    elements.push_back({{"workflowId", "wf-" + std::to_string(i)}, {"title", "p" + std::to_string(i)},
                        {"fields", Json::array({{{"nodeId", "1"}, {"fieldName", "text"}}})}, {"updatedAt", i}});
  }
  morvat::files::write_atomic(setup.config->locations().api_providers_file,
                              Json::array({{{"id", "runninghub"}, {"name", "RunningHub"}, {"rh_workflows", elements}}}).dump());
  const morvat::runninghub::Library library{.workflows = *setup.workflows, .providers = *setup.providers};
  morvat::http::Request request;
  for (auto _ : state) benchmark::DoNotOptimize(morvat::runninghub::list_runninghub_workflows(request, library));
}
BENCHMARK(BM_RunningHubLibraryList100)->Unit(benchmark::kMillisecond);

// PUT /api/runninghub/workflows/{id} into a store of about 20 MB (atomic save with fsync, then the
// provider file's mirror).
void BM_RunningHubLibraryPutInto20MB(benchmark::State& state) {
  StoreSetup setup(100);
  const morvat::runninghub::Library library{.workflows = *setup.workflows, .providers = *setup.providers};
  const std::string body = stored_config("wf-new").dump();
  for (auto _ : state) {
    morvat::http::Request request;
    request.method = "PUT";
    request.path_params = {{"workflow_id", "wf-new"}};
    request.headers.add("content-type", "application/json");
    request.body = body;
    benchmark::DoNotOptimize(morvat::runninghub::save_runninghub_workflow(request, library));
  }
}
BENCHMARK(BM_RunningHubLibraryPutInto20MB)->Unit(benchmark::kMillisecond);

// Ordering and filling 300 fields of a saved workflow (sort, media indexes, nodeInfoList).
void BM_RunningHubNodeInfoList300Fields(benchmark::State& state) {
  Json fields = Json::array();
  const char* types[] = {"IMAGE", "TEXT", "NUMBER", "VIDEO", "SLIDER"};
  for (int i = 0; i < 300; ++i) {
    fields.push_back({{"nodeId", std::to_string((i * 37) % 300)}, {"fieldName", "f" + std::to_string(i)},
                      {"fieldType", types[i % 5]}, {"fieldValue", "7"}, {"enabled", true},
                      {"imageOrder", i % 7}, {"random_enabled", i % 3 == 0}});
  }
  const std::vector<std::string> uploaded = {"api/1.png", "api/2.png", "api/3.png"};
  morvat::runninghub::RandomSource random(1);
  const Json params = {{"3::f3", 1.5}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        morvat::runninghub::runninghub_entry_node_info_list(fields, uploaded, "a sofa", params, random));
  }
}
BENCHMARK(BM_RunningHubNodeInfoList300Fields)->Unit(benchmark::kMicrosecond);

}  // namespace
