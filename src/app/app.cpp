#include "app/app.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "app/jimeng_services.hpp"
#include "app/routes.hpp"
#include "cloud/bridge.hpp"
#include "diagnostics/console.hpp"
#include "diagnostics/generation_trace.hpp"
#include "documents/canvas_store.hpp"
#include "core/last_resort.hpp"
#include "core/memory_return.hpp"
#include "diagnostics/startup.hpp"
#include "http/client.hpp"
#include "http/outside_calls.hpp"
#include "jimeng/image.hpp"
#include "jimeng/login.hpp"
#include "jimeng/outputs.hpp"
#include "jimeng/pending_error.hpp"
#include "jimeng/video.hpp"
#include "libraries/prompt_templates.hpp"
#include "libraries/asset_library.hpp"
#include "libraries/asset_library_items.hpp"
#include "libraries/asset_library_migration.hpp"
#include "libraries/local_asset_tidy.hpp"
#include "media/content_hashes.hpp"
#include "models/validation_reply.hpp"
#include "runninghub/image_runs.hpp"
#include "runninghub/seeds.hpp"
#include "runninghub/workflow_sync.hpp"
#include "platform/command_runner.hpp"
#include "platform/opener.hpp"
#include "generation/adapters/image_adapters.hpp"
#include "update/changeover.hpp"
#include "shell/runtime_marker.hpp"
#include "shell/start_pages.hpp"
#include "shell/version.hpp"
#include "three_d/job_runner.hpp"
#include "three_d/job_store.hpp"

