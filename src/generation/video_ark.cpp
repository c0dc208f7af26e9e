/*
 * Builds the JSON body of one Volcengine Ark video task and holds the model, duration, resolution
 * and role rules, some of which the APIMart builder shares. build_volcengine_video_body starts the
 * content list with the prompt text, then appends images, video frames and audio in that order.
 * ContentList guards the frame slots and remembers image URLs across the image and video loops, so
 * images have to be handled before videos. The trusted-asset step rewrites the leading text item
 * once the counts are known, and only then is the list moved into the body.
 */
#include "generation/video_ark.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/common.hpp"
#include "helpers/protocols.hpp"
#include "helpers/provider_answers.hpp"
#include "media/handoff_rules.hpp"
#include "media/references.hpp"
#include "media/store.hpp"
#include "skills/readings.hpp"

namespace morvat::generation {

namespace {

constexpr std::size_t kMaxImages = 9;
constexpr std::size_t kMaxVideos = 3;
constexpr std::size_t kMaxAudios = 3;
constexpr int kInlineImageSize = 1536;
constexpr double kShortestAudio = 1.8;
constexpr double kLongestAudio = 15.2;
constexpr std::string_view kDefaultModel = "doubao-seedance-2-0-fast-260128";

std::string role_key(std::string_view role) { return text::lower(text::trim(role)); }

// The content list with its frame bookkeeping: at most one first and one last frame.
struct ContentList {
  // Refers to the caller's list and does not own it, so that list must outlive this object and
  // must not be moved while the object is still in use.
  Json& content;
  // URLs already sent as images; the video loop looks them up to notice an entry that repeats one.
  std::set<std::string> image_like_urls;
  bool first_frame = false;
  bool last_frame = false;

  // Returns false and appends nothing when the frame slot is taken or the role is none of the
  // three. Reference images have no limit of their own here.
  bool append_image(const std::string& url, std::string_view role) {
    if (role == "first_frame" || role == "last_frame") {
      bool& used = role == "first_frame" ? first_frame : last_frame;
      if (used) return false;
      used = true;
    } else if (role != "reference_image") {
      return false;
    }
    content.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", url}}}, {"role", role}});
    image_like_urls.insert(url);
    return true;
  }

