#pragma once
// What every video generator answers (the canvas video route's own submit path, RunningHub,
// Jimeng, the Agnes and Yuli gateways), and the slot through which the Jimeng tool's generator
// reaches the canvas video route.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "models/generation.hpp"

namespace morvat::providers {
class CancelSignal;  // providers/image_tasks.hpp
}

namespace morvat::generation {

// {"videos": local URLs of the stored copies in the upstream's order (the upstream URL of one
// that could not be stored), "task_id": the upstream id as the answer gave it (null when none),
// ["video_id": the Agnes gateway's video id], "raw": the final upstream answer}. Keys in this
// order. No generator answers an empty list: it fails instead.
using VideoGenerationResult = Json;

inline VideoGenerationResult make_video_generation_result(std::vector<std::string> videos, Json task_id, Json raw,
                                                          std::optional<std::string> video_id = std::nullopt) {
  VideoGenerationResult result = Json::object();
  result["videos"] = std::move(videos);
  result["task_id"] = std::move(task_id);
  if (video_id) result["video_id"] = std::move(*video_id);
  result["raw"] = std::move(raw);
  return result;
}

// The Jimeng tool's video generation: the request (prompt already trimmed), whether the peer is
// this machine's loopback address, and the signal that ends its wait when the program stops.
// Answers a VideoGenerationResult or throws jimeng::JimengPendingError for a task still queued
// (the App answers that 202); other failures are HTTP errors. Blocks its thread.
using JimengVideoGenerator = std::function<VideoGenerationResult(
    const models::CanvasVideoRequest& request, bool peer_is_loopback, const providers::CancelSignal& cancel)>;

}  // namespace morvat::generation
