#pragma once
// The application object: everything the running program shares, built once by assemble_app()
// in start-up order, and the HTTP server that serves it. Handlers reach what they need through
// the App explicitly; nothing lives in a global. Tests build one per test on a temporary folder
// with an ephemeral port (tests/support/app_fixture.hpp).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/startup.hpp"
#include "comfy/backends.hpp"
#include "comfy/pacer.hpp"
#include "core/config.hpp"
#include "core/env.hpp"
#include "core/locations.hpp"
#include "core/settings.hpp"
#include "core/shared_state.hpp"
#include "core/upstreams.hpp"
#include "diagnostics/live_updates.hpp"
#include "diagnostics/runtime_log.hpp"
#include "generation/image_generation.hpp"
#include "generation/video_result.hpp"
#include "http/outside_calls.hpp"
#include "http/peer_quota.hpp"
#include "http/server.hpp"
#include "jimeng/runner.hpp"
#include "platform/process.hpp"
#include "libraries/prompt_store.hpp"
#include "providers/image_tasks.hpp"
#include "providers/store.hpp"
#include "runninghub/workflow_store.hpp"
#include "three_d/agent_settings.hpp"
#include "three_d/blender.hpp"
#include "update/updater.hpp"

namespace morvat::http {
class Client;  // http/client.hpp
}  // namespace morvat::http

namespace morvat::cloud {
class CloudBridge;  // cloud/bridge.hpp
}  // namespace morvat::cloud

namespace morvat::diagnostics {
class GenerationTraceLog;  // diagnostics/generation_trace.hpp
}  // namespace morvat::diagnostics
namespace morvat::documents {
class CanvasStore;  // documents/canvas_store.hpp
}  // namespace morvat::documents

namespace morvat::jimeng {
class LoginSession;  // jimeng/login.hpp
}

namespace morvat::libraries {
class AssetLibraryStore;  // libraries/asset_library.hpp
}  // namespace morvat::libraries

namespace morvat::media {
class ContentHashes;  // media/content_hashes.hpp
}  // namespace morvat::media

namespace morvat::runninghub {
class RandomSource;  // runninghub/seeds.hpp
}  // namespace morvat::runninghub

namespace morvat::three_d {
class ThreeDJobStore;   // three_d/job_store.hpp
class ThreeDJobRunner;  // three_d/job_runner.hpp
}  // namespace morvat::three_d

namespace morvat::platform {
class CommandRunner;  // platform/command_runner.hpp
class Opener;         // platform/opener.hpp
}  // namespace morvat::platform

namespace morvat::app {

namespace fs = std::filesystem;

struct AppConfig {
  // The program folder; empty: found the way a start finds it (the first candidate folder that
  // holds "static", see locations::get_base_dir).
  fs::path base_dir;
  // The user data folder; empty: decided by the packaging (the program folder itself in a
  // development build, <app data>/MorvatAI/user-data in the shipped one).
  fs::path user_data_dir;
  // The process environment as the program sees it; API/.env is loaded into this copy.
  Environment environment;
  PackagingFlags packaging = PackagingFlags::of_this_build();
  // Consulted only when base_dir is empty.
  ProcessFacts process;
  // The fixed outside addresses; tests point them at 127.0.0.1.
  Upstreams upstreams;

