/*
 * Checks the way from a geometry plan to the Python script that builds it. plan_of normalises a
 * plan, geometry_build_parameters turns it into an ordered list of build items, and
 * compile_geometry_plan_to_script puts that list into the script as base64 of its JSON text. The
 * list is compared in the short form made by summary or as a full dump, which also pins key order
 * and number format; payload_of decodes the script's data again so that it can be compared with
 * the same list.
 */
#include "three_d/build_script.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "three_d/geometry_plan.hpp"
#include "three_d/plan_components.hpp"

namespace morvat::three_d {
namespace {

Json J(std::string_view text) { return json::parse(text); }

std::string golden(const std::string& name) {
  std::ifstream in(std::string(MORVAT_SOURCE_DIR) + "/tests/unit/three_d/golden/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Items as "id:builder[>mirror]" in list order.
std::string summary(const Json& items) {
  // substr(7) cuts the leading "create_", so create_curve_rail reads curve_rail; a builder name
  // shorter than that would throw. Centre line items have no mirror_as at all, others may hold
  // null, hence both checks.
  std::string s;
  for (const Json& item : items) {
    if (!s.empty()) s += " ";
    s += item["component_id"].get<std::string>() + ":" + item["builder"].get<std::string>().substr(7);
    if (item.contains("mirror_as") && !item["mirror_as"].is_null()) s += ">" + item["mirror_as"].get<std::string>();
  }
  return s;
}

// extra is pasted in right after the components array, so it must be empty or begin with a comma.
Json plan_of(std::string_view components, std::string_view extra = "") {
  return normalize_geometry_plan(J(std::string("{\"components\": ") + std::string(components) +
                                   std::string(extra) + "}"));
}

TEST(BuildList, EdgeCases) {
  struct Case {
    const char* components;
    const char* extra;
    const char* items;
  };
  // In the seat pairs, |x| differs by 0.02 and y by 0.02, which makes one mirrored item; with 0.35
  // in place of 0.32 the difference is 0.05 and both seats stay. armrest has one point and yields
  // no item, while arm2 keeps its two points although one holds "x". In the last case the unnamed
  // node follows five components and becomes centerline_6, control points turn Arm Rail into a
  // swept_armrest but back_leg_2 into a curve_rail, and no_end yields nothing.
  for (const Case& c : std::initializer_list<Case>{
           {"[]", "", ""},
           // Mirror pairs: |x| within 0.04 and y within 0.04; without positions always a pair.
           {R"([{"name": "Seat_Left", "position": [-0.30, 0.10, 0]}, {"name": "seat_right", "position": [0.32, 0.12, 0]}])",
            "", "seat_left:rounded_box>seat_right"},
           {R"([{"name": "Seat_Left", "position": [-0.30, 0.10, 0]}, {"name": "seat_right", "position": [0.35, 0.12, 0]}])",
            "", "seat_left:rounded_box seat_right:rounded_box"},
           {R"([{"name": "leg_left"}, {"name": "leg_right"}])", "", "leg_left:rounded_box>leg_right"},
           // Parts the centre lines already carry.
           {R"([{"name": "front_legs"}, {"name": "Front Legs"}, {"name": "rear_legs"}, {"name": "side_rails"}])",
            R"(, "structural_centerline_graph": {"nodes": [{"name": "Front_Leg_L"}, {"name": "rear_support"}]})",
            "front_legs:rounded_box side_rails:rounded_box"},
           // Curve builders need two points.
           {R"([{"name": "armrest", "connection_points": [[0, 0, 0]]}, {"name": "arm2", "curve_path": {"points": [[0, 0], [1, "x"]]}}])",
            "", "arm2:swept_armrest"},
           {R"([{"id": "b", "geometry_type": "Box"}, {"id": "c", "geometry_type": "cylinder"}, {"id": "p", "geometry_type": "loft"},
                {"id": "s", "geometry_type": "sculpted_panel"}, {"id": "t", "geometry_type": "mirrored_component"},
                {"id": "u", "geometry_type": "cushion_volume"}])",
            "", "b:rounded_box c:rounded_box p:panel s:sculpted_backrest t:tapered_leg u:cushion"},
           // Centre lines: names, builders, and build order first.
           {R"([{"id": "a"}, {"id": "b"}, {"id": "c"}, {"id": "d"}, {"id": "e"}])",
            R"(, "structural_centerline_graph": {"nodes": [{"start": [0, 0, 0], "end": [1, 0, 0]},
                 {"name": "Arm Rail", "start": [0, 0, 0], "end": [1, 0, 0], "control_points": [[0.5, 0, 1]]},
                 {"name": "Arm Rail 2", "start": [0, 0, 0], "end": [1, 0, 0]},
                 {"name": "back_leg", "start": [0, 0, 0], "end": [1, 0, 0]},
                 {"name": "back_leg_2", "start": [0, 0, 0], "end": [1, 0, 0], "control_points": [[0.5, 0, 1]]},
                 {"name": "no_end", "start": [0, 0, 0]}]})",
            "a:rounded_box b:rounded_box c:rounded_box d:rounded_box e:rounded_box centerline_6:curve_rail "
            "Arm Rail:swept_armrest Arm Rail 2:curve_rail back_leg:tapered_leg back_leg_2:curve_rail"},
       }) {
    EXPECT_EQ(summary(geometry_build_parameters(plan_of(c.components, c.extra))), c.items) << c.components;
  }
  Json plan = plan_of(R"([{"id": "x"}, {"id": "legs"}, {"id": "seat"}])");
  // Set after normalising, so the list follows exactly this order: seat, then legs, and x, which
  // is not named, after them.
  plan["build_order"] = J(R"(["seat", "legs"])");
  EXPECT_EQ(summary(geometry_build_parameters(plan)), "seat:rounded_box legs:rounded_box x:rounded_box");
}

