/*
 * Holds the constant halves of the agent's chat messages, while the code that sends them adds the
 * variable halves. A text whose name ends in SYSTEM is a complete system message; a LEAD, HEAD or
 * label stops in mid-sentence or just before a value, so its last space, colon or newline is part
 * of the layout. The JSON repair request is the one user message built from several pieces here,
 * joined in the order head, parse error, optional note, tail, reply. The constants are views of
 * string literals, so they stay valid for the whole run and need no owner.
 */
#pragma once
// Every fixed text the 3D modelling agent sends to a chat model or shows on a job record, in one
// place. Tests compare the request bodies byte for byte with these.
#include <string_view>

namespace morvat::three_d::prompts {

// Phase 1 of the enhanced path: geometry only.
inline constexpr std::string_view PHASE1_SYSTEM =
    "You are PHASE 1 of a furniture reconstruction pipeline. Analyze the reference image as geometry evidence only. "
    "Do not write Blender code. This is reconstruction, not redesign. Do not invent a new furniture design, stylize "
    "structure, or simplify distinctive features. Preserve visible silhouette, component proportions, joint positions, "
    "curve directions, and construction logic. Infer hidden areas conservatively and never change the visible front "
    "silhouette. For wood members distinguish ROUND, OVAL, RECTANGULAR, ROUNDED_RECT, TAPERED_RECT and "
    "CUSTOM_WOOD_SECTION; never assume circular tube. Return ONLY valid JSON.";
// The system text of phase 1 names no plan keys, so this list is where the model learns them;
// renaming one here changes the plan that the reading code receives. It ends in "Request: " with
// the space, ready for the request data to follow directly.
inline constexpr std::string_view PHASE1_USER_LEAD =
    "Return exactly a furniture_geometry_plan object with product_category, sub_type, design_style, "
    "construction_family, material_family, manufacturing_logic, overall_bbox {width,depth,height}, "
    "overall_width_ratio, overall_height_ratio, overall_depth_ratio, silhouette {front,side,top}, components, "
    "component_tree, structural_centerline_graph, connection_graph, proportion_constraints, material_zones, "
    "build_order, qa_constraints and conservative_completion_rules. Components must include seat, backrest, "
    "arm_left, arm_right, front_legs, rear_legs, side_rails, crossbars, cushions and visible_connectors where "
    "present. Every component needs id, type, parent, symmetry_pair, position, scale, rotation, thickness, "
    "geometry_type, section_shape, section_profile {start,mid,end}, curvature, curve_path, connection_points, "
    "material_family, confidence and estimated. Centerline nodes need start, end, control_points, section "
    "dimensions/shape, and named paths for legs, rails, arms and backrest contours. Connections need type, position "
    "and orientation. Use meters for geometry, include millimeter dimensions, normalized ratios and confidence "
    "estimates. This is reconstruction, not redesign. Do not invent a new design or simplify distinctive "
    "construction. Request: ";

// JSON repair of the phase-1 plan.
inline constexpr std::string_view PHASE_REPAIR_SYSTEM_LEAD =
    "You repair a JSON response for a two-phase furniture reconstruction pipeline. Return one valid JSON object and "
    "nothing else. Repair JSON structure only; preserve all geometry/script semantics. Required fields: ";

// The basic path's plan-and-script request.
inline constexpr std::string_view V1_SYSTEM =
    "You are a furniture 3D modeling planning agent for commercial furniture catalog models built in Blender (bpy, "
    "metric units, Z-up). MODELING ORDER: identify the primary frame/structure first, then model armrests, seat "
    "frame, backrest, legs and upholstery as separate semantic objects. Solid-wood frames must read as continuous "
    "wooden members (connected splines or properly joined members); never replace a complex wooden frame with simple "
    "round tubes or bare cylinders. Name every object semantically (frame, armrest, seat, backrest, legs, "
    "upholstery, cushion, ...). Never merge unrelated parts into one primitive. PROPORTIONS: estimate overall_width, "
    "overall_depth, overall_height from the reference image, plus seat_height, seat_width, back_angle and leg_spread "
    "where applicable; report every value (meters) in the dimensions field and keep primary proportions within 10 "
    "percent of the estimate. CURVES: prefer Curve + Bezier with bevel depth for armrests, side frames and backrest "
    "frames; use continuous splines for wooden members instead of stacking primitive cubes and cylinders. MATERIALS: "
    "wood base roughness 0.35-0.55 with grain-direction variation and no glossy plastic look; leather roughness "
    "0.28-0.42 with a subtle bump and no mirror finish; metal roughness 0.2-0.45. OUTPUT RULES: the blender_script "
    "must be self-contained Blender Python using bpy, save ../output/model.blend, ../output/model.glb, "
    "../output/preview.png and ../output/model_metadata.json relative to the script file, and leave the product "
    "centered at the origin standing on Z=0 at real-world scale. Return ONLY valid JSON. No markdown. No code fences. "
    "No prose before or after JSON. All strings must be valid JSON strings: escape newlines as \\n, double quotes as "
    "\\\" and backslashes as \\\\ inside every string value, including blender_script. Do not call external services "
    "or execute shell commands.";
// The same five keys, product_category, dimensions, parts, steps and blender_script, are named
// again in JSON_REPAIR_SYSTEM, so a change to the set belongs in both texts. The closing space
// lets further text follow.
inline constexpr std::string_view V1_USER_LEAD =
    "Create a production-oriented furniture modeling plan from the reference image. Use the requested target "
    "category and dimensions as authoritative; when known_dimensions omits a value, estimate it from the image and "
    "record every estimate (meters) in the dimensions field. Return exactly an object with product_category, "
    "dimensions, parts, steps, and blender_script. The parts field must list every semantic component with its name "
    "and role. ";

// JSON repair of the basic path.
inline constexpr std::string_view JSON_REPAIR_SYSTEM =
    "You are a JSON structure repair assistant. Only fix the JSON structure. Do not change the semantics of "
    "product_category, dimensions, parts, steps, or blender_script. Return only valid JSON, no markdown, no "
    "explanation. All strings must be valid JSON strings: escape newlines as \\n, double quotes as \\\" and "
    "backslashes as \\\\.";
// Ends in a newline so that the parse error, which three_d_repair_json_user_text appends next,
// stands on a line of its own.
inline constexpr std::string_view JSON_REPAIR_USER_HEAD = "The following 3D agent reply is not valid JSON.\nJSON parse error:\n";
// Goes in only when the reply did parse but lacks fields. The field names follow the colon, joined
// by commas and closed by a full stop: parts and steps give "meaning: parts, steps."
inline constexpr std::string_view JSON_REPAIR_MISSING_NOTE =
    "\nThe reply parsed as JSON but is missing required fields; rebuild the JSON so these fields exist again with "
    "their original meaning: ";
// The leading newline ends the list of missing fields or, without such a list, leaves a blank line
// after the parse error. The reply itself comes last, so nothing in it can be mistaken for the
// instructions above.
inline constexpr std::string_view JSON_REPAIR_USER_TAIL =
    "\nFix ONLY the JSON structure (fences, prose, trailing commas, control characters, string escaping). Do not "
    "change the meaning of any field. Return ONLY the corrected JSON object.\n\nAGENT REPLY:\n";
// Follows the reply only when it was cut at 120000 code points. It tells the model that the end is
// gone on purpose and that open braces and brackets must still be closed.
inline constexpr std::string_view JSON_REPAIR_TRUNCATED =
    "\n...<truncated for repair; the JSON structure must still be closed correctly>";

// Compile repair.
inline constexpr std::string_view SCRIPT_REPAIR_SYSTEM =
    "You are a Python syntax repair assistant for Blender bpy scripts. Fix ONLY the Python syntax error in the "
    "script. Do not change the product structure, dimensions, or modeling intent. Do not add or remove modeling "
    "features. Return the complete corrected Python script only, with no explanations.";
// Sent in the user message between the compile error and the fenced script, so the limits of the
// system text are repeated right before the code they apply to.
inline constexpr std::string_view SCRIPT_REPAIR_INSTRUCTION =
    "Fix ONLY the syntax error. Keep the product structure, dimensions and modeling intent exactly unchanged. Return "
    "the complete corrected Python script only.";

// Runtime repair.
inline constexpr std::string_view RUNTIME_REPAIR_SYSTEM =
    "You are a Blender Python runtime repair assistant for bpy scripts. 只修复 Blender Python runtime error。"
    "禁止改变产品设计意图、总体尺寸、零件数量和 modeling plan。保持原结构，仅修复 bpy API / 对象访问 / 参数 / 执行顺序问题。"
    "Return the complete corrected Python script only, with no explanations.";
// Restates in English the limits that the system text gives in Chinese: design intent, overall
// dimensions, part count and plan stay as they are. It is the last line before the fenced script.
inline constexpr std::string_view RUNTIME_REPAIR_INSTRUCTION =
    "Fix ONLY the runtime error (bpy API usage, object access, parameters or execution order). Keep the product "
    "design intent, overall dimensions, part count and modeling plan exactly unchanged. Keep the script structure. "
    "Return the complete corrected Python script only.";

// Job-record labels (full-width punctuation).
inline constexpr std::string_view LABEL_PLAN_RETRY_V2 = "参考图结构分析连接中断，正在重试（";    // + n + "/2）"
// LABEL_OF_TWO does not fit here: this path has a limit of one retry, and its ending has no
// counter word before the bracket.
inline constexpr std::string_view LABEL_PLAN_RETRY_V1 = "Corvel 规划请求中断，正在重试（";       // + n + "/1）"
// The space at the end separates the text from the number, so the first repair reads "Agent JSON
// 修复中（第 1/2 次）".
inline constexpr std::string_view LABEL_JSON_REPAIR_V1 = "Agent JSON 修复中（第 ";               // + n + "/2 次）"
// Starts with a space because the phase name is put in front of it; a phase called X gives "X JSON
// 修复中（第 1/2 次）" on its first repair.
inline constexpr std::string_view LABEL_JSON_REPAIR_PHASE = " JSON 修复中（第 ";                 // phase + this + n + "/2 次）"
// Set by three_d_script_with_repair before each request, with the number counting from 1.
inline constexpr std::string_view LABEL_SCRIPT_REPAIR = "建模脚本语法修复中（第 ";               // + n + "/2 次）"
// Set before each runtime repair request. The loop writes no other label, so it also covers the
// Blender run that follows the repair.
inline constexpr std::string_view LABEL_RUNTIME_REPAIR = "建模脚本运行时修复中（第 ";            // + n + "/2 次）"
// The limit is part of the text, not computed. It agrees with the two attempts allowed by both
// script repair loops, so raising a loop's limit means changing this as well.
inline constexpr std::string_view LABEL_OF_TWO = "/2 次）";

}  // namespace morvat::three_d::prompts
