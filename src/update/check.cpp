#include "update/check.hpp"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "http/outside_calls.hpp"
#include "update/notes.hpp"
#include "update/version.hpp"

namespace morvat::update {

namespace {

// What the source jobs and the waiting handler share; it outlives whichever ends last.
struct Probes {
  std::mutex mutex;
  std::condition_variable done;
  std::map<std::string, Json> results;
  std::set<std::string> unrun;  // sources whose job went without running: nothing waits for them
};

Json timed_out(const std::string& source, const std::string& url) {
  return Json{{"version", ""}, {"ok", false}, {"error", "检测超时（超过 5s）"}, {"url", url},
              {"source", source}};
}

Json not_started(const std::string& source, const std::string& url, const std::string& why) {
  return Json{{"version", ""}, {"ok", false}, {"error", "检测未开始（" + why + "）"}, {"url", url},
              {"source", source}};
}

}  // namespace

Json check_update(const SourceAccess& access, const ReleaseSources& sources,
                  const std::string& current_version, http::OutsideCallExecutor& executor,
                  const CheckTimings& timings, const http::WorkPlace& place) {
  const std::pair<std::string, std::string> asked[] = {
      {"github", sources.github_version_url}, {"modelscope", sources.modelscope_version_url}};
  auto probes = std::make_shared<Probes>();
  // The sources' requests end with the program's stop, or once this check has its results.
  SourceAccess probe_access = access;
  probe_access.stop = access.stop->child();
  for (const auto& [source, url] : asked) {
    // Only on a thread free for it now, never queued behind other work. The job alone holds its
    // end: refused, it goes at once and its source reads as not started.
    auto unrun = std::make_shared<http::UnlessRun>([probes, source] {
      {
        std::lock_guard lock(probes->mutex);
        probes->unrun.insert(source);
      }
      probes->done.notify_all();
    });
    executor.try_submit(place.carry([probes, access = probe_access, source, url,
                                     timeout = timings.request_timeout, unrun = std::move(unrun)] {
      unrun->ran();
      try {
        Json result = fetch_remote_version(access, url, timeout);
        result["source"] = source;
        std::lock_guard lock(probes->mutex);
        probes->results[source] = std::move(result);
        probes->done.notify_all();
      } catch (...) {
        // No record: the source reads as timed out.
      }
    }));
  }

  std::map<std::string, Json> taken;
  {
    std::unique_lock lock(probes->mutex);
    for (const auto& [source, url] : asked) {
      const auto deadline = std::chrono::steady_clock::now() + timings.wait;
      probes->done.wait_until(lock, deadline, [&] {
        return probes->results.count(source) > 0 || probes->unrun.count(source) > 0;
      });
    }
    // What still runs is of no use any more: its requests end now, and with them its threads.
    probe_access.stop->stop();
    if (probes->unrun.size() == std::size(asked)) throw executor.refusal();
    // Taken now: whatever arrives later lands in the shared table and is never read.
    for (const auto& [source, url] : asked) {
      auto it = probes->results.find(source);
      if (it != probes->results.end()) {
        taken[source] = it->second;
      } else if (probes->unrun.count(source) > 0) {
        taken[source] = not_started(source, url, executor.refusal().what());
      } else {
        taken[source] = timed_out(source, url);
      }
    }
  }
  // A source that failed once the program stops was cut by it (or dropped unrun), which says
  // nothing of the source: the check answers the stop.
  const auto cut_by_stop = [&] {
    http::refuse_if_stopping(executor.cancel_flag());
    http::refuse_if_stopping(&access.stop->stopped);
  };
  for (const auto& [source, url] : asked) {
    if (!taken[source].value("ok", false)) cut_by_stop();
  }

  Json latest = Json::object();
  for (const auto& [source, url] : asked) {
    const Json& r = taken[source];
    const bool qualifies = r.value("ok", false) && !r.value("version", std::string()).empty();
    if (!qualifies) continue;
    const std::string version = r["version"].get<std::string>();
    if (latest.empty() || version_gt(version, latest["version"].get<std::string>())) {
      latest = Json{{"source", source}, {"version", version}};
    }
  }
  const bool update_available =
      !latest.empty() && version_gt(latest["version"].get<std::string>(), current_version);

  Json notes_sources = Json::object();
  if (!latest.empty() && !latest["version"].get<std::string>().empty()) {
    const std::string version = latest["version"].get<std::string>();
    auto [best, by_source] = fetch_update_notes_with_fallback(
        access, sources, latest["source"].get<std::string>(), version, timings.notes_timeout);
    notes_sources = std::move(by_source);
    if (best.value("ok", false) != true) {
      cut_by_stop();
      best = Json{{"version", version}, {"items", Json::array()}};
    }
    latest["update_notes"] = std::move(best);
  }
  const bool reachable = taken["github"].value("ok", false) || taken["modelscope"].value("ok", false);
  Json notes = latest.contains("update_notes") ? latest["update_notes"] : Json::object();
  return Json{{"current", current_version},
              {"github", taken["github"]},
              {"modelscope", taken["modelscope"]},
              {"latest", latest},
              {"update_notes", notes},
              {"update_notes_sources", notes_sources},
              {"update_available", update_available},
              {"reachable", reachable}};
}

}  // namespace morvat::update
