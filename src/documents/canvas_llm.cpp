/*
 * Builds one chat request from a canvas node's text, earlier turns, pictures and videos, sends it
 * upstream and returns the reply text. The route resolves the endpoint first, because the message
 * builder prints the chosen model, and then posts the list the builder made. Videos go through a
 * frame function that a caller may supply; without one, ffmpeg makes the stills. A video that
 * yields no stills is sent as a video part instead. An upstream answer that is empty or can't be
 * read becomes a 502.
 */
#include "documents/canvas_llm.hpp"

#include <exception>
#include <utility>

#include "core/error.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "documents/chat_messages.hpp"
#include "helpers/provider_answers.hpp"
#include "http/binding.hpp"
#include "http/client.hpp"
#include "media/cloud_call.hpp"
#include "media/references.hpp"
#include "media/video_frames.hpp"
#include "platform/process.hpp"
#include "models/settings.hpp"
#include "providers/answers.hpp"

namespace morvat::documents {

namespace {

// With these caps one request can carry 8 pictures plus 3 videos of 6 stills, so up to 26 image
// parts. Stills do not count against the picture cap.
constexpr std::size_t kMaxImages = 8;
constexpr std::size_t kMaxVideos = 3;
constexpr int kImageMaxSize = 1024;
constexpr int kFrames = 6;
constexpr int kFrameWidth = 768;

// The returned function holds `services` by reference, so it must not outlive them. An ordinary
// failure gives an empty list, which the message builder takes as the sign to send the video
// itself.
VideoFrames ffmpeg_frames(const ChatServices& services) {
  return [&services](const Json& video) -> std::vector<std::string> {
    const media::CloudCall call{.config = services.config, .client = services.client, .console = services.console,
                                .cancel = services.cancel};
    try {
      return media::video_reference_to_frame_data_urls(call, video, kFrames, kFrameWidth,
                                                       media::FrameOptions(http::UrlGuard{services.own_port()}));
    } catch (const platform::ResourceShortage&) {
      throw;  // the call is refused rather than made without the video's frames
    } catch (const std::exception& e) {
      services.console(std::string("[canvas-llm] ffmpeg frame extract failed: ") + e.what());
      return {};
    }
  };
}

}  // namespace

Json canvas_llm_messages(const ChatServices& services, const models::CanvasLLMRequest& request,
                         const VideoFrames& frames, std::string_view model) {
  const Locations& loc = services.config.locations();
  const auto settings = services.config.settings();
  Json messages = Json::array();
  // A prompt of blanks only adds no system message. The trimmed text is a view into the request,
  // copied when the message is built.
  const std::string_view system = text::trim(request.system_prompt);
  if (!system.empty()) messages.push_back(Json{{"role", "system"}, {"content", system}});

  // Keeps the newest turns, at least one: with a limit of 20 and 25 turns, reading starts at index
  // 5. The cut comes before the filter below, so a turn skipped for its role or empty content
  // still uses up a place.
  const std::size_t limit = static_cast<std::size_t>(std::max<std::int64_t>(settings->max_history_messages, 1));
  const std::size_t from = request.messages.size() > limit ? request.messages.size() - limit : 0;
  for (std::size_t i = from; i < request.messages.size(); ++i) {
    const Json& turn = request.messages[i];
    const std::string role = value::get_string(turn, "role");
    if (role != "assistant" && role != "user") continue;
    const Json* content = value::get(turn, "content");
    if (!content || value::is_empty(*content)) continue;
    messages.push_back(Json{{"role", role}, {"content", *content}});
  }

  std::vector<Json> images;
  for (const auto& v : request.images) {
    if (media::is_image_reference_value(loc, Json(v))) images.emplace_back(v);
  }
  std::vector<Json> videos;
  for (const auto& v : request.videos) {
    if (media::is_video_reference_value(loc, Json(v))) videos.emplace_back(v);
  }
  // Without usable media the content stays a plain string; the list of parts is built only when
  // there is something to attach.
  if (images.empty() && videos.empty()) {
    messages.push_back(Json{{"role", "user"}, {"content", request.message}});
    return messages;
  }

  Json parts = Json::array();
  parts.push_back(Json{{"type", "text"}, {"text", request.message}});
  std::int64_t accepted_images = 0;
  // The cap counts references, not successes: of 10 pictures the first 8 are tried, and when one
  // of them gives no URL the ninth does not take its place.
  for (std::size_t i = 0; i < images.size() && i < kMaxImages; ++i) {
    if (!images[i].is_string() || images[i].get_ref<const std::string&>().empty()) continue;
    std::string url = media::media_reference_to_url(loc, images[i], kImageMaxSize, services.console);
    if (url.empty()) continue;
    parts.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", std::move(url)}}}});
    ++accepted_images;
  }
  std::int64_t accepted_videos = 0;
  for (std::size_t i = 0; i < videos.size() && i < kMaxVideos; ++i) {
    if (!videos[i].is_string() || videos[i].get_ref<const std::string&>().empty()) continue;
    const std::vector<std::string> stills = frames(videos[i]);
    if (!stills.empty()) {
      // Counted before the label is built, so numbering starts at 1. A video sent as a video part
      // counts too, and one that is dropped leaves no gap: after one dropped and one accepted, the
      // next label says 2.
      ++accepted_videos;
      parts.push_back(Json{{"type", "text"},
                           {"text", "以下是视频 " + std::to_string(accepted_videos) +
                                        " 按时间顺序抽取的关键帧，请结合这些画面理解视频内容。"}});
      for (const auto& still : stills)
        parts.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", still}}}});
      continue;
    }
    // Reached when no stills came back. No size limit is passed here, unlike for pictures.
    std::string url = media::media_reference_to_url(loc, videos[i], std::nullopt, services.console);
    if (url.empty()) continue;
    parts.push_back(Json{{"type", "video_url"}, {"video_url", Json{{"url", std::move(url)}}}});
    ++accepted_videos;
  }
  // The counts read accepted/sent, so images=2/3 means that one of three pictures was filtered
  // out, over the cap or without a URL. A text-only request returned earlier and prints no such
  // line.
  services.console("[canvas-llm] model=" + std::string(model) + " provider=" + request.provider +
                   " text_len=" + std::to_string(text::cp_length(request.message)) + " images=" +
                   std::to_string(accepted_images) + "/" + std::to_string(request.images.size()) + " videos=" +
                   std::to_string(accepted_videos) + "/" + std::to_string(request.videos.size()));
  messages.push_back(Json{{"role", "user"}, {"content", std::move(parts)}});
  return messages;
}

http::Response canvas_llm_route(http::Request& request, const ChatServices& services, const VideoFrames& frames) {
  http::Binder b(request);
  auto body = b.body<models::CanvasLLMRequest>(
      models::validator<models::CanvasLLMRequest>(models::limits_from(*services.config.settings())));
  b.finish();
  const models::CanvasLLMRequest& req = *body;
  const ChatEndpoint endpoint = resolve_chat_endpoint(services.providers, req.provider, req.model, req.ms_model);
  Json messages = canvas_llm_messages(services, req, frames ? frames : ffmpeg_frames(services), endpoint.target.model);
  const auto answer = post_chat_completion(services.chat_call(), endpoint, chat_request_body(endpoint, std::move(messages)));
  if (answer.body.empty()) throw Error(502, "上游接口返回了空响应");
  Json raw;
  try {
    raw = chat_answer_document(answer);
  } catch (const Error&) {
    // Must stand before the general handler, which would otherwise replace this error's own status
    // with 502.
    throw;  // past its bounds
  } catch (const std::exception& e) {
    throw Error(502, std::string("解析上游响应失败：") + e.what());
  }
  std::string text;
  try {
    // An answer that is JSON but no object leaves the text empty, and so gets the empty-reply text
    // below rather than an error.
    if (raw.is_object()) text = std::string(text::trim(providers::text_from_chat_response(raw)));
  } catch (const std::exception& e) {
    throw Error(502, std::string("解析回复内容失败：") + e.what());
  }
  if (text.empty()) text = kEmptyReplyText;
  Json reply = Json::object();
  reply["text"] = std::move(text);
  reply["model"] = endpoint.target.model;
  reply["raw_usage"] = chat_answer_usage(raw);
  return http::Response::json(reply);
}

}  // namespace morvat::documents
