#pragma once
// The Yuli gateway's veo 3.1 models: one multipart POST to /v1/videos carrying the request as
// text fields and at most one reference picture as a file, then the task polled like any other
// video task. Blocks its thread.
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/locations.hpp"
#include "generation/video_call.hpp"
#include "generation/video_result.hpp"
#include "helpers/remote_download.hpp"
#include "models/generation.hpp"

namespace morvat::http {
class Client;
}

namespace morvat::generation {

// The model name trimmed, lower-cased, without "_", "." and "-" (inner blanks stay).
std::string yuli_model_norm(const Json& model);
// True for the veo 3.1 names ("veo31", "veo31fast" once normalised).
bool yuli_is_veo_openai_model(const Json& model);
// "veo_3_1-fast" for the fast model, else "veo_3_1".
std::string yuli_openai_model_name(const Json& model);
// "9x16" for exactly "9:16" (trimmed), else "16x9".
std::string yuli_openai_size(const Json& aspect_ratio);
// Whole seconds as decimal text: fractions cut, text must be a whole number; unreadable, zero or
// less give "8". No upper bound.
std::string yuli_video_seconds(const Json& duration);

struct ReferenceFile {
  std::string name;
  std::string content;
  std::string mime;
};

// The picture to send: a data URL decoded, a stored file read ("/output/..." or "/assets/..."),
// or an http(s) URL (exact case) fetched once through `fetch` (its guard and byte cap; redirects
// are never followed). nullopt for anything else and for every failure, including a file or
// download over the byte cap.
std::optional<ReferenceFile> yuli_fetch_reference_bytes(http::Client& client, const Locations& loc,
                                                        helpers::RemoteFetchOptions fetch, const Json& ref_url);

// Posts model, prompt, seconds, size, watermark and the first image's reference file (when one
// can be had) as multipart to base_url/v1/videos, waits for the task unless the answer already
// names videos, copies them into the results folder and answers {videos, task_id, raw}. Upstream
// statuses leave as http::ClientError (Status, also below 400) and transport failures as its other
// kinds; 502 "玉玉API 视频接口返回非 JSON 响应（状态 N）：…" and 502 "视频生成成功但没有返回视频：…" are
// its own; the wait's failures pass on.
VideoGenerationResult generate_yuli_openai_video(const VideoCall& call, const models::CanvasVideoRequest& request,
                                                 const Json& provider, const std::string& base_url,
                                                 const std::string& requested_model);

}  // namespace morvat::generation
