/*
 * Checks how a loosely shaped furniture plan is turned into a complete one, and how the result is
 * validated. Whole plans are compared with golden files; the helpers for classification, component
 * records, connections, build order, constraints and component trees are then tested one by one
 * with small inputs. Results are mostly compared as dumped text, because key order and the
 * difference between 0 and 0.0 belong to the contract. The tree tests first pass their input
 * through the record normaliser, as the tree reads fields such as parent that it fills in.
 */
#include "three_d/geometry_plan.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "three_d/plan_components.hpp"
#include "three_d/plan_values.hpp"

namespace morvat::three_d {
namespace {

Json J(std::string_view text) { return json::parse(text); }

// Paths start at the source directory given at compile time, so the working directory does not
// matter. A file that cannot be opened yields an empty string here, and the failure shows up later
// in the parse or the comparison.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(MORVAT_SOURCE_DIR) + "/tests/unit/three_d/golden/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Model replies of different shapes, normalised: components keyed by name inside a wrapped plan
// (a dining chair with a mirror pair), a sofa with a placeholder entry and an "export" component,
// a table without a seat. The expected files hold the whole plan, key order included.
TEST(NormalizePlan, GoldenPlans) {
  struct Case {
    const char* name;
    const char* category;
  };
  for (const Case& c : {Case{"chair", ""}, Case{"sofa", "sofa"}, Case{"table", "sofa"}}) {
    const Json input = J(golden(std::string(c.name) + "_in.json"));
    const Json before = input;
    const Json plan = normalize_geometry_plan(input, c.category);
    EXPECT_EQ(json::dump_pretty(plan, 2), golden(std::string(c.name) + "_out.json")) << c.name;
    EXPECT_EQ(input, before) << "the caller's plan is never changed";
  }
}

TEST(NormalizePlan, NonObjectsComeBackUnchangedAndTwiceEqualsOnce) {
  EXPECT_EQ(normalize_geometry_plan(J("[1, {\"a\": 2}]")), J("[1, {\"a\": 2}]"));
  EXPECT_EQ(normalize_geometry_plan(J("\"text\"")), J("\"text\""));
  // Feeding the output back in must change nothing: defaults filled in by the first pass have to
  // be read as ordinary values by the second.
  for (const char* name : {"chair", "table"}) {
    const Json once = normalize_geometry_plan(J(golden(std::string(name) + "_in.json")));
    EXPECT_EQ(normalize_geometry_plan(once), once) << name;
  }
  // A wrapped plan loses the outer keys; an inner value that is not an object is no wrapper.
  Json plan = normalize_geometry_plan(J(R"({"furniture_geometry_plan": {"product_type": "bed"}, "x": 1})"));
  EXPECT_FALSE(plan.contains("x"));
  EXPECT_EQ(plan["product_type"], "bed");
  plan = normalize_geometry_plan(J(R"({"furniture_geometry_plan": [1], "x": 1})"));
  EXPECT_TRUE(plan.contains("x"));
}

TEST(NormalizePlan, KnownDimensionsAndConfidence) {
  // Measured dimensions arrive as the third argument. With all three given in millimetres they are
  // stored as doubles and the estimated flag is cleared.
  Json plan = normalize_geometry_plan(J("{}"), "", J(R"({"width_mm": 500, "depth_mm": 520, "height_mm": 780})"));
  EXPECT_EQ(json::dump(plan["overall_dimensions"]),
            R"({"width_mm": 500.0, "depth_mm": 520.0, "height_mm": 780.0, "units": "millimeter", "estimated": false})");
  // A width without the _mm suffix is not picked up, so the box stays at zero and the dimensions
  // remain marked as estimated.
  plan = normalize_geometry_plan(J("{}"), "", J(R"({"width": 500})"));
  EXPECT_EQ(json::dump(plan["overall_bbox"]), R"({"width": 0.0, "depth": 0.0, "height": 0.0})");
  EXPECT_TRUE(plan["overall_dimensions"]["estimated"].get<bool>());
  EXPECT_EQ(plan["overall_dimensions"]["width_mm"], 0.0);

  // Numeric text is parsed, numbers are clamped to 0..1 (1.7 gives 1.0, -0.2 gives 0.0), other
  // text falls back to 0.72, and an object supplies its overall value. The estimated flag stays
  // true in each case.
  for (auto [conf, expected] : std::initializer_list<std::pair<const char*, double>>{
           {"\"0.4\"", 0.4}, {"1.7", 1.0}, {"-0.2", 0.0}, {"\"high\"", 0.72}, {"{\"overall\": 0.5}", 0.5}}) {
    plan = normalize_geometry_plan(J(std::string("{\"confidence\": ") + conf + "}"));
    EXPECT_EQ(plan["confidence"]["overall"].get<double>(), expected) << conf;
    EXPECT_TRUE(plan["confidence"]["estimated"].get<bool>());
  }
  // Values the normaliser owns are replaced, never merged.
  plan = normalize_geometry_plan(J(R"({"material_zones": [1], "qa_constraints": {"x": 1}, "build_order": ["z"]})"));
  EXPECT_EQ(json::dump(plan["material_zones"]), "[]");
  EXPECT_FALSE(plan["qa_constraints"].contains("x"));
  EXPECT_EQ(json::dump(plan["build_order"]), R"(["material_assignment", "export"])");
}

// A number or boolean in place of a list raises PlanError, also for a field nested in a component.
// Text is treated differently: it yields an empty component list.
TEST(NormalizePlan, NumbersWhereListsBelongAreErrors) {
  EXPECT_THROW(normalize_geometry_plan(J(R"({"components": 5})")), PlanError);
  EXPECT_THROW(normalize_geometry_plan(J(R"({"components": true})")), PlanError);
  EXPECT_THROW(normalize_geometry_plan(J(R"({"components": [{"connection_points": 2}]})")), PlanError);
  // A text holds no component objects.
  EXPECT_EQ(normalize_geometry_plan(J(R"({"components": "seat"})"))["components"], Json::array());
}

TEST(Classification, Table) {
  // The category is the caller's hint and plan is JSON text; type and sub are the expected
  // classification.
  struct Case {
    const char* category;
    const char* plan;
    const char* type;
    const char* sub;
  };
  // The plan beats the hint, and product_type beats product_category: stool gives other although
  // both remaining sources say chair, so an unknown type does not fall through. Case and spaces
  // are evened out, but the hyphen in arm-chair is not. Chesterfield still yields
  // upholstered_sofa. For a chair, the materials Solid Oak and PLYWOOD both lead to
  // solid_wood_chair, and the bare 3 among the components is skipped. An empty sub_type lets
  // subtype supply windsor.
  for (const Case& c : std::initializer_list<Case>{
           {"Dining Chair", "null", "dining_chair", "dining_chair"},
           {"sofa sectional", "{}", "sectional_sofa", "modular_sofa"},
           {"bar stool", "{}", "other", "other"},
           {"sofa", R"({"product_category": "lounge"})", "lounge_chair", "lounge_chair"},
           {"chair", R"({"product_type": "coffee table"})", "coffee_table", "coffee_table"},
           {"chair", R"({"product_type": "stool", "product_category": "chair"})", "other", "other"},
           {"", R"({"product_type": "arm-chair"})", "other", "other"},
           {"", R"({"product_type": "sofa", "sub_type": "chesterfield"})", "sofa", "upholstered_sofa"},
           {"", R"({"product_type": "CHAIR", "components": [{"material_family": "Solid Oak"}, 3]})", "chair",
            "solid_wood_chair"},
           {"", R"({"product_type": "chair", "components": [{"material_family": "PLYWOOD"}]})", "chair",
            "solid_wood_chair"},
           {"", R"({"product_type": "armchair", "components": [{"material_family": "Solid Oak"}]})", "armchair",
            "armchair"},
           {"", R"({"product_type": "armchair", "subtype": "club", "components": [{"material_family": "oak wood"}]})",
            "armchair", "wood_frame_lounge_chair"},
           {"", R"({"product_type": "chair", "sub_type": "", "subtype": "windsor", "components": null})", "chair",
            "windsor"},
       }) {
    Json r = classify_furniture(c.category, J(c.plan));
    // The expected text is built by hand so that the order of the two keys is checked too.
    EXPECT_EQ(json::dump(r), std::string("{\"product_type\": \"") + c.type + "\", \"sub_type\": \"" + c.sub + "\"}")
        << c.category << " " << c.plan;
  }
}

TEST(ComponentRecords, GeometryTypeTable) {
  struct Case {
    const char* component;
    const char* type;
  };
  // A recognised geometry_type wins after trimming and lower-casing; cube is not recognised, so
  // the name decides, and seat_cushion outranks its round section. A backrest varies with its
  // curvature, but Back Rest with a space does not match and ends as box. Without a name the id is
  // used, as left_arm shows. For legs, round plus tapered gives tapered_cylinder and square plus
  // tapered gives mirrored_component. Inside section_profile the shape tapered has an effect,
  // while ROUND there leaves box.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"geometry_type": " BOX "})", "box"},
           {R"({"geometry_type": "cube", "name": "seat_cushion", "section_shape": "ROUND"})", "cushion_volume"},
           {R"({"name": "backrest", "curvature": "concave shell"})", "sculpted_panel"},
           {R"({"name": "backrest", "curvature": "curved"})", "loft"},
           {R"({"name": "backrest"})", "panel_surface"},
           {R"({"name": "Back Rest"})", "box"},
           {R"({"id": "left_arm"})", "sweep"},
           {R"({"name": "rail", "curvature": "curved"})", "curve_bevel"},
           {R"({"name": "leg", "section_shape": "round", "curvature": "tapered"})", "tapered_cylinder"},
           {R"({"name": "leg", "section_shape": "square", "curvature": "tapered"})", "mirrored_component"},
           {R"({"name": "leg", "section_shape": "TAPERED_RECT"})", "mirrored_component"},
           {R"({"name": "leg", "section_shape": "Circular"})", "cylinder"},
           {R"({"name": "leg", "section_shape": "oval"})", "rounded_box"},
           {R"({"name": "leg", "section_shape": "RECTANGULAR"})", "box"},
           {R"({"name": "leg", "section_profile": {"shape": "tapered"}})", "mirrored_component"},
           {R"({"name": "leg", "section_profile": {"shape": "ROUND"}})", "box"},
           {R"({})", "box"},
       }) {
    EXPECT_EQ(_geometry_type(J(c.component)), c.type) << c.component;
  }
}

