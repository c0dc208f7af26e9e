// The route table. Registration order is matching order: the first route whose pattern and
// method match serves the request, so a fixed path stays above a pattern that would also take
// it. One line per route, grouped by feature in the order the groups below stand in; a new route
// goes under its feature's heading. Every registered route has its handler (none answers 501).
//
// Where a handler runs:
//   quick     on the I/O thread: memory only (no disk, child process or network)
//   pool      on the worker pool: files, stores, CPU work; never a wait on an outside service
//             or a child program
//   deferred  replies later: every wait on an upstream or a child program runs on the App's
//             outside-call executor (on_outside_calls) or a job runner, holding no pool worker
// A stream reply whose producer waits on an upstream (the streaming chat, every relayed answer)
// names the App's stream executor; its head goes out at once. docs/architecture.md lists where
// each waiting route waits.
#include "app/routes.hpp"

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/generation_services.hpp"
#include "app/jimeng_services.hpp"
#include "app/video_services.hpp"
#include "cloud/bridge.hpp"
#include "comfy/generate.hpp"
#include "comfy/history_routes.hpp"
#include "comfy/instances.hpp"
#include "comfy/visual_fidelity.hpp"
#include "comfy/workflow_run.hpp"
#include "comfy/workflows.hpp"
#include "providers/store.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "diagnostics/console.hpp"
#include "diagnostics/generation_trace.hpp"
#include "diagnostics/live_updates.hpp"
#include "diagnostics/runtime_log.hpp"
#include "generation/modelscope_routes.hpp"
#include "generation/canvas_image_tasks.hpp"
#include "documents/canvas_archives.hpp"
#include "documents/canvas_library.hpp"
#include "documents/canvas_routes.hpp"
#include "documents/canvas_llm.hpp"
#include "documents/chat_agent.hpp"
#include "documents/chat_streaming.hpp"
#include "documents/chat_turn.hpp"
#include "documents/conversations.hpp"
#include "http/binding.hpp"
#include "http/client.hpp"
#include "http/deferred_work.hpp"
#include "http/outside_calls.hpp"
#include "http/security.hpp"
#include "jimeng/login.hpp"
#include "jimeng/routes.hpp"
#include "jimeng/status.hpp"
#include "libraries/asset_avatar_routes.hpp"
#include "libraries/asset_captions.hpp"
#include "libraries/asset_library_results.hpp"
#include "libraries/asset_library_routes.hpp"
#include "libraries/local_asset_routes.hpp"
#include "libraries/prompt_store_routes.hpp"
#include "libraries/shared_folder_routes.hpp"
#include "media/apimart_uploads.hpp"
#include "media/asset_browser.hpp"
#include "media/avatar_assets.hpp"
#include "media/favorites.hpp"
#include "media/handoff.hpp"
#include "media/handoff_rules.hpp"
#include "media/history.hpp"
#include "media/import.hpp"
#include "media/preview.hpp"
#include "media/store.hpp"
#include "media/transfers.hpp"
#include "media/uploads.hpp"
#include "models/generation.hpp"
#include "models/settings.hpp"
#include "providers/discovery.hpp"
#include "providers/lookup.hpp"
#include "providers/settings_routes.hpp"
#include "runninghub/catalog.hpp"
#include "runninghub/library_routes.hpp"
#include "runninghub/task_routes.hpp"
#include "runninghub/uploads.hpp"
#include "runninghub/video_runs.hpp"
#include "shell/client_config.hpp"
#include "three_d/job_create.hpp"
#include "three_d/job_routes.hpp"
#include "three_d/job_runner.hpp"
#include "three_d/job_store.hpp"
#include "shell/front_end_cache.hpp"
#include "shell/preferences.hpp"
#include "shell/runtime_marker.hpp"
#include "shell/start_pages.hpp"
#include "shell/version.hpp"
#include "update/updater.hpp"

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

// Built from the settings of this moment; keys are only reported as present or not.
Response client_config(App& a) {
  const auto settings = a.settings();
  const shell::ClientConfigSources sources{
      .settings = *settings,
      .env = a.env(),
      .public_api_providers = [&a] { return a.providers().public_api_providers(); },
      .modelscope_api_key = [&a] { return providers::modelscope_api_key(a.config()); },
      .packaged = a.packaging().packaged(),
      .default_vrtn_base_url = a.upstreams().vrtn_base_url};
  return Response::json(shell::client_config(sources, diagnostics::stdout_lines()));
}

// Replies later: the blocking outside calls of `work` run on the App's executor for them, so
// neither the I/O thread nor a pool worker waits on an upstream. The reply is `work`'s, or its
// failure. Work the executor refuses or drops (no thread for it, or the program stopping) never
// runs: 503.
void answer_on_outside_calls(App& a, const http::Responder& responder, std::function<Response()> work) {
  http::answer_on(a.outside_calls(), responder, std::move(work));
}
// A deferred route whose whole handler runs there.
http::DeferredHandler on_outside_calls(App& a, std::function<Response(Request&)> work) {
  return [&a, work = std::move(work)](http::Responder responder) {
    answer_on_outside_calls(a, responder, [responder, work] { return work(responder.request()); });
  };
}
// The same for a handler that needs its Responder: the connection's place, the client's leaving.
http::DeferredHandler on_outside_calls_answering(App& a, std::function<Response(const http::Responder&)> work) {
  return [&a, work = std::move(work)](http::Responder responder) {
    answer_on_outside_calls(a, responder, [responder, work] { return work(responder); });
  };
}

// What the canvas media and workflow archives use of the App.
documents::CanvasArchiveContext canvas_archive_context(App& a) {
  return documents::CanvasArchiveContext{.locations = a.locations(), .client = a.http_client(),
                                         .server_port = a.port(),
                                         .max_archive_bytes = a.canvas_archive_max_bytes,
                                         .max_import_bytes = a.canvas_import_max_bytes,
                                         .clock = {},
                                         .home_dir = [&a] { return a.env().get_or("HOME", ""); }};
}

// What a run of the Jimeng tool uses of the App; its runs end when the program stops.
jimeng::RunnerContext jimeng_runner(App& a) {
  return jimeng::RunnerContext{.config = &a.config(), .cancel = a.outside_calls().cancel_flag(),
                               .waits = a.jimeng_waits, .console = diagnostics::stdout_lines()};
}

// What the RunningHub client uses of the App; its outside calls end when the program stops.
runninghub::Context runninghub_context(App& a, bool stored_keys = true) {
  return runninghub::Context{.config = a.config(), .store = a.providers(), .client = a.http_client(),
                             .cancel = a.outside_calls().cancel_flag(), .stored_keys = stored_keys,
                             .server_port = a.port()};
}

// What the connection test, the probe and the catalog fetches use of the App.
std::shared_ptr<const providers::DiscoveryContext> discovery_context(App& a) {
  providers::DiscoveryServices services{
      .jimeng_status = [&a] { return jimeng::jimeng_status(jimeng_runner(a)); },
      .runninghub_models_payload =
          [&a](const Json& record, bool stored_keys) {
            return runninghub::runninghub_models_payload(runninghub_context(a, stored_keys), record);
          }};
  return std::make_shared<const providers::DiscoveryContext>(providers::DiscoveryContext{
      .config = a.config(), .store = a.providers(), .client = a.http_client(), .services = std::move(services),
      .cancel = a.outside_calls().cancel_flag(), .server_port = [&a] { return static_cast<int>(a.port()); }});
}

