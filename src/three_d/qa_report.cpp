/*
 * Judges the output of a finished build and records the verdict as JSON. qa_outputs() tests the
 * output files, then reads the analysis record and after it the metadata record, which fills only
 * fields that are still null. add_analysis_findings() turns the analysis into warning and failure
 * strings inside the same report. The failures decide geometry_quality_pass, while the files and
 * the object count decide pass.
 */
#include "three_d/qa_report.hpp"

#include <optional>
#include <string>
#include <system_error>

#include "core/files.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"
#include "three_d/plan_values.hpp"

namespace morvat::three_d {
namespace {

// The error_code overloads turn a missing or unreachable file into false instead of an exception.
// On an error file_size() returns the largest possible value, so `ec` has to be tested along with
// the size.
bool nonempty_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  const auto size = fs::file_size(path, ec);
  return !ec && size > 0;
}

// nullopt: absent. An empty object with `readable` false: present but unreadable.
std::optional<Json> read_record(const fs::path& path, bool& readable) {
  // Set afresh on each call, so the caller can use one variable for several reads. Absent and
  // unreadable files both return nullopt, and this flag alone tells them apart.
  readable = true;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  try {
    auto data = files::read(path);
    if (data) {
      Json value = json::parse(*data, {.reject_bom = true});
      if (value.is_object()) return value;
    }
  } catch (const std::exception&) {
  }
  // Reached when the read gave no data, when reading or parsing threw, and when the JSON is valid
  // but not an object, such as a bare list.
  readable = false;
  return std::nullopt;
}

// Booleans and numeric text such as "9" do not count, so they never reach a threshold.
bool is_number(const Json& v) { return v.is_number_integer() || v.is_number_unsigned() || v.is_number_float(); }

// A number as the report writes it: integers plainly, reals in their shortest form with a
// fractional part (30.0, 12.5).
std::string number_text(const Json& v) {
  if (v.is_number_float()) return num::float_repr(v.get<double>());
  return json::dump(v);
}

// An entry that is not a string is shown as JSON, so it still produces a finding.
std::string name_text(const Json& v) { return v.is_string() ? v.get<std::string>() : json::dump(v); }

// A missing key or a value of another type reads as an empty list, so callers loop without checks
// and simply find nothing. The reference points into `record` or to the shared empty value.
const Json& list_at(const Json& record, const char* key) {
  static const Json empty = Json::array();
  auto it = record.find(key);
  return it != record.end() && it->is_array() ? *it : empty;
}

const Json& object_at(const Json& record, const char* key) {
  static const Json empty = Json::object();
  auto it = record.find(key);
  return it != record.end() && it->is_object() ? *it : empty;
}

// Limits are exclusive, and entries that are not numbers are skipped. The two lists are
// independent, so one value may land in both.
void add_analysis_findings(const Json& analysis, Json& warnings, Json& failures) {
  for (const Json& name : list_at(analysis, "disconnected_parts")) warnings.push_back("disconnected_part:" + name_text(name));
  for (const Json& name : list_at(analysis, "floating_objects")) warnings.push_back("floating_object:" + name_text(name));
  const Json& proportion = object_at(analysis, "proportion_error_pct");
  for (auto it = proportion.begin(); it != proportion.end(); ++it) {
    // A width of 30.0 gives the warning "proportion_drift:width:30.0%" here and the failure
    // "proportion:width:30.0%" in the next loop. 12.5 gives the failure only, and 8.0 gives
    // neither.
    if (is_number(*it) && it->get<double>() > 25.0) {
      warnings.push_back("proportion_drift:" + it.key() + ":" + number_text(*it) + "%");
    }
  }
  for (auto it = proportion.begin(); it != proportion.end(); ++it) {
    if (is_number(*it) && it->get<double>() > 8.0) failures.push_back("proportion:" + it.key() + ":" + number_text(*it) + "%");
  }
  const Json& ratio = object_at(analysis, "ratio_error_pct");
  for (auto it = ratio.begin(); it != ratio.end(); ++it) {
    if (is_number(*it) && it->get<double>() > 8.0) failures.push_back("ratio:" + it.key() + ":" + number_text(*it) + "%");
  }
  const Json& silhouette = object_at(analysis, "silhouette_error_pct");
  for (auto it = silhouette.begin(); it != silhouette.end(); ++it) {
    if (is_number(*it) && it->get<double>() > 5.0) {
      failures.push_back("silhouette:" + it.key() + ":" + number_text(*it) + "%");
    }
  }
  std::string status = text::upper(_text(member(analysis, "silhouette_status")));
  // An empty status is reported as "silhouette:unverified" rather than passing silently. Case does
  // not matter, and a status other than PASS is a warning, not a failure.
  if (status.empty()) status = "UNVERIFIED";
  if (status != "PASS") warnings.push_back("silhouette:" + text::lower(status));
  for (const Json& name : list_at(analysis, "missing_required_components")) {
    failures.push_back("missing_component:" + name_text(name));
  }
  const Json* coverage = member(analysis, "material_faces_ratio");
  // An absent ratio gives no warning, and neither does exactly 0.7.
  if (coverage != nullptr && is_number(*coverage) && coverage->get<double>() < 0.7) {
    warnings.push_back("low_material_coverage:" + number_text(*coverage));
  }
}

}  // namespace