TEST(ComponentRecords, SectionProfiles) {
  // A thickness given as text is parsed and used for both sides at start, mid and end, so 0.03
  // gives three equal square sections.
  EXPECT_EQ(json::dump(_section_profile(J(R"({"thickness": "0.03"})"))),
            R"({"shape": "CUSTOM_WOOD_SECTION", "start": [0.03, 0.03], "mid": [0.03, 0.03], "end": [0.03, 0.03], "units": "meter"})");
  // Without a thickness the three sections stay empty, and the given shape keeps its spelling.
  EXPECT_EQ(json::dump(_section_profile(J(R"({"section_shape": "Oval"})"))),
            R"({"shape": "Oval", "start": [], "mid": [], "end": [], "units": "meter"})");
  // A profile supplied by the plan keeps its own keys and values: the null shape is not replaced,
  // and start, mid and end are not added.
  EXPECT_EQ(json::dump(_section_profile(J(R"({"section_profile": {"units": "mm", "shape": null}})"))),
            R"({"units": "mm", "shape": null})");
  // Keys missing from a supplied profile are appended after its own: the shape from section_shape,
  // the units as meter.
  EXPECT_EQ(json::dump(_section_profile(J(R"({"section_shape": "R", "section_profile": {"a": 1}})"))),
            R"({"a": 1, "shape": "R", "units": "meter"})");
}

