#pragma once
// One canvas video node's request run on the Jimeng tool: the sub-command follows from the
// references (text2video, image2video, frames2video, multiframe2video, multimodal2video), each
// reference used becomes a local file, the tool runs with its poll wait plus 180 s, and the
// videos it names are stored. The canvas video route's Jimeng slot.
#include "generation/video_result.hpp"
#include "jimeng/tool_call.hpp"
#include "models/generation.hpp"

namespace morvat::jimeng {

// {"videos", "task_id" (the reply's submit id, null when none), "raw"}. Reference, run and
// storing errors pass (JimengPendingError included); the call's temporary files are gone either
// way, the user's own files never touched.
generation::VideoGenerationResult generate_jimeng_video(const JimengCall& call,
                                                        const models::CanvasVideoRequest& payload);

generation::JimengVideoGenerator jimeng_video_generator(JimengServices services);

}  // namespace morvat::jimeng
