/*
 * Binds the running App into two structs of callbacks, one for generating online images and one
 * for querying image tasks. The callbacks that use the App hold it by reference, so it must
 * outlive both structs and every job still using them. Settings, port and stores are reached when
 * a callback runs, not when it is bound. Both structs save, record and announce pictures through
 * the same helpers, so the two paths share one history lock and one live-update hub.
 */
#include "app/generation_services.hpp"

#include <filesystem>
#include <iostream>
#include <optional>
#include <utility>

#include "app/app.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "diagnostics/console.hpp"
#include "diagnostics/generation_trace.hpp"
#include "diagnostics/live_updates.hpp"
#include "generation/history.hpp"
#include "helpers/provider_answers.hpp"
#include "http/client.hpp"
#include "http/outside_calls.hpp"
#include "http/request.hpp"
#include "http/security.hpp"
#include "media/store.hpp"
#include "providers/image_tasks.hpp"
#include "providers/lookup.hpp"
#include "providers/protocols.hpp"

namespace morvat::app {

namespace {

// Built anew for each save, because the port is known only once the server is serving.
generation::MediaSaveDeps media_save_deps(App& a) {
  return generation::MediaSaveDeps{a.config(), a.http_client(), diagnostics::stdout_lines(),
                                   a.stop_signal().flag(), a.port()};
}

// Takes the same lock as history deletion and the ModelScope tasks, so changes to the one history
// file do not overlap.
void save_history(App& a, Json& record) {
  generation::save_to_history(a.locations().history_file, a.shared().history_lock, record, timeutil::now_seconds());
}

// The closure holds its own copy of the record, so it stays valid if the loop runs it after the
// caller has returned.
void broadcast_new_image(App& a, const Json& record) {
  diagnostics::hand_off(a.shared().global_loop, a.live_updates(),
                        [record](diagnostics::ConnectionManager& hub) { hub.broadcast_new_image(record); });
}

void log_net_error(App& a, std::string_view label, const std::exception_ptr& error) {
  helpers::log_net_error(label, error, "", helpers::proxies_from_environment(a.env()), std::cout);
}

}  // namespace

generation::OnlineImageServices online_image_services(App& app, const std::string& peer_address,
                                                      http::WorkPlace place) {
  App& a = app;
  // Worked out once as a plain bool, so the generate callback does not depend on the caller's
  // address string.
  const bool peer_is_loopback = http::security::is_loopback_peer(peer_address);
  generation::OnlineImageServices s;
  s.resolve_provider = [&a](std::string_view id, std::string_view model) {
    return providers::resolve_image_provider(a.providers(), id, model);
  };
  s.sent_secrets = [&a](const Json& provider) { return providers::provider_secrets(a.config(), provider); };
  // Reads the settings at each call, so a changed default model also reaches services that are
  // already bound.
  s.default_image_model = [&a] { return a.settings()->image_model; };
  s.generate = [&a, peer_is_loopback](const generation::SlotGeneration& g) {
    // Each call traces under its own context: slots run at the same time.
    http::Context context;
    context.peer_is_loopback = peer_is_loopback;
    const generation::GenerationDeps deps{a.config(), a.providers(), a.http_client(), a.generation_trace(),
                                          context, a.image_adapters(), &a.stop_signal(),
                                          providers::steady_wait_clock(&a.stop_signal())};
    return generation::generate_ai_image(deps, g.prompt, g.size, g.quality, g.model, g.reference_images,
                                         g.provider_id, g.workflow_params, g.aspect_ratio);
  };
  s.save = [&a](Json& image, const generation::ImageSaveOptions& options) {
    return generation::save_ai_image_to_output(media_save_deps(a), image, options);
  };
  s.save_history = [&a](Json& record) { save_history(a, record); };
  s.discard = [&a](std::string_view url) { generation::discard_stored_picture(a.locations(), url); };
  s.broadcast = [&a](const Json& record) { broadcast_new_image(a, record); };
  s.trace = [&a](std::string_view event, const Json& fields) {
    diagnostics::generation_trace(a.generation_trace(), event, fields);
  };
  s.log_net_error = [&a](std::string_view label, const std::exception_ptr& e) { log_net_error(a, label, e); };
  s.clock = [] { return timeutil::now_seconds(); };
  s.new_hex_id = [] { return ids::uuid4_hex(); };
  // A further slot gets a thread only with a place of its peer's share, which its job carries.
  s.run_job = [&a, peer_address](std::function<void()> job) {
    // With no place free for the peer, the job is not submitted and the result is false. With one
    // place left, a first further slot takes it, and a second gets false until that place is free
    // again. The address is captured by value because a canvas batch outlives its request.
    std::optional<http::PeerQuota::Place> thread = a.batch_slot_places().take(peer_address);
    // The place moves into the job, so it stays taken while the job exists, not just until this
    // callback returns. A full executor also gives false.
    return thread && a.batch_slots().try_submit(http::WorkPlace(std::move(*thread)).carry(std::move(job)));
  };
  s.place = std::move(place);
  s.with_standard_checks();
  return s;
}

generation::ImageTaskQueryServices image_task_query_services(App& app) {
  App& a = app;
  generation::ImageTaskQueryServices s;
  s.get_provider = [&a](std::string_view id) { return providers::get_api_provider(a.providers(), id); };
  s.fetch = [&a](std::string_view encoded_task_id, const Json& provider) {
    // These limits live on this callback's stack and are passed by address, so they are valid only
    // until the fetch returns. Reading may take 300 s, far longer than connecting at 20 s.
    const http::Timeouts timeouts{.connect = std::chrono::seconds(20), .read = std::chrono::seconds(300),
                                  .write = std::chrono::seconds(60)};
    return providers::fetch_image_task_payload(a.http_client(), a.config(), encoded_task_id, provider,
                                               &a.stop_signal(), &timeouts);
  };
  s.sent_secrets = [&a](const Json& provider) { return providers::provider_secrets(a.config(), provider); };
  s.save = [&a](Json& image) {
    // The prefix is fixed here, while the batch's save callback takes its options from the caller.
    return generation::save_ai_image_to_output(media_save_deps(a), image, {.prefix = "online_"});
  };
  s.save_history = [&a](Json& record) { save_history(a, record); };
  s.discard = [&a](std::string_view url) { generation::discard_stored_picture(a.locations(), url); };
  s.broadcast = [&a](const Json& record) { broadcast_new_image(a, record); };
  s.log_net_error = [&a](std::string_view label, const std::exception_ptr& e) { log_net_error(a, label, e); };
  s.clock = [] { return timeutil::now_seconds(); };
  return s;
}

}  // namespace morvat::app
