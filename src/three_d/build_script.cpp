/*
 * Turns a plan in JSON into a Python script that builds, saves and renders the model in Blender.
 * geometry_build_parameters flattens the plan's components and centre-line nodes into one ordered
 * list of items, each naming a builder function and its parameters.
 * compile_geometry_plan_to_script embeds that list in a fixed script whose loop calls the named
 * builder for each item, so builder names, parameter keys and script lines have to change
 * together. The output folder is checked before the plan is read, because it goes into the script
 * as plain text while the plan's data goes in as base64.
 */
#include "three_d/build_script.hpp"

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "core/base64.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "three_d/plan_components.hpp"
#include "three_d/plan_values.hpp"

namespace morvat::three_d {

namespace {

// Maps a component's geometry_type to the function the generated script calls. A new function also
// needs a place in the script's import line and a branch in its loop, otherwise its items reach
// the last branch and become rounded boxes.
const std::map<std::string, std::string, std::less<>> kBuilders = {
    {"rounded_box", "create_rounded_box"},
    {"box", "create_rounded_box"},
    {"cushion_volume", "create_cushion"},
    {"panel_surface", "create_panel"},
    {"loft", "create_panel"},
    {"sculpted_panel", "create_sculpted_backrest"},
    {"curve_bevel", "create_curve_rail"},
    {"sweep", "create_swept_armrest"},
    {"tapered_cylinder", "create_tapered_leg"},
    {"mirrored_component", "create_tapered_leg"},
};

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

std::string name_or_id(const Json& c) {
  std::string name = _text(member(c, "name"));
  return name.empty() ? _text(member(c, "id")) : name;
}

// The name without its last `n` characters (code points).
std::string drop_last_chars(const std::string& s, std::size_t n) {
  const std::size_t len = text::cp_length(s);
  // A text shorter than n is cut to nothing; the test keeps the unsigned subtraction from wrapping
  // round.
  return text::cp_cut(s, len > n ? len - n : 0);
}

Json object_copy_or_empty(const Json* v) {
  return v != nullptr && v->is_object() && !v->empty() ? *v : Json::object();
}

// Called while the index is built, which visits each component before the two later loops do, so
// those need no check of their own.
const Json& component_at(const Json& c) {
  if (!c.is_object()) throw PlanError("plan component is not an object");
  return c;
}

}  // namespace

std::filesystem::path build_library_path(const std::filesystem::path& base_dir) {
  return base_dir / "blender" / kBuildLibraryFile;
}

// Works in passes: index the names, find mirror pairs, make items from components, make items from
// centre-line nodes, then sort. A "components" or "nodes" value that is missing or no array counts
// as empty. A component that is not an object throws PlanError, whereas such a node is skipped.
Json geometry_build_parameters(const Json& plan) {
  static const Json kEmptyList = Json::array();
  const Json* comps_v = member(plan, "components");
  const Json& comps = comps_v != nullptr && comps_v->is_array() ? *comps_v : kEmptyList;
  const Json* centre = member(plan, "structural_centerline_graph");
  const Json* nodes_v = centre != nullptr ? member(*centre, "nodes") : nullptr;
  const Json& nodes = nodes_v != nullptr && nodes_v->is_array() ? *nodes_v : kEmptyList;

  std::vector<std::string> centre_names;
  for (const Json& n : nodes) {
    if (n.is_object()) centre_names.push_back(text::lower(_text(member(n, "name"))));
  }
  std::unordered_map<std::string, const Json*> index;
  // Holds pointers into the plan, which is const and outlives the index. Of two components with
  // the same lower-case name, the later one is kept.
  for (const Json& c : comps) index[text::lower(name_or_id(component_at(c)))] = &c;

  // Step 1: left/right pairs that are mirror images across x = 0.
  std::unordered_map<std::string, std::string> mirror_targets;
  std::set<std::string> mirrored_right;
  for (const Json& c : comps) {
    const std::string name = name_or_id(c);
    // Pairs are looked for from the left side only. The 5 below is the length of "_left":
    // "Arm_Left" becomes "Arm_right" and is looked up as "arm_right".
    if (!text::ends_with(text::lower(name), "_left")) continue;
    const std::string partner = drop_last_chars(name, 5) + "_right";
    auto found = index.find(text::lower(partner));
    if (found == index.end()) continue;
    const Json& right = *found->second;
    const auto lp = _vector(member(c, "position"), 3);
    const auto rp = _vector(member(right, "position"), 3);
    // Compares the distances from x = 0 and the y values, each within 0.04. Left (-0.30, 0.10) and
    // right (0.32, 0.12) differ by 0.02 both times and form a pair; with the right one at x = 0.35
    // the difference is 0.05, and both sides get items of their own.
    if (std::abs(std::abs(lp[0]) - std::abs(rp[0])) <= 0.04 && std::abs(lp[1] - rp[1]) <= 0.04) {
      // These ids must come out the same as cid in step 2, fallback included; otherwise the right
      // side would not be recognised there and would be built twice, once as a mirror and once by
      // itself.
      const std::string left_id = _text(member(c, "id"), blanks_to_underscores(text::lower(name)));
      const std::string right_id =
          _text(member(right, "id"), blanks_to_underscores(text::lower(partner)));
      mirror_targets[left_id] = right_id;
      mirrored_right.insert(right_id);
    }
  }

  auto centre_has = [&](auto pred) {
    return std::any_of(centre_names.begin(), centre_names.end(), pred);
  };

  // Step 2: one item per component.
  Json items = Json::array();
  for (const Json& c : comps) {
    const std::string cname = text::lower(name_or_id(c));
    const std::string cid =
        _text(member(c, "id"), blanks_to_underscores(text::lower(_text(member(c, "name")))));
    // The right side gets no item: the script makes it by mirroring the left object and gives it
    // the right side's id.
    if (mirrored_right.count(cid)) continue;
    // A component that stands for a whole group gives way when centre-line nodes describe its
    // parts, or the same parts would be built twice. A node called "front_left_leg" is enough to
    // drop "front_legs"; the two tests below do the same for rear legs and side rails.
    if (cname == "front_legs" &&
        centre_has([](const std::string& n) { return contains(n, "front") && contains(n, "leg"); })) {
      continue;
    }
    if (cname == "rear_legs" && centre_has([](const std::string& n) {
          return contains(n, "rear") && (contains(n, "leg") || contains(n, "support"));
        })) {
      continue;
    }
    if (cname == "side_rails" && centre_has([](const std::string& n) { return contains(n, "rail"); })) {
      continue;
    }
    auto b = kBuilders.find(_text(member(c, "geometry_type")));
    // A missing or unlisted geometry_type falls back to a rounded box instead of failing the plan.
    const std::string builder = b != kBuilders.end() ? b->second : "create_rounded_box";

    const Json* dims = member(c, "dimensions");
    double w = _number(dims != nullptr && dims->is_object() ? member(*dims, "width_m") : nullptr);
    double d = _number(dims != nullptr && dims->is_object() ? member(*dims, "depth_m") : nullptr);
    // Zero counts as not given: width 0.5 with depth 0 gives {0.5, 0.1}. The script uses the same
    // 0.1 for its sizes.
    const std::vector<double> section_default = {w != 0.0 ? w : 0.1, d != 0.0 ? d : 0.1};
    const Json* sp_v = member(c, "section_profile");
    const Json& sp = sp_v != nullptr && sp_v->is_object() ? *sp_v : kEmptyList;
    Json section = Json::object();
    section["shape"] = _text(member(sp, "shape"), "ROUNDED_RECT");
    for (const char* key : {"start", "mid", "end"}) {
      section[key] = to_json(_vector(member(sp, key), 2, section_default));
    }
    section["units"] = _text(member(sp, "units"), "meter");

    const Json* raw_curve = member(c, "curve_path");
    // curve_path may be an object with "points" or the bare list of points itself; both end up in
    // raw_points. Entries that are not arrays are dropped.
    const Json* raw_points =
        raw_curve != nullptr && raw_curve->is_object() ? member(*raw_curve, "points") : raw_curve;
    Json points = Json::array();
    if (raw_points != nullptr && raw_points->is_array()) {
      for (const Json& p : *raw_points) {
        if (p.is_array()) points.push_back(to_json(_vector(p, 3)));
      }
    }
    // A curve needs two points. Without this skip the item would miss the script's curve branch
    // and appear as a box. Legs are let through because the script makes up their end points.
    if ((builder == "create_curve_rail" || builder == "create_swept_armrest") && points.size() < 2) {
      continue;
    }
    Json curve = Json::object();
    curve["type"] = raw_curve != nullptr && raw_curve->is_object()
                        ? _text(member(*raw_curve, "type"), "polyline")
                        : "polyline";
    curve["points"] = std::move(points);

    const Json* id = member(c, "id");
    // Needed as the object's name and for the sort in step 4. The check stands after the skips, so
    // a component left out above may lack an id.
    if (id == nullptr) throw PlanError("plan component " + cname + " has no id");
    Json parameters = Json::object();
    parameters["dimensions"] = object_copy_or_empty(dims);
    parameters["transform"] = object_copy_or_empty(member(c, "transform"));
    parameters["section_profile"] = std::move(section);
    parameters["curve_path"] = std::move(curve);
    Json item = Json::object();
    item["component_id"] = *id;
    item["builder"] = builder;
    auto target = mirror_targets.find(cid);
    // Null when there is no partner, which the script's "if item.get('mirror_as')" treats like the
    // missing key of the node items.
    item["mirror_as"] = target != mirror_targets.end() ? Json(target->second) : Json();
    item["parameters"] = std::move(parameters);
    items.push_back(std::move(item));
  }

  // Step 3: one item per centre-line node with both ends.
  for (const Json& n : nodes) {
    // Both ends are required, which gives each node item at least the two points the curve branch
    // asks for.
    if (!n.is_object() || value::is_empty(member(n, "start")) || value::is_empty(member(n, "end"))) {
      continue;
    }
    // The number counts the items made so far, components included: after four items an unnamed
    // node becomes "centerline_5".
    const std::string name = _text(member(n, "name"), "centerline_" + std::to_string(items.size() + 1));
    const std::string shape = _text(member(n, "section_shape"), "ROUNDED_RECT");
    static const Json kDefaultSection = Json::array({0.04, 0.04});
    // Takes section_dimensions first, then section_start, then 0.04 by 0.04.
    const Json* raw_section =
        first_given(first_given(member(n, "section_dimensions"), member(n, "section_start")), &kDefaultSection);
    Json section_value = *raw_section;
    // The object form is turned into a pair, with 0.04 for a missing side: {"width": 0.06} gives
    // [0.06, 0.04].
    if (raw_section->is_object()) {
      const Json* sw = member(*raw_section, "width");
      const Json* sd = member(*raw_section, "depth");
      section_value = Json::array({sw != nullptr ? *sw : Json(0.04), sd != nullptr ? *sd : Json(0.04)});
    }
    const Json section = to_json(_vector(section_value, 2, {0.04, 0.04}));
    const Json* control = member(n, "control_points");
    Json points = Json::array();
    points.push_back(n["start"]);
    std::size_t control_count = 0;
    if (control != nullptr && control->is_array()) {
      for (const Json& p : *control) points.push_back(p), ++control_count;
    }
    points.push_back(n["end"]);
    // One control point is enough to make the line a curve; with none it is a straight line from
    // start to end.
    const bool curved = control_count > 0;
    const std::string lname = text::lower(name);
    // A straight node with "leg" in its name becomes a tapered leg and a curved one with "arm" a
    // swept armrest. The rest stay rails, a curved leg and a straight arm among them. The two
    // tests exclude each other through curved, so their order does not matter.
    std::string builder = "create_curve_rail";
    if (!curved && contains(lname, "leg")) builder = "create_tapered_leg";
    if (curved && contains(lname, "arm")) builder = "create_swept_armrest";

    Json parameters = Json::object();
    // Node items are placed by their points alone: the script's leg and curve branches read
    // neither size nor position once points are given, so the zeros here have no effect on them.
    parameters["dimensions"] =
        Json{{"width_m", section[0]}, {"depth_m", section[1]}, {"height_m", 0.0}};
    parameters["transform"] =
        Json{{"position", Json::array({0.0, 0.0, 0.0})}, {"rotation", Json::array({0.0, 0.0, 0.0})}};
    // One section serves all three places, so a leg made from a node gets equal start and end
    // sections.
    parameters["section_profile"] = Json{{"shape", shape}, {"start", section}, {"mid", section},
                                         {"end", section}, {"units", "meter"}};
    parameters["curve_path"] = Json{{"type", curved ? "bezier" : "polyline"}, {"points", std::move(points)}};
    parameters["centerline"] =
        Json{{"start", n["start"]},
             {"end", n["end"]},
             {"control_points", value::is_empty(control) ? Json::array() : *control}};
    Json item = Json::object();
    // build_order has to refer to a node by this name.
    item["component_id"] = name;
    item["builder"] = builder;
    item["parameters"] = std::move(parameters);
    items.push_back(std::move(item));
  }

  // Step 4: items named in build_order first, in that order; the rest keep their order.
  std::unordered_map<std::string, std::size_t> rank;
  if (const Json* order = member(plan, "build_order"); order != nullptr && order->is_array()) {
    // Entries go through text_form, as do item ids that are not strings, so both sides compare as
    // text. A name listed twice takes its later position.
    for (std::size_t i = 0; i < order->size(); ++i) rank[value::text_form((*order)[i])] = i;
  }
  std::vector<std::size_t> keys(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Json& cid = items[i]["component_id"];
    auto r = rank.find(cid.is_string() ? cid.get<std::string>() : value::text_form(cid));
    // Items missing from build_order get keys behind the listed ones. With the order ["seat",
    // "back"] and the items arm, back, seat, the keys are 2, 1, 0 and the result is seat, back,
    // arm.
    keys[i] = r != rank.end() ? r->second : rank.size() + i;
  }
  // Sorts positions rather than the items, so each JSON value is moved just once, afterwards.
  std::vector<std::size_t> perm(items.size());
  std::iota(perm.begin(), perm.end(), 0);
  std::stable_sort(perm.begin(), perm.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  Json sorted = Json::array();
  for (std::size_t i : perm) sorted.push_back(std::move(items[i]));
  return sorted;
}

bool script_path_is_safe(std::string_view path) {
  if (!text::is_valid_utf8(path)) return false;
  for (std::size_t i = 0; i < path.size();) {
    const auto d = text::decode_one(path, i);
    const char32_t cp = d.cp;
    // In the script's r"..." literal a double quote would end the text, a backslash could swallow
    // the closing quote and a line break would cut the literal off. The last range covers DEL and
    // the C1 control characters.
    if (cp == U'"' || cp == U'\\' || cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return false;
    // Steps over whole characters, because a trailing byte looked at alone could fall into the
    // refused range: "À" is the bytes C3 80.
    i += d.length;
  }
  return true;
}

std::string compile_geometry_plan_to_script(const Json& plan, const std::filesystem::path& output_dir) {
  const std::string out = std::filesystem::absolute(output_dir).string();
  if (!text::is_valid_utf8(out)) throw UnsafeOutputDir("output folder is not valid UTF-8");
  if (!script_path_is_safe(out)) throw UnsafeOutputDir("output folder holds a quote, backslash or control character");
  const Json build = geometry_build_parameters(plan);
  // The base64 alphabet has no quote or backslash, so whatever texts the plan holds, the payload
  // cannot end the Python string it stands in.
  const std::string payload = base64::encode(json::dump(build));

  std::string s;
  s.reserve(6000 + payload.size());
  // The literals carry Python's indentation themselves, four spaces a level; a changed indent
  // moves a statement into or out of the item loop.
  auto line = [&s](std::string_view l) {
    s.append(l);
    s.push_back('\n');
  };
  line("import json");
  line("import base64");
  line("import os");
  line("import sys");
  line("import bpy");
  line("from mathutils import Vector");
  line("");
  // Has to run before the import below, which looks for furniture_blender_build in the script's
  // own folder first.
  line("SCRIPT_DIR = os.path.dirname(os.path.abspath(__file__))");
  line("if SCRIPT_DIR not in sys.path:");
  line("    sys.path.insert(0, SCRIPT_DIR)");
  line("from furniture_blender_build import create_rounded_box, create_tapered_leg, create_curve_rail, "
       "create_swept_armrest, create_cushion, create_panel, create_sculpted_backrest, mirror_component, "
       "export_glb");
  line("");
  line("OUTPUT_DIR = r\"" + out + "\"");
  line("os.makedirs(OUTPUT_DIR, exist_ok=True)");
  line("BUILD_PARAMETERS = json.loads(base64.b64decode('" + payload + "'))");
  line("");
  line("def main():");
  // Empties the start-up scene; its objects would otherwise be saved with the model and widen the
  // bounding box that frames the preview.
  line("    bpy.ops.object.select_all(action='SELECT')");
  line("    bpy.ops.object.delete(use_global=False)");
  line("    for item in BUILD_PARAMETERS:");
  line("        params = item.get('parameters') or {}");
  line("        dimensions = params.get('dimensions') or {}");
  line("        transform = params.get('transform') or {}");
  line("        position = transform.get('position') or [0, 0, 0]");
  line("        rotation = transform.get('rotation') or [0, 0, 0]");
  // "or 0.1" replaces zero as well as missing values, so no side of the size is zero.
  line("        size = (float(dimensions.get('width_m') or 0.1), float(dimensions.get('depth_m') or 0.1), "
       "float(dimensions.get('height_m') or 0.1))");
  line("        builder = item.get('builder')");
  line("        name = item.get('component_id') or 'component'");
  line("        section = params.get('section_profile') or {}");
  line("        section_start = section.get('start') or [size[0], size[1]]");
  line("        section_end = section.get('end') or [size[0] * 0.7, size[1] * 0.7]");
  line("        shape = section.get('shape') or 'ROUNDED_RECT'");
  line("        curve = params.get('curve_path') or {}");
  line("        points = curve.get('points') if isinstance(curve, dict) else curve");
  line("        if builder == 'create_tapered_leg':");
  // A leg without points stands on the floor: with position z 0.2 and height 0.3 it runs from z =
  // 0 to 0.5. Of a longer list only the first and last points are used.
  line("            points = points or [[position[0], position[1], 0], [position[0], position[1], "
       "position[2] + size[2]]]");
  line("            obj = create_tapered_leg(name, points[0], points[-1], section_start, section_end)");
  line("        elif builder in {'create_curve_rail', 'create_swept_armrest'} and isinstance(points, list) "
       "and len(points) >= 2:");
  line("            build_curve = create_swept_armrest if builder == 'create_swept_armrest' else "
       "create_curve_rail");
  line("            obj = build_curve(name, points, section_start, shape)");
  line("        elif builder == 'create_cushion':");
  line("            obj = create_cushion(name, size, position)");
  line("        elif builder == 'create_panel':");
  line("            obj = create_panel(name, size, position, rotation)");
  line("        elif builder == 'create_sculpted_backrest':");
  line("            obj = create_sculpted_backrest(name, size, position, rotation)");
  line("        else:");
  line("            obj = create_rounded_box(name, size, position, rotation)");
  line("        if item.get('mirror_as'):");
  line("            mirror = mirror_component(obj, axis='X')");
  line("            mirror.name = item['mirror_as']");
  line("    scene = bpy.context.scene");
  // The Eevee engine's identifier differs between Blender releases, and assigning one that Blender
  // does not know raises an error, so the list is asked first.
  line("    engines = scene.render.bl_rna.properties['engine'].enum_items.keys()");
  line("    scene.render.engine = 'BLENDER_EEVEE_NEXT' if 'BLENDER_EEVEE_NEXT' in engines else 'BLENDER_EEVEE'");
  line("    clay = bpy.data.materials.new('GeometrySkillNeutralClay')");
  line("    clay.diffuse_color = (0.72, 0.74, 0.76, 1.0)");
  line("    clay.use_nodes = True");
  line("    bsdf = next((node for node in clay.node_tree.nodes if node.type == 'BSDF_PRINCIPLED'), None)");
  line("    if bsdf:");
  // The rendered colour comes from this shader input; diffuse_color above is the colour of the
  // solid viewport.
  line("        bsdf.inputs['Base Color'].default_value = (0.72, 0.74, 0.76, 1.0)");
  line("        bsdf.inputs['Roughness'].default_value = 0.82");
  line("    for obj in bpy.context.scene.objects:");
  line("        if obj.type == 'MESH':");
  line("            obj.data.materials.clear()");
  line("            obj.data.materials.append(clay)");
  // Both model files are written before the camera and lights are added, so these are in neither,
  // and a failed render does not cost the model.
  line("    bpy.ops.wm.save_as_mainfile(filepath=os.path.join(OUTPUT_DIR, 'model.blend'))");
  line("    export_glb(os.path.join(OUTPUT_DIR, 'model.glb'))");
  line("    scene.render.filepath = os.path.join(OUTPUT_DIR, 'preview.png')");
  line("    scene.render.resolution_x = 768");
  line("    scene.render.resolution_y = 768");
  // The picture comes out at half of 768, that is 384 by 384 pixels.
  line("    scene.render.resolution_percentage = 50");
  // The corners of bound_box are in each object's own coordinates; matrix_world brings them into
  // the common space before the minimum and maximum are taken.
  line("    points = [obj.matrix_world @ Vector(corner) for obj in scene.objects if obj.type == 'MESH' for "
       "corner in obj.bound_box]");
  line("    minimum = Vector((min(point.x for point in points), min(point.y for point in points), "
       "min(point.z for point in points)))");
  line("    maximum = Vector((max(point.x for point in points), max(point.y for point in points), "
       "max(point.z for point in points)))");
  line("    center = (minimum + maximum) / 2");
  // The diagonal of the whole model, at least 0.5. Sides of 0.2, 0.3 and 0.6 give 0.7, and the
  // camera's ortho_scale becomes 1.015.
  line("    extent = max((maximum - minimum).length, 0.5)");
  line("    world = scene.world or bpy.data.worlds.new('GeometrySkillWorld')");
  line("    scene.world = world");
  line("    world.use_nodes = True");
  line("    world.node_tree.nodes.get('Background').inputs[0].default_value = (0.72, 0.74, 0.77, 1.0)");
  line("    world.node_tree.nodes.get('Background').inputs[1].default_value = 0.8");
  line("    bpy.ops.object.camera_add(location=center + Vector((extent * 1.5, -extent * 1.8, extent * 1.15)))");
  line("    camera = bpy.context.object");
  line("    camera.data.type = 'ORTHO'");
  // An orthographic camera shows things equally large at any distance, so this scale, not the
  // camera's location, decides how much fits in the picture.
  line("    camera.data.ortho_scale = extent * 1.45");
  // Cameras and area lights point along their own -Z axis, so turning -Z towards the centre aims
  // them; the lights below use the same expression.
  line("    camera.rotation_euler = (center - camera.location).to_track_quat('-Z', 'Y').to_euler()");
  line("    scene.camera = camera");
  line("    for name, offset, energy, size in [('Key', (1.4, -1.3, 1.8), 850, 1.4), ('Fill', (-1.4, -0.4, "
       "1.0), 520, 1.8), ('Rim', (-0.5, 1.4, 1.4), 700, 1.2)]:");
  line("        light_data = bpy.data.lights.new('GeometrySkill' + name, type='AREA')");
  line("        light_data.energy = energy");
  line("        light_data.shape = 'DISK'");
  line("        light_data.size = size");
  line("        light = bpy.data.objects.new('GeometrySkill' + name, light_data)");
  line("        scene.collection.objects.link(light)");
  // Offsets grow with the model while the energies stay fixed.
  line("        light.location = center + Vector(offset) * extent");
  line("        light.rotation_euler = (center - light.location).to_track_quat('-Z', 'Y').to_euler()");
  line("    bpy.ops.render.render(write_still=True)");
  line("");
  line("main()");
  return s;
}

}  // namespace morvat::three_d
