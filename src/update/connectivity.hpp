#pragma once
// Reachability of the release sources: a fixed table of seven addresses, each probed with one
// timed GET that waits for the status and headers only.
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "update/sources.hpp"

namespace morvat::update {

struct ConnectivityTarget {
  std::string name;    // shown, and the look-up key
  std::string url;
  std::string source;  // "github", "modelscope" or "reference"
  bool required;       // the source's verdict depends on it
};

std::vector<ConnectivityTarget> update_connectivity_targets(const ReleaseSources& sources);

// {"name", "url", "ok", "status", "elapsed_ms", "error", "timed_out"}.
Json connectivity_probe(const SourceAccess& access, const std::string& name,
                        const std::string& url, double timeout = 5.0);

// The answer of GET /api/update-connectivity/probe?name=…; nullopt for an unknown name.
std::optional<Json> probe_named_target(const SourceAccess& access, const ReleaseSources& sources,
                                       const std::string& name, double timeout = 5.0);

// The answer of GET /api/update-connectivity: every target in order, one after the other.
Json update_connectivity_report(const SourceAccess& access, const ReleaseSources& sources,
                                double timeout = 5.0);

}  // namespace morvat::update
