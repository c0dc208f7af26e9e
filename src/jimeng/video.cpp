/*
 * Translates a video request into one tool command, runs it and stores the videos it names.
 * References without a usable address are dropped first; what remains, together with the
 * multimodal flag, picks the sub-command. The chosen branch turns its references into local files
 * before the run, so a bad reference fails the call without starting the tool. The temporary files
 * live until the function is left.
 */
#include "jimeng/video.hpp"

#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/text.hpp"
#include "jimeng/launch.hpp"
#include "jimeng/mapping.hpp"
#include "jimeng/outputs.hpp"
#include "jimeng/references.hpp"
#include "jimeng/result.hpp"
#include "providers/image_tasks.hpp"

namespace morvat::jimeng {

namespace {

// These limits apply to multimodal2video, where surplus references are dropped without an error.
// The frame commands below do not use kMaxImages.
constexpr std::size_t kMaxImages = 9;
constexpr std::size_t kMaxVideos = 3;
constexpr std::size_t kMaxAudios = 3;

// Items whose text, trimmed, is not empty, kept as they are.
std::vector<std::string> non_blank(const std::vector<std::string>& items) {
  std::vector<std::string> kept;
  for (const std::string& item : items) {
    if (!text::trim(item).empty()) kept.push_back(item);
  }
  return kept;
}

}  // namespace

generation::VideoGenerationResult generate_jimeng_video(const JimengCall& call,
                                                        const models::CanvasVideoRequest& payload) {
  // The pointers refer into payload.images, which the caller keeps alive for the whole call.
  std::vector<const models::AIReference*> images;
  for (const models::AIReference& ref : payload.images) {
    if (!jimeng_video_ref_url(ref).empty()) images.push_back(&ref);
  }
  const std::vector<std::string> videos = non_blank(payload.videos);
  std::vector<std::string> audios = non_blank(payload.audios);
  if (audios.size() > kMaxAudios) audios.resize(kMaxAudios);
  const std::string duration = std::to_string(jimeng_video_duration(Json(payload.duration), payload.model));
  const std::string poll = std::to_string(jimeng_poll_seconds(call.config));
  // Joined to its flag, the prompt stays one argument: a leading "-" is not read as another flag,
  // and an empty prompt still gives a non-empty item.
  const std::string prompt = "--prompt=" + payload.prompt;

  // Declared at function level because the tool reads these files during the run; in a narrower
  // scope they would be deleted before it starts. The destructor also covers every throw below.
  TempFiles temps;
  const auto local = [&](const std::string& ref, std::string_view kind) {
    return jimeng_cli_path_arg(call.config, jimeng_prepare_local_media(call, ref, kind, temps));
  };
  std::vector<std::string> args;
  // A single video or audio is enough to force this branch, since the other commands built here
  // have no flag for them. With the multimodal flag set it is taken even without references.
  if (payload.multimodal || !videos.empty() || !audios.empty()) {
    std::vector<std::string> files;
    for (std::size_t i = 0; i < images.size() && i < kMaxImages; ++i) {
      files.push_back("--image=" + local(jimeng_video_ref_url(*images[i]), "image"));
    }
    for (std::size_t i = 0; i < videos.size() && i < kMaxVideos; ++i) files.push_back("--video=" + local(videos[i], "video"));
    for (const std::string& audio : audios) files.push_back("--audio=" + local(audio, "audio"));
    args = {"multimodal2video", prompt, "--duration=" + duration, "--poll=" + poll};
    if (const std::string ratio = jimeng_video_ratio_arg(payload.aspect_ratio); !ratio.empty()) {
      args.push_back("--ratio=" + ratio);
    }
    jimeng_append_model_resolution_args(args, payload, true);
    args.insert(args.end(), files.begin(), files.end());
  } else if (images.size() >= 2) {
    // The first image of each role wins: with first_frame, first_frame, last_frame, images one and
    // three are used and the second is ignored. If either role is missing, all images go to
    // multiframe2video in request order.
    const models::AIReference* first = nullptr;
    const models::AIReference* last = nullptr;
    for (const models::AIReference* ref : images) {
      const std::string role = jimeng_video_ref_role(*ref);
      if (first == nullptr && role == "first_frame") first = ref;
      if (last == nullptr && role == "last_frame") last = ref;
    }
    if (first != nullptr && last != nullptr) {
      const std::string first_path = local(jimeng_video_ref_url(*first), "image");
      const std::string last_path = local(jimeng_video_ref_url(*last), "image");
      args = {"frames2video", "--first=" + first_path, "--last=" + last_path, prompt, "--duration=" + duration,
              "--poll=" + poll};
    } else {
      std::vector<std::string> paths;
      for (const models::AIReference* ref : images) paths.push_back(local(jimeng_video_ref_url(*ref), "image"));
      args = {"multiframe2video", "--images=" + text::join(paths, ","), prompt, "--duration=" + duration,
              "--poll=" + poll};
    }
    jimeng_append_model_resolution_args(args, payload, true);
  } else if (images.size() == 1) {
    const std::string path = local(jimeng_video_ref_url(*images.front()), "image");
    // image2video is built without a ratio, so a single image with a usable ratio goes through
    // multimodal2video instead.
    if (const std::string ratio = jimeng_video_ratio_arg(payload.aspect_ratio); !ratio.empty()) {
      args = {"multimodal2video", "--image=" + path, prompt, "--duration=" + duration, "--ratio=" + ratio,
              "--poll=" + poll};
    } else {
      args = {"image2video", "--image=" + path, prompt, "--duration=" + duration, "--poll=" + poll};
    }
    jimeng_append_model_resolution_args(args, payload, true);
  } else {
    // Unlike the other branches, this one sends a ratio every time, "16:9" when the request has
    // none.
    args = {"text2video", prompt, "--duration=" + duration,
            "--ratio=" + (payload.aspect_ratio.empty() ? std::string("16:9") : payload.aspect_ratio),
            "--video_resolution=" + jimeng_video_resolution(payload.model, payload.resolution), "--poll=" + poll};
    if (const std::string version = jimeng_video_model_version(payload.model); !version.empty()) {
      args.push_back("--model_version=" + version);
    }
  }

  // The deadline has to lie beyond the tool's own poll wait, or the run would be cut while still
  // polling: a poll of 60 s gives 240 s.
  Json raw = call.run(args, std::chrono::seconds(jimeng_poll_seconds(call.config) + 180));
  std::vector<std::string> urls = jimeng_store_outputs(call, raw, "video");
  // Read out beforehand because raw is moved in the next call, whose arguments have no fixed order
  // of evaluation.
  const std::string submit_id = jimeng_submit_id(raw);
  return generation::make_video_generation_result(std::move(urls), submit_id.empty() ? Json(nullptr) : Json(submit_id),
                                                  std::move(raw));
}

// The returned function owns its copy of the services, but their config and client are references,
// so both must outlive the generator.
generation::JimengVideoGenerator jimeng_video_generator(JimengServices services) {
  return [services = std::move(services)](const models::CanvasVideoRequest& request, bool peer_is_loopback,
                                          const providers::CancelSignal& cancel) {
    return generate_jimeng_video(services.call(peer_is_loopback, cancel.flag()), request);
  };
}

}  // namespace morvat::jimeng
