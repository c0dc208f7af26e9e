#pragma once
// Values the application makes for itself at start-up, apart from the shared settings: the
// instance id the readiness probe answers to, the release-source addresses, and the settings
// that must be numbers for the program to start at all.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/env.hpp"
#include "core/locations.hpp"
#include "core/upstreams.hpp"
#include "update/sources.hpp"

namespace morvat::app {

// A failure that ends the start before anything is served: main() prints it to the error
// output and exits with status 1.
struct StartupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The variable `name` read as a number of seconds; `fallback` when it is unset. A value that is
// not a finite number (also an empty one) throws StartupError naming the variable: a time-out
// of NaN or infinity would make its deadline never come.
double startup_seconds(const Environment& env, std::string_view name, double fallback);

// IMAGE_TASK_TIMEOUT must be a number when it is set (the shared settings read it with a
// default; here the start refuses a value that is not one).
void check_image_task_timeout(const Environment& env);

// The time limits of the 3D modelling agent, in seconds.
struct ThreeDAgentTimeouts {
  double plan_timeout = 600;                  // THREE_D_PLAN_TIMEOUT
  double script_repair_timeout = 180;         // THREE_D_SCRIPT_REPAIR_TIMEOUT
  double plan_retry_backoff_seconds = 2;      // THREE_D_PLAN_RETRY_BACKOFF_SECONDS
  double runtime_repair_timeout = 180;        // THREE_D_RUNTIME_REPAIR_TIMEOUT
  double runtime_repair_budget = 420;         // THREE_D_RUNTIME_REPAIR_BUDGET
};
// Reads the five settings in the order above; throws StartupError for the first bad one.
ThreeDAgentTimeouts read_three_d_agent_timeouts(const Environment& env);

// Where the update checks find the release notes and the version of each release source, and
// the three fixed addresses the reachability probes add to the sources' own.
struct ReleaseSourceUrls {
  std::string github_update_notes_url;       // raw root + "/static/update-notes.json"
  std::string modelscope_version_url;        // file API root + "VERSION"
  std::string modelscope_update_notes_url;   // file API root + "static/update-notes.json"
  std::string github_home_url;
  std::string modelscope_home_url;
  std::string connectivity_reference_url;    // answers 204 when the internet is reachable
};
ReleaseSourceUrls release_source_urls(const Upstreams& upstreams);
// Every address the self-update reaches, from the fixed upstreams.
update::ReleaseSources release_sources(const Upstreams& upstreams);

// The black-box test switch of a development build, read from the process environment only:
// MORVAT_UPSTREAMS_ORIGIN, a loopback http(s) origin ("http://127.0.0.1:8123"), moves every
// fixed outside address there (the App builds its Upstreams with Upstreams::pointed_at), and
// MORVAT_UPDATE_TEST_PUBLIC_KEY (64 hex digits) is then trusted for release manifests. Packaged
// builds ignore both. `note` receives a console line for what was used or ignored.
struct UpdateTestSwitch {
  std::string origin;
  std::string public_key_hex;  // empty when unset or unusable
};
std::optional<UpdateTestSwitch> update_test_switch(const Environment& process_env, bool packaged,
                                                   const std::function<void(std::string_view)>& note);
// Moves the release-source and probe addresses of `upstreams` to `origin`.
void point_release_sources_at(Upstreams& upstreams, std::string_view origin);

// The allocator settings the process runs under, applied once at its start, before any other
// thread exists (docs/architecture.md, Application): one malloc arena; blocks up to 32 MiB come
// from the heap and are reused, larger ones are mapped on their own and given back when freed;
// the heap grows and is trimmed 64 MiB at a time.
void tune_allocator();

// The saves of two files (files::PairedFile) that a kill, a failure or a stop left unfinished go
// back to the last answered save, both files of it, before API/.env is read and the stores are
// made: API/.env with the provider list, the RunningHub workflow store with its provider mirror.
// What is put back, or cannot be (kept for the next start), is said in a line to `out`.
void put_back_unfinished_saves(const Locations& locations, const std::function<void(std::string_view)>& out);

// 32 lower-case hex digits of a fresh random UUID: names this very process to the readiness
// probe and in the runtime marker.
std::string new_runtime_instance_id();

}  // namespace morvat::app
