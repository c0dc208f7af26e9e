/*
 * Runs a stored workflow with the values a user typed into its configured fields. run_workflow
 * checks the name and the file, has workflow_run_params turn the entered values into node patches,
 * and passes both to generate(). Conversion never refuses a value: what does not fit the field's
 * type goes on unchanged.
 */
#include "comfy/workflow_run.hpp"

#include <cmath>
#include <optional>
#include <system_error>

#include "comfy/workflows.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"
#include "core/value.hpp"

namespace morvat::comfy {

namespace {

// The value as a float the way the workflow forms send numbers (numbers, booleans, numeric text).
std::optional<double> as_float(const Json& v) {
  std::optional<double> d;
  if (v.is_boolean()) d = v.get<bool>() ? 1.0 : 0.0;
  else if (v.is_number()) d = v.get<double>();
  else if (v.is_string()) d = num::parse_float(v.get_ref<const std::string&>());
  // Infinity and NaN count as no number, which also keeps them away from the integer cast in
  // convert.
  if (d && !std::isfinite(*d)) return std::nullopt;
  return d;
}

Json convert(const models::WorkflowField& field, const Json& v) {
  if (field.type == "number" || field.type == "slider") {
    const auto d = as_float(v);
    if (!d) return v;
    // A step of 0.05 keeps 0.75 as it is; a step of 1, 0 or none cuts 7.9 to 7 and -7.9 to -7.
    if (field.step && *field.step != 0 && *field.step < 1) return *d;
    return static_cast<std::int64_t>(std::trunc(*d));
  }
  if (field.type == "boolean") return value::truthy(v);
  if (field.type == "dropdown" && v.is_string()) {
    const std::string_view s = text::trim(v.get_ref<const std::string&>());
    if (s.empty()) return v;
    // "1.5" becomes a number here. Option names containing an "e" or a dot come this way too and
    // stay text when they do not parse.
    if (s.find_first_of(".eE") != std::string_view::npos) {
      const auto d = num::parse_float(s);
      return d && std::isfinite(*d) ? Json(*d) : v;
    }
    // For text made only of dashes the search gives npos; min() turns that into the size, so
    // substr yields an empty rest instead of throwing.
    const auto digits = s.substr(std::min(s.find_first_not_of('-'), s.size()));
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
      const auto n = num::parse_int(s);
      return n ? Json(*n) : v;
    }
  }
  return v;
}

}  // namespace

Json workflow_run_params(const models::WorkflowConfig& config, const Json& fields) {
  Json patches = Json::object();
  for (const auto& field : config.fields) {
    if (field.node.empty() || field.input.empty()) continue;
    const Json* entered = value::get(fields, field.id);
    if (entered == nullptr) continue;
    // When two fields share a node and input, the later one in the config wins.
    patches[field.node][field.input] = convert(field, *entered);
  }
  return patches;
}

Json run_workflow(const std::filesystem::path& dir, std::string_view name, const models::WorkflowRunRequest& body,
                  const RunServices& s) {
  // The name is checked before the disk is touched, so a bad name answers 400 and not 404.
  const auto path = workflow_path_from_name(dir, name);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw Error(404, "Workflow not found");
  models::GenerateRequest request;
  request.prompt = "";
  request.workflow_json = std::string(name);
  request.params = workflow_run_params(body.config, body.fields);
  request.type = "workflow-test";
  request.client_id = body.client_id.empty() ? ids::uuid4() : body.client_id;
  return generate(request, s);
}

}  // namespace morvat::comfy