Json qa_outputs(const ThreeDJobPaths& paths) {
  const fs::path out = resolve_output_dir(paths);
  Json report = Json::object();
  report["output_dir"] = out.string();
  report["blend_exists"] = nonempty_file(out / "model.blend");
  report["glb_exists"] = nonempty_file(out / "model.glb");
  report["preview_exists"] = nonempty_file(out / "preview.png");
  // Null means not known yet. The metadata step relies on it to see which fields it may fill.
  report["object_count"] = nullptr;
  report["mesh_count"] = nullptr;
  report["geometry_valid"] = nullptr;
  report["warnings"] = Json::array();
  report["quality_gate_failures"] = Json::array();

  bool readable = true;
  if (auto analysis = read_record(paths.logs / "qa_analysis.json", readable)) {
    for (const char* key : {"object_count", "mesh_count"}) {
      const Json* v = member(*analysis, key);
      // A count that is not an integer is left null, so the metadata can still supply one.
      if (v != nullptr && (v->is_number_integer() || v->is_number_unsigned())) report[key] = *v;
    }
    add_analysis_findings(*analysis, report["warnings"], report["quality_gate_failures"]);
    // Moved only after the findings and counts have been taken from it, since the move gives up
    // its content.
    report["geometry"] = std::move(*analysis);
  } else if (!readable) {
    report["geometry_readable"] = false;
  }
  if (auto metadata = read_record(out / "model_metadata.json", readable)) {
    for (const char* key : {"object_count", "mesh_count", "geometry_valid"}) {
      // The analysis takes precedence. Metadata values are copied whatever their type.
      if (report[key].is_null() && metadata->contains(key)) report[key] = (*metadata)[key];
    }
  } else if (!readable) {
    report["metadata_readable"] = false;
  }

  const Json& count = report["object_count"];
  // Only a known integer of 0 or less fails. An unknown count passes: null gives true, 12 gives
  // true, 0 gives false.
  const bool count_ok = !(count.is_number_integer() || count.is_number_unsigned()) || count.get<std::int64_t>() > 0;
  report["geometry_quality_pass"] = report["quality_gate_failures"].empty();
  // Quality-gate failures do not enter here, so a report can have pass true and
  // geometry_quality_pass false.
  report["pass"] = report["blend_exists"].get<bool>() && report["glb_exists"].get<bool>() &&
                   report["preview_exists"].get<bool>() && count_ok;
  write_json(paths.plan / "qa_report.json", report);
  return report;
}

}  // namespace morvat::three_d
