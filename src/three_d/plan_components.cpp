/*
 * Turns a model-written furniture plan into regular JSON: a product classification, a full record
 * for each component and a tree that joins the records by parent. Values are read through the
 * lenient readers of plan_values, so most odd input falls back to a default; a number or true
 * where a list belongs can raise PlanError. Normalising a component also settles its geometry type
 * and section profile, using the entry as the model wrote it. The tree builder then relies on the
 * id, type and parent which that step fills in. No changing state is kept between calls.
 */
#include "three_d/plan_components.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/text.hpp"
#include "core/value.hpp"
#include "three_d/plan_values.hpp"

namespace morvat::three_d {

namespace {

// The size is part of the type, so a new category needs a higher count too. A count above the real
// number would add empty entries that match an empty name.
constexpr std::array<std::string_view, 15> kCategories = {
    "dining_chair", "sectional_sofa", "sofa",    "sideboard", "coffee_table",
    "lounge_chair", "armchair",       "other",   "chair",     "table",
    "side_table",   "console",        "dining_table", "cabinet", "bed"};

// Keys are lower case with blanks, because they are compared before blanks become underscores.
// "Wood Chair" becomes chair through this table, while "Coffee Table" matches no key and becomes
// coffee_table by the replacement alone.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kAliases = {{
    {"dining chair", "dining_chair"},
    {"wood chair", "chair"},
    {"arm chair", "armchair"},
    {"lounge", "lounge_chair"},
    {"sofa sectional", "sectional_sofa"},
    {"sectional", "sectional_sofa"},
}};

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

bool one_of(std::string_view v, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), v) != options.end();
}

// A value that has no items to look at but is not a list, object, text or empty either: the
// model wrote a number or true where a list belongs.
bool is_scalar_given(const Json* v) {
  return v != nullptr && !value::is_empty(v) && !v->is_array() && !v->is_object() && !v->is_string();
}

// Number of items: list entries, characters of a text, keys of an object.
std::size_t item_count(const Json& v) {
  if (v.is_array() || v.is_object()) return v.size();
  if (v.is_string()) return text::cp_length(v.get_ref<const std::string&>());
  return 0;
}

}  // namespace

// The match is exact and case-sensitive, so _geometry_type lowers the declared name before asking.
bool is_geometry_type(std::string_view name) {
  return std::find(GEOMETRY_TYPES.begin(), GEOMETRY_TYPES.end(), name) != GEOMETRY_TYPES.end();
}

Json classify_furniture(std::string_view product_category, const Json& plan) {
  static const Json kEmpty = Json::object();
  const Json& source = plan.is_object() ? plan : kEmpty;
  // Needs a name of its own, since `first` may end up pointing at it.
  const Json category_arg = std::string(product_category);
  const Json* first = first_given(first_given(member(source, "product_type"),
                                              member(source, "product_category")),
                                  &category_arg);
  const std::string category = text::lower(_text(first, "other"));
  std::string product;
  for (const auto& [alias, target] : kAliases) {
    if (category == alias) product = target;
  }
  if (product.empty()) product = blanks_to_underscores(category);
  // Anything outside the table collapses to other: "Bar Stool" becomes bar_stool, is not found and
  // ends as other.
  if (std::find(kCategories.begin(), kCategories.end(), product) == kCategories.end()) {
    product = "other";
  }

  const Json* components = member(source, "components");
  // Only a number or true is refused. Null, text or an object passes and simply yields no material
  // families.
  if (is_scalar_given(components)) {
    throw PlanError("components must be a list of component objects");
  }
  std::vector<std::string> families;
  if (components != nullptr && components->is_array()) {
    for (const Json& item : *components) {
      if (item.is_object()) families.push_back(_text(member(item, "material_family")));
    }
  }
  // All families are searched as one text, so a single matching component decides. One leg of
  // "Solid Oak" makes a chair a solid_wood_chair, but an armchair needs "wood" itself to become a
  // wood_frame_lounge_chair.
  const std::string materials = text::lower(text::join(families, " "));

  std::string sub_type;
  if (one_of(product, {"dining_chair", "chair"}) &&
      (contains(materials, "wood") || contains(materials, "solid"))) {
    sub_type = "solid_wood_chair";
  } else if (one_of(product, {"armchair", "lounge_chair"}) && contains(materials, "wood")) {
    sub_type = "wood_frame_lounge_chair";
  } else if (product == "sectional_sofa") {
    sub_type = "modular_sofa";
  } else if (product == "sofa") {
    sub_type = "upholstered_sofa";
  } else {
    // The plan's own sub-type counts only here; for a sofa, or a chair with wooden parts, the
    // fixed names above win. Without one, the product type is repeated.
    sub_type = _text(first_given(member(source, "sub_type"), member(source, "subtype")), product);
  }
  Json out = Json::object();
  out["product_type"] = product;
  out["sub_type"] = sub_type;
  return out;
}

