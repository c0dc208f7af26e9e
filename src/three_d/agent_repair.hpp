#pragma once
// The repair requests of the 3D modelling agent and the two script repair loops. Every request
// is text only and goes to the job's chat provider; the loops ask at most twice and never
// redesign: a script that does not compile gets syntax-only repairs, a script that fails inside
// Blender gets runtime-only repairs with the traceback and what it had built so far.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "three_d/agent_context.hpp"
#include "three_d/agent_settings.hpp"
#include "three_d/blender.hpp"
#include "three_d/python_syntax.hpp"

namespace morvat::three_d {

// The agent is not configured; nothing was sent.
struct AgentNotConfigured : std::runtime_error {
  AgentNotConfigured() : std::runtime_error("CORVEL_PROVIDER_NOT_CONFIGURED") {}
};
// An error whose whole text is a code ("BLENDER_SCRIPT_COMPILE_FAILED", "THREE_D_AGENT_JSON_INVALID").
struct AgentFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The settings and connection of one call: AgentNotConfigured before anything else; the
// registry's errors of the connection pass.
struct AgentCall {
  ThreeDAgentSettings settings;
  ChatConnection connection;
};
AgentCall agent_call(const AgentServices& services, const ThreeDJobContext& context);

// The basic path's JSON repair: one request in JSON mode, the reply text returned unparsed.
std::string three_d_repair_json_call(const AgentServices& services, const ThreeDJobContext& context,
                                     std::string_view raw_text, std::string_view parse_error,
                                     const std::vector<std::string>& missing_fields);
// The user text of that request (the reply cut to 120000 characters).
std::string three_d_repair_json_user_text(std::string_view raw_text, std::string_view parse_error,
                                          const std::vector<std::string>& missing_fields);

// One compile repair request ("SCRIPT_REPAIR"): the reply text as the provider returned it.
std::string three_d_repair_script_call(const AgentServices& services, const ThreeDJobContext& context,
                                       std::string_view script, std::string_view error_detail);
// The compile repair loop: the script when it compiles (through the gate), else at most two
// repairs of the unrepaired script; "BLENDER_SCRIPT_COMPILE_FAILED" (AgentFailure) after both,
// with root/error.log; the gate's ScriptRefused passes. Writes scripts/original_modeling_script.py
// when a repair was accepted.
std::string three_d_script_with_repair(const AgentServices& services, const ThreeDJobContext& context,
                                       std::string_view raw_script, PythonSyntax* syntax = nullptr);

// One runtime repair request ("RUNTIME_REPAIR").
std::string three_d_runtime_repair_call(const AgentServices& services, const ThreeDJobContext& context,
                                        std::string_view script, std::string_view blender_version,
                                        std::string_view traceback_text, std::string_view error_line,
                                        std::string_view context_text, std::string_view objects_summary);
// Its user text.
std::string three_d_runtime_repair_user_text(std::string_view script, std::string_view blender_version,
                                             std::string_view traceback_text, std::string_view error_line,
                                             std::string_view context_text, std::string_view objects_summary);

// "PASS", "NO_TRACEBACK", "EXEC_FAILED" or "REPAIR_FAILED".
using RuntimeRepairOutcome = std::string;

// The Blender step: runs scripts/generated_modeling_script.py of the context's paths, diagnoses
// the run (standard output first, then standard error), asks for at most two runtime repairs
// within the budget and runs each accepted, prepared repair again. Throws AgentCancelled (and
// BlenderRunCancelled) when the job is cancelled; needs context.paths.
RuntimeRepairOutcome three_d_script_with_runtime_repair(const AgentServices& services, const ThreeDJobContext& context,
                                                        std::string_view blender_path, const BlenderInfo& blender_meta,
                                                        const RunControls& controls, PythonSyntax* syntax = nullptr);

}  // namespace morvat::three_d