TEST(ComponentRecords, PlaceholderAndKeyRules) {
  // An entry that is not an object becomes a placeholder; its text is dropped. The number in the
  // name counts from one, so index 2 gives component_3.
  const Json rec = _normalize_component(J("\"leg\""), 2);
  EXPECT_EQ(json::dump(rec),
            R"({"name": "component_3", "id": "component_3", "type": "component_3", "parent": "root", )"
            R"("symmetry_pair": null, "bounding_box": {"center": [0.0, 0.0, 0.0], "size": [0.0, 0.0, 0.0]}, )"
            R"("estimated_dimensions": {"width_m": 0.0, "depth_m": 0.0, "height_m": 0.0}, )"
            R"("local_axis": {"up": "Z", "forward": "Y"}, "material": "unknown", "material_zone": "unknown", )"
            R"("geometry_type": "box", "dimensions": {"width_m": 0.0, "depth_m": 0.0, "height_m": 0.0}, )"
            R"("transform": {"position": [0.0, 0.0, 0.0], "rotation": [0.0, 0.0, 0.0], "scale": [0.0, 0.0, 0.0]}, )"
            R"("section_profile": {"shape": "CUSTOM_WOOD_SECTION", "start": [], "mid": [], "end": [], "units": "meter"}, )"
            R"("curve_path": {}, "connection_points": [], "mirror_of": null, "confidence": 0.72, "estimated": true})");
  EXPECT_EQ(rec.size(), 19u);

  // The id and type are derived from the name. The text "false" is not empty and therefore counts
  // as true for estimated.
  Json r = _normalize_component(J(R"({"name": "Seat Cushion", "confidence": -0.2, "estimated": "false"})"), 0);
  EXPECT_EQ(r["id"], "seat_cushion");
  EXPECT_EQ(r["type"], "seat_cushion");
  EXPECT_EQ(r["confidence"], 0.0);
  EXPECT_EQ(r["estimated"], true);
  // An explicit null makes estimated false, whereas a missing field gives true, as in the
  // placeholder above. Scale fills in the dimensions by absolute value, so -0.4 becomes 0.4. A
  // single connection point is too little for a curve, so curve_path stays empty.
  r = _normalize_component(J(R"({"estimated": null, "confidence": 1.7, "scale": [-0.4, 0.5, 0.6],
                                 "symmetry": "x", "connection_points": [[0, 0, 0]]})"), 0);
  EXPECT_EQ(r["estimated"], false);
  EXPECT_EQ(r["confidence"], 1.0);
  EXPECT_EQ(r["dimensions"]["width_m"], 0.4);
  EXPECT_EQ(r["symmetry_pair"], "x");
  EXPECT_EQ(r["curve_path"], Json::object());
  // A dimension that is present but null is kept; scale fills just the missing ones, here depth
  // 2.0 and height 3.0.
  r = _normalize_component(J(R"({"dimensions": {"width_m": null}, "scale": [1, 2, 3], "connection_points": "ab"})"), 0);
  EXPECT_EQ(json::dump(r["dimensions"]), R"({"width_m": null, "depth_m": 2.0, "height_m": 3.0})");
  EXPECT_EQ(json::dump(r["curve_path"]), R"({"type": "polyline", "points": "ab"})");
}

