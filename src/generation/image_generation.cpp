// The entry of one image request and the dispatch to a provider.
#include "generation/image_generation.hpp"

#include <utility>

#include "core/config.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "diagnostics/generation_trace.hpp"
#include "generation/aspect_ratio.hpp"
#include "generation/design_iteration.hpp"
#include "helpers/common.hpp"
#include "helpers/image_parsing.hpp"
#include "media/references.hpp"
#include "providers/gemini.hpp"
#include "providers/lookup.hpp"
#include "providers/protocols.hpp"
#include "providers/store.hpp"
#include "skills/design_direction.hpp"

namespace morvat::generation {

namespace {

// Turns one image request into one provider call. The entry function settles the aspect ratio and
// pixel size first, because the prompt directive, the debug record and the request are all built
// from them, then resolves the provider, assembles the prompt and dispatches. Dispatch picks an
// adapter by provider, then by protocol, and falls back to the OpenAI-compatible call. The
// caller's parameter object is shared by these steps and edited in place, and the request structs
// hold references to locals, so everything must finish before the entry function returns.
constexpr std::string_view kBackgroundCleanupLines[] = {
    "Subject Preservation Mode: highest priority.",
    "Preserve the original furniture subject exactly. Do not redesign. Do not change furniture category, geometry, "
    "proportions, camera angle, perspective, composition, or materials unless explicitly requested.",
    "Do not add, replace, or generate any new furniture.",
    "Only remove the original background, floor, environment, and unwanted marks or watermarks when possible. Place "
    "the original subject on a clean pure white background with a restrained natural contact shadow.",
};

// Only a JSON boolean true counts: a missing key, the text "true" or the number 1 all read as
// false.
bool is_true(const Json& params, std::string_view key) {
  const Json* v = value::get(params, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::string provider_label(const Json& provider) {
  std::string name = helpers::member_text(provider, "name");
  return name.empty() ? helpers::member_text(provider, "id") : name;
}

// The size is passed apart from the request because the Gemini path may ask the provider for other
// pixels than the aligned size.
ImageAnswer call_adapter(const ImageAdapter& adapter, const GenerationDeps& deps, const PreparedImageRequest& req,
                         std::string size) {
  if (!adapter) throw Error(501, "图像平台 " + provider_label(req.provider) + " 的生成接口尚未接入");
  // Fields are filled by position, so their order must follow AdapterRequest. The references,
  // provider, parameters and recorder are held by reference and are valid only while the adapter
  // call runs.
  const AdapterRequest call{req.prompt,        std::move(size), req.quality,      req.model,      req.reference_images,
                            req.provider,      req.workflow_params, req.aspect_ratio, req.record_debug};
  return adapter(call, deps);
}

// The pixel size a Gemini material edit asks of the provider: the source picture's size times 3
// for "4k"/"high", else times 2; the aligned size when the source cannot be read.
std::string material_provider_size(const GenerationDeps& deps, const PreparedImageRequest& req) {
  if (value::get_string(req.workflow_params, "task_type") != "MATERIAL_COLOR_EDIT") return req.size;
  const Json* source = nullptr;
  if (req.reference_images.is_array()) {
    // The first reference whose role is not "mask" sets the size; later pictures have no influence
    // on it.
    for (const Json& ref : req.reference_images) {
      if (text::lower(helpers::member_text(ref, "role")) != "mask") {
        source = &ref;
        break;
      }
    }
  }
  if (source == nullptr) return req.size;
  const std::string source_size = media::image_dimensions_from_reference(deps.config.locations(), *source);
  const helpers::SizePair pair = helpers::parse_size_pair(source_size);
  if (!pair.usable()) return req.size;
  const std::string quality = text::lower(req.quality);
  // The comparison binds before the conditional, so either quality word gives 3. A 1000 by 800
  // source becomes 3000 by 2400 for "high" and 2000 by 1600 for an empty quality.
  const int scale = quality == "4k" || quality == "high" ? 3 : 2;
  std::string provider_size = helpers::size_text(pair.width * scale, pair.height * scale);
  diagnostics::generation_trace(deps.trace_log, deps.trace_context, "MATERIAL_PROVIDER_TARGET",
                                {{"input_size", source_size},
                                 {"provider_size", provider_size},
                                 {"quality", req.quality.empty() ? std::string("auto") : req.quality}});
  return provider_size;
}

}  // namespace

bool is_mask_reference(const Json& ref) {
  return text::lower(text::trim(helpers::member_text(ref, "role"))) == "mask" ||
         text::ends_with(text::lower(text::trim(helpers::member_text(ref, "name"))), "_mask.png");
}

// Anything but an array counts as zero, which makes a utility request fail its source check.
std::int64_t source_reference_count(const Json& reference_images) {
  std::int64_t count = 0;
  if (!reference_images.is_array()) return 0;
  for (const Json& ref : reference_images) {
    if (ref.is_object() && !helpers::member_text(ref, "url").empty() && !is_mask_reference(ref)) ++count;
  }
  return count;
}

// The order of the tests matters: the first match wins, so a provider caught by an earlier row
// never has its protocol looked at. Where the prompt is recorded here, that happens before the
// adapter call, so the record exists even if the adapter is missing or throws.
ImageAnswer dispatch_image_request(const GenerationDeps& deps, const PreparedImageRequest& req) {
  const ImageAdapters& adapters = deps.adapters;
  if (value::get_string(req.provider, "id") == "modelscope") {
    req.record_debug(req.prompt);
    return call_adapter(adapters.modelscope, deps, req, req.size);
  }
  if (providers::is_jimeng_provider(req.provider)) {
    req.record_debug(req.prompt);
    return call_adapter(adapters.jimeng, deps, req, req.size);
  }
  if (providers::is_runninghub_provider(req.provider)) {
    req.record_debug(req.prompt);
    return call_adapter(adapters.runninghub, deps, req, req.size);
  }
  const std::string protocol = providers::effective_protocol(req.provider, req.model);
  if (providers::is_gemini_native_protocol(protocol) || protocol == "gemini-vertex") {
    // The directive and skill sections joined the prompt after the entry function's own pass, so
    // the finished text is normalized again, and that result is what gets both recorded and sent.
    const std::string prompt = normalize_reference_bundle(req.prompt);
    req.record_debug(prompt);
    std::string provider_size = material_provider_size(deps, req);
    // The request is const, so a copy carries the new prompt. Its reference members still point at
    // the same parameters and provider.
    PreparedImageRequest gemini = req;
    gemini.prompt = prompt;
    return call_adapter(adapters.gemini, deps, gemini, std::move(provider_size));
  }
  if (providers::is_volcengine_provider(req.provider)) return call_adapter(adapters.volcengine, deps, req, req.size);
  return openai_images_call(deps, req);
}

ImageAnswer generate_ai_image(const GenerationDeps& deps, std::string_view prompt_in, std::string_view size_in,
                              std::string_view quality, std::string_view model, const Json& reference_images,
                              std::string_view provider_id, Json& workflow_params, std::string_view aspect_ratio_in) {
  Json fresh = Json::object();
  // Later writes reach the caller only when it passed an object; otherwise they land in the local
  // object and vanish on return.
  Json& params = workflow_params.is_object() ? workflow_params : fresh;

  std::string requested;
  // Priority runs from the argument to the two stored fields. Blank and automatic values are
  // skipped, so an automatic argument still lets a stored "16:9" win.
  for (const std::string& candidate : {std::string(aspect_ratio_in), helpers::member_text(params, "requested_aspect_ratio"),
                                       helpers::member_text(params, "aspect_ratio")}) {
    const std::string_view text = text::trim(candidate);
    if (!text.empty() && !_is_aspect_ratio_auto(text)) {
      requested = std::string(text);
      break;
    }
  }
  std::string size(size_in);
  const std::string aspect_ratio = canonical_aspect_ratio(requested, size);
  if (!aspect_ratio.empty()) {
    params["aspect_ratio"] = aspect_ratio;
    params["requested_aspect_ratio"] = aspect_ratio;
    params["aspect_ratio_contract"] = std::string(USER_ASPECT_RATIO_HARD_OVERRIDE_V1);
    size = align_size_to_aspect_ratio(size, aspect_ratio);
  } else {
    // Parameters may come from an earlier request, so old contract fields are cleared rather than
    // left to contradict a request without a ratio.
    params.erase("aspect_ratio");
    params.erase("requested_aspect_ratio");
    params.erase("aspect_ratio_contract");
  }

  const Json provider = providers::resolve_image_provider(deps.providers, provider_id, model);
  const bool debug = is_true(params, "debug_mode");
  const bool utility = is_true(params, "utility_route");
  const std::int64_t sources = source_reference_count(reference_images);
  // Masks are not counted, so a utility request carrying only a mask is refused here, before any
  // provider is called.
  if (utility && sources < 1) throw Error(400, "工具任务必须提供至少一张原始主图，不能仅发送文本提示词。");

  std::string prompt(prompt_in);
  // Added ahead of the normalizing steps so that the fixed lines and the user's text go through
  // them together.
  if (utility && value::get_string(params, "task_type") == "BACKGROUND_CLEANUP") {
    std::string lines;
    for (std::string_view line : kBackgroundCleanupLines) {
      lines += line;
      lines += '\n';
    }
    prompt = lines + prompt;
  }
  _prepare_design_iteration_completion(params, reference_images, prompt);
  prompt = normalize_user_prompt(prompt);
  prompt = normalize_reference_request(prompt);
  prompt = normalize_reference_bundle(prompt);

  const std::string directive = aspect_ratio_prompt_directive(aspect_ratio, size);
  // A prompt that already holds the exact directive, such as one sent again, does not get it
  // twice.
  if (!directive.empty() && prompt.find(directive) == std::string::npos) {
    prompt = std::string(text::trim(directive + "\n" + prompt));
  }
  prompt = skills::append_single_subject_sections(prompt, params, utility);

  CompiledPromptContext record;
  record.provider = provider;
  record.provider_id = std::string(provider_id);
  record.model = std::string(model);
  // Stored as a pointer, so the caller's references must outlive the recorder.
  record.reference_images = &reference_images;
  record.source_reference_count = sources;
  record.aspect_ratio = aspect_ratio;
  record.debug_enabled = debug;
  record.utility_route = utility;
  record.endpoint = providers::provider_endpoint_url(*deps.config.settings(), provider, "image_generation_endpoint",
                                                     "/v1/images/generations");
  const PromptRecorder record_debug = make_prompt_recorder(std::move(record), params, deps.trace_log, deps.trace_context);

  // Filled by position: swapping neighbouring strings would still compile. The prompt and size are
  // moved out here and must not be read afterwards.
  const PreparedImageRequest prepared{std::move(prompt), std::move(size), std::string(quality),
                                      std::string(model), reference_images, provider,
                                      std::string(provider_id), params, aspect_ratio,
                                      record_debug, utility, sources};
  return dispatch_image_request(deps, prepared);
}

}  // namespace morvat::generation