  std::string address = "0.0.0.0";   // every interface: the local network is served too
  std::uint16_t port = 3000;          // 0 = an ephemeral port
  // A socket listening at address:port already, which the server takes over (the program's
  // start claims its port before anything is assembled, shell::StartClaim); -1: the server binds.
  int listener = -1;
  std::size_t pool_threads = 40;
  // The work that goes on after its reply takes a place of its own, counted by peer as the
  // connections are; past them the request is refused (503) and nothing is started. A canvas
  // image task holds its place until its batch ends, a 3D job until its run ends (two run at
  // once; the rest wait as QUEUED).
  http::QuotaLimits canvas_task_places{.total = 256, .loopback_reserve = 64, .per_peer = 64};
  http::QuotaLimits three_d_job_places{.total = 32, .loopback_reserve = 8, .per_peer = 8};
  // The waits of the deferred routes on outside services and child programs, and the canvas
  // image tasks' batches, run here, apart from the pool; idle threads end after a minute. Every
  // deferred request holds its connection's slot until its work ends (1024 at most) and every
  // batch a place, so with the ceiling they make (0: derived so) no wait ever queues behind
  // another.
  std::size_t outside_call_threads = 0;
  // The slots of an image batch of several (up to 10) run on threads of their own when the
  // batch's peer has a place among these, counted by peer as the connections are, else one after
  // another on the batch's own thread (which never waits for one). A machine of the network gets
  // its 64 canvas tasks' worth (64 batches of 10), all of them together as much, and as much again
  // stays for this machine: no machine of the network, by any mix of failed, slow or held batches
  // within its shares, takes the threads this machine's batches run on. The threads' ceiling is
  // `total`.
  http::QuotaLimits batch_slot_places{.total = 1280, .loopback_reserve = 640, .per_peer = 640};
  // The producers of stream replies that wait on an upstream (a streaming chat, a relayed
  // download) and the relays' transfers run here, apart from both. Every such stream holds a
  // connection (at most 1024) and at most two of these threads, so with this ceiling no stream
  // ever waits for a thread; threads idle for a minute end.
  std::size_t stream_threads = 2048;
  // Host names, besides this machine's own, that the Host header may carry.
  std::vector<std::string> allowed_hosts;
  // The self-update: trusted release keys, the https rule, timings, the restarter.
  update::UpdateOptions update;
  // Hands folders and files to the desktop; null: the system's (gio / gdbus on the PATH).
  std::shared_ptr<platform::Opener> opener;
  // How the App starts its threads (the worker pool, the server's I/O thread, the outside calls,
  // the streams, the batch slots, the 3D job runner, the Jimeng login's watchdog); empty:
  // std::thread. Tests make it fail.
  http::ThreadStart start_thread;
  // How deferred routes pass the time between polls of an upstream task; empty: the steady clock,
  // whose sleeps end when the program stops. Tests pass a fake one.
  providers::WaitClock wait_clock;
};

class App {
 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();  // stops the server first: its handlers refer to everything else here

  const Locations& locations() const { return config_->locations(); }
  Config& config() { return *config_; }
  const Config& config() const { return *config_; }
  Environment& env() { return config_->env(); }
  std::shared_ptr<const Settings> settings() const { return config_->settings(); }
  const Upstreams& upstreams() const { return config_->upstreams(); }
  SharedState& shared() { return shared_; }

  const PackagingFlags& packaging() const { return packaging_; }
  const std::string& runtime_instance_id() const { return runtime_instance_id_; }
  const ReleaseSourceUrls& release_urls() const { return release_urls_; }
  const ThreeDAgentTimeouts& three_d_timeouts() const { return three_d_timeouts_; }