  // An image without a usable role: a reference image in multimodal mode, else the first frame
  // while it is free.
  void append_loose_image(const std::string& url, bool multimodal) {
    // Outside multimodal mode a second image without a role finds the slot taken and is dropped:
    // of two such images only the first is sent, as first_frame.
    append_image(url, multimodal ? "reference_image" : "first_frame");
  }
};

std::string two_decimals(double seconds) {
  std::array<char, 64> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%.2f", seconds);
  return buffer.data();
}

}  // namespace

bool has_character_reference(const std::vector<models::AIReference>& images) {
  // Looks at the same nine positions the body builders take, so a character role on a tenth image
  // does not add the identity text.
  for (std::size_t i = 0; i < images.size() && i < kMaxImages; ++i) {
    if (tables::contains(CHARACTER_REFERENCE_ROLES, role_key(images[i].role))) return true;
  }
  return false;
}

bool is_volcengine_seedance2_model(std::string_view model) {
  std::string name = text::lower(text::trim(model));
  // Both separators are folded, so Doubao_Seedance_2.0 becomes doubao-seedance-2-0 and matches.
  // Prefixes and suffixes do not matter, since the name is only searched for the fragment.
  for (char& c : name) {
    if (c == '_' || c == '.') c = '-';
  }
  return name.find("seedance-2-0") != std::string::npos;
}

std::int64_t volcengine_video_duration(const Json& duration, std::string_view model) {
  const std::int64_t value = skills::whole_number(duration).value_or(5);
  if (is_volcengine_seedance2_model(model)) {
    constexpr std::array<std::int64_t, 5> kAllowed = {4, 6, 8, 10, 15};
    // 5, which is also the value for unreadable input, is one away from both 4 and 6 and so gives
    // 4; 12 gives 10, while 13 and 60 give 15.
    std::int64_t best = kAllowed.front();
    for (std::int64_t candidate : kAllowed) {
      // Strictly nearer only: on a tie the smaller member, met first, stays.
      if (std::llabs(candidate - value) < std::llabs(best - value)) best = candidate;
    }
    return best;
  }
  return num::clamp<std::int64_t>(value, 1, 60);
}

std::string volcengine_video_resolution(const Json& value, std::string_view model) {
  std::string text = text::lower(text::trim(helpers::value_text(value)));
  if (text == "auto") text.clear();
  if (text == "480" || text == "720" || text == "1080") text += "p";
  if (is_volcengine_seedance2_model(model)) {
    // Seedance 2 models get a resolution in every case: 1080 becomes 1080p above and then falls
    // back to 720p here. For other models auto or an unknown value gives an empty string, and the
    // body builder then leaves the field out.
    return text == "480p" || text == "720p" ? text : "720p";
  }
  return text == "480p" || text == "720p" || text == "1080p" ? text : "";
}

std::optional<std::string> volcengine_content_role(const Json& role, std::string_view kind) {
  const std::string value = role_key(helpers::value_text(role));
  if (kind == "image" && tables::contains(CHARACTER_REFERENCE_ROLES, value)) return "reference_image";
  if (value == "audio" && kind == "audio") return "reference_audio";
  if (value == "video" && kind == "video") return "reference_video";
  constexpr tables::Texts<8> kKnown = {"first_frame",     "last_frame", "reference_image", "reference_video",
                                       "reference_audio", "image",      "video",           "audio"};
  // A known role is returned even if it does not fit the kind: audio given for an image comes back
  // as audio, and the image loop then places that image as one without a usable role. Only kinds
  // other than audio and video can reach the empty result below.
  if (tables::contains(kKnown, value)) return value;
  if (kind == "audio") return "reference_audio";
  if (kind == "video") return "reference_video";
  return std::nullopt;
}

Json build_volcengine_video_body(const models::CanvasVideoRequest& request, const ArkBodyDeps& deps) {
  const Locations& loc = deps.call.config.locations();
  std::string prompt = request.prompt;
  if (has_character_reference(request.images)) {
    // Trimming after the join removes the leading line break that an empty prompt would leave.
    prompt = std::string(text::trim(prompt + "\n" + std::string(CHARACTER_IDENTITY_LOCK_TEXT)));
  }
  const std::string model = helpers::selected_model(Json(request.model), kDefaultModel);

  Json body = Json::object();
  body["model"] = model;
  body["content"] = nullptr;  // filled last; keeps its place after "model"
  body["duration"] = volcengine_video_duration(Json(request.duration), model);
  // Passed on as given, unlike the APIMart size, which is limited to a fixed set.
  if (!request.aspect_ratio.empty()) body["ratio"] = request.aspect_ratio;
  const std::string resolution = volcengine_video_resolution(Json(request.resolution), model);
  if (!resolution.empty()) body["resolution"] = resolution;
  if (request.watermark) body["watermark"] = true;
  if (request.generate_audio) body["generate_audio"] = true;
  if (request.camerafixed) body["camerafixed"] = true;

  // The text item has to stay first, because the trusted-asset step rewrites the front of the
  // list.
  Json content = Json::array({Json{{"type", "text"}, {"text", prompt}}});
  ContentList list{content, {}, false, false};
  std::int64_t video_count = 0;

  for (std::size_t i = 0; i < request.images.size() && i < kMaxImages; ++i) {
    const models::AIReference& ref = request.images[i];
    const std::string url = media::volcengine_media_reference_url(loc, Json(ref.url), kInlineImageSize, deps.call.console);
    if (url.empty()) continue;
    const std::optional<std::string> role = volcengine_content_role(Json(ref.role), "image");
    if (role && (*role == "first_frame" || *role == "last_frame" || *role == "reference_image")) {
      // The returned flag is not used, so a second image asking for first_frame is left out
      // without an error and does not become a reference image.
      list.append_image(url, *role);
    } else {
      list.append_loose_image(url, request.multimodal);
    }
  }

  for (std::size_t i = 0; i < request.videos.size() && i < kMaxVideos; ++i) {
    const std::string entry(text::trim(request.videos[i]));
    if (entry.empty()) continue;
    const bool image_like = helpers::looks_like_image_media_url(entry);
    if (!image_like && media::output_file_from_url(loc, entry)) {
      // A stored clip: frames straight from the file (never the whole video as a data URL).
      for (const Json& item : media::volcengine_video_reference_content_items(deps.call, Json(entry), 4, 768, deps.frames)) {
        list.content.push_back(item);
      }
      // Counts clips, not frames: a video that yields four frames adds one, and so does one that
      // yields none.
      ++video_count;
      continue;
    }
    const std::string url =
        media::volcengine_media_reference_url(loc, Json(entry), image_like ? kInlineImageSize : 0, deps.call.console);
    if (url.empty()) continue;
    // Once resolved, an entry can turn out to be a picture or to repeat an image already sent. It
    // then follows the image rules and does not add to video_count; outside multimodal mode, with
    // the first frame taken, it is dropped.
    if (list.image_like_urls.contains(url) || helpers::looks_like_image_media_url(url)) {
      list.append_loose_image(url, request.multimodal);
      continue;
    }
    // Frames come only from a stored file or an http(s) URL (guarded, capped, no redirects);
    // any other text yields no item but still counts as a video.
    const Json items = media::volcengine_video_reference_content_items(deps.call, Json(url), 4, 768, deps.frames);
    for (const Json& item : items) list.content.push_back(item);
    ++video_count;
  }

  for (std::size_t i = 0; i < request.audios.size() && i < kMaxAudios; ++i) {
    const std::string& entry = request.audios[i];
    const std::optional<double> seconds = media::probe_local_audio_duration_seconds(loc, Json(entry), deps.audio);
    // A clip whose length could not be determined skips the check and is passed on; both limits
    // are inclusive. One clip out of range refuses the whole request, after the images and videos
    // have already been prepared.
    if (seconds && (*seconds < kShortestAudio || *seconds > kLongestAudio)) {
      throw Error(400, "参考音频时长 " + two_decimals(*seconds) +
                           " 秒超出范围：方舟 Seedance 参考音频要求在 1.8 ~ 15.2 秒之间，请裁剪后再插入。");
    }
    const std::string url = media::volcengine_media_reference_url(loc, Json(entry), 0, deps.call.console);
    if (url.empty()) continue;
    // With an empty role and the kind audio, volcengine_content_role reaches its audio default, so
    // each clip is labelled reference_audio.
    list.content.push_back(Json{{"type", "audio_url"},
                                {"audio_url", Json{{"url", url}}},
                                {"role", volcengine_content_role(Json(""), "audio").value_or("reference_audio")}});
  }

  if (request.trusted_asset) {
    Json& first = list.content.front();
    if (value::get_string(first, "type") == "text") {
      first["text"] = media::apply_trusted_asset_prompt_index(first["text"],
                                                             static_cast<std::int64_t>(list.image_like_urls.size()),
                                                             video_count, 0);
    }
  }
  // Comes after the last use of list, which refers to content and would otherwise see a moved-from
  // value.
  body["content"] = std::move(content);
  if (request.seed) body["seed"] = *request.seed;
  return body;
}

}  // namespace morvat::generation
