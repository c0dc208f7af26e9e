#pragma once
// Videos on a hosted RunningHub model (OpenAPI v2), what canvas video calls for a RunningHub
// provider: the registry definition, a body from its parameter schema and the request, up to ten
// references uploaded, the task submitted and waited for unless the answer already names videos,
// and every result video copied into the results folder. Blocks its thread.
#include "core/json.hpp"
#include "generation/image_saver.hpp"
#include "models/generation.hpp"
#include "runninghub/context.hpp"
#include "runninghub/run_services.hpp"

namespace morvat::runninghub {

// The body of a video model: prompt, then aspectRatio, ratio, size, duration, resolution,
// generateAudio and watermark for the schema's fields of those names, the reference URLs (first
// and last frame, a list, or one), the schema's typed defaults.
Json runninghub_video_body(const Json& params, const models::CanvasVideoRequest& payload,
                           const std::vector<std::string>& references);

// {videos: the local URLs of the saved videos (the remote URL of one that could not be saved),
// task_id, raw}. Fails with 400 (no key, an endpoint on another origin), 502 "RunningHub
// 视频生成成功但没有返回视频：…", the poller's 502 and 504, the client's status error for a submit
// or upload outside 2xx, transport and decoding failures.
Json generate_runninghub_video(const Context& ctx, const RunServices& run, const models::CanvasVideoRequest& payload,
                               const Json& provider, const generation::MediaSaveDeps& saving);

}  // namespace morvat::runninghub
