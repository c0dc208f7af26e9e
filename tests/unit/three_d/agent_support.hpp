#pragma once
// The 3D agent's services over a temporary Config and provider store, with console lines and
// pauses collected, a recording progress sink and a job folder.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "diagnostics/runtime_log.hpp"
#include "http/client.hpp"
#include "support/temp_dir.hpp"
#include "three_d/agent_context.hpp"
#include "three_d/agent_settings.hpp"
#include "three_d/job_files.hpp"
#include "unit/providers/fixture.hpp"

namespace morvat::three_d::test {

struct RecordingSink : ProgressSink {
  std::mutex mutex;  // jobs may run at once
  std::vector<Json> updates;
  void update(const Json& fields) override {
    std::lock_guard lock(mutex);
    updates.push_back(fields);
  }
  // Every update merged, as the job record would hold them.
  Json merged() const {
    Json all = Json::object();
    for (const Json& u : updates) all.update(u);
    return all;
  }
};

// A reply of the chat-completion protocol carrying `text`.
inline std::string chat_reply(const std::string& text) {
  return json::dump_compact(Json{{"choices", Json::array({Json{{"message", Json{{"role", "assistant"}, {"content", text}}}}})}});
}

struct AgentHarness {
  providers::test::StoreFixture store;
  http::Client client;
  diagnostics::RuntimeDiagnosticsLog log;
  JsonModeUnsupported json_mode;
  std::mutex mutex;  // guards lines and pauses: jobs may run at once
  std::vector<std::string> lines;
  std::vector<double> pauses;
  AgentServices services;
  RecordingSink sink;
  ThreeDJobContext context;

  explicit AgentHarness(Environment::Variables vars = {})
      : store(std::move(vars)),
        log(store.config->env()),
        services{*store.config, *store.store, client, log, json_mode} {
    store.config->env().set("LOCALAPPDATA", (store.dir / "appdata").string());
    services.console = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
    services.clock.sleep = [this](std::chrono::duration<double> d, const std::atomic<bool>*) {
      std::lock_guard lock(mutex);
      pauses.push_back(d.count());
    };
  }

  // A job folder and a context that writes into it.
  void with_job() {
    const ThreeDJobPaths paths = job_paths(store.dir / "user", TaskId::generate());
    create_job_folders(paths);
    context.task_id = paths.root.filename().string();
    context.paths = paths;
    context.progress = &sink;
  }

  // The grsai gateway at `base` with a key and model, as the route rules see it.
  void grsai_at(const std::string& base, const std::string& model = "gpt-g") {
    store.config->env().set("GRSAI_BASE_URL", base);
    store.config->env().set("GRSAI_API_KEY", "sk-test-0123456789");
    store.config->env().set("GRSAI_MODEL", model);
  }

  std::string console() const {
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
  }
  Json diagnostics() { return diagnostics::runtime_diagnostic_recent(log, 1000); }
  std::vector<Json> diagnostics_of(std::string_view section) {
    std::vector<Json> out;
    for (const Json& r : diagnostics()) {
      if (r.value("section", "") == section) out.push_back(r);
    }
    return out;
  }

};

}  // namespace morvat::three_d::test
