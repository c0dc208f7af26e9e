/*
 * Turns the text of an upstream refusal into an explanation for the user by looking for known
 * fragments. The tests run in a fixed order and the first hit returns, so a text that fits several
 * causes gets the earliest one. A text that fits none is quoted through the scrubber.
 */
#include "generation/video_refusals.hpp"

#include <string>
#include <vector>

#include "core/regex.hpp"
#include "core/text.hpp"
#include "helpers/common.hpp"
#include "http/upstream_failure.hpp"

namespace morvat::generation {

namespace {

constexpr std::size_t kShownModels = 30;

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Splits the upstream's list at commas, trims the names and drops empty ones, then shows at most
// kShownModels. With 45 names the note gives 45 as the total and 30 as shown; with 30 or fewer
// there is no note.
std::string unknown_model(std::string_view list, const std::string& name, std::string_view model) {
  std::vector<std::string> names;
  std::size_t start = 0;
  // The last item has no comma, so comma becomes list.size() and start ends one past it, which
  // stops the loop. For "a,b" start runs 0, 2, 4 against a size of 3.
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    std::string item(text::trim(list.substr(start, comma - start)));
    if (!item.empty()) names.push_back(std::move(item));
    start = comma + 1;
  }
  const std::size_t shown = std::min(names.size(), kShownModels);
  std::string note;
  if (names.size() > shown) {
    note = "（共 " + std::to_string(names.size()) + " 个，仅显示前 " + std::to_string(shown) + " 个）";
  }
  std::string joined;
  for (std::size_t i = 0; i < shown; ++i) joined += (i > 0 ? ", " : "") + names[i];
  return "上游「" + name + "」不识别模型「" + std::string(model) + "」。\n\n上游支持的视频模型清单" + note + "：\n  " +
         joined + "\n\n请到「API 设置」里把视频模型改成上面列表中的一个。";
}

}  // namespace

std::string explain_video_refusal(std::string_view text, const Json& provider, std::string_view model) {
  // Compiled once, on first use. The group takes everything up to the first "]" and needs at least
  // one character, so "not in []" falls through to the later tests. It searches the original text,
  // which keeps the case of the model names.
  static const Regex kNotIn(R"(not in\s*\[([^\]]+)\])");
  std::string name = helpers::member_text(provider, "name");
  if (name.empty()) name = helpers::member_text(provider, "id");
  const std::string m(model);
  if (const auto match = kNotIn.search(text)) return unknown_model(match->group(1), name, m);

  const std::string lower = text::lower(text);
  // Matching on the lowered copy lets one spelling cover variants such as "ModelNotOpen".
  if (has(lower, "channel not found") || has(lower, "model_not_found") || has(lower, "modelnotopen") ||
      has(lower, "model not open")) {
    std::string base = helpers::member_text(provider, "base_url");
    if (base.empty()) base = "上游平台";
    return "上游「" + name + "」识别了模型「" + m +
           "」，但你的 API Key 账号下**没有该模型的可用通道**。\n\n原因：你的账号没开通这个模型的访问权限（付费/订阅相关）。\n\n"
           "解决方法：\n  1. 登录 " + base +
           " 控制台，开通该模型 / 充值；\n  2. 或在「API 设置」里把视频模型改成你账号已开通的型号（如 veo3-fast / veo2-fast / sora-2 等）。";
  }
  // These fragments are sought in the text as received, so here case counts.
  if (has(text, "text.duration") || has(text, "specified duration is not supported")) {
    return "上游「" + name + "」模型「" + m +
           "」不支持当前时长参数。\n\n不同视频模型支持的时长不一样；如果选择了模型不支持的时长，上游可能报错，也可能自动按平台默认时长生成，例如 5 "
           "秒。\n\n请把视频时长切回该模型支持的值，或改用支持更长时长的视频模型。";
  }
  if (has(lower, "audio duration")) {
    // Wording about an upper bound, or the figure 15.2, selects "too long"; an audio duration
    // refusal with neither is reported as too short.
    const bool too_long = has(lower, "less than or equal") || has(text, "15.2");
    return "上游「" + name + "」模型「" + m + "」拒绝了参考音频：时长" +
           (too_long ? "太长（超过 15.2 秒）" : "太短（不足 1.8 秒）") +
           "。\n\n方舟 Seedance 的参考音频时长必须在 1.8 ~ 15.2 秒之间，请把音频裁剪到这个区间后再作为参考音频输入。";
  }
  if (has(lower, "inputimagesensitivecontentdetected") || has(lower, "privacyinformation") ||
      has(lower, "may contain real person")) {
    return "上游「" + name +
           "」拦截了输入参考图，原因是图片里可能包含真人身份/隐私信息。\n\n这不是代码协议错误，而是火山视频模型的内容安全策略。\n\n"
           "建议你这样处理：\n  1. 改用非真人参考图，例如插画、AI 头像、商品图、场景图；\n  2. 先把真人脸做模糊、遮挡、裁掉，或转成明显的二次元/插画风；\n"
           "  3. 如果只是想做文生视频，先去掉参考图只保留文字提示词测试。";
  }
  return "上游视频接口错误：" + http::quote_outside(text, keys::Scrubber());
}

}  // namespace morvat::generation
