/*
 * Answers the settings page from three compiled-in model tables; the record passed in is ignored
 * and nothing is looked up.
 */
#include "runninghub/models_payload.hpp"

#include <string>

#include "core/catalogues.hpp"

namespace morvat::runninghub {

namespace {

// Fills the table's own array and appends the same ids to `all`, so the order of the three calls
// below fixes the order of `all`: image, chat, video.
template <std::size_t N>
Json listed(const tables::Texts<N>& table, Json& all) {
  Json out = Json::array();
  for (std::string_view id : table) {
    out.push_back(std::string(id));
    all.push_back(std::string(id));
  }
  return out;
}

}  // namespace

Json runninghub_models_payload(const Json& /*record*/) {
  Json all = Json::array();
  Json image = listed(catalogues::RUNNINGHUB_DEFAULT_IMAGE_MODELS, all);
  Json chat = listed(catalogues::RUNNINGHUB_FALLBACK_CHAT_MODELS, all);
  Json video = listed(catalogues::RUNNINGHUB_DEFAULT_VIDEO_MODELS, all);
  Json out = Json::object();
  // Has to be read before `all` is moved into the answer below; an id held by two tables counts
  // twice.
  out["total"] = all.size();
  out["image_models"] = std::move(image);
  out["chat_models"] = std::move(chat);
  out["video_models"] = std::move(video);
  out["all"] = std::move(all);
  out["protocol"] = "runninghub";
  out["raw"] = Json{{"registry_count", 0}, {"source", "builtin"}};
  out["message"] = "RunningHub 模型接口未返回完整列表，当前显示内置兜底模型。";
  return out;
}

}  // namespace morvat::runninghub
