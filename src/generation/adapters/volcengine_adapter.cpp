// The Volcano Engine Seedream image adapter: size by the Seedream rules, at most ten references,
// a visible overlay of the first mask in place of the raw mask, one POST whose answer carries the
// image URL.
#include <algorithm>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "generation/adapters/image_adapters.hpp"
#include "generation/aspect_ratio.hpp"
#include "generation/mask_compose.hpp"
#include "generation/size_rules.hpp"
#include "helpers/common.hpp"
#include "helpers/image_parsing.hpp"
#include "media/references.hpp"
#include "providers/answers.hpp"
#include "providers/protocols.hpp"

namespace morvat::generation {

namespace {

// Both ways of building the list below stay within this cap, and the payload loop applies it once
// more.
constexpr std::size_t kVolcengineReferences = 10;
constexpr int kSeedreamReferenceEdge = 3072;
constexpr int kReferenceEdge = 1536;

// The text speaks of image 1 and image 2, so it holds only while the first picture and its overlay
// are sent in that order at the head of the list.
constexpr std::string_view kMaskRule =
    "Mask localization rule, highest priority: image 2 is image 1 with a blue highlight overlay. The blue "
    "highlighted area is the only allowed edit target. Apply the requested material, color, or detail change only "
    "inside the blue highlighted area. Do not modify coffee tables, tabletops, rugs, walls, floors, windows, "
    "curtains, cushions, backrests, backgrounds, or any non-highlighted object.";

// Role trimmed and lower-cased "mask", or a name (lower-cased, not trimmed) ending "_mask.png".
bool is_volcengine_mask(const Json& ref) {
  // A role of " Mask " counts, and so does the name "A_MASK.PNG"; a name with a blank after ".png"
  // does not.
  return text::lower(text::trim(helpers::member_text(ref, "role"))) == "mask" ||
         text::ends_with(text::lower(helpers::member_text(ref, "name")), "_mask.png");
}

}  // namespace

std::string volcengine_endpoint_url(const Settings& settings, const Json& provider) {
  return providers::provider_endpoint_url(settings, provider, "image_generation_endpoint", "/api/v3/images/generations");
}

Json volcengine_image_payload(const Locations& loc, const Json& ref, int max_size,
                              const diagnostics::LineSink& console) {
  std::string payload = media::reference_to_data_url(loc, ref, max_size, console);
  if (payload.empty()) return Json();
  return Json(std::move(payload));
}

// The references are settled before the body is built, because whether an overlay could be made
// decides both the list to send and the wording of the prompt.
ImageAnswer generate_volcengine_provider_image(const AdapterRequest& req, const GenerationDeps& deps) {
  const Settings& settings = *deps.config.settings();
  const Locations& loc = deps.config.locations();
  const std::string endpoint = volcengine_endpoint_url(settings, req.provider);
  // Under a contract ratio a quality tier's size keeps that ratio.
  const std::string size = normalize_volcengine_size(
      contract_generation_size(req.size, req.quality, req.aspect_ratio), req.model);

  // These hold pointers into the request's own array, so nothing may copy or change that array
  // while they are in use. Entries without a url are dropped first and take up no place under the
  // cap.
  std::vector<const Json*> refs, masks, images;
  if (req.reference_images.is_array()) {
    for (const Json& ref : req.reference_images) {
      if (ref.is_object() && !helpers::member_text(ref, "url").empty()) refs.push_back(&ref);
    }
  }
  for (const Json* ref : refs) {
    if (is_volcengine_mask(*ref)) masks.push_back(ref);
  }
  // Entries are compared by value. Equal entries are classified alike, so images ends up as the
  // usable references that are not masks, in their original order.
  for (const Json* ref : refs) {
    if (std::none_of(masks.begin(), masks.end(), [&](const Json* m) { return *m == *ref; })) images.push_back(ref);
  }

  std::string prompt = req.prompt;
  // The default list, used unless there is both a mask and a picture: the first ten usable
  // references in order, with any mask sent raw.
  std::vector<const Json*> to_send(refs.begin(), refs.begin() + static_cast<std::ptrdiff_t>(
                                                                   std::min(kVolcengineReferences, refs.size())));
  // Declared outside the block because to_send keeps its address until the payload loop has run.
  Json overlay_record;
  if (!masks.empty() && !images.empty()) {
    // Only the first mask is drawn, over the first picture; further masks are not sent at all.
    std::string overlay = visual_mask_reference_data_url(loc, *images.front(), *masks.front(), deps.console);
    to_send.clear();
    if (!overlay.empty()) {
      prompt = std::string(kMaskRule) + "\n" + prompt;
      overlay_record = Json::object();
      overlay_record["url"] = std::move(overlay);
      overlay_record["name"] = "visible_mask_reference.png";
      overlay_record["role"] = "mask_preview";
      to_send.push_back(images.front());
      to_send.push_back(&overlay_record);
      // Starts at 1 because the first picture is already in the list. With the overlay and up to
      // seven more, this makes at most nine entries.
      for (std::size_t i = 1; i < images.size() && i < 8; ++i) to_send.push_back(images[i]);
    } else {
      // Without an overlay the raw mask goes last and the prompt gets no mask rule. Stopping at
      // nine pictures keeps the tenth place for the mask, which the cap would otherwise cut off.
      for (std::size_t i = 0; i < images.size() && i < 9; ++i) to_send.push_back(images[i]);
      to_send.push_back(masks.front());
    }
  }
  // Runs once the prompt is final and before the request, so the prompt is recorded even when the
  // call fails.
  if (req.record_debug) req.record_debug(prompt);

  Json body = Json::object();
  body["model"] = req.model;
  body["prompt"] = prompt;
  body["size"] = size;
  body["response_format"] = "url";
  body["watermark"] = false;
  // Uses the size being sent, not the requested one, so an automatic ratio describes the real
  // output: 2752x1536 gives "43:24".
  if (!req.aspect_ratio.empty()) body["aspect_ratio"] = canonical_aspect_ratio(req.aspect_ratio, size);
  const int max_size = helpers::is_volcengine_seedream_model(req.model) ? kSeedreamReferenceEdge : kReferenceEdge;
  Json payloads = Json::array();
  // The cap counts entries before conversion; one that converts to null is left out and not
  // replaced.
  for (std::size_t i = 0; i < to_send.size() && i < kVolcengineReferences; ++i) {
    Json payload = volcengine_image_payload(loc, *to_send[i], max_size, deps.console);
    if (!payload.is_null()) payloads.push_back(std::move(payload));
  }
  if (!payloads.empty()) body["image"] = std::move(payloads);

  http::RequestOptions options = image_call_options("POST", endpoint, long_image_call_timeouts(), deps.cancel);
  options.headers = providers::api_headers(deps.config, true, req.provider);
  options.body = json::dump_compact(body);
  const http::ClientResponse response = deps.client.request(options);
  raise_unless_2xx(response);
  Json raw = response.json();
  // Must run before raw is moved into the answer.
  Json image = providers::extract_image(raw);
  return {std::move(image), std::move(raw)};
}

}  // namespace morvat::generation