// The rules run from specific to general and the first match wins, so their order is part of the
// result: a "cushion panel" is a cushion_volume because the cushion test comes before the panel
// test.
std::string _geometry_type(const Json& c) {
  const std::string declared = text::lower(_text(member(c, "geometry_type")));
  if (is_geometry_type(declared)) return declared;
  const std::string name = text::lower(_text(first_given(member(c, "name"), member(c, "id"))));
  const std::string curvature = text::lower(_text(member(c, "curvature")));
  // A section_profile object arrives here as its listing text. It cannot equal ROUND or the other
  // exact names, but the search for TAPERED can still find a word inside it.
  const std::string section =
      text::upper(_text(first_given(member(c, "section_shape"), member(c, "section_profile"))));

  if (contains(name, "cushion")) return "cushion_volume";
  // Must come before the general backrest rule, which would turn a sculpted or concave backrest
  // into a plain panel_surface.
  if (contains(name, "backrest") &&
      (contains(curvature, "sculpted") || contains(curvature, "shell") ||
       contains(curvature, "concave") || contains(curvature, "convex"))) {
    return "sculpted_panel";
  }
  if (contains(name, "panel") || contains(name, "backrest")) {
    return contains(curvature, "curve") ? "loft" : "panel_surface";
  }
  if (contains(curvature, "curve") || contains(name, "arm")) {
    // "arm" is matched anywhere in the name, so "armrest" is a sweep even when it is straight.
    // Other parts get here only through a curved curvature and become curve_bevel.
    return contains(name, "arm") ? "sweep" : "curve_bevel";
  }
  if (contains(section, "TAPERED") || contains(curvature, "taper")) {
    // The section must be exactly ROUND, so the taper has to come from the curvature: ROUND with
    // "tapered" gives tapered_cylinder, while TAPERED_RECTANGLE gives mirrored_component.
    return section == "ROUND" ? "tapered_cylinder" : "mirrored_component";
  }
  if (one_of(section, {"ROUND", "CIRCULAR"})) return "cylinder";
  if (one_of(section, {"ROUNDED_RECTANGLE", "ELLIPTICAL", "OVAL", "ROUNDED_RECT"})) return "rounded_box";
  return "box";
}

Json _section_profile(const Json& c) {
  const std::string shape = _text(member(c, "section_shape"), "CUSTOM_WOOD_SECTION");
  Json profile;
  const Json* given = member(c, "section_profile");
  if (given != nullptr && given->is_object()) {
    // A given object keeps its own fields; absent start, mid or end entries are not filled in from
    // the thickness.
    profile = *given;
    if (!profile.contains("shape")) profile["shape"] = shape;
  } else {
    const double t = _number(member(c, "thickness"), 0.0);
    // A thickness of 0.04 gives [0.04, 0.04] at start, mid and end. A zero or unreadable one gives
    // empty lists, so no zero-sized section is recorded.
    const Json pair = t != 0.0 ? Json::array({t, t}) : Json::array();
    profile = Json::object();
    profile["shape"] = shape;
    profile["start"] = pair;
    profile["mid"] = pair;
    profile["end"] = pair;
  }
  if (!profile.contains("units")) profile["units"] = "meter";
  return profile;
}

// The explicit copy is a temporary and so selects the moving overload; passing `raw` itself would
// call this function again without end.
Json _normalize_component(const Json& raw, std::size_t index) { return _normalize_component(Json(raw), index); }