TEST(PlanGraphs, Connections) {
  const Json comps = J(R"([{"id": "seat", "name": "Seat"}, {"id": "back", "name": "Backrest"}])");
  struct Case {
    const char* plan;
    const char* edges;
  };
  // Endpoints resolve by id or by name; side_rails matches neither, so its edge is kept with
  // resolved false and a source. Entries that are not pairs are skipped. An empty connections list
  // gives way to edges, where 1 and null turn into the texts 1 and None. In the third row the
  // centerline graph is used ahead of the top-level list, with from accepted as a short key and
  // spaces trimmed. Text, an object or a number as connections gives no edges and no error.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"connections": [["Seat", "Backrest"], ["seat", "side_rails"], ["x"], "y", 3]})",
            R"([{"from_component": "Seat", "to_component": "Backrest", "type": "unknown", "position": [], "orientation": [], "resolved": true}, )"
            R"({"from_component": "seat", "to_component": "side_rails", "type": "unknown", "position": [], "orientation": [], "resolved": false, "source": "structural_centerline_graph"}])"},
           {R"({"connection_graph": {"connections": [], "edges": [[1, null]]}})",
            R"([{"from_component": "1", "to_component": "None", "type": "unknown", "position": [], "orientation": [], "resolved": false, "source": "structural_centerline_graph"}])"},
           {R"({"connection_graph": {}, "connections": [["seat", "back"]], "structural_centerline_graph": {"edges": [{"from": " seat ", "to_component": "back", "type": "glue", "position": [1]}]}})",
            R"([{"from_component": "seat", "to_component": "back", "type": "glue", "position": [1], "orientation": [], "resolved": true}])"},
           {R"({"connections": "seat-back"})", "[]"},
           {R"({"connections": {"a": "b"}})", "[]"},
           {R"({"connections": 7})", "[]"},
       }) {
    EXPECT_EQ(json::dump(_connections(J(c.plan), comps)), c.edges) << c.plan;
  }
}

