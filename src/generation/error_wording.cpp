/*
 * Turns the raw body of a failed upstream call into Chinese guidance by substring tests on a
 * lower-cased copy. The order of the tests carries the logic: one body can satisfy several of
 * them, and the first match returns. The image wording feeds image_upstream_failure, which falls
 * back to the raw body when no rule answered. The chat wording first reads the parsed error
 * payload of a Volcano Engine provider, then uses plain substring tests. The only lasting state is
 * two patterns, built at first use.
 */
#include "generation/error_wording.hpp"

#include <initializer_list>

#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "generation/size_rules.hpp"
#include "helpers/common.hpp"
#include "helpers/image_parsing.hpp"
#include "http/upstream_failure.hpp"
#include "providers/protocols.hpp"

namespace morvat::generation {

namespace {

constexpr std::string_view kRateLimited = "请求过于频繁，已被上游限流，请稍后再试。";
constexpr std::string_view kBadKey = "API Key 无效或已过期，请到「API 设置」检查 Key。";

// The match is case-sensitive and callers pass lowered text, so every word in a list must itself
// be written in lower case.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

std::string size_or(std::string_view size, std::string_view fallback) {
  return std::string(size.empty() ? fallback : size);
}

const Regex& longest_edge_pattern() {
  static const Regex re(R"(longest edge must be less than or equal to (\d+))");
  return re;
}
const Regex& minimum_pixels_pattern() {
  static const Regex re(R"(at least (\d+) pixels)");
  return re;
}

}  // namespace

std::string friendly_image_error_detail(std::string_view body, std::string_view size, std::string_view model) {
  const std::string lower = text::lower(body);
  // Tested before all else, so that other words in the same gateway page, such as a "size" in its
  // markup, cannot select a later rule.
  if (contains_any(lower, {"504 gateway", "gateway time-out", "gateway timeout"})) {
    return "供应商网关在等待生图结果时超时（504），不是本机、提示词或 API Key 配置错误。当前 GPT Image 2 VIP "
           "服务对多参考图和长提示词稳定性不足。请重新生成，或切换到“本地 Comfy - 商业实拍和渲染 (Gemini)”工作流。";
  }
  const bool gpt2 = helpers::is_gpt_image_2_model(model);
  const bool mentions_size = contains_any(lower, {"size", "resolution", "dimension"});
  // The limit is named only for an answer about a size: a rate limit or a refused key on an
  // oversized request still gets its own wording below.
  if (gpt2 && mentions_size && gpt_image_2_size_exceeds_supported(size)) return gpt_image_2_size_error_message(size);
  // Kept apart from the general size rules because its answer names the normalized size. It needs
  // the word "size" itself; "resolution" or "dimension" does not count here.
  if (gpt2 && contains_any(lower, {"multiples of"}) && contains_any(lower, {"size"})) {
    return "GPT-Image-2 要求图片边长符合固定倍数。系统已把请求尺寸规整为 " + normalize_gpt_image_2_request_size(size) +
           "，请重新生成；如果仍失败，请换一张参考图或重新上传。";
  }
  // Only computed here and used further down, so that the next two rules, which quote the
  // upstream's own number, answer first. For example "Invalid size: longest edge must be less than
  // or equal to 2048" sets this flag for gpt-image-2, yet the reply names 2048px.
  const bool gpt_size_error =
      gpt2 && mentions_size && contains_any(lower, {"invalid", "unsupported", "not supported", "exceed", "must be one of"});
  if (auto m = longest_edge_pattern().search(body)) {
    const std::string limit(m->group(1));
    if (gpt2) {
      return "GPT-Image-2 不支持当前尺寸 " + size_or(size, "未指定") + "：最长边超过 " + limit +
             "px。如果需要更高分辨率，请切换到 nano-banana；继续使用 GPT 时请调低分辨率。";
    }
    return "该模型不支持当前分辨率：最长边超过 " + limit + "px。请把图片分辨率调低（例如换到 2K 或更小），或更换支持高分辨率的模型。";
  }
  if (contains_any(lower, {"image size must be at least"})) {
    auto m = minimum_pixels_pattern().search(lower);
    // "image size must be at least 921600 pixels" gives 921600; when the phrase is present without
    // a count in that form, the text names 3686400.
    const std::string pixels = m ? std::string(m->group(1)) : std::string("3686400");
    return "该模型要求更高分辨率，当前尺寸 " + size_or(size, "过小") + " 不满足最低像素要求（至少 " + pixels +
           " 像素）。火山 Seedream 5.0 建议从 2K 起步。";
  }
  const bool invalid_size = contains_any(lower, {"invalid size", "invalid_value"});
  // For gpt-image-2 either flag is enough, so the next line is reached with invalid_size set only
  // for other models.
  if (gpt_size_error || (invalid_size && gpt2)) return gpt_image_2_size_error_message(size);
  if (invalid_size) return "该模型不支持当前尺寸：" + size_or(size, "未指定") + "。请尝试更换分辨率或模型。";
  if (contains_any(lower, {"inputtextsensitivecontentdetected", "policyviolation", "copyright restrictions"})) {
    return "上游内容安全拦截了这段提示词，原因偏向版权/敏感内容限制。请改写提示词，避免直接出现具体 IP、角色名、品牌名、"
           "影视/动漫作品名，改成风格特征描述再试。";
  }
  if (contains_any(lower, {"rejected by the safety system", "image_generation_user_error", "safety system",
                           "content_policy_violation", "content policy"})) {
    return "上游（Azure/OpenAI 系）内容安全系统拒绝了本次生图请求。可能是提示词或参考图触发了内容审核。请改写提示词、避免敏感/"
           "暴力/成人/名人/版权角色等描述；若使用了人物参考图，可换一张图再试。这是上游平台的审核策略，并非本系统报错。";
  }
  // Bare digits match anywhere, even inside a longer number (84291 holds 429), so these tests
  // belong below the more specific phrases.
  if (contains_any(lower, {"rate limit", "429"})) return std::string(kRateLimited);
  if (contains_any(lower, {"unauthorized", "401"})) return std::string(kBadKey);
  if (contains_any(lower, {"model_not_found", "channel not found"})) {
    return "上游平台找不到模型「" + std::string(model) + "」可用通道。可能该模型未在此账号开通，请换一个已开通的模型。";
  }
  return {};
}

Error image_upstream_failure(int status, std::string_view body, std::string_view size, std::string_view model) {
  const std::string friendly = friendly_image_error_detail(body, size, model);
  // The friendly text goes in with an empty body, so the raw answer is not added to it; the status
  // is passed on unchanged in both cases.
  if (!friendly.empty()) return http::upstream_failure(status, friendly, {}, keys::Scrubber());
  return http::upstream_failure(status, "上游生图接口错误：", body, keys::Scrubber());
}

std::string friendly_chat_error_detail(std::string_view raw_text, std::string_view model, const Json& provider) {
  const std::string lower = text::lower(raw_text);
  if (providers::is_volcengine_provider(provider)) {
    const Json payload = helpers::parse_error_payload_text(raw_text);
    const Json* error = value::get(payload, "error");
    const Json empty = Json::object();
    // Refers to the payload's own node or to `empty` without a copy, so both must outlive
    // first_text, which captures by reference.
    const Json& err = error != nullptr && error->is_object() ? *error : empty;
    // Prefers the nested error object over the top level: {"error":{"code":"X"}} and {"code":"X"}
    // both give "x". The result is lowered, hence the lower-case literals below.
    auto first_text = [&](std::string_view key) {
      std::string v = helpers::member_text(err, key);
      if (v.empty()) v = helpers::member_text(payload, key);
      return text::lower(text::trim(v));
    };
    const std::string code = first_text("code"), message = first_text("message");
    const std::string model_name(text::trim(model));
    const std::string named = model_name.empty() ? "未指定" : model_name;
    if (code == "invalidendpointormodel.notfound" || code == "invalidendpointormodel.modelidaccessdisabled") {
      std::string provider_name = helpers::member_text(provider, "name");
      if (provider_name.empty()) provider_name = helpers::member_text(provider, "id");
      if (provider_name.empty()) provider_name = "火山方舟";
      return provider_name + " 当前不接受模型名「" + named +
             "」直接调用聊天接口，请在火山方舟控制台创建并使用推理接入点 ID（形如 `ep-...`）作为聊天模型。\n\n"
             "补充说明：`/api/v3/models` 能拉到公开模型列表，但你的账号未必能直接用这些模型名调用 `/chat/completions`；"
             "很多账号只允许传自己已开通的 `ep-...` 接入点。";
    }
    // Looks at the message whatever the code was; only the two codes above have already been
    // answered.
    if (message.find("does not exist or you do not have access to it") != std::string::npos) {
      return "火山方舟找不到或无权访问聊天模型「" + named +
             "」。如果你现在填的是模型名，请改成已开通的推理接入点 ID（`ep-...`）；如果已经是 `ep-...`，"
             "请检查这个接入点是否绑定了聊天模型、区域是否正确、以及账号是否有调用权限。";
    }
  }
  // A Volcano Engine body that met neither rule above lands here too. The key is tested before the
  // rate limit, the reverse of the image order, so a body with both reads as a bad key.
  if (contains_any(lower, {"unauthorized", "401"})) return std::string(kBadKey);
  if (contains_any(lower, {"rate limit", "429"})) return std::string(kRateLimited);
  return {};
}

}  // namespace morvat::generation