Json _normalize_component(Json&& raw, std::size_t index) {
  const std::string placeholder = "component_" + std::to_string(index + 1);
  Json item = raw.is_object() ? std::move(raw) : Json{{"name", placeholder}};

  const std::string name = _text(first_given(member(item, "name"), member(item, "id")), placeholder);
  // Serves as the default for both id and type: "Left Arm" becomes left_arm.
  const std::string default_id = blanks_to_underscores(text::lower(name));
  const Json* dims_in = member(item, "dimensions");
  Json dimensions = dims_in != nullptr && dims_in->is_object() ? *dims_in : Json::object();
  const std::vector<double> scale = _vector(member(item, "scale"), 3);
  static constexpr const char* kDims[3] = {"width_m", "depth_m", "height_m"};
  for (int i = 0; i < 3; ++i) {
    // Only absent sizes are filled in, and without the sign: a scale of [-0.5, 0.4, 0.9] gives a
    // width_m of 0.5. The transform and a bounding box built here keep the signed scale.
    if (!dimensions.contains(kDims[i])) dimensions[kDims[i]] = std::abs(scale[static_cast<std::size_t>(i)]);
  }
  const std::string material =
      _text(first_given(member(item, "material"), member(item, "material_family")), "unknown");

  Json bounding_box;
  if (const Json* bb = member(item, "bounding_box"); !value::is_empty(bb)) {
    bounding_box = *bb;
  } else {
    bounding_box = Json::object();
    bounding_box["center"] = to_json(_vector(member(item, "position"), 3));
    bounding_box["size"] = to_json(scale);
  }
  Json local_axis;
  if (const Json* la = member(item, "local_axis"); !value::is_empty(la)) {
    local_axis = *la;
  } else {
    local_axis = Json{{"up", "Z"}, {"forward", "Y"}};
  }
  Json transform = Json::object();
  transform["position"] = to_json(_vector(member(item, "position"), 3));
  transform["rotation"] = to_json(_vector(member(item, "rotation"), 3));
  transform["scale"] = to_json(scale);

  Json curve_path = Json::object();
  // Points into `item`, so it may be used only until `item` is moved into the record.
  const Json* points = member(item, "connection_points");
  // A given curve_path wins, and connection_points is then not checked for its kind.
  if (const Json* cp = member(item, "curve_path"); !value::is_empty(cp)) {
    curve_path = *cp;
  } else if (is_scalar_given(points)) {
    // Thrown rather than defaulted, since a bare number or true holds no points to build a path
    // from.
    throw PlanError("connection_points of component " + name + " must be a list of points");
  } else if (!value::is_empty(points) && item_count(*points) >= 2) {
    curve_path["type"] = "polyline";
    curve_path["points"] = *points;
  }
  // Values taken out of the entry before it becomes the record (the record's inserts move members).
  const Json* sym_v = first_given(member(item, "symmetry_pair"), member(item, "symmetry"));
  Json symmetry_pair = sym_v != nullptr ? *sym_v : Json();
  const Json* mirror_v = member(item, "mirror_of");
  Json mirror_of = mirror_v != nullptr ? *mirror_v : Json();
  Json connection_points = value::is_empty(points) ? Json::array() : *points;
  const Json* estimated_v = member(item, "estimated");
  // An absent key means estimated. Only a key that is present with an empty value, such as false,
  // null or 0, turns it off.
  const bool estimated = !(estimated_v != nullptr && value::is_empty(estimated_v));
  // A missing or unreadable confidence becomes 0.72, and a readable one is held within 0 to 1, so
  // 1.7 is stored as 1.0.
  const double confidence = std::clamp(_number(member(item, "confidence"), 0.72), 0.0, 1.0);

  // Decided on the entry as the model wrote it, before any default is filled in.
  const std::string geometry = _geometry_type(item);
  Json section = _section_profile(item);
  const std::string id = _text(member(item, "id"), default_id);
  const std::string type = _text(member(item, "type"), default_id);
  const std::string parent = _text(member(item, "parent"), "root");
  const std::string zone = _text(member(item, "material_zone"), material);

  // Keys that are not set below survive from the model's entry. Every read of `item` has to be
  // done before this move.
  Json record = std::move(item);
  record["id"] = id;
  record["name"] = name;
  record["type"] = type;
  record["parent"] = parent;
  record["symmetry_pair"] = std::move(symmetry_pair);
  record["bounding_box"] = std::move(bounding_box);
  // This copy must be made before `dimensions` is moved into the record a few lines down.
  record["estimated_dimensions"] = dimensions;
  record["local_axis"] = std::move(local_axis);
  record["material"] = material;
  record["material_zone"] = zone;
  record["geometry_type"] = geometry;
  record["dimensions"] = std::move(dimensions);
  record["transform"] = std::move(transform);
  record["section_profile"] = std::move(section);
  record["curve_path"] = std::move(curve_path);
  record["connection_points"] = std::move(connection_points);
  record["mirror_of"] = std::move(mirror_of);
  record["confidence"] = confidence;
  record["estimated"] = estimated;
  return record;
}