TEST(PlanGraphs, BuildOrderAndQaConstraints) {
  // Seat comes before backrest whatever the input order, and the repeated leg is listed once.
  // Material assignment and export close the list.
  EXPECT_EQ(json::dump(_build_order(J(R"([{"id": "backrest"}, {"id": "seat"}, {"id": "leg"}, {"id": "leg"}])"))),
            R"(["seat", "backrest", "leg", "material_assignment", "export"])");
  // A component that is itself called export takes that step's place, ahead of the unknown top,
  // and the usual closing pair is not added.
  EXPECT_EQ(json::dump(_build_order(J(R"([{"id": "top"}, {"id": "export"}])"))), R"(["export", "top"])");
  // A required part counts as present if either name or id matches: seat is found by name although
  // its id is s1, and arm_left by id although its name is A. That leaves backrest and arm_right
  // missing.
  const Json qa = _qa_constraints("armchair", J(R"([{"id": "s1", "name": "seat"}, {"id": "arm_left", "name": "A"}])"));
  EXPECT_EQ(json::dump(qa),
            R"({"proportion_tolerance_pct": 8.0, "critical_silhouette_tolerance_pct": 5.0, )"
            R"("silhouette_thresholds": {"fail": 0.55, "repair": 0.72, "pass": 0.72}, )"
            R"("required_components": ["seat", "backrest", "arm_left", "arm_right"], )"
            R"("missing_components": ["backrest", "arm_right"], "max_repair_attempts": 2, "units": "millimeter"})");
  EXPECT_EQ(json::dump(_qa_constraints("table", Json::array())["missing_components"]), R"(["seat"])");
  // A sectional sofa needs no arms, unlike the armchair above.
  EXPECT_EQ(json::dump(_qa_constraints("sectional_sofa", Json::array())["required_components"]), R"(["seat", "backrest"])");
}

// Trees as compact text: id(children...).
std::string shape(const Json& node) {
  std::string s = node["id"].get<std::string>();
  // A leaf prints its id alone, without empty parentheses.
  if (node["children"].empty()) return s;
  s += "(";
  for (std::size_t i = 0; i < node["children"].size(); ++i) s += (i ? " " : "") + shape(node["children"][i]);
  return s + ")";
}

Json records(std::string_view list) {
  Json out = Json::array();
  const Json in = J(list);
  // The index is passed along because the normaliser uses it to name entries that have no name of
  // their own.
  for (std::size_t i = 0; i < in.size(); ++i) out.push_back(_normalize_component(in[i], i));
  return out;
}

