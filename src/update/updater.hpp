#pragma once
// The self-update as the application holds it: where the program and its data live, how the
// release sources are reached, the keys a release must be signed with, and the restart. One
// Updater per App; the route handlers below reach everything through it.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/shared_state.hpp"
#include "diagnostics/console.hpp"
#include "http/outside_calls.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/work_place.hpp"
#include "platform/restarter.hpp"
#include "update/changeover.hpp"
#include "update/check.hpp"
#include "update/sources.hpp"
#include "update/staging.hpp"

namespace morvat::update {

namespace fs = std::filesystem;

// What a build or a test may choose.
struct UpdateOptions {
  // Ed25519 public keys (64 hex digits each) trusted for release manifests, besides the ones
  // compiled in. Without any key, updates are refused (503); everything else works.
  std::vector<std::string> public_keys;
  // Every request to a source must be https at every hop; off only for fakes on 127.0.0.1.
  bool https_only = true;
  CheckTimings check;
  std::function<double()> clock;                    // wall-clock seconds; empty: the system's
  std::shared_ptr<platform::Restarter> restarter;   // empty: the platform's own
  // Tests: called at named steps of an update ("static", "root:VERSION", "root:main") and of
  // every change of the program files (ChangeSite::step); a std::exception thrown there fails the
  // step as a file-system error would, anything else stands for the process ending there.
  std::function<void(std::string_view step)> fault;
};

struct UpdaterSetup {
  fs::path base_dir;
  fs::path static_dir;
  fs::path data_dir;
  ReleaseSources sources;
  std::shared_ptr<http::Client> client;
  std::mutex* update_lock = nullptr;
  ReleaseListingCache* tree_cache = nullptr;
  std::vector<std::string> argv;       // this process's arguments, for the restart
  std::function<void()> stop;          // the orderly stop before a restart
  diagnostics::LineSink out;           // console lines ("[update] …")
  diagnostics::LineSink err;           // failure details
  UpdateOptions options;
};

class Updater {
 public:
  // Throws std::invalid_argument for a public key that is not 64 hex digits.
  explicit Updater(UpdaterSetup setup);
  // Cuts the requests to the release sources that still run (cancel_requests()).
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  const UpdaterSetup& setup() const { return setup_; }
  const std::vector<std::string>& keys() const { return keys_; }
  SourceAccess access() const;
  StagingContext staging_context(bool allow_downgrade) const;
  // Where an update or a rollback changes the program files, with the test's step hook.
  ChangeSite change_site() const;
  // schedule_self_restart with this program's folder, arguments and orderly stop.
  bool restart(long long delay_seconds);
  // Cuts the requests to the release sources that still run (the program stops); later ones end
  // at once. Nothing is waited for.
  void cancel_requests();
  void fault(std::string_view step) const;

 private:
  UpdaterSetup setup_;
  std::vector<std::string> keys_;
  std::shared_ptr<RequestStop> stop_requests_ = std::make_shared<RequestStop>();
  std::shared_ptr<platform::Restarter> restarter_;
};

// The routes of the self-update.
http::Response app_info_route(const Updater& u);
http::Response connectivity_probe_route(http::Request& request, const Updater& u);
http::Response connectivity_route(const Updater& u);
// The check's two sources are jobs of `sources` (the checks' own executor, apart from the other
// outside calls) that carry `place`, the asking request's connection.
http::Response check_update_route(const Updater& u, http::OutsideCallExecutor& sources,
                                  const http::WorkPlace& place);
http::Response update_from_github_route(http::Request& request, Updater& u);
http::Response update_backups_route(const Updater& u);
http::Response rollback_route(http::Request& request, Updater& u);

}  // namespace morvat::update
