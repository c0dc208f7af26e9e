/*
 * Checks parsed plans for missing keys, gathers facts about a Blender run and takes the script out
 * of a model's reply. The plan checks return lists of names that the planning code quotes in error
 * texts and repair requests, and an empty list means the structure passed. Apart from the output
 * inventory, which looks at the disk, the functions work from their arguments and keep no changing
 * state between calls, so they need no particular order.
 */
#include "three_d/agent_evidence.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "three_d/geometry_plan.hpp"

namespace morvat::three_d {

namespace {

std::string text_or_empty(const Json* v) { return value::is_empty(v) ? std::string() : value::text_form(*v); }

// Numbers and booleans are not empty here, so a ratio of 0 counts as present.
bool empty_value(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) || (v.is_array() && v.empty()) ||
         (v.is_object() && v.empty());
}

}  // namespace

std::string three_d_plan_script(const Json& plan) {
  // The choice between the two keys is made before trimming. A text of blanks alone comes back as
  // "", which the field check then reports as a missing blender_script.
  const Json* script = value::get(plan, "blender_script");
  if (value::is_empty(script)) script = value::get(plan, "script");
  return std::string(text::trim(text_or_empty(script)));
}

std::vector<std::string> three_d_plan_missing_fields(const Json& plan) {
  std::vector<std::string> missing;
  if (!plan.is_object()) {
    for (auto name : THREE_D_PLAN_REQUIRED_FIELDS) missing.emplace_back(name);
    return missing;
  }
  for (auto name : THREE_D_PLAN_REQUIRED_FIELDS) {
    // The script is judged by its content and the other keys by presence alone: "parts": []
    // passes, while a blank script is missing. A plan that has only `script` passes too.
    if (name == "blender_script") {
      if (three_d_plan_script(plan).empty()) missing.emplace_back(name);
    } else if (!plan.contains(name)) {
      missing.emplace_back(name);
    }
  }
  return missing;
}

std::vector<std::string> three_d_geometry_plan_missing_fields(const Json& plan) {
  std::vector<std::string> missing;
  if (!plan.is_object()) {
    for (auto name : THREE_D_GEOMETRY_REQUIRED_FIELDS) missing.emplace_back(name);
    return missing;
  }
  for (auto name : THREE_D_GEOMETRY_REQUIRED_FIELDS) {
    const Json* v = value::get(plan, name);
    if (v == nullptr || empty_value(*v)) missing.emplace_back(name);
  }
  const Json* components = value::get(plan, "components");
  // The loop above has already named an absent, null or empty value, so this catches a wrong type,
  // such as "frame" or {"a": 1}. The search keeps the name from being listed twice.
  if ((components == nullptr || !components->is_array() || components->empty()) &&
      std::find(missing.begin(), missing.end(), "components") == missing.end()) {
    missing.emplace_back("components");
  }
  return missing;
}

Json three_d_normalize_geometry_plan(const Json& plan, const Json& request) {
  const std::string category = text_or_empty(value::get(request, "product_category"));
  const Json* known = value::get(request, "known_dimensions");
  return normalize_geometry_plan(plan, category, known != nullptr ? *known : Json());
}

std::vector<std::string> three_d_output_inventory(const ThreeDJobPaths& paths) {
  std::vector<std::string> names;
  for (const char* name : {"model.blend", "model.glb", "preview.png"}) {
    std::error_code ec;
    const auto p = paths.output / name;
    // On failure file_size returns the largest unsigned value, which would pass the > 0 test, so
    // the error code must be checked after it.
    if (std::filesystem::is_regular_file(p, ec) && std::filesystem::file_size(p, ec) > 0 && !ec) names.emplace_back(name);
  }
  return names;
}

std::string three_d_blender_version(std::string_view stdout_text, const BlenderInfo* blender_meta) {
  // Blanks and tabs only: with \s the banner "Blender 3.4.1\nRead prefs" would take "Read".
  static const Regex version(R"(Blender[ \t]+\d+\.\d+(?:\.\d+)?(?:[ \t]+[A-Za-z]+)?)");
  // The run's own output wins over the recorded version, and the first match is used.
  if (const auto m = version.search(stdout_text)) return std::string(text::trim(m->group()));
  if (blender_meta != nullptr && !blender_meta->version.empty()) return blender_meta->version;
  return "unknown";
}

std::string three_d_created_objects_summary(std::string_view script_text, std::int64_t fail_lineno) {
  static const Regex creation(
      R"re(bpy\.data\.materials\.new\(\s*['"]([^'"]+)['"]|bpy\.ops\.mesh\.primitive_([a-z_]+)_add|bpy\.data\.objects\.new\(\s*['"]([^'"]+)['"]|\.name\s*=\s*['"]([^'"]+)['"])re");
  static constexpr const char* kinds[] = {"material", "primitive", "object", "rename"};
  const auto lines = text::splitlines(script_text);
  // The failing line itself is left out: fail_lineno 5 scans indexes 0 to 3. A number of 1 or less
  // scans nothing, and one past the end is capped at the script's length.
  const std::size_t limit = std::min<std::size_t>(fail_lineno > 1 ? static_cast<std::size_t>(fail_lineno - 1) : 0,
                                                   lines.size());
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < limit; ++i) {
    // Each line is matched alone, so a call whose quoted name stands on the next line is not
    // found.
    for (const auto& m : creation.find_all(lines[i])) {
      std::string name, kind = "object";
      for (std::size_t g = 1; g <= 4; ++g) {
        if (m.matched(g)) {
          name = std::string(m.group(g));
          kind = kinds[g - 1];
          break;
        }
      }
      entries.push_back("line " + std::to_string(i + 1) + ": " + (name.empty() ? kind : name + " (" + kind + ")"));
    }
  }
  if (entries.empty()) return "(no object/material creation calls detected before the failing line)";
  std::string out;
  for (std::size_t i = 0; i < entries.size() && i < 40; ++i) {
    if (i > 0) out += '\n';
    out += entries[i];
  }
  // With 43 entries the text holds 40 lines and then "... (+3 more)".
  if (entries.size() > 40) out += "\n... (+" + std::to_string(entries.size() - 40) + " more)";
  return out;
}

std::string three_d_script_from_reply(std::string_view text) {
  // The fence ```, an optional tag python / py / bpy (any case), blanks or tabs, a line break,
  // then the shortest body up to the next ```. Scanned by hand: one linear pass, whatever the
  // reply's size.
  const std::string_view value = text::trim(text);
  auto opening_end = [&](std::size_t at) -> std::size_t {  // where the body starts, or npos
    // A tag counts only if nothing but blanks follows it on the line, so python3 matches none of
    // the four and that fence is skipped. The empty tag stands for a bare fence.
    for (std::string_view tag : {"python", "py", "bpy", ""}) {
      std::size_t i = at;
      if (value.size() - i < tag.size() || !text::iequals_ascii(value.substr(i, tag.size()), tag)) continue;
      i += tag.size();
      while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
      if (i < value.size() && value[i] == '\r') ++i;
      if (i < value.size() && value[i] == '\n') return i + 1;
    }
    return std::string_view::npos;
  };
  // Advancing by one character lets a run of four backticks match at its second position.
  for (std::size_t at = value.find("```"); at != std::string_view::npos; at = value.find("```", at + 1)) {
    const std::size_t body = opening_end(at + 3);
    if (body == std::string_view::npos) continue;
    const std::size_t close = value.find("```", body);
    if (close == std::string_view::npos) return std::string(value);  // no later fence can close either
    return std::string(text::trim(value.substr(body, close - body)));
  }
  return std::string(value);
}

}  // namespace morvat::three_d