  diagnostics::ConnectionManager& live_updates() { return live_updates_; }
  diagnostics::RuntimeDiagnosticsLog& runtime_log() { return runtime_log_; }
  // Every outgoing request goes through this client (include http/client.hpp to use it).
  http::Client& http_client() { return *http_client_; }
  // The AI platforms the user configured, merged with the built-ins.
  providers::ProviderStore& providers() { return *providers_; }
  // Where deferred routes make their blocking outside calls.
  http::OutsideCallExecutor& outside_calls() { return *outside_calls_; }
  // Where stream replies that wait on an upstream produce, and relays transfer: a silent
  // upstream holds neither a pool worker nor an outside-call thread.
  http::OutsideCallExecutor& stream_calls() { return *stream_calls_; }
  // Where an image batch runs its further slots (try_submit only, each with a place of
  // batch_slot_places(): a batch never waits for them).
  http::OutsideCallExecutor& batch_slots() { return *batch_slots_; }
  // The places of the work that goes on after its reply (AppConfig).
  http::PeerQuota& canvas_task_places() { return canvas_task_places_; }
  http::PeerQuota& three_d_job_places() { return three_d_job_places_; }
  // The further slots' threads of image batches, by peer (AppConfig::batch_slot_places).
  http::PeerQuota& batch_slot_places() { return batch_slot_places_; }
  // Where an update check asks its two sources (try_submit only, each job carrying the asking
  // request's connection), apart from the outside calls the check itself runs on: a check takes
  // one outside-call thread, as any request does. The ceiling is four per connection the server
  // admits (a check's two, and the two its previous check cut when it answered, which end within
  // the client's poll step), so an admitted check always finds its threads.
  http::OutsideCallExecutor& update_check_sources() { return *update_check_sources_; }
  static constexpr std::size_t kUpdateCheckSourcesPerConnection = 4;
  // Cancelled when the program stops: upstream waits and their requests in flight end then.
  const providers::CancelSignal& stop_signal() const { return stop_signal_; }
  // The clock of those waits (AppConfig::wait_clock, else the steady clock cut by stop_signal()).
  const providers::WaitClock& wait_clock() const { return wait_clock_; }
  // The cloud account bridge: its sessions, device identity and proxy log (cloud/bridge.hpp).
  cloud::CloudBridge& cloud() { return *cloud_; }
  // At most two Blender children at once, whatever the number of 3D jobs.
  three_d::BlenderSlots& blender_slots() { return blender_slots_; }
  // Version, release sources, update, backups and restart.
  update::Updater& updater() { return *updater_; }
  // What the 3D modelling agent's calls use of the program (the JSON-mode set lives here).
  three_d::AgentServices three_d_agent_services();
  // The 3D job records (table, lock, job.json files) and the threads their runs go on (at most
  // two at once; stopped, cancelled and joined before anything they use goes).
  three_d::ThreeDJobStore& three_d_jobs() { return *three_d_jobs_; }
  three_d::ThreeDJobRunner& three_d_runner() { return *three_d_runner_; }
  // The prompt libraries (data/prompt_libraries.json).
  libraries::PromptLibraryStore& prompt_libraries() { return *prompt_libraries_; }
  // This process's count of local ComfyUI runs on each configured server.
  comfy::BackendLoad& comfy_load() { return *comfy_load_; }
  // The one-second pauses of local runs between history polls; they end when the program stops.
  comfy::PollPacer& comfy_pacer() { return comfy_pacer_; }
  // The configured RunningHub workflows (data/runninghub_workflows.json) and their lock.
  runninghub::WorkflowStore& runninghub_workflows() { return *runninghub_workflows_; }
  // The random values of RunningHub fields marked random (one engine, safe on any thread).
  runninghub::RandomSource& runninghub_random() { return *runninghub_random_; }
  // The asset-library document's only reader and writer.
  libraries::AssetLibraryStore& asset_library() { return *asset_library_; }
  // Content digests of stored media, kept while each file stays the same.
  media::ContentHashes& media_hashes() { return *media_hashes_; }
  // The canvas documents (data/canvases) and their listing summaries.
  documents::CanvasStore& canvases() { return *canvases_; }
  // Member content caps of canvas archives (media download, workflow export) and of one
  // workflow import's unpacking (2 GiB each); tests lower them before their requests.
  std::uint64_t canvas_archive_max_bytes = std::uint64_t{2} << 30;
  std::uint64_t canvas_import_max_bytes = std::uint64_t{2} << 30;
  // The desktop's file manager and browser.
  platform::Opener& opener() { return *opener_; }
  // The vendor adapters of image generation, every row set at assembly (a row left empty, as a
  // test may leave it, answers 501).
  generation::ImageAdapters& image_adapters() { return image_adapters_; }
  // The Jimeng tool's video generator, set at assembly (left empty, the canvas video route answers
  // 501 naming the provider for a Jimeng entry).
  generation::JimengVideoGenerator& jimeng_video_generator() { return jimeng_video_generator_; }
  // Generation trace events (data/generation-trace.log under the program folder).
  diagnostics::GenerationTraceLog& generation_trace() { return *generation_trace_; }
  // The Jimeng tool's waits (tests shorten them) and its one interactive login.
  jimeng::JimengWaits jimeng_waits;
  jimeng::LoginSession& jimeng_login() { return *jimeng_login_; }

  // The server with every registration made; routes may still be added until start().
  http::Server& server() { return *server_; }

  // Binds the port, runs the start-up hook and starts serving; returns once requests are
  // accepted. Throws when the port cannot be bound.
  void start();
  // Ready once the start's tidy-ups, which run while the server already answers, and its panel
  // reads are done.
  std::shared_future<void> start_tidied() const { return start_tidied_; }
  // When a start's panel read runs: after the tidy-ups, or beside them for a panel that reads
  // nothing they change (they fold and save the asset library, move its files and rename local
  // uploads).
  enum class WarmUpStart { AfterTidyUps, BesideTidyUps };
  // A panel's first read, made by the start's worker (in the order added, each on a thread of its
  // own), so that a user's first look at it costs what a warm one does. A failure is left to the
  // panel's own first request. Added before start().
  void add_start_warm_up(std::function<void()> warm_up, WarmUpStart start) {
    warm_ups_.push_back({start, std::move(warm_up)});
  }
  // Ends what the program runs besides serving, within about kStopBound: new work is refused
  // from its first step on (503 "服务正在关闭"), upstream waits and local runs end, 3D jobs are
  // cancelled (their records keep their last state, so the next start reads them as interrupted), every child program is ended by its process group
  // (SIGTERM, SIGKILL after kChildGrace) and reaped, and the 3D job threads are given until the
  // bound to finish. No child starts afterwards while this App lives. Safe to call again.
  void end_work();
  // The stop's second step, after end_work() and the server's stop, which every end of the
  // program takes (the shell's stop, main, stop(), ~App): the work that was cut ends, each piece
  // taking back what it stored (its threads are joined: a canvas image batch removes the pictures
  // no record names), and each store takes its last step: a library save that runs finishes, a
  // fold that waits for its save is written (AssetLibraryStore::finish), a save held in memory
  // goes back in place (PairedFile::finish: API/.env, the RunningHub workflow store). True when
  // all of it was done within kFinishBound; past it the process may end (the next start settles
  // what is left: it sweeps temporaries, folds again and puts back what a save kept). Safe to
  // call again, also at once from several threads.
  bool finish_stores();
  // The whole stop, as the shell's: the server takes nothing more (begin_stop), end_work(), then
  // the server stops once the work it cut has answered (within its stop_answer_wait), then
  // finish_stores().
  void stop();
  static constexpr std::chrono::milliseconds kChildGrace{2000};
  static constexpr std::chrono::milliseconds kStopBound{5000};
  static constexpr std::chrono::milliseconds kFinishBound{10000};
  std::uint16_t port() const;