TEST(BuildList, ItemParameters) {
  // Gaps are filled from the dimensions: start [0.05] becomes [0.05, 0.3], while the missing mid
  // and the unreadable end become width and depth, [0.3, 0.2]. Curve points end up with three
  // numbers: [1] is padded to [1, 0, 0], 7 is dropped and [1, 2, 3, 4] loses its last.
  Json plan = plan_of(R"([{"id": "rail", "geometry_type": "curve_bevel", "dimensions": {"width_m": 0.3, "depth_m": 0.2},
                           "section_profile": {"start": [0.05], "end": "x", "shape": "ROUND"},
                           "curve_path": {"type": "bezier", "points": [[1], 7, [1, 2, 3, 4]]}}])");
  EXPECT_EQ(json::dump(geometry_build_parameters(plan)[0]),
            R"({"component_id": "rail", "builder": "create_curve_rail", "mirror_as": null, "parameters": {)"
            R"("dimensions": {"width_m": 0.3, "depth_m": 0.2, "height_m": 0.0}, )"
            R"("transform": {"position": [0.0, 0.0, 0.0], "rotation": [0.0, 0.0, 0.0], "scale": [0.0, 0.0, 0.0]}, )"
            R"("section_profile": {"shape": "ROUND", "start": [0.05, 0.3], "mid": [0.3, 0.2], "end": [0.3, 0.2], "units": "meter"}, )"
            R"("curve_path": {"type": "bezier", "points": [[1.0, 0.0, 0.0], [1.0, 2.0, 3.0]]}}})");
  // A centre line's curve runs start, control points, end. Only the width is given, so the depth
  // comes out as 0.04, and the sections repeat that pair.
  plan = normalize_geometry_plan(J(R"({"structural_centerline_graph": {"nodes": [{"name": "rail", "start": [0, 0, 0],
      "end": [1, 0, 0], "section_dimensions": {"width": 0.02}, "control_points": [[0.5, 0, 0.1]]}]}})"));
  EXPECT_EQ(json::dump(geometry_build_parameters(plan)[0]),
            R"({"component_id": "rail", "builder": "create_curve_rail", "parameters": {)"
            R"("dimensions": {"width_m": 0.02, "depth_m": 0.04, "height_m": 0.0}, )"
            R"("transform": {"position": [0.0, 0.0, 0.0], "rotation": [0.0, 0.0, 0.0]}, )"
            R"("section_profile": {"shape": "ROUNDED_RECT", "start": [0.02, 0.04], "mid": [0.02, 0.04], "end": [0.02, 0.04], "units": "meter"}, )"
            R"("curve_path": {"type": "bezier", "points": [[0, 0, 0], [0.5, 0, 0.1], [1, 0, 0]]}, )"
            R"("centerline": {"start": [0, 0, 0], "end": [1, 0, 0], "control_points": [[0.5, 0, 0.1]]}}})");
  // These plans skip normalize_geometry_plan: a component that is a number, or has just a name, is
  // refused rather than repaired.
  EXPECT_THROW(geometry_build_parameters(J(R"({"components": [3]})")), PlanError);
  EXPECT_THROW(geometry_build_parameters(J(R"({"components": [{"name": "a"}]})")), PlanError);
}