// The conversation store and what the chat turns, the agent and the canvas call use of the App;
// their outside calls end when the program stops.
documents::ConversationStore conversation_store(App& a) {
  return documents::ConversationStore{.root = a.locations().conversation_dir, .lock = a.shared().conversation_lock,
                                      .now_ms = {}, .new_id = {},
                                      .summaries = std::make_shared<documents::ConversationSummaries>()};
}
std::shared_ptr<const documents::ChatServices> chat_services(App& a) {
  return std::make_shared<const documents::ChatServices>(documents::ChatServices{
      .config = a.config(), .providers = a.providers(), .client = a.http_client(),
      .trace_log = a.generation_trace(), .adapters = a.image_adapters(),
      .conversations = conversation_store(a), .cancel = a.outside_calls().cancel_flag(),
      .server_port = [&a] { return static_cast<int>(a.port()); }});
}

// What a hand-off upload needs of the App; the settings are read at each call.
media::Handoff handoff(App& a) {
  return media::Handoff{a.locations(), a.env(), a.upstreams(), a.http_client(), {},
                        a.outside_calls().cancel_flag()};
}

// What a local ComfyUI run uses of the App: the servers and the key of this moment, the history
// polls, and the hand-off of its record to the live-update hub.
comfy::RunServices comfy_run_services(App& a) {
  const auto settings = a.settings();
  const auto key = a.env().get("COMFYUI_API_KEY");
  return comfy::RunServices{
      .loc = a.locations(),
      .client = a.http_client(),
      .shared = a.shared(),
      .load = a.comfy_load(),
      .servers = settings->comfyui_instances,
      .history_polls = settings->comfyui_history_timeout,
      .api_key = key.value_or(""),
      .pacer = a.comfy_pacer(),
      .announce =
          [&a](const Json& record) {
            diagnostics::hand_off(a.shared().global_loop, a.live_updates(),
                                  [record](diagnostics::ConnectionManager& m) { m.broadcast_new_image(record); });
          },
      .console = diagnostics::stdout_lines()};
}

// The media hand-off's avatar calls; each call gets its own CloudCall on the App's client.
libraries::AvatarServices avatar_services(App& a) {
  auto call = [&a] {
    return media::CloudCall{.config = a.config(), .client = a.http_client(), .cancel = a.outside_calls().cancel_flag()};
  };
  libraries::AvatarVendors vendors{
      .apimart_upload = [call](const Json& p, const std::string& url, const std::string& kind) { return media::upload_media_for_apimart(call(), p, Json(url), kind); },
      .apimart_submit = [call](const Json& p, const std::string& url, const std::string& name, const std::string& kind, const std::string& project, const std::string& group) { return media::submit_apimart_avatar_asset(call(), p, url, name, kind, project, group); },
      .apimart_check = [call](const Json& p, const std::string& task_id) { return media::check_apimart_avatar_task(call(), p, task_id); },
      .volcengine_public_url = [&a](const std::string& url) { return media::volcengine_public_asset_url(a.config(), Json(url)); },
      .volcengine_submit = [call](const std::string& url, const std::string& name, const std::string& kind, const std::string& project, const std::string& group) { return media::submit_volcengine_avatar_asset(call(), url, name, kind, project, group); },
      .volcengine_check = [call](const std::string& asset_id, const std::string& project) { return media::check_volcengine_avatar_task(call(), asset_id, project); }};
  return {.store = a.asset_library(), .providers = a.providers(), .vendors = std::move(vendors)};
}

// The local asset folders' services: the tree with its pixel-size memo (kept for the program's
// life), the URL import's client, and the vision model calls. Copied per request so the port
// and the settings are those of that moment.
class LocalAssetsWiring {
 public:
  explicit LocalAssetsWiring(App& a) : app_(a) {}
  libraries::LocalAssetServices operator()() const {
    libraries::LocalAssetServices s;
    s.tree = {app_.locations().local_upload_dir, &memo_};
    s.import.client = &app_.http_client();
    s.import.server_port = app_.port();
    s.import.cancel = app_.outside_calls().cancel_flag();
    const libraries::CaptionServices captions{.config = app_.config(), .providers = app_.providers(),
                                              .client = app_.http_client(),
                                              .cancel = app_.outside_calls().cancel_flag()};
    s.vision.caption = [captions](const std::filesystem::path& p, std::string_view prompt, std::string_view provider,
                                  std::string_view model, std::string_view ms_model) {
      return libraries::caption_image_with_provider(captions, p, prompt, provider, model, ms_model);
    };
    s.vision.classify = [captions](const std::filesystem::path& p, std::string_view provider, std::string_view model,
                                   std::string_view ms_model, std::string_view wish) {
      return libraries::classify_image_with_provider(captions, p, provider, model, ms_model, wish);
    };
    s.vision.classify_best_effort = [captions](const std::filesystem::path& p, std::string_view provider,
                                               std::string_view model, std::string_view ms_model,
                                               std::string_view wish) {
      return libraries::classify_asset_image_best_effort(captions, p, provider, model, ms_model, wish);
    };
    s.vision.cancel = captions.cancel;
    return s;
  }

 private:
  App& app_;
  mutable libraries::LocalUploadMemo memo_;
};

// What a ModelScope task uses of the App; built per request (the port is known once serving).
generation::ModelScopeRoutes modelscope_routes(App& a) {
  return generation::ModelScopeRoutes{
      .services = {.config = a.config(), .client = a.http_client(),
                   .root = providers::modelscope_image_api_root(a.providers().options()),
                   .hub = a.live_updates(), .loop = a.shared().global_loop, .history_lock = a.shared().history_lock,
                   .clock = a.wait_clock(), .cancel = &a.stop_signal(), .server_port = a.port()},
      .executor = a.outside_calls()};
}

// ---- Online image and canvas image tasks ----

template <class R>
R bind_body(Request& q, App& a) {
  http::Binder b(q);
  auto body = b.body<R>(models::validator<R>(models::limits_from(*a.settings())));
  b.finish();
  return std::move(*body);
}

// The batch's slots carry the connection's slot: it stays taken until the last of them ends.
Response online_image(const http::Responder& responder, App& a) {
  Request& q = responder.request();
  const auto payload = bind_body<models::OnlineImageRequest>(q, a);
  return Response::json(
      generation::build_online_image_result(online_image_services(a, q.peer_address, responder.place()), payload));
}

// Switched off in this build: every valid request is refused.
Response prompt_preview(Request& q, App& a) {
  bind_body<models::PromptPreviewRequest>(q, a);
  throw Error(404, "Prompt preview is unavailable in production builds");
}

Response image_task_query(Request& q, App& a) {
  const auto payload = bind_body<models::ImageTaskQueryRequest>(q, a);
  return Response::json(generation::query_image_task(image_task_query_services(a), payload));
}

// A place for work that goes on after its reply, held until that work ends; the refusal (503)
// when the request's peer has none left.
http::PeerQuota::Place take_place(http::PeerQuota& places, const Request& q, std::string_view refusal) {
  std::optional<http::PeerQuota::Place> place = places.take(q.peer_address);
  if (!place) throw Error(503, std::string(refusal));
  return std::move(*place);
}

