#pragma once
// One image request turned into one generated image: `generate_ai_image` fixes the aspect-ratio
// contract, resolves the provider, prepares the prompt and hands the request to the matching
// provider adapter or to the OpenAI-compatible images call. The caller saves the returned image
// itself (image_saver.hpp).
//
// It blocks its caller: run it on a worker or background thread, never on an I/O thread. Every
// outside request carries the cancel flag, and a task wait ends promptly when it is cancelled.
// What the call needs of the running program is passed explicitly (GenerationDeps).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "diagnostics/console.hpp"
#include "generation/compiled_prompt.hpp"
#include "providers/image_tasks.hpp"

namespace morvat {
class Config;
struct Settings;
}  // namespace morvat
namespace morvat::http {
class Client;
struct Context;
}  // namespace morvat::http
namespace morvat::diagnostics {
class GenerationTraceLog;
}
namespace morvat::providers {
class ProviderStore;
}

namespace morvat::generation {

// What a provider gives back: the image result {"type": "url" | "b64", "value", "mime_type"?}
// and the answer it was taken from.
struct ImageAnswer {
  Json image;
  Json raw;
};

// An HTTP error that ended the wait for an upstream image task, carrying that task's id so the
// caller can store it and the user can ask for the task again.
class UpstreamTaskError : public Error {
 public:
  UpstreamTaskError(const Error& cause, std::string upstream_task_id)
      : Error(cause.status(), cause.detail(), cause.headers()), upstream_task_id_(std::move(upstream_task_id)) {}
  const std::string& upstream_task_id() const noexcept { return upstream_task_id_; }

 private:
  std::string upstream_task_id_;
};

struct GenerationDeps;

// What an adapter of a vendor protocol receives. Each adapter reads its own share: Gemini gets
// the material size in `size`, only RunningHub reads `workflow_params`, only Volcano Engine reads
// `quality` and calls `record_debug` itself (the others have it called before them).
struct AdapterRequest {
  std::string prompt;
  std::string size;
  std::string quality;
  std::string model;
  const Json& reference_images;
  const Json& provider;
  Json& workflow_params;
  std::string aspect_ratio;
  const PromptRecorder& record_debug;
};

using ImageAdapter = std::function<ImageAnswer(const AdapterRequest&, const GenerationDeps&)>;

// The vendor adapters, one row each, filled by the App at assembly. A row without its adapter
// (as a test may leave it) answers 501 naming the provider.
struct ImageAdapters {
  ImageAdapter modelscope;
  ImageAdapter jimeng;
  ImageAdapter runninghub;
  ImageAdapter gemini;
  ImageAdapter volcengine;
};

struct GenerationDeps {
  const Config& config;                        // data locations, keys (read at each call), settings
  const providers::ProviderStore& providers;   // the provider list (loaded at each call)
  http::Client& client;
  diagnostics::GenerationTraceLog& trace_log;
  http::Context& trace_context;                // the request's trace id and stage
  const ImageAdapters& adapters;
  const providers::CancelSignal* cancel = nullptr;
  providers::WaitClock clock;                  // task waits
  diagnostics::LineSink console = diagnostics::stdout_lines();
};

inline constexpr std::string_view kDefaultImageProviderId = "comfly";

// One image for the request. `workflow_params` is the caller's own object and is changed in place
// (contract fields, design-iteration fields, final_compiled_prompt, debug_prompt); a value that is
// not an object is left alone and a fresh one used. Throws Error (400 configuration, 501 missing
// adapter, 502/504 upstream), UpstreamTaskError, http::ClientError, or what an adapter throws.
ImageAnswer generate_ai_image(const GenerationDeps& deps, std::string_view prompt, std::string_view size,
                              std::string_view quality, std::string_view model,
                              const Json& reference_images, std::string_view provider_id,
                              Json& workflow_params, std::string_view aspect_ratio = {});

// ---- Parts of the call, for its tests and for callers that prepared a request themselves -----

// A mask reference: role (trimmed, lower-cased) "mask", or name (trimmed, lower-cased) ending in
// "_mask.png".
bool is_mask_reference(const Json& ref);
// Records with a non-empty "url" that are not masks.
std::int64_t source_reference_count(const Json& reference_images);

// A prepared request as the dispatch receives it.
struct PreparedImageRequest {
  std::string prompt;
  std::string size;          // aligned to the contract ratio
  std::string quality;       // as the caller gave it
  std::string model;
  const Json& reference_images;
  const Json& provider;
  std::string provider_id;
  Json& workflow_params;
  std::string aspect_ratio;  // canonical; "" when none
  const PromptRecorder& record_debug;
  bool utility_route = false;
  std::int64_t source_reference_count = 0;
};

// The provider rows in their order, else the OpenAI-compatible images call.
ImageAnswer dispatch_image_request(const GenerationDeps& deps, const PreparedImageRequest& request);

// The OpenAI-compatible images call: JSON mode, APIMart, gpt-image-2 generation, multipart edits
// or plain generation, answers with an image or a task id (then waited for).
ImageAnswer openai_images_call(const GenerationDeps& deps, const PreparedImageRequest& request);

}  // namespace morvat::generation