namespace morvat::app {

namespace {

// Absolute, normalised and without a final separator, so that "the user data folder is the
// program folder" compares the folders and not their spellings.
fs::path normalised_folder(const fs::path& folder) {
  fs::path p = fs::absolute(folder).lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// The work the start-up hook does besides storing the I/O executor: one step per feature that
// has start-up work.
diagnostics::StartupSteps startup_steps(App& app) {
  diagnostics::StartupSteps steps;
  steps.sync_static_html_versions = [&app] {
    const Locations& loc = app.locations();
    shell::sync_static_html_versions(loc.static_dir, shell::current_app_version(loc.base_dir),
                                     diagnostics::stdout_lines(),
                                     shell::static_page_copies_dir(loc, app.packaging()));
  };
  // The copies a killed run left pending are listed now, before anything of this run can add any.
  // The library's requests wait for this tidy-up, which has the library first.
  app.asset_library().hold_sessions_back();
  steps.migrate_asset_library_into_dirs = [&app, pending = libraries::pending_copies(app.locations())] {
    struct LetIn {
      libraries::AssetLibraryStore& store;
      ~LetIn() { store.let_sessions_in(); }
    } let_in{app.asset_library()};
    libraries::migrate_asset_library_into_dirs(app.asset_library(), app.locations(), diagnostics::stdout_lines(),
                                               pending);
  };
  steps.migrate_double_extension_uploads = [&app] {
    libraries::migrate_double_extension_uploads(app.locations().local_upload_dir, diagnostics::stdout_lines());
  };
  return steps;
}

void stderr_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// The restart's orderly stop: the runtime marker goes (when it names this process), then the
// server stops; the exec follows.
update::UpdaterSetup updater_setup(App& app, const AppConfig& config,
                                   std::shared_ptr<http::Client> client) {
  const Locations& loc = app.locations();
  return update::UpdaterSetup{
      .base_dir = loc.base_dir,
      .static_dir = loc.static_dir,
      .data_dir = loc.data_dir,
      .sources = release_sources(app.upstreams()),
      .client = std::move(client),
      .update_lock = &app.shared().update_lock,
      .tree_cache = &app.shared().github_tree_cache,
      .argv = config.process.argv,
      .stop =
          [&app] {
            shell::remove_own_runtime_marker(app.locations().data_dir / "runtime-state.json");
            app.stop();
          },
      .out = diagnostics::stdout_lines(),
      .err = stderr_line,
      .options = config.update};
}

}  // namespace

void App::warm_up_panels(WarmUpStart start) {
  std::vector<std::function<void()>> reads;
  for (const auto& [when, read] : warm_ups_) {
    if (when == start) reads.push_back(read);
  }
  std::vector<std::thread> threads;
  threads.reserve(reads.size());  // no growth (and no failure of it) once a thread runs
  for (const auto& read : reads) {
    auto guarded = [&read] {
      try {
        read();
      } catch (...) {
        // the panel's own first request tries again and answers the failure
      }
    };
    try {
      threads.emplace_back(guarded);
    } catch (...) {
      guarded();  // no thread to be had (or no memory for one): in turn, here
    }
  }
  for (std::thread& thread : threads) thread.join();
}

Locations app_locations(const AppConfig& config) {
  fs::path base = config.base_dir.empty()
                      ? locations::get_base_dir(config.packaging, config.process)
                      : config.base_dir;
  base = normalised_folder(base);
  fs::path user = config.user_data_dir.empty()
                      ? locations::get_user_data_dir(config.packaging, config.environment, base)
                      : config.user_data_dir;
  return Locations::under(base, normalised_folder(user));
}

App::App(Locations locations, AppConfig& config)
    // Locations first, then API/.env into the environment, then the settings (Config).
    : config_(std::make_unique<Config>(std::move(locations), std::move(config.environment),
                                       std::move(config.upstreams))),
      packaging_(config.packaging),
      runtime_instance_id_(new_runtime_instance_id()),
      release_urls_(release_source_urls(config_->upstreams())),
      runtime_log_(config_->env()),
      // Proxies set in API/.env count like those of the process environment.
      http_client_(std::make_shared<http::Client>(
          [&env = config_->env()](std::string_view name) { return env.get(name); },
          // Every redirect an upstream answers is kept out of this server and link-local addresses.
          [this] { return server_ ? static_cast<int>(server_->port()) : 0; })),
      providers_(std::make_unique<providers::ProviderStore>(
          *config_, shared_.global_config_lock, providers::ProviderOptions::from(config_->upstreams()),
          diagnostics::stdout_lines(),
          // The RunningHub record is shown with the stored workflows merged in.
          [this](const Json& provider) {
            return runninghub::runninghub_provider_with_workflow_store(*providers_, *runninghub_workflows_, provider);
          })),
      outside_calls_(std::make_unique<http::OutsideCallExecutor>(
          config.outside_call_threads != 0
              ? config.outside_call_threads
              : http::ServerLimits{}.max_connections + config.canvas_task_places.total,
          std::chrono::minutes(1), config.start_thread)),
      stream_calls_(std::make_unique<http::OutsideCallExecutor>(config.stream_threads, std::chrono::minutes(1),
                                                                config.start_thread)),
      batch_slots_(std::make_unique<http::OutsideCallExecutor>(config.batch_slot_places.total,
                                                               std::chrono::minutes(1), config.start_thread)),
      update_check_sources_(std::make_unique<http::OutsideCallExecutor>(
          kUpdateCheckSourcesPerConnection * http::ServerLimits{}.max_connections, std::chrono::minutes(1),
          config.start_thread)),
      canvas_task_places_(config.canvas_task_places),
      three_d_job_places_(config.three_d_job_places),
      batch_slot_places_(config.batch_slot_places),
      wait_clock_(config.wait_clock.sleep ? config.wait_clock : providers::steady_wait_clock(&stop_signal_)),
      cloud_(std::make_unique<cloud::CloudBridge>(cloud::CloudBridgeDeps{
          .env = config_->env(),
          .upstreams = config_->upstreams(),
          .locations = config_->locations(),
          .client = *http_client_,
          .executor = *outside_calls_,
          .streams = *stream_calls_,
          .console = diagnostics::stdout_lines()})),
      prompt_libraries_(std::make_unique<libraries::PromptLibraryStore>(libraries::PromptLibraryStore::Options{
          .file = config_->locations().prompt_library_path,
          .data_dir = config_->locations().data_dir,
          // Read when a store is seeded; the candidates come from the settings of that moment.
          .builtin_templates = [&config = *config_] {
            return libraries::builtin_prompt_templates(
                {config.settings()->prompt_template_paths, config.locations().base_dir});
          },
          .console = diagnostics::stdout_lines(),
          .clock = {}})),
      comfy_load_(std::make_unique<comfy::BackendLoad>(shared_.load_lock, config_->settings()->comfyui_instances)),
      runninghub_workflows_(std::make_unique<runninghub::WorkflowStore>(
          config_->locations().runninghub_workflow_store_file, shared_.runninghub_workflow_lock)),
      runninghub_random_(std::make_unique<runninghub::RandomSource>()),
      asset_library_(std::make_unique<libraries::AssetLibraryStore>(config_->locations(), &live_updates_)),
      media_hashes_(std::make_unique<media::ContentHashes>()),
      canvases_(std::make_unique<documents::CanvasStore>(config_->locations().canvas_dir, shared_.canvas_lock)),
      commands_(std::make_unique<platform::ProcessCommandRunner>()),
      opener_(config.opener ? config.opener
                            : std::shared_ptr<platform::Opener>(std::make_shared<platform::SystemOpener>(
                                  *commands_, config_->env().get_or("PATH", "")))),
      generation_trace_(std::make_unique<diagnostics::GenerationTraceLog>(config_->locations().base_dir)),
      jimeng_login_(std::make_unique<jimeng::LoginSession>(config.start_thread)),
      three_d_jobs_(std::make_unique<three_d::ThreeDJobStore>(config_->locations().user_data_dir)),
      three_d_runner_(std::make_unique<three_d::ThreeDJobRunner>(2, config.start_thread)),
      start_thread_(config.start_thread) {}

App::~App() {
  // As every stop: the server takes nothing more, waits and child programs end, the server hands
  // over the replies of the work that was cut, and only then closes; the work that was cut and
  // the stores end after it. Nothing here may outlive the App: what the bound did not see end is
  // waited for.
  if (server_) server_->begin_stop();
  end_work();
  if (server_) server_->stop();
  finish_stores();
  for (std::thread* thread : {&cut_work_thread_, &stores_thread_}) {
    if (thread->joinable()) thread->join();
  }
}

namespace {

// A step of the stop on a thread of its own, so that the stop's wait for it can end at its bound
// (a step that does not end keeps only itself waiting); in turn here when no thread can be had.
std::shared_future<void> run_stop_step(const http::ThreadStart& start, std::thread& thread, std::string_view what,
                                       std::function<void()> step) {
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> ended = done->get_future().share();
  std::function<void()> body = [done, what, step = std::move(step)] {
    last_resort::attempt(what, step);
    done->set_value();
  };
  try {
    thread = http::start_thread(start, body);
  } catch (...) {
    body();
  }
  return ended;
}

}  // namespace

bool App::finish_stores() {
  std::chrono::steady_clock::time_point deadline;
  {
    std::lock_guard lock(finish_lock_);
    if (!cut_work_ended_.valid()) {
      finish_deadline_ = std::chrono::steady_clock::now() + kFinishBound;
      cut_work_ended_ = run_stop_step(start_thread_, cut_work_thread_, "[stop] ending the work that was cut", [this] {
        // The server's stop marked every stream's client gone, which ends their upstream reads;
        // the streams go before the outside calls, whose relayed downloads wait on their
        // transfers' start. Batch slots before the batches: a slot job dropped unrun hands its
        // slot back to its batch, which runs it (cut short by the stop) and ends.
        stream_calls_->stop();
        batch_slots_->stop();
        update_check_sources_->stop();
        outside_calls_->stop();
        three_d_runner_->stop();
      });
      stores_finished_ = run_stop_step(start_thread_, stores_thread_, "[stop] finishing the stores", [this] {
        asset_library_->finish();
        config_->env_file().finish();
        runninghub_workflows_->finish();
      });
    }
    deadline = finish_deadline_;
  }
  bool done = true;
  for (const std::shared_future<void>* step : {&cut_work_ended_, &stores_finished_}) {
    done = step->wait_until(deadline) == std::future_status::ready && done;
  }
  return done;
}

void App::end_work() {
  const auto deadline = std::chrono::steady_clock::now() + kStopBound;
  // Waits end first (upstream calls, image batches and their slots, local runs between polls,
  // the Jimeng tool's runs, whose cancel flag is the executor's, relayed transfers), and from
  // here on the executors refuse new work (503 "服务正在关闭").
  stop_signal_.cancel();
  comfy_pacer_.stop();
  outside_calls_->cancel();
  batch_slots_->cancel();
  stream_calls_->cancel();
  update_check_sources_->cancel();
  if (updater_) updater_->cancel_requests();
  // Outside calls made without a cancel flag of their own (a ComfyUI server's prompt, history,
  // view and upload calls among them) end as well.
  http_client_->cut_all();
  // 3D runs stop at their next step (chat calls abort, Blender groups are killed) and write
  // nothing more; the next start reads an unfinished job as interrupted. The runner refuses new
  // jobs before the flags go up, so no job starts with a flag left down; the flags go up before
  // any child is signalled, so a Blender run ended below counts as cancelled, not as a crash.
  three_d_runner_->cancel();
  three_d_jobs_->cancel_all();
  // A stop before the start's tidy-up ran leaves no request waiting for it.
  asset_library_->let_sessions_in();
  // Tool runs, the login, Blender, ffmpeg and probes: nothing the program started outlives it.
  children_stopped_ = platform::end_children(kChildGrace, kStopBound);
  three_d_runner_->wait_idle_until(std::max(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1)));
}

void App::start() { server_->start(); }

three_d::AgentServices App::three_d_agent_services() {
  three_d::AgentServices s{*config_, *providers_, *http_client_, runtime_log_, three_d_json_mode_};
  s.timeouts = {three_d_timeouts_.plan_timeout, three_d_timeouts_.script_repair_timeout,
                three_d_timeouts_.plan_retry_backoff_seconds, three_d_timeouts_.runtime_repair_timeout,
                three_d_timeouts_.runtime_repair_budget};
  s.ai_request_timeout = settings()->ai_request_timeout;
  return s;
}

void App::stop() {
  server_->begin_stop();
  end_work();
  server_->stop();
  finish_stores();
}

std::uint16_t App::port() const { return server_->port(); }

std::unique_ptr<App> assemble_app(AppConfig config) {
  if (auto sw = update_test_switch(config.environment, config.packaging.packaged(),
                                   diagnostics::stdout_lines())) {
    // Every outside address of this release (release sources, ModelScope, RunningHub, ...) moves
    // to the loopback origin, so a black-box run talks to fakes only.
    config.upstreams = Upstreams::pointed_at(sw->origin);
    config.update.https_only = false;
    if (!sw->public_key_hex.empty()) config.update.public_keys.push_back(sw->public_key_hex);
  }
  Locations locations = app_locations(config);
  // What a half-done save of two files kept goes back before API/.env and the stores are read.
  put_back_unfinished_saves(locations, diagnostics::stdout_lines());
  std::unique_ptr<App> app(new App(std::move(locations), config));

  // The settings that must be numbers: the start ends here when one is not.
  check_image_task_timeout(app->env());

  // An update or rollback that a killed process left half done is settled first (the program
  // never serves as a mix of two versions; a settling that fails ends the start), and a front-end
  // folder that an older program's swap left aside comes back; then the folders the mounts and
  // the stores need (a mount's folder must exist).
  for (const std::string& line : update::recover_program_files(
           {app->locations().base_dir, app->locations().data_dir, config.update.fault}, app->locations().static_dir)) {
    diagnostics::stdout_lines()(line);
  }
  app->locations().create_startup_folders();
  app->updater_ = std::make_unique<update::Updater>(updater_setup(*app, config, app->http_client_));

  app->three_d_timeouts_ = read_three_d_agent_timeouts(app->env());
  generation::install_image_adapters(app->image_adapters());
  app->image_adapters().runninghub = runninghub::runninghub_image_adapter(
      app->runninghub_workflows(), app->runninghub_random(), [a = app.get()] { return int(a->port()); });
  app->image_adapters().jimeng = jimeng::jimeng_image_adapter(jimeng_services(*app));
  app->jimeng_video_generator() = jimeng::jimeng_video_generator(jimeng_services(*app));
  // Download folders of query_result runs that an earlier process left behind.
  jimeng::remove_download_leftovers(app->locations());

  // The asset library's reply text, made once its tidy-up has folded and saved the library, is
  // published to readers: the first of the panels' reads.
  app->add_start_warm_up([a = app.get()] { (void)a->asset_library().open().text(); }, App::WarmUpStart::AfterTidyUps);
  http::Router router;
  register_routes(router, *app);

  http::ServerConfig server_config;
  server_config.address = config.address;
  server_config.port = config.port;
  server_config.listener = std::exchange(config.listener, -1);
  server_config.pool_threads = config.pool_threads;
  server_config.allowed_hosts = config.allowed_hosts;
  server_config.start_thread = config.start_thread;
  app->server_ = std::make_unique<http::Server>(std::move(router), std::move(server_config));
  http::Server& server = *app->server_;

  server.set_validation_formatter(models::friendly_validation_error);
  // A Jimeng task still in the queue is no failure: 202 tells the client to ask again.
  server.on_exception<jimeng::JimengPendingError>(
      [](const http::Request&, const jimeng::JimengPendingError& error) {
        return jimeng::jimeng_pending_reply(error);
      });
  // Work that the stop cut (an upstream task's wait) or refused (a child program) says so, never
  // another cause.
  server.on_exception<providers::ImageTaskCancelled>(
      [](const http::Request&, const providers::ImageTaskCancelled&) -> http::Response { throw http::work_refusal(true); });
  server.on_exception<platform::ProgramStopping>(
      [](const http::Request&, const platform::ProgramStopping&) -> http::Response { throw http::work_refusal(true); });
  // A child that found no process, memory or descriptor for its start is work refused, never a
  // missing program or a failure of the tool.
  server.on_exception<platform::ResourceShortage>(
      [](const http::Request&, const platform::ResourceShortage&) -> http::Response { throw http::work_refusal(false); });
  diagnostics::StartupSteps steps = startup_steps(*app);
  steps.beside_tidy_ups = [a = app.get()] { a->warm_up_panels(App::WarmUpStart::BesideTidyUps); };
  steps.tidied_up = [a = app.get()] { a->warm_up_panels(App::WarmUpStart::AfterTidyUps); };
  steps.settled = [a = app.get()] {
    // The tidy-up parsed the asset library, which no change needs yet: the first one builds it
    // again from the packed reply text.
    a->asset_library().let_go_document();
    // What the tidy-up and the first reads left free in the heap goes back to the system.
    memory::return_free_pages();
    a->tidied_.set_value();
  };
  diagnostics::install_startup_hook(server, app->shared().global_loop, std::move(steps));
  return app;
}

}  // namespace morvat::app
