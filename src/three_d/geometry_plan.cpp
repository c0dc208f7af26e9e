/*
 * Rebuilds a loosely shaped plan into one complete object, working on a copy in fixed stages:
 * unwrap, bring components into list form, classify, settle the overall size, normalise the
 * records, then derive tree, edges, materials, build order and constraints from those records. The
 * records stay outside the plan until the derived parts are done, and the build parameters are
 * computed last from the finished plan. Several stages read keys that later ones overwrite, so
 * their order matters. The validator stands apart and checks mainly that keys are present.
 */
#include "three_d/geometry_plan.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "core/numbers.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "three_d/build_script.hpp"
#include "three_d/plan_components.hpp"
#include "three_d/plan_values.hpp"

namespace morvat::three_d {

namespace {

// The sequence is the content: _build_order walks this table from front to back and compares the
// names with component ids exactly.
constexpr std::array<std::string_view, 14> kBuildPriority = {
    "seat_frame", "seat",     "rear_legs", "front_legs", "side_rails", "crossbars", "back_frame",
    "backrest",   "arm_left", "arm_right", "cushions",   "materials",  "mirror",    "export"};

// Product types are compared exactly, and one not listed here needs just a seat. The names
// returned are looked up among component ids and names, so they must be spelled as those are.
std::vector<std::string> required_components(std::string_view product_type) {
  if (product_type == "chair" || product_type == "lounge_chair" || product_type == "dining_chair") {
    return {"seat", "backrest", "front_legs", "rear_legs"};
  }
  if (product_type == "armchair") return {"seat", "backrest", "arm_left", "arm_right"};
  if (product_type == "sofa" || product_type == "sectional_sofa") return {"seat", "backrest"};
  return {"seat"};
}

// Ids and names of all component records.
std::unordered_set<std::string> known_names(const Json& components) {
  // Ids and names share one set, so an edge end or a required part is found under either.
  std::unordered_set<std::string> names;
  if (!components.is_array()) return names;
  for (const Json& c : components) {
    names.insert(_text(member(c, "id")));
    names.insert(_text(member(c, "name")));
  }
  return names;
}

Json given_copy_or_empty_list(const Json* v) { return value::is_empty(v) ? Json::array() : *v; }

// Completes an object-valued key with defaults (the input's value when it is an object).
Json completed_object(const Json* v, std::initializer_list<std::pair<const char*, Json>> defaults) {
  Json out = v != nullptr && v->is_object() ? *v : Json::object();
  for (const auto& [key, def] : defaults) {
    // Tests for the key, not for content: a null given by the input is kept and gets no default.
    if (!out.contains(key)) out[key] = def;
  }
  return out;
}

}  // namespace

Json _connections(const Json& plan, const Json& components) {
  const Json* source = nullptr;
  const Json* graph = member(plan, "connection_graph");
  if (graph != nullptr && graph->is_object()) {
    // Once connection_graph is an object, the plan's flat `connections` list is not consulted,
    // even if the graph holds no edges. The centerline edges below are then the one remaining
    // source.
    source = first_given(member(*graph, "connections"), member(*graph, "edges"));
  } else {
    source = member(plan, "connections");
  }
  if (value::is_empty(source)) {
    const Json* centre = member(plan, "structural_centerline_graph");
    source = centre != nullptr ? member(*centre, "edges") : nullptr;
  }
  const auto known = known_names(components);
  Json edges = Json::array();
  // Only lists hold edges; a text or an object holds no usable entry, a number none at all.
  if (value::is_empty(source) || !source->is_array()) return edges;
  for (const Json& entry : *source) {
    Json edge = Json::object();
    // The short form ["seat", "rear_legs"] becomes an edge from seat to rear_legs of unknown type.
    // Further elements are ignored, and a list with fewer than two falls through to the skip
    // below.
    if (entry.is_array() && entry.size() >= 2) {
      edge["from_component"] = value::text_form(entry[0]);
      edge["to_component"] = value::text_form(entry[1]);
      edge["type"] = "unknown";
      edge["position"] = Json::array();
      edge["orientation"] = Json::array();
    } else if (entry.is_object()) {
      const Json* from = member(entry, "from_component");
      const Json* to = member(entry, "to_component");
      // The long keys win, and `from` and `to` serve when they are empty. Edges written by this
      // function use the long keys, so an already normalised plan can be read again.
      edge["from_component"] = _text(value::is_empty(from) ? member(entry, "from") : from);
      edge["to_component"] = _text(value::is_empty(to) ? member(entry, "to") : to);
      edge["type"] = _text(member(entry, "type"), "unknown");
      edge["position"] = given_copy_or_empty_list(member(entry, "position"));
      edge["orientation"] = given_copy_or_empty_list(member(entry, "orientation"));
    } else {
      continue;
    }
    // Both ends must be known. An edge to an unknown part is kept and marked unresolved, not
    // dropped.
    const bool resolved = known.count(edge["from_component"].get<std::string>()) &&
                          known.count(edge["to_component"].get<std::string>());
    edge["resolved"] = resolved;
    if (!resolved) edge["source"] = "structural_centerline_graph";
    edges.push_back(std::move(edge));
  }
  return edges;
}

Json _build_order(const Json& components) {
  std::vector<std::string> ids;
  if (components.is_array()) {
    for (const Json& c : components) ids.push_back(_text(member(c, "id")));
  }
  std::vector<std::string> order;
  std::unordered_set<std::string> seen;
  // Two passes: ids from the table in table order, then the remaining ids in plan order. `seen`
  // drops repeats across both. For ids lamp, seat, seat_frame the result is seat_frame, seat,
  // lamp, material_assignment, export.
  for (std::string_view name : kBuildPriority) {
    if (std::find(ids.begin(), ids.end(), name) != ids.end() && seen.insert(std::string(name)).second) {
      order.emplace_back(name);
    }
  }
  for (const std::string& id : ids) {
    if (seen.insert(id).second) order.push_back(id);
  }
  if (!seen.count("export")) {
    order.emplace_back("material_assignment");
    order.emplace_back("export");
  }
  Json out = Json::array();
  for (auto& s : order) out.push_back(std::move(s));
  return out;
}

Json _qa_constraints(std::string_view product_type, const Json& components) {
  const auto required = required_components(product_type);
  const auto known = known_names(components);
  Json req = Json::array();
  Json missing = Json::array();
  for (const std::string& name : required) {
    req.push_back(name);
    // A part missing from the plan is recorded, not treated as an error. A chair with just seat
    // and backrest lists front_legs and rear_legs as missing.
    if (!known.count(name)) missing.push_back(name);
  }
  Json out = Json::object();
  // The figures 8.0 and 5.0 also stand as literals in write_quality_reports, and the limit of 2
  // attempts as kMaxAttempts in the repair code. A change here does not reach them.
  out["proportion_tolerance_pct"] = 8.0;
  out["critical_silhouette_tolerance_pct"] = 5.0;
  out["silhouette_thresholds"] = Json{{"fail", 0.55}, {"repair", 0.72}, {"pass", 0.72}};
  out["required_components"] = std::move(req);
  out["missing_components"] = std::move(missing);
  out["max_repair_attempts"] = 2;
  out["units"] = "millimeter";
  return out;
}

Json normalize_geometry_plan(const Json& input, std::string_view product_category,
                             const Json& known_dimensions) {
  if (!input.is_object()) return input;
  const Json* inner = member(input, "furniture_geometry_plan");
  // The inner plan replaces the whole input, so keys beside the wrapper are dropped. A wrapper
  // that is not an object is ignored.
  Json plan = inner != nullptr && inner->is_object() ? *inner : input;

  // Components given as an object become a list, with the key as fallback name: {"seat": {...}}
  // gives one entry named seat. A value that is not an object is wrapped under `value`. The new
  // list is completed before it replaces the object, because the loop still reads from that
  // object.
  if (Json* comps = plan.contains("components") ? &plan["components"] : nullptr;
      comps != nullptr && comps->is_object()) {
    Json list = Json::array();
    for (auto it = comps->begin(); it != comps->end(); ++it) {
      const Json& v = it.value();
      if (v.is_object()) {
        Json entry = v;
        entry["name"] = _text(member(v, "name"), it.key());
        list.push_back(std::move(entry));
      } else {
        list.push_back(Json{{"value", v}, {"name", it.key()}});
      }
    }
    *comps = std::move(list);
  }

  // Runs while the plan still holds the caller's own product_type, which is overwritten below.
  const Json product = classify_furniture(product_category, plan);
  const std::string product_type = product["product_type"].get<std::string>();
  Json bbox = _bbox_from_plan(plan);
  auto largest = [](const Json& b) {
    return std::max({b["width"].get<double>(), b["depth"].get<double>(), b["height"].get<double>()});
  };
  // The known sizes step in when no side is above 0, and then replace the whole box. A box with
  // width 0.8 and two zero sides is kept as it is, without mixing the two sources.
  if (largest(bbox) <= 0.0 && known_dimensions.is_object()) {
    bbox = _bbox_from_plan(Json{{"overall_dimensions", known_dimensions}});
  }

  // A given schema version is kept, while the skill version and the product keys are overwritten.
  plan["schema_version"] = _text(member(plan, "schema_version"), SCHEMA_VERSION);
  plan["geometry_skill_version"] = SKILL_VERSION;
  plan["product_category"] = product_type;
  plan["product_type"] = product_type;
  plan["sub_type"] = product["sub_type"];
  plan["design_style"] = _text(member(plan, "design_style"), "reference_defined");
  plan["construction_family"] = _text(member(plan, "construction_family"), "furniture_joinery");
  plan["manufacturing_logic"] =
      _text(member(plan, "manufacturing_logic"), "conservative_concept_level");
  Json dims = Json::object();
  // Metres become millimetres with two decimals: 0.4567891 gives 456.79.
  dims["width_mm"] = num::round_half_even(bbox["width"].get<double>() * 1000.0, 2);
  dims["depth_mm"] = num::round_half_even(bbox["depth"].get<double>() * 1000.0, 2);
  dims["height_mm"] = num::round_half_even(bbox["height"].get<double>() * 1000.0, 2);
  dims["units"] = "millimeter";
  // True when neither the plan nor the known sizes gave a side above 0. It has to be computed
  // before the box is moved into the plan on the next line.
  dims["estimated"] = largest(bbox) <= 0.0;
  plan["overall_bbox"] = std::move(bbox);
  plan["overall_dimensions"] = std::move(dims);

  // Stays empty when the plan has no component list; the later steps then work on an empty list.
  Json records = Json::array();
  if (Json* comps = plan.contains("components") ? &plan["components"] : nullptr; comps != nullptr && comps->is_array()) {
    // The plan is our own copy: its entries move into the records instead of being copied again.
    for (std::size_t i = 0; i < comps->size(); ++i) records.push_back(_normalize_component(std::move((*comps)[i]), i));
  }
  // The key takes its place now; the records move in once the steps that read them are done.
  plan["components"] = nullptr;
  // Read-only name for the records. It must not be used after they move into the plan near the
  // end.
  const Json& recs = records;
  plan["component_tree"] = _component_tree(product, recs);
  // Edges given by the input survive this step, and _connections can still fall back on them.
  plan["structural_centerline_graph"] = completed_object(
      member(plan, "structural_centerline_graph"),
      {{"coordinate_system", "x=left_to_right,y=front_to_back,z=up; floor z=0"}, {"nodes", Json::array()}});
  plan["symmetry"] =
      completed_object(member(plan, "symmetry"), {{"axis", "X"}, {"type", "bilateral_estimated"}});

  // Must run before the next lines, because it reads the connection_graph and connections that
  // they overwrite. Both keys then hold the same edges.
  Json edges = _connections(plan, recs);
  plan["connection_graph"] = Json::object();
  plan["connection_graph"]["connections"] = edges;
  plan["connections"] = std::move(edges);

  std::set<std::string> zones;  // byte order of UTF-8 is code point order
  for (const Json& r : recs) zones.insert(r["material_zone"].get<std::string>());
  Json materials = Json::array();
  Json material_zones = Json::array();
  for (const std::string& z : zones) {
    materials.push_back(z);
    material_zones.push_back(Json{{"id", z}, {"family", z}});
  }
  // The set has removed repeats and sorted the zones, so records in oak, fabric and oak give
  // "fabric, oak". This text is used when the plan names no material family of its own.
  const std::string joined = text::join(std::vector<std::string>(zones.begin(), zones.end()), ", ");
  plan["materials"] = std::move(materials);
  plan["material_family"] = _text(member(plan, "material_family"), zones.empty() ? "unknown" : joined);
  plan["material_zones"] = std::move(material_zones);
  plan["build_order"] = _build_order(recs);
  plan["qa_constraints"] = _qa_constraints(product_type, recs);

  // A given strategy is kept whole and its missing keys are not filled in.
  if (value::is_empty(member(plan, "reconstruction_strategy"))) {
    plan["reconstruction_strategy"] = Json{{"mode", "reference_reconstruction"},
                                           {"reference_priority", "visible_geometry_first"},
                                           {"hidden_geometry", "conservative_completion"},
                                           {"redesign", false}};
  }
  const Json* conf = member(plan, "confidence");
  // Confidence may be a bare number or an object with `overall`. Either way the key is rebuilt, so
  // other members are lost: 1.4 becomes an overall of 1.0, and a missing value becomes 0.72.
  const Json* overall = conf != nullptr && conf->is_object() ? member(*conf, "overall") : conf;
  plan["confidence"] =
      Json{{"overall", std::clamp(_number(overall, 0.72), 0.0, 1.0)}, {"estimated", true}};
  plan["skill_modules"] = Json::array({"furniture_classification", "component_decomposition",
                                       "geometry_reconstruction", "joinery_reasoning",
                                       "blender_build_planning", "geometry_qa"});
  // `components` has held null since the records were set apart. They must be back before the plan
  // goes to geometry_build_parameters.
  plan["components"] = std::move(records);
  plan["build_parameters"] = geometry_build_parameters(plan);
  return plan;
}

std::vector<std::string> validate_geometry_plan(const Json& plan) {
  if (!plan.is_object()) return {"plan_not_object"};
  std::vector<std::string> errors;
  for (const char* key : {"schema_version", "product_type", "sub_type", "overall_dimensions",
                          "component_tree", "components", "connection_graph", "build_order",
                          "qa_constraints", "reconstruction_strategy"}) {
    // A key that is present with a null value passes.
    if (!plan.contains(key)) errors.push_back(std::string("missing:") + key);
  }
  const Json* comps = member(plan, "components");
  if (comps == nullptr || !comps->is_array() || comps->empty()) errors.emplace_back("missing:components");
  // Without a list there is nothing to walk, so the codes found so far are returned. An empty list
  // goes on and simply adds no component codes.
  if (comps == nullptr || !comps->is_array()) return errors;
  for (const Json& c : *comps) {
    if (!c.is_object()) {
      errors.emplace_back("component_not_object");
      continue;
    }
    // The name is just a label for the codes. A component lacking both name and id yields
    // "component:?:missing:id".
    const std::string name = c.contains("name") ? value::text_form(c["name"]) : "?";
    for (const char* key : {"id", "geometry_type", "dimensions", "transform", "section_profile", "confidence"}) {
      if (!c.contains(key)) errors.push_back("component:" + name + ":missing:" + key);
    }
  }
  return errors;
}

}  // namespace morvat::three_d
