#pragma once
// Images on RunningHub, the "runninghub" row of image generation's adapter table. A model id that
// names a saved AI app or workflow hands the whole run to the classic task API (entry_runs.hpp);
// any other runs on a hosted model of the OpenAPI v2: its registry definition, a body from its
// parameter schema, the references uploaded, the task submitted and, unless the answer already
// holds the image, waited for. Blocks its thread; every wait goes through the run's clock and
// cancel signal.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "generation/image_generation.hpp"
#include "runninghub/context.hpp"
#include "runninghub/run_services.hpp"
#include "runninghub/workflow_store.hpp"

namespace morvat::runninghub {

// The body a hosted image model is sent (prompt, aspectRatio or ratio, resolution, width and
// height, quality "medium", the reference URLs under the schema's image key, the schema's typed
// defaults), in that order; `references` are the URLs already uploaded.
Json runninghub_image_body(const Json& params, std::string_view prompt, std::string_view size,
                           std::string_view aspect_ratio, const std::vector<std::string>& references);

// The image run. Fails with 400 (no key, an endpoint on another origin), 502 "RunningHub 未返回
// taskId 或图片结果：…", the poller's 502 and 504, the client's status error for a submit or upload
// outside 2xx, and transport and decoding failures as they are.
generation::ImageAnswer generate_runninghub_provider_image(const Context& ctx, const RunServices& run,
                                                           const WorkflowStore& workflows,
                                                           const generation::AdapterRequest& request);

// Polls "query" every 2 s until the state is finished (the answer), failed (502 "RunningHub 任务失败：…")
// or an image can already be read (a synthetic answer {data: {results: [image]}}); 504 "RunningHub
// 生图任务超时：…" after 1800 s.
Json wait_for_runninghub_image_task(const Context& ctx, const RunServices& run, const Json& provider,
                                    const std::string& task_id, const http::Timeouts& timeouts);

// Polls "query" every 3 s until the state is finished (the answer) or failed (502 "RunningHub
// 任务失败：" and the reason), or, for the kind "video", the answer holds video URLs; 504 "RunningHub
// 任务超时：…" after 1800 s.
Json wait_for_runninghub_openapi_task(const Context& ctx, const RunServices& run, const Json& provider,
                                      const std::string& task_id, const http::Timeouts& timeouts,
                                      std::string_view output_kind = "");

// The adapter-table row: each call builds its context from the generation's dependencies.
generation::ImageAdapter runninghub_image_adapter(const WorkflowStore& workflows, RandomSource& random,
                                                  std::function<int()> server_port);

// One OpenAPI v2 JSON call on the run's client: the bearer headers, no redirect, the cancel flag; a
// status outside 2xx is the client's status error; the answer decoded, the key masked in its texts. `may_repeat`: a task query,
// which may use a kept connection (a submit never does).
Json runninghub_openapi_post(const Context& ctx, const Json& provider, const std::string& url, const Json& body,
                             const http::Timeouts& timeouts, bool may_repeat = false);

}  // namespace morvat::runninghub
