#pragma once
// The planning calls of the 3D modelling agent: phase 1 of the enhanced path (a furniture
// geometry plan from the reference picture, with transport retries inside one time budget and at
// most two JSON repairs) and the basic path's plan with a complete build script (one retry of a
// dropped connection, at most two JSON repairs).
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "http/error.hpp"
#include "models/three_d.hpp"
#include "three_d/agent_context.hpp"
#include "three_d/agent_repair.hpp"
#include "three_d/agent_settings.hpp"

namespace morvat::three_d {

// The planning budget ran out before an attempt could start.
struct PlanTimeoutExhausted : AgentFailure {
  PlanTimeoutExhausted() : AgentFailure("THREE_D_PLAN_TIMEOUT_EXHAUSTED") {}
};

// The phase-1 request: at most three attempts within `timeout` seconds (negative counts as 0);
// only transport failures are retried, after 2 s, 4 s (the back-off setting doubled, cut to the
// budget left). Every retry, the give-up and a late success go to
// logs/geometry_plan_transport_retries.jsonl and the diagnostics log; retries update the job's
// stage label. Throws the last transport failure, PlanTimeoutExhausted, or any other failure at
// once.
std::string three_d_post_v2_plan_with_retries(const AgentServices& services, const ThreeDJobContext& context,
                                              const Json& payload, const http::HeaderList& headers,
                                              std::string_view chat_base, double timeout);

// One phase JSON repair request ("JSON_REPAIR", JSON mode).
std::string three_d_phase_json_repair(const AgentServices& services, const ThreeDJobContext& context,
                                      std::string_view raw_text, std::string_view parse_error,
                                      const std::vector<std::string>& missing, std::string_view phase);
// The reply's plan, normalised and validated, after at most two repairs of the reply; writes
// plan/geometry_skill_validation.json and logs/geometry_plan_repaired_response.txt. Throws
// AgentFailure "THREE_D_AGENT_JSON_INVALID".
Json three_d_phase_parse_json(const AgentServices& services, const ThreeDJobContext& context,
                              std::string_view raw_text, std::string_view phase);

// Phase 1: the geometry plan of the reference picture, normalised with the request, with
// `phase` "REFERENCE_GEOMETRY_ANALYSIS". Throws AgentNotConfigured, AgentFailure
// ("REFERENCE_IMAGE_UNREADABLE", "THREE_D_AGENT_JSON_INVALID"), PlanTimeoutExhausted and the
// chat call's failures.
Json three_d_plan_with_agent(const AgentServices& services, const ThreeDJobContext& context,
                             const models::ThreeDModelingRequest& request, std::string_view reference);

// The basic path's plan {product_category, dimensions, parts, steps, blender_script, ...}.
// Throws AgentNotConfigured, AgentFailure ("REFERENCE_IMAGE_UNREADABLE",
// "THREE_D_AGENT_JSON_INVALID", after writing root/error.log) and the chat call's failures.
Json three_d_plan_with_agent_legacy(const AgentServices& services, const ThreeDJobContext& context,
                                    const models::ThreeDModelingRequest& request, std::string_view reference);

}  // namespace morvat::three_d