// Answers at once; the batch runs on the outside-call executor and stores its outcome in the task.
// Each task holds one of the canvas task places until its batch ends, the slots it started on
// other threads included; with none free for the peer nothing is created. A run the executor
// refuses takes its record with it: no task stands that never runs.
Response create_canvas_image_task(Request& q, App& a) {
  auto payload = std::make_shared<const models::OnlineImageRequest>(bind_body<models::OnlineImageRequest>(q, a));
  http::WorkPlace place(take_place(a.canvas_task_places(), q, generation::kCanvasTasksFull));
  const std::string id = generation::create_canvas_image_task(a.shared(), *payload, ids::uuid4_hex(),
                                                               [] { return timeutil::now_seconds(); });
  const bool started = a.outside_calls().submit([&a, id, payload, peer = q.peer_address, place = std::move(place)] {
    generation::run_canvas_image_task(
        a.shared(), id,
        [&] { return generation::build_online_image_result(online_image_services(a, peer, place), *payload); },
        [] { return timeutil::now_seconds(); }, [&a] { return a.stop_signal().cancelled(); });
  });
  if (!started) {
    generation::withdraw_canvas_image_task(a.shared(), id);
    throw a.outside_calls().refusal();
  }
  return Response::json(Json{{"task_id", id}, {"status", "queued"}});
}

// ---- Canvas video ----

Response canvas_video(Request& q, App& a) {
  auto payload = bind_body<models::CanvasVideoRequest>(q, a);
  generation::CanvasVideoServices services = canvas_video_services(a);
  services.runninghub = [&a, saving = services.call.saving()](const models::CanvasVideoRequest& request, const Json& provider) {
    const runninghub::RunServices run{.clock = a.wait_clock(), .cancel = &a.stop_signal(), .random = &a.runninghub_random()};
    return runninghub::generate_runninghub_video(runninghub_context(a), run, request, provider, saving);
  };
  return Response::json(generation::canvas_video(services, std::move(payload), q.context->peer_is_loopback));
}

Response get_canvas_image_task(Request& q, App& a) {
  const auto record = generation::canvas_image_task(a.shared(), q.path_param("task_id"));
  if (!record) throw Error(404, std::string(generation::kCanvasTaskNotFound));
  return Response::bytes(*record, "application/json");
}

// ---- 3D jobs ----

three_d::ThreeDJobServices three_d_job_services(App& a) {
  return three_d::ThreeDJobServices{.agent = a.three_d_agent_services(), .store = a.three_d_jobs(),
                                    .loc = a.locations(), .slots = &a.blender_slots()};
}

