/*
 * Maps a canvas video request onto the JSON of two upstream dialects. Both builders write their
 * unconditional fields first, then walk a capped number of image references, and add the other
 * optional keys only when the request sets them. Pictures that must travel inline go through one
 * shared helper, whose empty answer means there is nothing to send, so neither builder puts an
 * empty picture in its list.
 */
#include "generation/video_bodies.hpp"

#include <algorithm>
#include <string>

#include "core/text.hpp"
#include "helpers/protocols.hpp"
#include "media/references.hpp"
#include "models/schema.hpp"

namespace morvat::generation {

namespace {

constexpr int kInlineImageMaxSide = 1536;
constexpr std::size_t kGenericImages = 4;
constexpr std::size_t kYuliImages = 3;

// Works on a JSON copy of the reference: the request stays untouched, while the media helper sees
// the other members together with the URL the caller chose, which the Yuli builder has trimmed.
std::string inline_reference(const Locations& loc, const models::AIReference& ref, std::string url) {
  Json record = models::to_json(ref);
  record["url"] = std::move(url);
  return media::reference_to_data_url(loc, record, kInlineImageMaxSide);
}

}  // namespace

Json generic_video_body(const Locations& loc, const models::CanvasVideoRequest& request) {
  Json body = Json::object();
  body["prompt"] = request.prompt;
  body["model"] = helpers::selected_model(Json(request.model), "veo3-fast");
  body["duration"] = request.duration;
  body["watermark"] = request.watermark;
  // The same value goes out under two keys, so a change to one must be made to the other.
  if (!request.aspect_ratio.empty()) {
    body["aspect_ratio"] = request.aspect_ratio;
    body["ratio"] = request.aspect_ratio;
  }
  if (!request.size.empty()) body["size"] = request.size;
  if (!request.resolution.empty()) body["resolution"] = request.resolution;
  Json images = Json::array();
  const std::size_t n = std::min(request.images.size(), kGenericImages);
  for (std::size_t i = 0; i < n; ++i) {
    const models::AIReference& ref = request.images[i];
    if (ref.url.empty()) continue;
    // A stored picture that cannot be read gives "": nothing is sent for it.
    std::string inlined = inline_reference(loc, ref, ref.url);
    if (!inlined.empty()) images.push_back(std::move(inlined));
  }
  if (!images.empty()) body["images"] = std::move(images);
  // The test looks at the request's list, not the filtered one: a list of only empty texts still
  // sends "videos" as an empty array, whereas "images" is left out when nothing remains.
  if (!request.videos.empty()) {
    Json videos = Json::array();
    for (const std::string& v : request.videos) {
      if (!v.empty()) videos.push_back(v);
    }
    body["videos"] = std::move(videos);
  }
  if (request.enhance_prompt) body["enhance_prompt"] = true;
  if (request.enable_upsample) body["enable_upsample"] = true;
  // Tests presence, not value, so a seed of 0 is still sent.
  if (request.seed) body["seed"] = *request.seed;
  if (request.camerafixed) body["camerafixed"] = true;
  if (request.return_last_frame) body["return_last_frame"] = true;
  if (request.generate_audio) body["generate_audio"] = true;
  return body;
}

Json yuli_classic_video_body(const Locations& loc, const models::CanvasVideoRequest& request) {
  Json body = Json::object();
  body["model"] = helpers::selected_model(Json(request.model), "veo3.1-fast");
  body["prompt"] = request.prompt;
  // The cast matters where char is signed: the UTF-8 bytes of "é" (0xC3 0xA9) would compare as
  // negative numbers and never exceed 127.
  body["enhance_prompt"] = std::any_of(request.prompt.begin(), request.prompt.end(),
                                       [](char c) { return static_cast<unsigned char>(c) > 127; });
  Json images = Json::array();
  // The cap counts positions, not pictures sent: with four references and an empty first one,
  // indexes 1 and 2 go out and index 3 is not moved up.
  const std::size_t n = std::min(request.images.size(), kYuliImages);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string url(text::trim(request.images[i].url));
    if (url.empty()) continue;
    if (url.starts_with("http://") || url.starts_with("https://")) {
      images.push_back(url);
      continue;
    }
    std::string inlined = inline_reference(loc, request.images[i], url);
    if (!inlined.empty()) images.push_back(std::move(inlined));
  }
  if (!images.empty()) body["images"] = std::move(images);
  const std::string ratio(text::trim(request.aspect_ratio));
  // Any other ratio, such as "1:1", is dropped without an error and the key stays absent.
  if (ratio == "9:16" || ratio == "16:9") body["aspect_ratio"] = ratio;
  if (request.enable_upsample) body["enable_upsample"] = true;
  return body;
}

}  // namespace morvat::generation