 private:
  friend std::unique_ptr<App> assemble_app(AppConfig config);
  void warm_up_panels(WarmUpStart start);
  App(Locations locations, AppConfig& config);

  // Declaration order is construction order; the server comes last so it goes first.
  std::unique_ptr<Config> config_;
  SharedState shared_;
  PackagingFlags packaging_;
  std::string runtime_instance_id_;
  ReleaseSourceUrls release_urls_;
  ThreeDAgentTimeouts three_d_timeouts_;
  diagnostics::ConnectionManager live_updates_;
  diagnostics::RuntimeDiagnosticsLog runtime_log_;
  std::shared_ptr<http::Client> http_client_;
  std::unique_ptr<providers::ProviderStore> providers_;
  std::unique_ptr<http::OutsideCallExecutor> outside_calls_;
  std::unique_ptr<http::OutsideCallExecutor> stream_calls_;
  std::unique_ptr<http::OutsideCallExecutor> batch_slots_;
  std::unique_ptr<http::OutsideCallExecutor> update_check_sources_;
  http::PeerQuota canvas_task_places_;
  http::PeerQuota three_d_job_places_;
  http::PeerQuota batch_slot_places_;
  providers::CancelSignal stop_signal_;
  providers::WaitClock wait_clock_;
  std::unique_ptr<cloud::CloudBridge> cloud_;
  three_d::BlenderSlots blender_slots_{2};
  std::unique_ptr<update::Updater> updater_;
  std::unique_ptr<libraries::PromptLibraryStore> prompt_libraries_;
  std::unique_ptr<comfy::BackendLoad> comfy_load_;
  comfy::PollPacer comfy_pacer_;
  std::unique_ptr<runninghub::WorkflowStore> runninghub_workflows_;
  std::unique_ptr<runninghub::RandomSource> runninghub_random_;
  std::unique_ptr<libraries::AssetLibraryStore> asset_library_;
  std::unique_ptr<media::ContentHashes> media_hashes_;
  std::unique_ptr<documents::CanvasStore> canvases_;
  std::unique_ptr<platform::CommandRunner> commands_;
  std::shared_ptr<platform::Opener> opener_;
  generation::ImageAdapters image_adapters_;
  generation::JimengVideoGenerator jimeng_video_generator_;
  std::unique_ptr<diagnostics::GenerationTraceLog> generation_trace_;
  std::unique_ptr<jimeng::LoginSession> jimeng_login_;
  three_d::JsonModeUnsupported three_d_json_mode_;
  std::unique_ptr<three_d::ThreeDJobStore> three_d_jobs_;
  std::unique_ptr<three_d::ThreeDJobRunner> three_d_runner_;
  platform::ChildrenStopped children_stopped_;  // held from end_work() on
  // finish_stores(): its two steps, each on a thread of its own (the cut work's end, the stores'
  // last steps), started once.
  http::ThreadStart start_thread_;
  std::mutex finish_lock_;
  std::thread cut_work_thread_, stores_thread_;
  std::shared_future<void> cut_work_ended_, stores_finished_;
  std::chrono::steady_clock::time_point finish_deadline_;  // the bound of them both, from the first call
  std::vector<std::pair<WarmUpStart, std::function<void()>>> warm_ups_;
  std::promise<void> tidied_;
  std::shared_future<void> start_tidied_ = tidied_.get_future().share();
  std::unique_ptr<http::Server> server_;
};

// Where assemble_app(config) keeps the program's files (program folder, user data folder and the
// folders below them), decided without touching any of them.
Locations app_locations(const AppConfig& config);

// Runs the start-up sequence: data locations, API/.env into the environment, the settings,
// the checks of the settings that must be numbers, the folders, and every registration in
// matching order. Nothing is served until App::start(). Throws StartupError (or a file-system
// error) when the start cannot go on; main() turns that into exit status 1. The program calls it
// only once it holds its folders and port (shell::StartClaim), so its recoveries and tidy-ups
// never meet another instance's files.
std::unique_ptr<App> assemble_app(AppConfig config);

}  // namespace morvat::app
