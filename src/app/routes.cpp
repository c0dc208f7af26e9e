// The route table. Registration order is matching order: the first route whose pattern and
// method match serves the request, so a fixed path stays above a pattern that would also take
// it. One line per route, grouped by feature in the order the groups below stand in; a feature
// adds its rows under its group heading when its handlers land. Nothing is registered before
// its handler exists.
//
// Where a handler runs:
//   quick     on the I/O thread: memory only (no disk, child process or network)
//   pool      on the worker pool: files, stores, child processes, short outside calls
//   deferred  replies later: long waits on an upstream or a child program hold no thread
#include "app/routes.hpp"

#include <string>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "diagnostics/live_updates.hpp"
#include "diagnostics/runtime_log.hpp"

namespace morvat::app {

namespace {

using http::Request;
using http::Response;
using http::RouteOptions;
using Methods = std::vector<std::string>;

class Table {
 public:
  explicit Table(http::Router& router) : router_(router) {}

  void quick(Methods methods, std::string pattern, http::Handler handler, RouteOptions o = {}) {
    o.run_on = http::RunOn::Quick;
    router_.add(std::move(methods), std::move(pattern), std::move(handler), std::move(o));
  }
  void pool(Methods methods, std::string pattern, http::Handler handler, RouteOptions o = {}) {
    o.run_on = http::RunOn::Pool;
    router_.add(std::move(methods), std::move(pattern), std::move(handler), std::move(o));
  }
  // `o.run_on` says where the handler starts its work (quick unless set to pool).
  void deferred(Methods methods, std::string pattern, http::DeferredHandler handler,
                RouteOptions o = {.run_on = http::RunOn::Quick}) {
    router_.add_deferred(std::move(methods), std::move(pattern), std::move(handler),
                         std::move(o));
  }

 private:
  http::Router& router_;
};

}  // namespace

void register_routes(http::Router& router, App& app) {
  Table t(router);
  App& a = app;
  const Locations& loc = app.locations();

  // ---- Runtime diagnostics (the handlers admit this machine only) ----
  t.pool({"POST"}, "/api/runtime-diagnostics", [&a](Request& q) { return diagnostics::runtime_diagnostics(q, a.runtime_log()); });
  t.pool({"GET"}, "/api/runtime-diagnostics/summary", [&a](Request& q) { return diagnostics::runtime_diagnostics_summary(q, a.runtime_log()); });
  t.pool({"POST"}, "/api/runtime-diagnostics/clear", [&a](Request& q) { return diagnostics::runtime_diagnostics_clear(q, a.runtime_log()); });

  // ---- Live updates ----
  router.websocket("/ws/stats", diagnostics::websocket_endpoint(a.live_updates()));

  // ---- Static mounts: the front end, then the user's media (sandboxed, never run here) ----
  router.mount("/static", {.root = loc.static_dir, .html = true, .user_media = false, .name = "static"});
  router.mount("/output", {.root = loc.output_dir, .html = false, .user_media = true, .name = "output"});
  router.mount("/assets", {.root = loc.assets_dir, .html = false, .user_media = true, .name = "assets"});

  // ---- 3D jobs ----

  // ---- Version and self-update ----

  // (A still-queued Jimeng task is answered 202 by the exception handler set in assemble_app.)

  // ---- Media previews ----

  // ---- Start pages and readiness probe ----

  // ---- Local media: view, download, uploads, results, upload history, image-to-image tabs ----

  // ---- Local asset folders ----

  // ---- Local media handed to outside hosts ----

  // ---- RunningHub ----

  // ---- Jimeng command-line tool ----

  // ---- Client configuration and front-end caches ----

  // ---- Cloud account bridge ----

  // ---- Provider settings and model discovery ----

  // ---- Online image and canvas image tasks ----

  // ---- Canvas video ----

  // ---- Canvas language-model calls and conversations ----

  // ---- Canvases: list, create, open, media index, workflow archives ----

  // ---- Asset library ----

  // ---- Prompt libraries ----

  // ---- Asset libraries and shared folders ----

  // ---- Canvas saving, trash and purge ----

  // ---- Chat ----

  // ---- Generation history and ComfyUI queue ----

  // ---- ModelScope cloud generation ----

  // ---- Local ComfyUI generation, visual fidelity, ComfyUI servers and workflows ----
}

}  // namespace morvat::app