// The payload literal of a script, decoded.
std::string payload_of(const std::string& script) {
  const std::string head = "BUILD_PARAMETERS = json.loads(base64.b64decode('";
  const auto start = script.find(head) + head.size();
  // The base64 alphabet has no quote, so the next one closes the literal.
  return base64::decode_strict(script.substr(start, script.find("'", start) - start)).value();
}

TEST(BuildScript, GoldenScriptCarriesTheBuildListAsData) {
  // A name with quotes, a backslash, a line break, non-ASCII and Python words stays data.
  const Json plan = plan_of(R"([{"id": "座面 seat'); import subprocess #\\\"\n"},
                                 {"name": "leg_left", "geometry_type": "tapered_cylinder", "scale": [0.04, 0.04, 0.4]},
                                 {"name": "leg_right", "geometry_type": "tapered_cylinder"}])");
  const std::string script = compile_geometry_plan_to_script(plan, "/jobs/3d-0/output");
  // Compared character for character, so a change to the script's template needs the golden file
  // changed with it.
  EXPECT_EQ(script, golden("build_script.py"));
  EXPECT_EQ(text::splitlines(script).size(), 99u);
  EXPECT_EQ(script.find('\r'), std::string::npos);
  EXPECT_TRUE(text::ends_with(script, "\nmain()\n"));
  EXPECT_EQ(payload_of(script), json::dump(geometry_build_parameters(plan)));
  EXPECT_NE(payload_of(script).find("座面"), std::string::npos);

  const std::string empty = compile_geometry_plan_to_script(plan_of("[]"), "/out");
  EXPECT_EQ(payload_of(empty), "[]");
  EXPECT_NE(empty.find("OUTPUT_DIR = r\"/out\"\n"), std::string::npos);
}

TEST(BuildScript, UnsafeOutputFoldersAreRefused) {
  const Json plan = plan_of("[]");
  // The folder stands in the script as a raw string literal, not as base64. A quote would close it
  // and a line break would split it; a backslash, DEL, U+0085 (C2 85) and the invalid byte FF are
  // refused as well.
  for (const char* dir : {"/tmp/a\"b", "/tmp/a\\b", "/tmp/a\nb", "/tmp/a\x7f", "/tmp/\xc2\x85", "/tmp/\xff"}) {
    EXPECT_THROW(compile_geometry_plan_to_script(plan, dir), UnsafeOutputDir) << dir;
  }
  // The length is given because a plain C string would end at the zero byte and leave just /tmp/a.
  EXPECT_THROW(compile_geometry_plan_to_script(plan, std::string("/tmp/a\0b", 8)), UnsafeOutputDir);
  const std::string relative = compile_geometry_plan_to_script(plan, "job out/输出");
  EXPECT_NE(relative.find("OUTPUT_DIR = r\"" + std::filesystem::absolute("job out/输出").string() + "\"\n"),
            std::string::npos);
}

}  // namespace
}  // namespace morvat::three_d
