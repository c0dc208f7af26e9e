/*
 * Builds the JSON body of one APIMart video task from a canvas request. build_apimart_video_body
 * passes references through the supplied ApimartUploader, which answers with a usable address or
 * an ERR: text, and checks each answer before adding it to a payload list. Videos go first, then
 * images, then audios, and a refusal at one stage keeps the later ones from uploading. Duration,
 * size and resolution come from small normalising functions, with the Ark rules taking over for
 * Seedance 2 models. The trusted-asset step follows all uploads because it needs the accepted
 * counts.
 */
#include "generation/video_apimart.hpp"

#include <array>
#include <cstdlib>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/numbers.hpp"
#include "core/tables.hpp"
#include "core/text.hpp"
#include "generation/video_ark.hpp"
#include "helpers/common.hpp"
#include "helpers/protocols.hpp"
#include "media/apimart_uploads.hpp"
#include "media/handoff_rules.hpp"
#include "media/video_inputs.hpp"
#include "skills/readings.hpp"

namespace morvat::generation {

namespace {

constexpr std::size_t kMaxVideos = 3;
constexpr std::size_t kMaxImages = 9;
constexpr std::size_t kMaxAudios = 3;
constexpr std::string_view kDefaultModel = "doubao-seedance-2.0";
constexpr std::string_view kDefaultResolution = "480p";

using Failure = std::pair<std::string, std::string>;  // the reference as given, the reason

// The reason an uploader's answer gives, or `fallback` when it gives none.
std::string reason_of(const std::string& answer, std::string fallback) {
  // Drops the four-character marker, so "ERR:too large" gives "too large". A bare "ERR:" gives an
  // empty reason, as the fallback serves only answers without the marker.
  return answer.starts_with("ERR:") ? answer.substr(4) : std::move(fallback);
}

[[noreturn]] void refuse(std::string_view head, const Failure& failure, std::string_view tail = "") {
  throw Error(400, std::string(head) + invalid_video_image_preview(Json(failure.first)) + "\n原因：" +
                       failure.second + std::string(tail));
}

std::string image_role(const models::AIReference& ref) {
  std::string role = text::lower(text::trim(ref.role));
  // Character roles are folded into reference_image, so a character sheet takes part in the first,
  // role-filtered image pass.
  if (tables::contains(CHARACTER_REFERENCE_ROLES, role)) role = "reference_image";
  return role;
}

}  // namespace

ApimartUploader apimart_uploader(const media::CloudCall& call, const Json& provider) {
  // call is captured by reference and provider by copy, so the returned function must not be used
  // after call is gone.
  return [&call, provider](std::string_view kind, const Json& ref) {
    return media::upload_media_for_apimart(call, provider, ref, kind);
  };
}

std::int64_t apimart_video_duration(const Json& duration, std::string_view model) {
  const std::int64_t value = skills::whole_number(duration).value_or(5);
  // Underscores become hyphens, so that Omni_Flash is recognised as well.
  const std::string name = text::replace_all(text::lower(text::trim(model)), "_", "-");
  if (name.find("omni-flash") != std::string::npos) {
    constexpr std::array<std::int64_t, 4> kAllowed = {4, 6, 8, 10};
    std::int64_t best = kAllowed.front();
    for (std::int64_t candidate : kAllowed) {
      // The strict comparison keeps the earlier, smaller value on a tie: 5 is one away from both 4
      // and 6 and gives 4, 9 gives 8, and 12 gives 10.
      if (std::llabs(candidate - value) < std::llabs(best - value)) best = candidate;
    }
    return best;
  }
  return num::clamp<std::int64_t>(value, 4, 15);
}

std::string apimart_video_size(const Json& size) {
  std::string text = helpers::value_text(size);
  if (text.empty()) text = "16:9";
  text = std::string(text::trim(text));
  if (text == "keep_ratio") return "adaptive";
  constexpr tables::Texts<7> kAllowed = {"16:9", "9:16", "1:1", "4:3", "3:4", "21:9", "adaptive"};
  return tables::contains(kAllowed, text) ? text : "16:9";
}

std::string invalid_video_image_preview(const Json& value) {
  const std::string text = helpers::value_text(value);
  if (text.starts_with("data:")) {
    const std::size_t marker = text.find(";base64,");
    return (marker == std::string::npos ? text : text.substr(0, marker)) + ";base64,...";
  }
  return text::cp_cut(text, 120);
}

Json build_apimart_video_body(const models::CanvasVideoRequest& request, const ApimartUploader& upload,
                              const Config& config) {
  // Videos first: one unusable video refuses the request before anything else is uploaded.
  std::vector<std::string> video_payload;
  // Failures are gathered, not thrown at once, so the remaining videos are still uploaded before
  // the refusal names the first bad one.
  std::vector<Failure> invalid_videos;
  for (std::size_t i = 0; i < request.videos.size() && i < kMaxVideos; ++i) {
    const std::string ref(text::trim(request.videos[i]));
    if (ref.empty()) continue;
    const std::string answer = upload("video", Json(ref));
    if (media::valid_apimart_video_image_input(Json(answer))) {
      video_payload.push_back(answer);
    } else {
      invalid_videos.emplace_back(ref, reason_of(answer, media::apimart_video_reference_error(config, Json(ref))));
    }
  }
  if (!invalid_videos.empty()) refuse("输入视频无法转换为 APIMart 支持的格式：", invalid_videos.front());

  const std::size_t image_count = std::min(request.images.size(), kMaxImages);
  const bool character_sheet = has_character_reference(request.images);

  // Images: the frame and reference roles first; when none of those can be used, every image.
  std::vector<std::string> image_payload;
  std::vector<Failure> invalid_images;
  // With true it takes only images whose role is a frame or a reference, with false all of the
  // first nine that have a URL. Once the first pass yields an image the second does not run, so of
  // one usable first_frame and one image without a role only the first_frame is sent.
  const auto upload_images = [&](bool by_role) {
    for (std::size_t i = 0; i < image_count; ++i) {
      const models::AIReference& ref = request.images[i];
      if (ref.url.empty()) continue;
      if (by_role) {
        const std::string role = image_role(ref);
        if (role != "reference_image" && role != "first_frame" && role != "last_frame") continue;
      }
      const std::string answer = upload("image", Json(ref.url));
      if (media::valid_apimart_video_image_input(Json(answer))) {
        image_payload.push_back(answer);
      } else {
        invalid_images.emplace_back(ref.url, reason_of(answer, "未知错误"));
      }
    }
  };
  upload_images(true);
  // The second pass starts again from the first image, so references that failed in the first are
  // uploaded once more. The front of invalid_images remains the earliest failure.
  if (image_payload.empty()) upload_images(false);
  // One usable image is enough; failures of the others are then not reported. invalid_images can
  // be empty here when every image had an empty URL, hence the substitute reason.
  if (!request.images.empty() && image_payload.empty()) {
    refuse("输入图片无法转换为视频接口支持的格式：",
           invalid_images.empty() ? Failure{"", "未知错误"} : invalid_images.front(),
           "\n请确认本地文件存在且不超过 10MB；VEO3.1 需要图片是 APIMart 可访问的 http/https / asset:// / data URL。");
  }

  const std::string model = helpers::selected_model(Json(request.model), kDefaultModel);
  std::int64_t duration = apimart_video_duration(Json(request.duration), model);
  std::string resolution = request.resolution.empty() ? std::string(kDefaultResolution) : request.resolution;
  // Both values are taken anew from the request, not from the results above. With the default
  // model, 5 seconds and no resolution become 4 seconds at 720p, although the general rules gave 5
  // and 480p.
  if (is_volcengine_seedance2_model(model)) {
    duration = volcengine_video_duration(Json(request.duration), model);
    resolution = volcengine_video_resolution(Json(request.resolution), model);
  }
  std::string prompt = request.prompt;
  if (character_sheet) prompt += "\n" + std::string(CHARACTER_IDENTITY_LOCK_TEXT);

  Json body = Json::object();
  body["prompt"] = prompt;
  body["model"] = model;
  body["duration"] = duration;
  // aspect_ratio wins; size is read only when it is empty.
  body["size"] = apimart_video_size(Json(request.aspect_ratio.empty() ? request.size : request.aspect_ratio));
  body["resolution"] = resolution;
  if (!image_payload.empty()) body["image_urls"] = image_payload;
  if (!video_payload.empty()) body["video_urls"] = video_payload;

  std::vector<std::string> audio_payload;
  std::vector<Failure> invalid_audios;
  for (std::size_t i = 0; i < request.audios.size() && i < kMaxAudios; ++i) {
    const std::string ref(text::trim(request.audios[i]));
    if (ref.empty()) continue;
    const std::string answer = upload("audio", Json(ref));
    if (media::valid_apimart_video_image_input(Json(answer))) {
      audio_payload.push_back(answer);
    } else {
      invalid_audios.emplace_back(ref, reason_of(answer, "未知错误"));
    }
  }
  if (!invalid_audios.empty()) refuse("参考音频无法转换为 APIMart 支持的地址：", invalid_audios.front());
  if (!audio_payload.empty()) body["audio_urls"] = audio_payload;

  // Has to follow every upload, because it takes the numbers of accepted references, not of
  // requested ones: three reference images of which one failed count as two.
  if (request.trusted_asset) {
    body["prompt"] = media::apply_trusted_asset_prompt_index(
        body["prompt"], static_cast<std::int64_t>(image_payload.size()),
        static_cast<std::int64_t>(video_payload.size()), static_cast<std::int64_t>(audio_payload.size()));
  }
  // Tested for presence, so a seed of 0 is still sent.
  if (request.seed) body["seed"] = *request.seed;
  if (request.return_last_frame) body["return_last_frame"] = true;
  if (request.generate_audio) body["generate_audio"] = true;
  return body;
}

}  // namespace morvat::generation
