/*
 * Turns one image request into one run of the command-line tool, and the tool's reply into an
 * answer. The adapter builds a new JimengCall for the request and hands it to the generator, which
 * picks a subcommand, assembles its arguments, runs it and stores the outputs. Preparing the
 * reference, running and storing share that call, so they work from the same configuration.
 */
#include "jimeng/image.hpp"

#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/text.hpp"
#include "generation/aspect_ratio.hpp"
#include "helpers/common.hpp"
#include "http/request.hpp"
#include "jimeng/launch.hpp"
#include "jimeng/mapping.hpp"
#include "jimeng/outputs.hpp"
#include "jimeng/references.hpp"

namespace morvat::jimeng {

generation::ImageAnswer generate_jimeng_provider_image(const JimengCall& call, std::string_view prompt,
                                                       std::string_view size, std::string_view model,
                                                       const Json& reference_images, std::string_view aspect_ratio) {
  // Entries with a blank url are passed over: for "", "  " and "a.png" the loop stops at "a.png".
  // If none qualifies, first_ref ends empty, which selects text2image below.
  std::string first_ref;
  if (reference_images.is_array()) {
    for (const Json& ref : reference_images) {
      first_ref = std::string(text::trim(helpers::member_text(ref, "url")));
      if (!first_ref.empty()) break;
    }
  }
  // Declared outside the branch so that a prepared reference file lasts through the run that reads
  // it.
  TempFiles temps;
  std::vector<std::string> args;
  std::string version;
  const std::string poll = std::to_string(jimeng_poll_seconds(call.config));
  if (!first_ref.empty()) {
    const std::string path = jimeng_prepare_local_media(call, first_ref, "image", temps);
    args = {"image2image", "--images=" + jimeng_cli_path_arg(call.config, path), "--prompt=" + std::string(prompt),
            "--resolution_type=" + jimeng_image_resolution(model, size, "image2image"), "--poll=" + poll};
    version = jimeng_image_model_version(model, "image2image");
  } else {
    std::string ratio = generation::canonical_aspect_ratio(aspect_ratio, size);
    if (ratio.empty()) ratio = jimeng_ratio_from_size(size);
    args = {"text2image", "--prompt=" + std::string(prompt), "--ratio=" + ratio,
            "--resolution_type=" + jimeng_image_resolution(model, size, "text2image"), "--poll=" + poll};
    version = jimeng_image_model_version(model, "text2image");
  }
  if (!version.empty()) args.push_back("--model_version=" + version);
  // The duration passed exceeds the tool's own polling time by 120 seconds: a poll of 60 gives
  // 180.
  Json raw = call.run(args, std::chrono::seconds(jimeng_poll_seconds(call.config) + 120));
  const std::vector<std::string> urls = jimeng_store_outputs(call, raw, "image");
  Json image = Json::object();
  image["type"] = "url";
  image["value"] = urls.front();
  return generation::ImageAnswer{.image = std::move(image), .raw = std::move(raw)};
}

generation::ImageAdapter jimeng_image_adapter(JimengServices services) {
  return [services = std::move(services)](const generation::AdapterRequest& req, const generation::GenerationDeps& deps) {
    // A request without a cancel object passes a null flag.
    JimengCall call = services.call(deps.trace_context.peer_is_loopback, deps.cancel ? deps.cancel->flag() : nullptr);
    call.console = deps.console;
    return generate_jimeng_provider_image(call, req.prompt, req.size, req.model, req.reference_images,
                                          req.aspect_ratio);
  };
}

}  // namespace morvat::jimeng