// Answers once the record and the snapshot exist; the run goes to the job runner.
Response create_three_d_job(Request& q, App& a) {
  const auto payload = bind_body<models::ThreeDModelingRequest>(q, a);
  const auto admit = [&a, &q] { return take_place(a.three_d_job_places(), q, three_d::kThreeDJobsFull); };
  return Response::json(three_d::create_three_d_modeling_job(three_d_job_services(a), a.three_d_runner(), payload, admit));
}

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
  router.mount("/static", {.root = loc.static_dir, .html = true, .user_media = false, .name = "static", .pages = shell::static_page_copies_dir(loc, a.packaging())});
  router.mount("/output", {.root = loc.output_dir, .html = false, .user_media = true, .name = "output"});
  router.mount("/assets", {.root = loc.assets_dir, .html = false, .user_media = true, .name = "assets"});

  // ---- 3D jobs (runs on the job runner's threads, two at once; Blender's version check on the
  // outside-call executor; the rest on the pool) ----
  t.deferred({"GET"}, "/api/3d-modeling/blender", on_outside_calls(a, [&a](Request&) { return three_d::three_d_modeling_blender(three_d_job_services(a)); }));
  t.pool({"POST"}, "/api/3d-modeling/jobs", [&a](Request& q) { return create_three_d_job(q, a); }, {.body = http::BodyLimit::DataUrl});
  t.pool({"GET"}, "/api/3d-modeling/jobs/{task_id}", [&a](Request& q) { return three_d::get_three_d_modeling_job(q, a.three_d_jobs()); });
  t.pool({"POST"}, "/api/3d-modeling/jobs/{task_id}/cancel", [&a](Request& q) { return three_d::cancel_three_d_modeling_job(q, a.three_d_jobs(), a.three_d_runner()); });
  t.pool({"GET"}, "/api/3d-modeling/jobs/{task_id}/files/{filename:path}", [&a](Request& q) { return three_d::get_three_d_modeling_file(q, a.three_d_jobs()); });
  t.pool({"GET"}, "/api/3d-modeling/jobs/{task_id}/artifact/{filename}", [&a](Request& q) { return three_d::get_three_d_modeling_artifact(q, a.three_d_jobs()); });

  // ---- Version and self-update (update and rollback may restart: this machine only; what asks
  // the release sources waits on the outside-call executor) ----
  t.pool({"GET"}, "/api/app-info", [&a](Request&) { return update::app_info_route(a.updater()); });
  t.deferred({"GET"}, "/api/update-connectivity/probe", on_outside_calls(a, [&a](Request& q) { return update::connectivity_probe_route(q, a.updater()); }));
  t.deferred({"GET"}, "/api/update-connectivity", on_outside_calls(a, [&a](Request&) { return update::connectivity_route(a.updater()); }));
  t.deferred({"GET"}, "/api/check-update", on_outside_calls_answering(a, [&a](const http::Responder& r) {
              return update::check_update_route(a.updater(), a.update_check_sources(), r.place());
            }));
  t.deferred({"POST"}, "/api/update-from-github", on_outside_calls(a, [&a](Request& q) { return update::update_from_github_route(q, a.updater()); }), {.run_on = http::RunOn::Quick, .loopback_only = true});
  t.pool({"GET"}, "/api/update-backups", [&a](Request&) { return update::update_backups_route(a.updater()); });
  t.pool({"POST"}, "/api/update-rollback", [&a](Request& q) { return update::rollback_route(q, a.updater()); }, {.loopback_only = true});

  // (A still-queued Jimeng task is answered 202 by the exception handler set in assemble_app.)

  // ---- Media previews (checks, cache and pictures on the pool; a video's frame, which waits on
  // ffmpeg, on the outside-call executor) ----
  t.deferred({"GET"}, "/api/media-preview", [&a, &loc](http::Responder r) {
    auto job = std::make_shared<media::PreviewJob>(media::plan_media_preview(r.request(), loc));
    if (job->cached) return r.send(std::move(*job->cached));
    const media::PreviewOptions options{.envp = a.env().envp(), .cancel = a.outside_calls().cancel_flag()};
    if (!job->runs_child()) return r.send(media::render_media_preview(*job, loc, options));
    answer_on_outside_calls(a, r, [job, &loc, options] { return media::render_media_preview(*job, loc, options); });
  }, {.run_on = http::RunOn::Pool});

  // ---- Start pages and readiness probe ----
  t.quick({"GET"}, "/", [](Request&) { return shell::index_redirect(); });
  t.quick({"GET"}, "/__splash", [&loc](Request&) { return shell::splash_response(loc.static_dir); });
  t.quick({"GET"}, "/__runtime/{instance_id}", [&a, &loc](Request& q) { return shell::runtime_probe(q.path_param("instance_id"), a.runtime_instance_id(), loc.base_dir); });
  t.quick({"GET"}, "/img2img-lite", [&loc](Request&) { return shell::static_html_response(loc.static_dir, "img2img-lite.html", shell::current_app_version(loc.base_dir)); });
  t.quick({"GET"}, "/img2img-assets", [&loc](Request&) { return shell::static_html_response(loc.static_dir, "img2img-assets.html", shell::current_app_version(loc.base_dir)); });
  t.quick({"GET"}, "/builtin-prompts", [&loc](Request&) { return shell::static_html_response(loc.static_dir, "builtin-prompts.html", shell::current_app_version(loc.base_dir)); });

  // ---- Local media: view, download, uploads, results, upload history, image-to-image tabs ----
  // (what asks ComfyUI or a remote host waits on the outside-call executor for the answer's head; a
  // relayed picture's or download's transfer and reply run on the stream executor)
  const RouteOptions upload_body{.run_on = http::RunOn::Quick, .body = http::BodyLimit::Upload};
  t.deferred({"GET"}, "/api/view", on_outside_calls(a, [&a, &loc](Request& q) { return media::view_image(q, loc, a.http_client(), a.stream_calls(), {.comfyui_instances = a.settings()->comfyui_instances}); }));
  t.deferred({"GET"}, "/api/download-output", on_outside_calls(a, [&a, &loc](Request& q) { return media::download_output(q, loc, a.http_client(), a.stream_calls(), {.server_port = a.port()}); }));
  t.deferred({"POST"}, "/api/upload", on_outside_calls(a, [&a](Request& q) { return media::upload_image(q, a.http_client(), {.comfyui_instances = a.settings()->comfyui_instances}); }), upload_body);
  t.pool({"POST"}, "/api/ai/upload", [&loc](Request& q) { return media::upload_ai_reference(q, loc); }, {.body = http::BodyLimit::Upload});
  t.pool({"POST"}, "/api/ai/save-output", [&a, &loc](Request& q) { return libraries::save_output_files(q, loc, a.asset_library()); }, {.body = http::BodyLimit::Upload});
  t.pool({"POST"}, "/api/ai/save-video-output", [&a, &loc](Request& q) { return libraries::save_video_output_file(q, loc, a.asset_library()); }, {.body = http::BodyLimit::Upload});
  t.pool({"POST"}, "/api/asset-library/reconcile", [&a](Request&) { return libraries::reconcile_asset_library(a.asset_library()); });
  t.pool({"GET"}, "/api/ai/upload-history", [&a, &loc](Request& q) { return media::list_ai_upload_history(q, loc, a.media_hashes()); });
  t.pool({"POST"}, "/api/ai/upload-history/delete", [&loc](Request& q) { return media::delete_ai_upload_history(q, loc); }, {.same_origin_required = true});
  auto picture_tabs = std::make_shared<media::AssetFolderListings>();
  t.pool({"GET"}, "/api/img2img-assets", [&a, &loc, listings = picture_tabs](Request&) {
    return media::get_img2img_assets(loc, a.media_hashes(), *listings);
  });
  t.pool({"POST"}, "/api/img2img-assets/favorite", [&a, &loc](Request& q) { return media::add_img2img_assets_favorite(q, loc, a.shared().img2img_assets_lock); });
  t.pool({"POST"}, "/api/img2img-assets/favorite/remove", [&a, &loc](Request& q) { return media::remove_img2img_assets_favorite(q, loc, a.shared().img2img_assets_lock); });
  t.pool({"POST"}, "/api/img2img-assets/{source}/delete", [&a, &loc](Request& q) { return media::delete_img2img_asset_file(q, loc, a.shared().img2img_assets_lock); }, {.same_origin_required = true});
  // Waits on the file manager's helper program.
  t.deferred({"POST"}, "/api/img2img-assets/reveal", on_outside_calls(a, [&a, &loc](Request& q) { return media::reveal_img2img_asset(q, loc, a.opener()); }), {.run_on = http::RunOn::Quick, .same_origin_required = true});

  t.pool({"POST"}, "/api/ai/upload-base64", [&loc](Request& q) { return media::upload_ai_base64(q, loc); }, {.body = http::BodyLimit::DataUrl});

  // ---- Local asset folders (the five routes that change the tree check the page's origin in the
  // handler, after the body's validation; downloads and model calls wait on the executor) ----
  const auto local_assets = std::make_shared<const LocalAssetsWiring>(a);
  const RouteOptions local_import{.run_on = http::RunOn::Quick, .body = http::BodyLimit::DataUrl};
  // Each stored picture may be classified by a vision model.
  t.deferred({"POST"}, "/api/local-assets/upload", on_outside_calls(a, [local_assets](Request& q) { return libraries::upload_local_assets(q, (*local_assets)()); }), upload_body);
  t.deferred({"POST"}, "/api/local-assets/import-urls", on_outside_calls(a, [local_assets](Request& q) { return libraries::import_local_assets_from_urls(q, (*local_assets)()); }), local_import);
  t.pool({"GET"}, "/api/local-assets", [local_assets](Request&) { return libraries::list_local_assets((*local_assets)()); });
  const RouteOptions local_manage{.handler_checks_origin = true};
  t.pool({"POST"}, "/api/local-assets/folders", [local_assets](Request& q) { return libraries::create_local_asset_folder(q, (*local_assets)()); }, local_manage);
  t.pool({"PATCH"}, "/api/local-assets/folders", [local_assets](Request& q) { return libraries::rename_local_asset_folder(q, (*local_assets)()); }, local_manage);
  t.pool({"PATCH"}, "/api/local-assets/items", [local_assets](Request& q) { return libraries::rename_local_asset_item(q, (*local_assets)()); }, local_manage);
  t.pool({"POST"}, "/api/local-assets/delete", [local_assets](Request& q) { return libraries::delete_local_assets(q, (*local_assets)()); }, local_manage);
  t.pool({"POST"}, "/api/local-assets/move", [local_assets](Request& q) { return libraries::move_local_assets(q, (*local_assets)()); }, local_manage);
  t.deferred({"POST"}, "/api/local-assets/caption", on_outside_calls(a, [local_assets](Request& q) { return libraries::caption_local_assets(q, (*local_assets)()); }));
  t.deferred({"POST"}, "/api/local-assets/classify", on_outside_calls(a, [local_assets](Request& q) { return libraries::classify_local_assets(q, (*local_assets)()); }));
  t.pool({"PATCH"}, "/api/local-assets/caption", [local_assets](Request& q) { return libraries::save_local_asset_caption(q, (*local_assets)()); });

  // ---- Local media handed to outside hosts ----
  t.deferred({"POST"}, "/api/temp-sh/upload", [&a](http::Responder r) { media::temp_sh_upload(std::move(r), handoff(a), a.outside_calls()); }, {.run_on = http::RunOn::Quick, .same_origin_required = true});
  t.deferred({"POST"}, "/api/cloud-video/upload", [&a](http::Responder r) { media::cloud_video_upload(std::move(r), handoff(a), a.outside_calls()); }, {.run_on = http::RunOn::Quick, .same_origin_required = true});
  // Opens any path on this computer: this machine's own pages only.
  t.pool({"POST"}, "/api/ai/import-local-image", [&a, &loc](Request& q) { return media::import_local_ai_reference(q, loc, a.settings()->local_image_import_max_bytes, models::limits_from(*a.settings())); }, {.loopback_only = true, .same_origin_required = true});

  // ---- RunningHub ----
  const runninghub::Library rh_library{.workflows = a.runninghub_workflows(), .providers = a.providers()};
  t.deferred({"GET"}, "/api/runninghub/app-info", on_outside_calls(a, [&a](Request& q) { return runninghub::runninghub_app_info(q, runninghub_context(a)); }));
  t.deferred({"POST"}, "/api/runninghub/submit", on_outside_calls(a, [&a](Request& q) { return runninghub::runninghub_submit(q, runninghub_context(a)); }));
  t.deferred({"POST"}, "/api/runninghub/workflow-submit", on_outside_calls(a, [&a](Request& q) { return runninghub::runninghub_workflow_submit(q, runninghub_context(a)); }));
  t.deferred({"GET"}, "/api/runninghub/workflow-info", on_outside_calls(a, [&a](Request& q) { return runninghub::runninghub_workflow_info(q, runninghub_context(a)); }));
  t.pool({"GET"}, "/api/runninghub/workflows", [rh_library](Request& q) { return runninghub::list_runninghub_workflows(q, rh_library); });
  t.pool({"GET"}, "/api/runninghub/workflows/{workflow_id:path}", [rh_library](Request& q) { return runninghub::get_runninghub_workflow(q, rh_library); });
  t.deferred({"POST"}, "/api/runninghub/workflows/fetch", on_outside_calls(a, [&a](Request& q) { return runninghub::fetch_runninghub_workflow(q, runninghub_context(a)); }));
  t.pool({"PUT"}, "/api/runninghub/workflows/{workflow_id:path}", [rh_library](Request& q) { return runninghub::save_runninghub_workflow(q, rh_library); });
  t.pool({"DELETE"}, "/api/runninghub/workflows/{workflow_id:path}", [rh_library](Request& q) { return runninghub::delete_runninghub_workflow(q, rh_library); });
  // A finished task's outputs are downloaded here (no key sent, this server's port refused).
  t.deferred({"GET"}, "/api/runninghub/query", on_outside_calls(a, [&a](Request& q) { return runninghub::runninghub_query(q, runninghub_context(a)); }));
  // Fetches what the client names (guarded download) and hands it to RunningHub.
  t.deferred({"POST"}, "/api/runninghub/upload-asset", on_outside_calls(a, [&a](Request& q) { return runninghub::runninghub_upload_asset(q, runninghub_context(a)); }));

  // ---- Jimeng command-line tool (each run blocks an outside-call job; logging in and out act on
  // this computer's own account, so only this machine reaches them) ----
  const RouteOptions own_account{.loopback_only = true};
  t.deferred({"GET"}, "/api/jimeng/status", on_outside_calls(a, [&a](Request&) { return Response::json(jimeng::jimeng_status(jimeng_runner(a))); }));
  t.deferred({"GET"}, "/api/jimeng/credit", on_outside_calls(a, [&a](Request&) { return jimeng::jimeng_credit(jimeng_runner(a)); }));
  t.deferred({"POST"}, "/api/jimeng/logout", on_outside_calls(a, [&a](Request&) { return jimeng::jimeng_logout(jimeng_runner(a)); }), own_account);
  // Waits about 2 s (4 s with the retry) for the tool's first words, without holding the record.
  t.deferred({"POST"}, "/api/jimeng/login/start", on_outside_calls(a, [&a](Request&) { return Response::json(a.jimeng_login().start(jimeng_runner(a))); }), own_account);
  t.deferred({"GET"}, "/api/jimeng/login/status", on_outside_calls(a, [&a](Request&) { return Response::json(a.jimeng_login().status(jimeng_runner(a))); }), own_account);
  t.deferred({"POST"}, "/api/jimeng/help", on_outside_calls(a, [&a](Request& q) { return jimeng::jimeng_help(q, jimeng_runner(a)); }));
  // Asks the tool for a queued task's result and stores what it downloaded.
  t.deferred({"POST"}, "/api/jimeng/query-media", on_outside_calls(a, [&a](Request& q) { return jimeng::jimeng_query_media(q, app::jimeng_services(a).call(q.context->peer_is_loopback, a.outside_calls().cancel_flag())); }));

  // ---- Client configuration and front-end caches ----
  t.pool({"GET"}, "/api/config", [&a](Request&) { return client_config(a); });
  t.pool({"GET"}, "/api/support-config-cache", [&a](Request&) { return shell::get_support_config_cache(a.env()); });
  t.pool({"PUT"}, "/api/support-config-cache", [&a](Request& q) { return shell::save_support_config_cache(q, a.env(), diagnostics::stdout_lines()); });
  t.pool({"GET"}, "/api/remote-config-cache", [&a](Request&) { return shell::get_remote_config_cache(a.env()); });
  t.pool({"PUT"}, "/api/remote-config-cache", [&a](Request& q) { return shell::save_remote_config_cache(q, a.env()); });
  t.pool({"GET"}, "/api/help-center-cache", [&a](Request&) { return shell::get_help_center_cache(a.env()); });
  t.pool({"PUT"}, "/api/help-center-cache", [&a](Request& q) { return shell::save_help_center_cache(q, a.env(), diagnostics::stdout_lines()); });
  t.pool({"GET"}, "/api/user-preferences", [&a](Request&) { return shell::get_user_preferences(a.env()); });
  t.pool({"PUT"}, "/api/user-preferences", [&a](Request& q) { return shell::save_user_preferences(q, a.env()); });

  // ---- Cloud account bridge (health and the device id stay open to every page; restore and
  // the proxy act with the stored session, so only this machine's own pages reach them) ----
  const RouteOptions session_routes{.run_on = http::RunOn::Quick, .body = http::BodyLimit::DataUrl,
                                    .loopback_only = true,
                                    .same_origin_required = true,
                                    .same_origin_detail = "Cross-origin request refused"};
  t.deferred({"GET"}, "/api/local/health", [&a](http::Responder r) { a.cloud().health(std::move(r)); });
  t.pool({"POST"}, "/api/local/device-identity", [&a](Request& q) { return a.cloud().device_identity(q); });
  t.deferred({"GET"}, "/api/commercial/session/restore", [&a](http::Responder r) { a.cloud().restore(std::move(r)); }, session_routes);
  t.deferred({"GET", "POST"}, "/api/commercial/{path:path}", [&a](http::Responder r) { a.cloud().proxy(std::move(r)); }, session_routes);

  // ---- Provider settings and model discovery (settings and keys are written from this machine only) ----
  const auto discovery = discovery_context(a);
  const RouteOptions this_machine{.loopback_only = true};
  t.pool({"GET"}, "/api/models", [&a](Request&) { return providers::ai_models(*a.settings()); });
  t.pool({"GET"}, "/api/providers", [&a](Request&) { return providers::api_providers(a.providers()); });
  t.pool({"PUT"}, "/api/providers", [&a](Request& q) { return providers::save_providers(q, a.providers(), a.config(), a.shared().settings_save_lock); }, this_machine);
  t.pool({"GET"}, "/api/config/token", [&a](Request& q) { return providers::get_global_token(q, a.config()); }, this_machine);
  t.deferred({"POST"}, "/api/providers/test-connection", on_outside_calls(a, [discovery](Request& q) { return providers::test_connection_route(q, *discovery); }));
  t.deferred({"POST"}, "/api/providers/probe-async", on_outside_calls(a, [discovery](Request& q) { return providers::probe_async_route(q, *discovery); }));
  t.deferred({"POST"}, "/api/providers/fetch-models", on_outside_calls(a, [discovery](Request& q) { return providers::fetch_models_route(q, *discovery); }));
  t.deferred({"GET"}, "/api/providers/{provider_id}/fetch-models", on_outside_calls(a, [discovery](Request& q) { return providers::fetch_saved_models_route(q, *discovery); }));

  // ---- Online image and canvas image tasks (batches and task runs on the outside-call executor) ----
  t.deferred({"POST"}, "/api/online-image", on_outside_calls_answering(a, [&a](const http::Responder& r) { return online_image(r, a); }), {.run_on = http::RunOn::Quick, .body = http::BodyLimit::DataUrl});
  t.quick({"POST"}, "/api/prompt-preview", [&a](Request& q) { return prompt_preview(q, a); });
  t.deferred({"POST"}, "/api/image-task-query", on_outside_calls(a, [&a](Request& q) { return image_task_query(q, a); }));
  t.pool({"POST"}, "/api/canvas-image-tasks", [&a](Request& q) { return create_canvas_image_task(q, a); }, {.body = http::BodyLimit::DataUrl});
  t.quick({"GET"}, "/api/canvas-image-tasks/{task_id}", [&a](Request& q) { return get_canvas_image_task(q, a); });

  // ---- Canvas video ----
  // Validated on the executor, which then holds the request through submit, polls and downloads.
  t.deferred({"POST"}, "/api/canvas-video", on_outside_calls(a, [&a](Request& q) { return canvas_video(q, a); }), {.run_on = http::RunOn::Quick, .body = http::BodyLimit::DataUrl});

  // ---- Canvas language-model calls and conversations ----
  const auto chat = chat_services(a);
  const http::RouteOptions media_body{.run_on = http::RunOn::Quick, .body = http::BodyLimit::DataUrl};
  t.deferred({"POST"}, "/api/canvas-llm", on_outside_calls(a, [chat](Request& q) { return documents::canvas_llm_route(q, *chat); }), media_body);
  t.pool({"GET"}, "/api/conversations", [chat](Request& q) { return documents::conversations_route(q, chat->conversations); });
  t.pool({"POST"}, "/api/conversations", [chat](Request& q) { return documents::create_conversation_route(q, chat->conversations); });
  t.pool({"GET"}, "/api/conversations/{conversation_id}", [chat](Request& q) { return documents::get_conversation_route(q, chat->conversations); });
  t.pool({"DELETE"}, "/api/conversations/{conversation_id}", [chat](Request& q) { return documents::delete_conversation_route(q, chat->conversations); });

  // ---- Canvases: list, create, open, media index, workflow archives ----
  // (the trash list stands before {canvas_id}; canvases are shared by every client)
  auto& canvases = a.canvases();
  t.pool({"GET"}, "/api/canvases", [&canvases](Request&) { return documents::list_canvases_route(canvases); });
  t.pool({"GET"}, "/api/canvases/trash", [&canvases](Request&) { return documents::list_trashed_canvases_route(canvases); });
  t.pool({"POST"}, "/api/canvases", [&canvases](Request& q) { return documents::create_canvas_route(q, canvases); });
  t.pool({"GET"}, "/api/canvases/{canvas_id}/meta", [&canvases](Request& q) { return documents::get_canvas_meta_route(q, canvases); });
  t.pool({"POST"}, "/api/canvases/{canvas_id}/meta", [&canvases](Request& q) { return documents::update_canvas_meta_route(q, canvases); });
  t.pool({"GET"}, "/api/canvases/{canvas_id}", [&canvases](Request& q) { return documents::get_canvas_route(q, canvases); });
  t.pool({"POST"}, "/api/canvases/{canvas_id}/touch", [&canvases](Request& q) { return documents::touch_canvas_route(q, canvases); });
  auto canvas_media = std::make_shared<documents::CanvasMediaIndex>(canvases);
  t.pool({"GET"}, "/api/canvas-assets", [index = canvas_media](Request&) {
    return documents::list_canvas_assets_route(*index);
  });
  // The panels' first reads at the start, in the order a user opens them (the asset library
  // comes first, from the App, after its tidy-up). The canvases and the uploads and results
  // folders are none of what the tidy-ups change, and their builds are many small reads on every
  // core: made beside the tidy-ups.
  a.add_start_warm_up([index = canvas_media] { (void)documents::list_canvas_assets_route(*index); },
                      App::WarmUpStart::BesideTidyUps);
  a.add_start_warm_up([&a, &loc, listings = picture_tabs] { (void)media::get_img2img_assets(loc, a.media_hashes(), *listings); },
                      App::WarmUpStart::BesideTidyUps);
  // Reads the template file afresh, so it runs on the pool.
  t.pool({"GET"}, "/api/smart-canvas/prompt-templates", [&a](Request&) {
    return documents::smart_canvas_prompt_templates_route(
        {a.settings()->prompt_template_paths, a.locations().base_dir}, diagnostics::stdout_lines());
  });
  // Bodies may carry data URLs inside nodes; uploads take the upload limit.
  const RouteOptions data_urls{.body = http::BodyLimit::DataUrl};
  t.pool({"POST"}, "/api/canvas-assets/check", [&a](Request& q) { return documents::check_canvas_assets_route(q, canvas_archive_context(a)); }, data_urls);
  // Fetches the items that are not stored here from their hosts.
  t.deferred({"POST"}, "/api/canvas-assets/download", on_outside_calls_answering(a, [&a](const http::Responder& r) { return documents::download_canvas_assets_route(r.request(), canvas_archive_context(a), r.gone_flag()); }), {.run_on = http::RunOn::Quick, .body = http::BodyLimit::DataUrl});
  t.pool({"POST"}, "/api/canvas-workflows/export", [&a](Request& q) { return documents::export_canvas_workflow_route(q, canvas_archive_context(a)); }, data_urls);
  t.pool({"POST"}, "/api/canvas-workflows/export-to-library", [&a](Request& q) {
    return documents::export_canvas_workflow_to_library_route(q, canvas_archive_context(a), a.asset_library());
  }, data_urls);
  t.pool({"POST"}, "/api/asset-library/workflows/upload", [&a](Request& q) {
    return documents::upload_asset_library_workflows_route(q, canvas_archive_context(a), a.asset_library());
  }, {.body = http::BodyLimit::Upload});
  t.pool({"POST"}, "/api/canvas-workflows/import", [&a](Request& q) { return documents::import_canvas_workflow_route(q, canvas_archive_context(a)); }, {.body = http::BodyLimit::Upload});
  t.pool({"POST"}, "/api/smart-canvas/group-export", [&a](Request& q) { return documents::export_smart_canvas_group_route(q, canvas_archive_context(a)); });

  // ---- Asset library ----
  // Every asset-library route goes through the App's one store; the add and import routes copy
  // and classify (a vision model call) with the store's lock released, on the outside-call
  // executor.
  const libraries::CaptionServices captions{.config = a.config(), .providers = a.providers(), .client = a.http_client(),
                                            .cancel = a.outside_calls().cancel_flag()};
  const libraries::AssetLibraryServices assets{
      .store = a.asset_library(), .loc = loc,
      .classify = [captions](const std::filesystem::path& image) { return libraries::classify_asset_image_best_effort(captions, image); }};
  t.pool({"GET"}, "/api/asset-library", [assets](Request&) { return libraries::get_asset_library(assets); });

  // ---- Prompt libraries ----
  auto& pl = a.prompt_libraries();
  t.pool({"GET"}, "/api/prompt-libraries", [&pl](Request&) { return libraries::get_prompt_libraries(pl); });
  t.pool({"POST"}, "/api/prompt-libraries", [&pl](Request& q) { return libraries::create_prompt_library(q, pl); });
  t.pool({"PATCH"}, "/api/prompt-libraries/{library_id}", [&pl](Request& q) { return libraries::rename_prompt_library(q, pl); });
  t.pool({"DELETE"}, "/api/prompt-libraries/{library_id}", [&pl](Request& q) { return libraries::delete_prompt_library(q, pl); });
  t.pool({"POST"}, "/api/prompt-libraries/items", [&pl](Request& q) { return libraries::add_prompt_library_item(q, pl); });
  t.pool({"PATCH"}, "/api/prompt-libraries/items/{item_id}", [&pl](Request& q) { return libraries::update_prompt_library_item(q, pl); });
  t.pool({"DELETE"}, "/api/prompt-libraries/items/{item_id}", [&pl](Request& q) { return libraries::delete_prompt_library_item(q, pl); });
  t.pool({"POST"}, "/api/prompt-libraries/items/delete", [&pl](Request& q) { return libraries::batch_delete_prompt_library_items(q, pl); });
  t.pool({"POST"}, "/api/prompt-libraries/categories", [&pl](Request& q) { return libraries::add_prompt_library_category(q, pl); });
  t.pool({"PATCH"}, "/api/prompt-libraries/categories/{category_id}", [&pl](Request& q) { return libraries::rename_prompt_library_category(q, pl); });
  t.pool({"DELETE"}, "/api/prompt-libraries/categories/{category_id}", [&pl](Request& q) { return libraries::delete_prompt_library_category(q, pl); });

  // ---- Asset libraries and shared folders ----
  t.pool({"POST"}, "/api/asset-library/libraries", [assets](Request& q) { return libraries::create_asset_library(q, assets); });
  t.pool({"PATCH"}, "/api/asset-library/libraries/{library_id}", [assets](Request& q) { return libraries::rename_asset_library(q, assets); });
  t.pool({"DELETE"}, "/api/asset-library/libraries/{library_id}", [assets](Request& q) { return libraries::delete_asset_library(q, assets); });
  t.pool({"POST"}, "/api/asset-library/categories", [assets](Request& q) { return libraries::create_asset_library_category(q, assets); });
  t.pool({"PATCH"}, "/api/asset-library/categories/{category_id}", [assets](Request& q) { return libraries::rename_asset_library_category(q, assets); });
  t.pool({"DELETE"}, "/api/asset-library/categories/{category_id}", [assets](Request& q) { return libraries::delete_asset_library_category(q, assets); });
  t.deferred({"POST"}, "/api/asset-library/items", on_outside_calls(a, [&a, assets](Request& q) {
    const providers::ProviderStore::HeldLoad held(a.providers());  // one provider list per request
    return libraries::add_asset_library_item(q, assets);
  }));
  t.deferred({"POST"}, "/api/asset-library/items/batch", on_outside_calls(a, [&a, assets](Request& q) {
    const providers::ProviderStore::HeldLoad held(a.providers());
    return libraries::batch_add_asset_library_items(q, assets);
  }));
  // Shared folders: this machine only; writes need this server's page, reads refuse another page's.
  std::mutex& shared_lock = a.shared().shared_folders_lock;
  const RouteOptions shared_write{.loopback_only = true, .same_origin_required = true};
  const RouteOptions shared_read{.loopback_only = true};
  t.pool({"GET"}, "/api/shared-folders", [&loc](Request&) { return libraries::list_shared_folders(loc); });
  t.pool({"POST"}, "/api/shared-folders", [&loc, &shared_lock](Request& q) { return libraries::register_shared_folder(q, loc, shared_lock); }, shared_write);
  t.pool({"DELETE"}, "/api/shared-folders/{folder_id}", [&loc, &shared_lock](Request& q) { return libraries::unregister_shared_folder(q, loc, shared_lock); }, shared_write);
  t.pool({"GET"}, "/api/shared-folders/{folder_id}/tree", [&loc](Request& q) { return libraries::get_shared_folder_tree(q, loc); }, shared_read);
  t.pool({"GET"}, "/api/shared-folders/{folder_id}/file", [&loc](Request& q) { return libraries::get_shared_folder_file(q, loc); }, shared_read);
  t.deferred({"POST"}, "/api/shared-folders/import", on_outside_calls(a, [&a, assets](Request& q) {
    const providers::ProviderStore::HeldLoad held(a.providers());
    return libraries::import_shared_folder_files(q, assets);
  }), {.run_on = http::RunOn::Quick, .loopback_only = true, .same_origin_required = true});
  t.pool({"PATCH"}, "/api/asset-library/items/{item_id}", [assets](Request& q) { return libraries::rename_asset_library_item(q, assets); });
  t.deferred({"POST"}, "/api/asset-library/items/classify", on_outside_calls(a, [&a, &loc, captions](Request& q) { return libraries::classify_asset_library_items(q, a.asset_library(), loc, captions); }));
  auto avatars = std::make_shared<const libraries::AvatarServices>(avatar_services(a));
  t.deferred({"POST"}, "/api/asset-library/items/{item_id}/register-avatar", on_outside_calls(a, [avatars](Request& q) { return libraries::register_asset_library_avatar(q, *avatars); }));
  t.deferred({"POST"}, "/api/asset-library/items/{item_id}/avatar-status", on_outside_calls(a, [avatars](Request& q) { return libraries::check_asset_library_avatar(q, *avatars); }));
  t.pool({"DELETE"}, "/api/asset-library/items/{item_id}", [assets](Request& q) { return libraries::delete_asset_library_item(q, assets); });
  t.pool({"POST"}, "/api/asset-library/items/delete", [assets](Request& q) { return libraries::batch_delete_asset_library_items(q, assets); });
  t.pool({"POST"}, "/api/asset-library/items/move", [assets](Request& q) { return libraries::batch_move_asset_library_items(q, assets); });
  t.pool({"POST"}, "/api/asset-library/items/crop", [assets](Request& q) { return libraries::batch_crop_asset_library_items(q, assets); });

  // ---- Canvas saving, trash and purge ----
  // A full save tells every open page (canvas_updated) once the lock is released, before replying.
  const documents::CanvasUpdatedNotice canvas_updated = [&a](const std::string& id, std::int64_t updated_at,
                                                             const std::string& client_id) {
    diagnostics::hand_off(a.shared().global_loop, a.live_updates(), [id, updated_at, client_id](auto& hub) {
      hub.broadcast_canvas_updated(id, updated_at, client_id);
    });
  };
  t.pool({"PUT"}, "/api/canvases/{canvas_id}", [&canvases, canvas_updated](Request& q) {
    return documents::update_canvas_route(q, canvases, canvas_updated);
  }, {.body = http::BodyLimit::DataUrl});
  t.pool({"DELETE"}, "/api/canvases/{canvas_id}", [&canvases](Request& q) { return documents::delete_canvas_route(q, canvases); });
  t.pool({"POST"}, "/api/canvases/{canvas_id}/restore", [&canvases](Request& q) { return documents::restore_canvas_route(q, canvases); });
  t.pool({"DELETE"}, "/api/canvases/{canvas_id}/purge", [&canvases](Request& q) { return documents::purge_canvas_route(q, canvases); });

  // ---- Chat ----
  // /api/chat is traced: every failure becomes the uniform generation failure reply.
  t.deferred({"POST"}, "/api/chat", on_outside_calls(a, diagnostics::trace_generation_chat([chat](Request& q) { return documents::chat_turn(q, *chat); }, a.generation_trace())), media_body);
  t.deferred({"POST"}, "/api/chat/agent", on_outside_calls(a, [chat](Request& q) { return documents::chat_agent_route(q, *chat); }), media_body);
  // Prepared on the pool; the head goes out at once and the events stream from the stream
  // executor while the upstream writes.
  t.pool({"POST"}, "/api/chat/stream", [&a, chat](Request& q) { return documents::chat_stream_route(q, *chat, a.stream_calls()); }, {.body = http::BodyLimit::DataUrl});

  // ---- Generation history and ComfyUI queue ----
  auto history = std::make_shared<comfy::HistoryListings>();
  t.pool({"GET"}, "/api/history", [&a, listings = history](Request& q) {
    http::Binder b(q);
    const std::string type = b.query_str("type", "");
    b.finish();
    return Response::bytes(listings->body(a.locations().history_file, type, diagnostics::stdout_lines()),
                           "application/json");
  });
  // Beside the tidy-ups too: the library's parse no longer copies its text or builds the
  // categories' copy, so the two large parses together stay within what a save's round takes.
  a.add_start_warm_up([&a, listings = history] { (void)listings->body(a.locations().history_file, "", diagnostics::stdout_lines()); },
                      App::WarmUpStart::BesideTidyUps);
  t.quick({"GET"}, "/api/queue_status", [&a](Request& q) {
    http::Binder b(q);
    const std::string client_id = b.query_str("client_id");
    b.finish();
    return Response::json(comfy::queue_status(a.shared(), client_id));
  });
  t.pool({"POST"}, "/api/history/delete", [&a, &loc](Request& q) {
    http::Binder b(q);
    auto body = b.body<models::DeleteHistoryRequest>(models::validator<models::DeleteHistoryRequest>(models::Limits{}));
    b.finish();
    return Response::json(comfy::delete_history(
        loc.history_file, a.shared().history_lock, body->timestamp,
        [&loc](std::string_view url) { return media::output_file_from_url(loc, url); }, diagnostics::stdout_lines()));
  });

  // ---- ModelScope cloud generation (checks on the pool, then the task waits on the outside-call executor) ----
  const RouteOptions checks_on_pool{.run_on = http::RunOn::Pool};
  t.deferred({"POST"}, "/api/angle/poll_status", [&a](http::Responder r) { generation::poll_angle_cloud(std::move(r), modelscope_routes(a)); }, checks_on_pool);
  t.deferred({"POST"}, "/api/angle/generate", [&a](http::Responder r) { generation::generate_angle_cloud(std::move(r), modelscope_routes(a)); }, checks_on_pool);
  t.deferred({"POST"}, "/generate", [&a](http::Responder r) { generation::generate_cloud(std::move(r), modelscope_routes(a)); }, checks_on_pool);
  t.deferred({"POST"}, "/api/ms/generate", [&a](http::Responder r) { generation::ms_generate(std::move(r), modelscope_routes(a)); }, checks_on_pool);

  // ---- Local ComfyUI generation, visual fidelity, ComfyUI servers and workflows ----
  // A run holds an outside-call thread until the server has finished (polling once a second).
  t.deferred({"POST"}, "/api/generate", on_outside_calls(a, [&a](Request& q) {
    http::Binder b(q);
    auto body = b.body<models::GenerateRequest>(models::validator<models::GenerateRequest>(models::Limits{}));
    b.finish();
    return Response::json(comfy::generate(*body, comfy_run_services(a)));
  }));
  // The body's internal_mode counts only from this machine's loopback address (the desktop window).
  t.deferred({"POST"}, "/api/visual-fidelity", on_outside_calls(a, [&a](Request& q) {
    http::Binder b(q);
    auto body = b.body<models::VisualFidelityRequest>(models::validator<models::VisualFidelityRequest>(models::Limits{}));
    b.finish();
    return Response::json(comfy::generate_visual_fidelity(*body, http::security::is_loopback_peer(q.peer_address), comfy_run_services(a)));
  }));
  t.pool({"GET"}, "/api/comfyui/instances", [&a](Request&) { return Response::json(comfy::comfyui_instances_reply(a.config())); });
  t.pool({"PUT"}, "/api/comfyui/instances", [&a](Request& q) {
    http::Binder b(q);
    auto body = b.body<models::ComfyInstancesPayload>(models::validator<models::ComfyInstancesPayload>(models::Limits{}));
    b.finish();
    return Response::json(comfy::save_comfyui_instances(*body, a.config(), a.comfy_load()));
  }, this_machine);
  const std::filesystem::path& wf = loc.workflow_dir;
  t.pool({"GET"}, "/api/workflows", [&wf](Request&) { return Response::json(comfy::list_workflows(wf)); });
  t.pool({"GET"}, "/api/workflows/{name:path}", [&wf](Request& q) { return Response::json(comfy::get_workflow(wf, q.path_param("name"))); });
  t.pool({"POST"}, "/api/workflows", [&wf](Request& q) {
    http::Binder b(q);
    auto body = b.body<models::WorkflowUploadRequest>(models::validator<models::WorkflowUploadRequest>(models::Limits{}));
    b.finish();
    return Response::json(comfy::upload_workflow(wf, *body));
  });
  t.pool({"PUT"}, "/api/workflows/{name:path}/config", [&wf](Request& q) {
    http::Binder b(q);
    const std::string name = b.path("name");
    auto body = b.body<models::WorkflowConfig>(models::validator<models::WorkflowConfig>(models::Limits{}));
    b.finish();
    return Response::json(comfy::save_workflow_config(wf, name, *body));
  });
  t.pool({"DELETE"}, "/api/workflows/{name:path}", [&wf](Request& q) { return Response::json(comfy::delete_workflow(wf, q.path_param("name"))); });
  t.deferred({"POST"}, "/api/workflows/{name:path}/run", on_outside_calls(a, [&a, &wf](Request& q) {
    http::Binder b(q);
    const std::string name = b.path("name");
    auto body = b.body<models::WorkflowRunRequest>(models::validator<models::WorkflowRunRequest>(models::Limits{}));
    b.finish();
    return Response::json(comfy::run_workflow(wf, name, *body, comfy_run_services(a)));
  }));
}

}  // namespace morvat::app
