/*
 * Probes the update sources' addresses and turns the outcomes into JSON rows and a verdict for
 * each source. One fixed table of targets feeds both the full report and the lookup by name, and
 * both build rows through the same helper, so their fields agree. A failed request becomes data in
 * its row, while a program stop ends the probing. Nothing is kept between calls.
 */
#include "update/connectivity.hpp"

#include <fmt/format.h>

#include <chrono>

#include "http/outside_calls.hpp"
#include "http/upstream_failure.hpp"

namespace morvat::update {

// The name is the lookup key, and the last value says whether the target counts in its source's
// verdict. Names marked false are repeated in the report's "optional" list, so change both
// together.
std::vector<ConnectivityTarget> update_connectivity_targets(const ReleaseSources& s) {
  return {
      {"GitHub 更新列表", s.github_tree_url, "github", true},
      {"GitHub 版本文件", s.github_version_url, "github", true},
      {"GitHub 主页", s.github_home_url, "github", false},
      {"ModelScope 版本文件", s.modelscope_version_url, "modelscope", true},
      {"ModelScope 空间页面", s.modelscope_repo_url, "modelscope", false},
      {"ModelScope 主页", s.modelscope_home_url, "modelscope", false},
      {"Google 连通性", s.connectivity_reference_url, "reference", false},
  };
}

Json connectivity_probe(const SourceAccess& access, const std::string& name,
                        const std::string& url, double timeout) {
  const auto start = std::chrono::steady_clock::now();
  Json result = {{"name", name}, {"url", url},   {"ok", false},      {"status", 0},
                 {"elapsed_ms", 0}, {"error", ""}, {"timed_out", false}};
  // Only the headers are read: nothing of a body counts against the bound.
  http::RequestOptions o = updater_request(access, url, timeout, http::kControlAnswerBytes);
  o.headers_only = true;
  try {
    const http::ClientResponse r = access.client->request(o);
    result["status"] = r.status;
    // Redirects count as reachable: 302 gives true, 404 gives false.
    result["ok"] = r.status >= 200 && r.status < 400;
    if (!r.ok()) result["error"] = "HTTP " + std::to_string(r.status) + " " + http::quote_outside(r.reason, r.scrubber);
  } catch (const http::ClientError& e) {
    // A probe the stop cut says nothing of the target.
    http::refuse_if_stopping(&access.stop->stopped);
    // No response was stored, so status stays 0 here; timed_out tells a slow target from one that
    // failed otherwise.
    if (e.kind() == http::ClientError::Kind::Timeout) {
      result["timed_out"] = true;
      result["error"] = fmt::format("连接超时（超过 {:g}s）", timeout);
    } else {
      result["error"] = e.what();
    }
  }
  result["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
  return result;
}

namespace {

Json probe_row(const SourceAccess& access, const ConnectivityTarget& t, double timeout) {
  Json r = connectivity_probe(access, t.name, t.url, timeout);
  r["source"] = t.source;
  r["required"] = t.required;
  return r;
}

}  // namespace

// Matches the exact name and probes that target alone; an unknown name gives nullopt without a
// request.
std::optional<Json> probe_named_target(const SourceAccess& access, const ReleaseSources& sources,
                                       const std::string& name, double timeout) {
  for (const auto& t : update_connectivity_targets(sources)) {
    if (t.name == name) return probe_row(access, t, timeout);
  }
  return std::nullopt;
}

// Targets are probed one after another, so their waits add up.
Json update_connectivity_report(const SourceAccess& access, const ReleaseSources& sources,
                                double timeout) {
  const auto targets = update_connectivity_targets(sources);
  Json results = Json::array();
  for (const auto& t : targets) results.push_back(probe_row(access, t, timeout));
  Json verdicts = Json::object();
  for (const char* source : {"github", "modelscope"}) {
    // One failed required row turns this false: with the GitHub list at 200 and its version file
    // at 404, github fails even if its home page answers.
    bool ok = true;
    Json required = Json::array();
    for (const Json& r : results) {
      if (r["source"] != source || r["required"] != true) continue;
      ok = ok && r["ok"] == true;
      required.push_back(r["name"]);
    }
    verdicts[source] = {{"ok", ok}, {"required", required}};
  }
  // The top-level verdict is GitHub's alone; a ModelScope failure shows only under "sources" and
  // in its rows.
  return Json{{"ok", verdicts["github"]["ok"]},
              {"results", results},
              {"sources", verdicts},
              {"required", verdicts["github"]["required"]},
              {"optional", {"GitHub 主页", "ModelScope 空间页面", "ModelScope 主页", "Google 连通性"}}};
}

}  // namespace morvat::update
