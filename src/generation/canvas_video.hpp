#pragma once
// POST /api/canvas-video: one canvas video node's request turned into one upstream video
// generation. Jimeng and RunningHub entries go to their own generators; the Agnes gateway and the
// Yuli gateway's veo models to theirs; every other entry gets a body in its flavour (APIMart,
// Volcano Engine Ark, the Yuli gateway's classic API, a generic OpenAI-style API), which is
// submitted to the first candidate URL that takes it, polled until the task ends, and whose
// videos are copied into the results folder. Blocks its thread (run it on the outside-call
// executor).
#include <functional>

#include "core/json.hpp"
#include "generation/video_call.hpp"
#include "generation/video_result.hpp"
#include "models/generation.hpp"

namespace morvat::generation {

struct CanvasVideoServices {
  VideoCall call;
  // The Jimeng tool's generator; empty: a Jimeng entry is answered 501 naming the provider.
  JimengVideoGenerator jimeng = {};
  // A RunningHub model endpoint run (its upstream failures arrive as http::ClientError).
  std::function<VideoGenerationResult(const models::CanvasVideoRequest& request, const Json& provider)> runninghub = {};
};

// The route's work after the body's validation; `peer_is_loopback` is the request's trust
// (handed to the Jimeng generator). Answers a VideoGenerationResult or throws http::Error with
// the user's text (a still-queued Jimeng task escapes as jimeng::JimengPendingError).
VideoGenerationResult canvas_video(const CanvasVideoServices& s, models::CanvasVideoRequest request,
                                   bool peer_is_loopback);

}  // namespace morvat::generation
