/*
 * Turns an upscaling request into one run of the local generation pipeline. The request's settings
 * are normalized first and must select the local engine; then the source picture is found,
 * measured and copied under a fresh name, and node patches pointing at that copy go to generate().
 * The refusals come before the copy, so a request turned down for its settings or its source
 * leaves no new file. Failures caught at each stage become an Error with that stage's status.
 */
#include "comfy/visual_fidelity.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/value.hpp"
#include "media/store.hpp"
#include "skills/visual_fidelity.hpp"

namespace morvat::comfy {

namespace fs = std::filesystem;

Json generate_visual_fidelity(const models::VisualFidelityRequest& body, bool from_loopback, const RunServices& s) {
  std::string skill, target, mode;
  try {
    skill = skills::normalize_skill(Json(body.skill));
    target = skills::normalize_target_resolution(Json(body.target_resolution), skill);
    mode = skills::normalize_provider_mode(Json(body.provider_mode));
    const auto& engine = skills::provider_for(skill, target, Json(mode), body.internal_mode && from_loopback);
    // Mode and provider id must both match: the patches below address the node ids of one engine's
    // workflow, so another engine that also runs locally must not get through.
    if (engine.mode() != skills::PROVIDER_MODE_LOCAL || engine.provider_id() != skills::LOCAL_SR_PROVIDER.provider_id()) {
      throw Error(409, "CLOUD_ROUTE_REQUIRED: 商业视觉保真请求必须经 VRTN Cloud 路由。");
    }
  } catch (const skills::VisualFidelityError& e) {
    throw Error(409, e.code() + ": " + e.message());
  }

  const auto source = media::output_file_from_url(s.loc, body.source_url);
  if (!source) throw Error(400, "SOURCE_IMAGE_INVALID: 请先上传本地图片后再进行高清放大。");
  std::pair<int, int> size;
  try {
    size = skills::image_dimensions(*source);
  } catch (const skills::VisualFidelityError& e) {
    throw Error(400, e.code() + ": " + e.message());
  }

  // Twelve random hex digits keep runs of the same picture apart, as in
  // "fidelity_3fa9c1d2e4b7_photo.png". copy_file is called without an overwrite option, so a name
  // already taken ends in the 503 below.
  const std::string copy_name = "fidelity_" + ids::uuid4_hex().substr(0, 12) + "_" + source->filename().string();
  const fs::path copy = media::output_path_for(s.loc, copy_name, "input");
  try {
    fs::create_directories(copy.parent_path());
    fs::copy_file(*source, copy);
    fs::last_write_time(copy, fs::last_write_time(*source));
  } catch (const fs::filesystem_error&) {
    throw Error(503, "SOURCE_COPY_FAILED: 无法准备本地保真任务素材。");
  }
  const auto [tw, th] = skills::target_dimensions(size.first, size.second, target);
  // Both resolution inputs get the longer side: a 3840 x 2160 target sends 3840 twice.
  const std::int64_t long_edge = std::max(tw, th);

  models::GenerateRequest request;
  request.prompt = "";
  request.workflow_json = skills::LOCAL_SR_PROVIDER.workflow_json();
  // The outer keys are node ids and the inner keys their inputs, so they must change together with
  // the workflow named above.
  request.params = {{"78", {{"image", copy_name}}},
                    {"172", {{"resolution", long_edge}, {"max_resolution", long_edge}}},
                    {"74", {{"filename_prefix", "morvat_true_upscale"}}}};
  request.type = "visual-fidelity";
  request.client_id = "visual-fidelity-" + ids::uuid4_hex();
  request.workflow_params = {{"visual_fidelity",
                              {{"skill", skill},
                               {"provider_mode", mode},
                               {"source_path", copy.string()},
                               {"source_image_id", source->filename().string()},
                               {"target_resolution", target},
                               {"detail_level", body.detail_level},
                               {"denoise_level", body.denoise_level},
                               {"sharpening", body.sharpening},
                               {"restore_level", body.restore_level}}}};
  Json result = generate(request, s);
  const Json* success = value::get(result, "success");
  // Only an explicit false is a failure; a result without "success" is returned as it is.
  if (success != nullptr && *success == false) {
    const Json* error = value::get(result, "error");
    std::string text = error == nullptr || error->is_null() ? "" : error->is_string() ? error->get<std::string>() : value::text_form(*error);
    throw Error(502, text.empty() ? std::string("本地高清放大失败。") : text);
  }
  return result;
}

}  // namespace morvat::comfy
