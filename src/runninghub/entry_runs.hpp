#pragma once
// One image on a saved AI app or workflow through the classic task API: the references uploaded
// (at most ten, one after another), the enabled fields filled into a nodeInfoList, the task
// created and its outputs asked for every 2.5 s until the first usable output, a failure or
// 1800 s. Blocks its thread; every request carries the cancel flag and every pause ends at once
// when the run is cancelled.
#include <string_view>

#include "core/json.hpp"
#include "generation/image_generation.hpp"
#include "runninghub/context.hpp"
#include "runninghub/run_services.hpp"

namespace morvat::runninghub {

// The nodeInfoList of the entry's enabled fields (exactly true) in field order; `uploaded` are the
// RunningHub file names of the references in order. Media fields take the upload at their media
// position (an image field without one only when required, with its default); the others, first
// rule that applies: an override from workflow_params, the prompt for a prompt-role field (its
// default when the prompt is empty), a random value for a number field marked random, else the
// default. Items without node id or field name are left out; seeds out of range are folded.
Json runninghub_entry_node_info_list(const Json& fields, const std::vector<std::string>& uploaded,
                                     std::string_view prompt, const Json& workflow_params, RandomSource& random);

// The run of `entry` (a configuration from runninghub_entry_config_from_model): {image {type
// "url", value: the first output that is an http(s), "/output/" or "/assets/" address}, raw: the
// last outputs reply}. Fails with 400 without a key, the upload's errors, 502 (a refused create:
// its msg or "RunningHub 提交失败：…"; "RunningHub 未返回 taskId：…"; "RunningHub 任务无图片输出：…";
// "RunningHub 任务失败：…") and 504 "RunningHub 任务超时：…"; transport and decoding failures pass.
generation::ImageAnswer generate_runninghub_entry_image(const Context& ctx, const RunServices& run,
                                                        std::string_view prompt, const Json& reference_images,
                                                        const Json& provider, const Json& entry,
                                                        const Json& workflow_params);

}  // namespace morvat::runninghub