TEST(PlanGraphs, ComponentTrees) {
  const Json product = J(R"({"product_type": "chair", "sub_type": "chair"})");
  struct Case {
    const char* components;
    const char* tree;
  };
  // A component that names itself or an unknown id as parent hangs under the root. Repeated ids
  // are separate parts, so all four legs stay. In the last row a component is really called root;
  // since root is also the default parent, the seat lands under that component instead of directly
  // under the chair.
  for (const Case& c : std::initializer_list<Case>{
           {R"([{"id": "back", "parent": "seat"}, {"id": "seat"}, {"id": "x", "parent": "x"}, {"id": "y", "parent": "nope"}])",
            "chair(seat(back) x y)"},
           {R"([{"name": "leg"}, {"name": "leg"}, {"name": "leg"}, {"name": "leg"}])", "chair(leg leg leg leg)"},
           // Parents naming each other: the ring hangs under the root, cut where it closes.
           {R"([{"id": "a", "parent": "b"}, {"id": "b", "parent": "a"}, {"id": "c"}])", "chair(c a(b))"},
           // A shared id that becomes its own descendant on a branch from the root.
           {R"([{"id": "a"}, {"id": "b", "parent": "a"}, {"id": "a", "parent": "b"}])", "chair(a(b))"},
           {R"([{"id": "root"}, {"id": "seat"}])", "chair(root(seat))"},
       }) {
    EXPECT_EQ(shape(_component_tree(product, records(c.components))), c.tree) << c.components;
  }
}

TEST(PlanGraphs, TreesStayBoundedForChainsOfSharedIds) {
  // Every level doubles when written out in full; the tree keeps its size and depth bounded.
  std::string list = "[";
  // Each of the 60 levels holds two components with the same id, and both are parents of the next
  // pair. Written out in full, the last level alone would have 2^60 nodes.
  for (int i = 0; i < 60; ++i) {
    for (int k = 0; k < 2; ++k) {
      list += (i || k ? ", " : "") + std::string("{\"id\": \"n") + std::to_string(i) + "\"" +
              (i ? ", \"parent\": \"n" + std::to_string(i - 1) + "\"" : "") + "}";
    }
  }
  list += "]";
  const std::string text = json::dump(_component_tree(J(R"({"product_type": "bed"})"), records(list)));
  EXPECT_LT(text.size(), 4'000'000u);
  // Parsing the text again also guards the depth, since a tree nested too deeply could be dumped
  // but not read back.
  EXPECT_NO_THROW(json::parse(text));
}

TEST(Validation, Codes) {
  // The code missing:components appears twice: once for the absent key, and once more at the end
  // because there are no components to check.
  const std::vector<std::string> empty_codes = {
      "missing:schema_version", "missing:product_type", "missing:sub_type", "missing:overall_dimensions",
      "missing:component_tree", "missing:components", "missing:connection_graph", "missing:build_order",
      "missing:qa_constraints", "missing:reconstruction_strategy", "missing:components"};
  EXPECT_EQ(validate_geometry_plan(J("{}")), empty_codes);
  for (const char* v : {"[]", "\"plan\"", "null"}) {
    EXPECT_EQ(validate_geometry_plan(J(v)), std::vector<std::string>{"plan_not_object"});
  }
  Json plan = normalize_geometry_plan(J(R"({"components": [{"name": "seat"}]})"));
  EXPECT_TRUE(validate_geometry_plan(plan).empty());
  // After normalising, the key exists but its list is empty, so just the second of the two codes
  // remains.
  EXPECT_EQ(validate_geometry_plan(normalize_geometry_plan(J("{}"))), std::vector<std::string>{"missing:components"});
  // Top-level keys are checked for presence, not value: the null build_order adds no code to the
  // list below.
  plan["build_order"] = nullptr;
  // Four entries, four outcomes. The 3 is not an object. The seat has a name alone and misses the
  // other six fields. The entry with id x lacks confidence and is reported as ?, because the label
  // comes from the name and not the id. The last one has wrong types throughout but gives no code,
  // as presence is all that counts.
  plan["components"] = J(R"([3, {"name": "seat"}, {"id": "x", "geometry_type": "box", "dimensions": {},
                              "transform": {}, "section_profile": {}}, {"name": 5, "id": 1, "geometry_type": 1,
                              "dimensions": 1, "transform": 1, "section_profile": 1, "confidence": 1}])");
  EXPECT_EQ(validate_geometry_plan(plan),
            (std::vector<std::string>{"component_not_object", "component:seat:missing:id",
                                      "component:seat:missing:geometry_type", "component:seat:missing:dimensions",
                                      "component:seat:missing:transform", "component:seat:missing:section_profile",
                                      "component:seat:missing:confidence", "component:?:missing:confidence"}));
}

}  // namespace
}  // namespace morvat::three_d
