/*
 * Reduces a free-form quality value to one of three tier words and picks the modelling
 * instructions for that tier. The directive function normalises its own argument, so callers can
 * hand it the raw value.
 */
#include "three_d/quality.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "core/value.hpp"

namespace morvat::three_d {

std::string three_d_normalize_quality(const Json& value) {
  // An empty value becomes an empty string, which names no tier and so ends as "standard". " Fine
  // " becomes "fine", while "ultra" becomes "standard".
  const std::string form = value::is_empty(value) ? std::string() : value::text_form(value);
  std::string tier = text::lower(text::trim(form));
  if (std::find(THREE_D_QUALITY_TIERS.begin(), THREE_D_QUALITY_TIERS.end(), tier) ==
      THREE_D_QUALITY_TIERS.end()) {
    return "standard";
  }
  return tier;
}

// The views refer to string literals, so they stay valid for the whole run of the program.
std::string_view three_d_quality_directive(const Json& quality) {
  const std::string tier = three_d_normalize_quality(quality);
  if (tier == "fast") {
    return "QUALITY TIER: fast. Model the load-bearing structure and correct furniture semantics with "
           "clean primitives; modest simplification is acceptable, but the frame/leg/seat/back silhouette "
           "must match the reference, and semantic object names plus real-world metric scale stay "
           "mandatory. Keep the script short and robust.";
  }
  if (tier == "fine") {
    return "QUALITY TIER: fine. Use high-fidelity construction: continuous splines with bevel depth for "
           "every wooden member, Curve + Bezier handles for armrests and frame rails, at least 24 segments "
           "on curved profiles, subdivided and slightly rounded upholstery cushions (subdivision surface or "
           "beveled edges), wood grain driven by wave/noise textures, and a subtle leather micro-bump. Keep "
           "semantic naming and real-world metric scale.";
  }
  // A tier added to THREE_D_QUALITY_TIERS without a branch above would receive this text.
  return "QUALITY TIER: standard. Balance speed and fidelity: build the structure first, then give "
         "armrests, side frames and backrest frames real curvature (Curve + Bezier + bevel depth instead of "
         "bare cylinders), and apply physically plausible materials: wood roughness 0.35-0.55 with "
         "grain-direction variation, leather roughness 0.28-0.42 with subtle bump. Keep semantic naming and "
         "real-world metric scale.";
}

}  // namespace morvat::three_d
