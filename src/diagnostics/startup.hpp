#pragma once
// The server's start-up hook: it runs once on the I/O thread before the first connection is
// accepted, so the readiness probe answers only after it has returned.
//   1. stores the I/O executor as the hand-off target of the live updates (SharedState's
//      global_loop);
//   2. rewrites the version tags of the static pages, on the I/O thread;
//   3. hands the asset-library tidy-up and then the tidy-up of uploads with a doubled extension,
//      one after the other, to a worker thread, and returns without waiting for them: the
//      server answers while they run (they run on the I/O thread, before the first connection,
//      when the pool has no thread for them). What needs nothing of them runs beside them.
// Each step is supplied by its own feature and may be missing. A failing tidy-up prints its
// line and the start goes on; the hook itself never fails.
#include <functional>

#include "core/shared_state.hpp"
#include "diagnostics/console.hpp"
#include "http/server.hpp"

namespace morvat::diagnostics {

struct StartupSteps {
  std::function<void()> sync_static_html_versions;
  std::function<void()> migrate_asset_library_into_dirs;
  std::function<void()> migrate_double_extension_uploads;
  // Work that reads nothing the tidy-ups change (the first read of a panel over other folders):
  // begun with them on a thread of its own, or in turn before them when no thread is to be had.
  std::function<void()> beside_tidy_ups;
  // Called once the tidy-ups are done, wherever they ran (beside_tidy_ups may still be at work).
  std::function<void()> tidied_up;
  // Called last, once beside_tidy_ups and tidied_up are done as well.
  std::function<void()> settled;
};

// How the hook reaches the server: posting to its I/O executor and running work on its pool
// (false: refused, the task dropped unrun).
struct StartupServer {
  std::function<void(std::function<void()>)> post;
  std::function<bool(std::function<void()>)> submit;
};

void startup_event(const StartupServer& server, EventLoopHandle& global_loop,
                   const StartupSteps& steps, const LineSink& console = stdout_lines());

// Registers startup_event as `server`'s start-up hook (before server.start()). `global_loop`
// must outlive the server.
void install_startup_hook(http::Server& server, EventLoopHandle& global_loop, StartupSteps steps,
                          LineSink console = stdout_lines());

}  // namespace morvat::diagnostics
