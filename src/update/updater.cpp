/*
 * Holds the settings of the self-update and hands them out as the bundles its other parts work
 * with: source access, staging context, change site and restart setup. The constructor fills in
 * the defaults, so the bundles can be built later without checking for them. The route functions
 * read their request, call the matching update function with these bundles or the Updater itself,
 * and wrap the result as JSON. All source access shares a single stop object, through which ending
 * the Updater ends its requests.
 */
#include "update/updater.hpp"

#include <stdexcept>

#include "core/time.hpp"
#include "http/binding.hpp"
#include "http/error.hpp"
#include "models/update.hpp"
#include "shell/version.hpp"
#include "update/apply.hpp"
#include "update/backups.hpp"
#include "update/connectivity.hpp"
#include "update/manifest.hpp"
#include "update/notes.hpp"
#include "update/restart.hpp"

namespace morvat::update {

Updater::Updater(UpdaterSetup setup) : setup_(std::move(setup)) {
  keys_ = built_in_update_keys();
  // Configured keys are added after the built-in ones and do not replace them.
  for (auto& key : parse_update_keys(setup_.options.public_keys)) keys_.push_back(std::move(key));
  // Filled in before access() can copy it, so the fetches find a callable clock.
  if (!setup_.options.clock) setup_.options.clock = [] { return timeutil::now_seconds(); };
  restarter_ = setup_.options.restarter ? setup_.options.restarter
                                        : std::make_shared<platform::ExecRestarter>();
}

// The stop object is shared with every SourceAccess handed out, so a thread that outlives the
// Updater can still read its flag.
Updater::~Updater() { stop_requests_->stop(); }

void Updater::cancel_requests() { stop_requests_->stop(); }

SourceAccess Updater::access() const {
  return SourceAccess{setup_.client, setup_.options.https_only, setup_.options.clock,
                      stop_requests_};
}

StagingContext Updater::staging_context(bool allow_downgrade) const {
  // The initialisers follow the member order of StagingContext. The current version is read from
  // the program folder on each call, so the downgrade check compares with what is installed at
  // that moment.
  return StagingContext{access(),
                        setup_.sources,
                        setup_.tree_cache,
                        setup_.base_dir,
                        keys_,
                        shell::current_app_version(setup_.base_dir),
                        allow_downgrade};
}

ChangeSite Updater::change_site() const {
  return ChangeSite{setup_.base_dir, setup_.data_dir, setup_.options.fault};
}

bool Updater::restart(long long delay_seconds) {
  return schedule_self_restart(
      RestartSetup{setup_.base_dir, setup_.argv, setup_.stop, restarter_.get(), setup_.err},
      delay_seconds);
}

void Updater::fault(std::string_view step) const {
  // Without a hook this does nothing; an exception thrown by the hook passes through to the step
  // that called it.
  if (setup_.options.fault) setup_.options.fault(step);
}

http::Response app_info_route(const Updater& u) {
  const auto& s = u.setup();
  return http::Response::json(app_info(s.sources, s.static_dir, s.base_dir));
}

http::Response connectivity_probe_route(http::Request& request, const Updater& u) {
  http::Binder binder(request);
  const std::string name = binder.query_str("name");
  // The request is read to its end before the probe starts, so the outside call comes last.
  binder.finish();
  auto result = probe_named_target(u.access(), u.setup().sources, name);
  // An empty result means that the name matches no target, which is answered with 404; it does not
  // mean that a target was unreachable.
  if (!result) throw http::Error(404, "未知的连通性检测目标");
  return http::Response::json(*result);
}

http::Response connectivity_route(const Updater& u) {
  return http::Response::json(update_connectivity_report(u.access(), u.setup().sources));
}

http::Response check_update_route(const Updater& u, http::OutsideCallExecutor& sources,
                                  const http::WorkPlace& place) {
  const auto& s = u.setup();
  return http::Response::json(check_update(u.access(), s.sources,
                                           shell::current_app_version(s.base_dir), sources,
                                           s.options.check, place));
}

http::Response update_from_github_route(http::Request& request, Updater& u) {
  http::Binder binder(request);
  auto body = binder.optional_body<models::UpdateRequest>(
      models::validator<models::UpdateRequest>(models::Limits{}));
  binder.finish();
  // The body may be left out; a default UpdateRequest then takes its place.
  return http::Response::json(update_from_github(u, body.value_or(models::UpdateRequest{})));
}

http::Response update_backups_route(const Updater& u) {
  return http::Response::json(Json{{"backups", list_update_backups(u.setup().data_dir)}});
}

http::Response rollback_route(http::Request& request, Updater& u) {
  http::Binder binder(request);
  auto body = binder.body<models::RollbackRequest>(
      models::validator<models::RollbackRequest>(models::Limits{}));
  binder.finish();
  // The body is required here, without a default to fall back on, so it is dereferenced only after
  // finish() has returned.
  return http::Response::json(rollback_update(u, *body));
}

}  // namespace morvat::update
