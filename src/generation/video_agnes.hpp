#pragma once
// The Agnes video gateway's own dialect: an explicit pixel size, frame count and frame rate,
// reference images as URLs the gateway fetches (local pictures published on a temporary file
// host first), one or several images (key-frame mode), and a video id followed on the gateway's
// query endpoint with growing pauses. Blocks its thread.
#include <string>
#include <utility>

#include "core/json.hpp"
#include "generation/video_call.hpp"
#include "generation/video_result.hpp"
#include "media/handoff.hpp"
#include "models/generation.hpp"

namespace morvat::generation {

// (width, height): the base size of the ratio ("16:9" when empty; 1152x768 for an unknown one)
// scaled by the resolution (480p 0.625, 1080p 1.5, anything else 1), each side a multiple of 8
// (the eighth rounded half to even) and at least 64.
std::pair<int, int> agnes_video_dimensions(std::string_view aspect_ratio = "", std::string_view resolution = "");

// (num_frames, frame_rate): seconds 1..18 (5 when empty, zero or not a whole number; fractions
// cut), frame rate 1..60 (24 likewise), frames 8n+1 within 9..441 nearest to seconds x rate.
std::pair<int, int> agnes_video_frame_count(const Json& duration, const Json& fps = Json(24));

// A URL the gateway can fetch for one reference: "" without a URL, an http(s) URL (exact case) as
// it is, anything else published on a temporary file host (its 400/404/502 pass on).
std::string agnes_video_image_url(const media::Handoff& handoff, const models::AIReference& ref);

// Follows one gateway video: waits 5 s, then x1.35 up to 12 s, asking root/agnesapi?video_id=&
// model_name= and then root/v1/videos/<id> until a success word or a video URL (the whole answer
// is returned), a failure word (502, humanized reason) or VIDEO_POLL_TIMEOUT (504 "Agnes
// 视频生成任务超时：<last answer, else the id>"). A pass in which neither URL answers passes its
// last failure on (http::ClientError, kind Status for any status outside 2xx; 502 "Agnes
// 视频接口返回非 JSON 响应（状态 N）：…" for a body that is no JSON); 502 "Agnes 视频任务查询失败：<id>"
// when the answer is JSON null (or no object) and nothing failed.
Json wait_for_agnes_video_task(const VideoCall& call, const Json& provider, const std::string& video_id,
                               const std::string& model);

// Publishes the first four images, submits to base_url/v1/videos, follows the video id (or the
// task id through the generic wait), copies the videos into the results folder and answers
// {videos, task_id, video_id, raw}. Upstream statuses leave as http::ClientError (Status) and
// transport failures as its other kinds; 502 "Agnes 视频生成成功但没有返回视频：…" without a video.
VideoGenerationResult generate_agnes_video(const VideoCall& call, const models::CanvasVideoRequest& request,
                                           const Json& provider, const std::string& base_url,
                                           const std::string& requested_model);

}  // namespace morvat::generation