Json _component_tree(const Json& product, const Json& components) {
  // A shared id can be attached under several parents; written out as JSON each attachment is a
  // full copy, so a chain of such ids could double the tree at every level. The bound keeps a
  // model-written plan from making a huge document; no sensible furniture plan comes near it.
  constexpr std::size_t kMaxNodes = 20000;
  // Stored plans are read back with a nesting limit; a tree level is two JSON levels deep.
  constexpr std::size_t kMaxDepth = 64;

  const std::string root_id = _text(member(product, "product_type"));
  std::vector<std::string> order;                                 // ids in first-seen order
  std::unordered_map<std::string, std::string> type_of;          // last record wins
  std::unordered_map<std::string, std::vector<std::string>> children_of;
  std::vector<std::string> root_children;
  const bool is_list = components.is_array();
  if (is_list) {
    // Every id is indexed before any parent is looked up, so a record may name a parent that comes
    // later in the list.
    for (const Json& rec : components) {
      const std::string id = _text(member(rec, "id"));
      if (!type_of.count(id)) order.push_back(id);
      type_of[id] = _text(member(rec, "type"));
    }
    for (const Json& rec : components) {
      const std::string id = _text(member(rec, "id"));
      const std::string parent = _text(member(rec, "parent"), "root");
      // A record that names an unknown parent or itself hangs under the root instead of being
      // lost.
      if (type_of.count(parent) && parent != id) {
        children_of[parent].push_back(id);
      } else {
        root_children.push_back(id);
      }
    }
  }

  // One budget is shared by all branches and is lowered before each node is built, so the bound
  // covers the whole tree and not each branch.
  std::size_t budget = kMaxNodes;
  std::unordered_set<std::string> reached;
  std::unordered_set<std::string> on_path;
  // Builds depth first. `on_path` holds the ancestors of the current node and breaks rings, while
  // `reached` remembers every id ever written, for the final pass over `order`.
  std::function<Json(const std::string&, std::size_t)> build = [&](const std::string& id,
                                                                    std::size_t depth) {
    reached.insert(id);
    on_path.insert(id);
    Json node = Json::object();
    node["id"] = id;
    node["type"] = type_of[id];
    Json kids = Json::array();
    // The recursion can insert into children_of through operator[]. unordered_map keeps references
    // to its elements valid when it grows, so the list being walked here stays in place.
    for (const std::string& child : children_of[id]) {
      // A child dropped for depth is not marked as reached, so unless it appears elsewhere the
      // final pass hangs it under the root while budget remains.
      if (on_path.count(child) || budget == 0 || depth >= kMaxDepth) continue;
      --budget;
      kids.push_back(build(child, depth + 1));
    }
    node["children"] = std::move(kids);
    // Leaving the path lets the same id appear again in a sibling branch; only ancestors are
    // barred.
    on_path.erase(id);
    return node;
  };

  Json root = Json::object();
  root["id"] = root_id;
  root["type"] = root_id;
  Json kids = Json::array();
  for (const std::string& id : root_children) {
    if (budget == 0) break;
    --budget;
    kids.push_back(build(id, 1));
  }
  // Parents that name each other form a ring that no branch from the root reaches.
  for (const std::string& id : order) {
    // If A and B name each other as parent, A is built first with B below it, and the edge back to
    // A is dropped. B then counts as reached and is skipped.
    if (reached.count(id) || budget == 0) continue;
    --budget;
    kids.push_back(build(id, 1));
  }
  root["children"] = std::move(kids);
  return root;
}

}  // namespace morvat::three_d
