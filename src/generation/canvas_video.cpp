#include "generation/canvas_video.hpp"

#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/text.hpp"
#include "helpers/common.hpp"
#include "providers/lookup.hpp"
#include "providers/protocols.hpp"

namespace morvat::generation {

namespace {

std::string provider_label(const Json& provider) {
  std::string name = helpers::member_text(provider, "name");
  return name.empty() ? helpers::member_text(provider, "id") : name;
}

}  // namespace

VideoGenerationResult canvas_video(const CanvasVideoServices& s, models::CanvasVideoRequest request,
                                   bool peer_is_loopback) {
  request.prompt = std::string(text::trim(request.prompt));
  const Json provider = providers::get_api_provider(s.call.providers, request.provider_id);
  if (providers::is_jimeng_provider(provider)) {
    if (!s.jimeng) throw Error(501, "视频平台 " + provider_label(provider) + " 的生成接口尚未接入");
    return s.jimeng(request, peer_is_loopback, *s.call.cancel);
  }
  throw Error(501, "视频平台 " + provider_label(provider) + " 的生成接口尚未接入");
}

}  // namespace morvat::generation
