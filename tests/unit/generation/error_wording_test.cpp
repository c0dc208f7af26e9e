/*
 * Checks the wording that replaces an upstream's raw error text, once for image requests and once
 * for chat. Each function tries its rules in a fixed order and the first match decides, so many
 * rows hold words that fit several rules. An empty result means that no rule applied. The long
 * answers are kept as constants where several rows or both tests expect them.
 */
#include "generation/error_wording.hpp"

#include <gtest/gtest.h>

namespace morvat::generation {
namespace {

const std::string kGateway =
    "供应商网关在等待生图结果时超时（504），不是本机、提示词或 API Key 配置错误。当前 GPT Image 2 VIP "
    "服务对多参考图和长提示词稳定性不足。请重新生成，或切换到“本地 Comfy - 商业实拍和渲染 (Gemini)”工作流。";
// The requested size is part of the sentence, so this constant fits only rows that ask for
// 4096x4096.
const std::string kGptLimit4096 =
    "GPT-Image-2 不支持当前尺寸 4096x4096：它有最大像素限制（长边最大 3840、总像素约 829 万）。请改用更小的尺寸，"
    "或切换到 nano-banana 生成更高分辨率。";
const std::string kRate = "请求过于频繁，已被上游限流，请稍后再试。";
const std::string kKey = "API Key 无效或已过期，请到「API 设置」检查 Key。";
const std::string kSafety =
    "上游（Azure/OpenAI 系）内容安全系统拒绝了本次生图请求。可能是提示词或参考图触发了内容审核。请改写提示词、避免敏感/"
    "暴力/成人/名人/版权角色等描述；若使用了人物参考图，可换一张图再试。这是上游平台的审核策略，并非本系统报错。";
const std::string kSensitive =
    "上游内容安全拦截了这段提示词，原因偏向版权/敏感内容限制。请改写提示词，避免直接出现具体 IP、角色名、品牌名、"
    "影视/动漫作品名，改成风格特征描述再试。";

TEST(ImageErrorWording, RulesInOrder) {
  const struct {
    std::string body, size, model, answer;
  } cases[] = {
      {"<html>504 Gateway Time-out (size)</html>", "1024x1024", "gpt-image-2", kGateway},
      {"<html>504 Gateway Time-out</html>", "", "dall-e-3", kGateway},
      {"request timed out", "", "dall-e-3", ""},
      // gpt-image-2 at an oversized request: the limit only for answers about a size.
      {R"({"error":{"message":"invalid size"}})", "4096x4096", "gpt-image-2", kGptLimit4096},
      {R"({"error":{"message":"Rate limit reached"}})", "4096x4096", "gpt-image-2", kRate},
      {"", "4096x4096", "gpt-image-2", ""},
      {"Error 401 Unauthorized", "4096x4096", "gpt-image-2", kKey},
      {"Your request was rejected by the safety system", "4096x4096", "gpt-image-2", kSafety},
      {"The requested resolution is too large", "4096x4096", "gpt-image-2", kGptLimit4096},
      {"size must be multiples of 16", "1920x1080", "gpt-image-2",
       "GPT-Image-2 要求图片边长符合固定倍数。系统已把请求尺寸规整为 1920x1088，请重新生成；如果仍失败，请换一张参考图或重新上传。"},
      {"Longest edge must be less than or equal to 4096", "", "flux", ""},
      {"longest edge must be less than or equal to 4096", "", "flux",
       "该模型不支持当前分辨率：最长边超过 4096px。请把图片分辨率调低（例如换到 2K 或更小），或更换支持高分辨率的模型。"},
      {"longest edge must be less than or equal to 3840", "", "gpt-image-2",
       "GPT-Image-2 不支持当前尺寸 未指定：最长边超过 3840px。如果需要更高分辨率，请切换到 nano-banana；继续使用 GPT 时请调低分辨率。"},
      {"image size must be at least 3686400 pixels", "1024x1024", "seedream",
       "该模型要求更高分辨率，当前尺寸 1024x1024 不满足最低像素要求（至少 3686400 像素）。火山 Seedream 5.0 建议从 2K 起步。"},
      {"Image size must be at least 3,686,400", "", "seedream",
       "该模型要求更高分辨率，当前尺寸 过小 不满足最低像素要求（至少 3686400 像素）。火山 Seedream 5.0 建议从 2K 起步。"},
      {"invalid size", "1000x1000", "flux", "该模型不支持当前尺寸：1000x1000。请尝试更换分辨率或模型。"},
      {"invalid_value", "", "flux", "该模型不支持当前尺寸：未指定。请尝试更换分辨率或模型。"},
      {"invalid size", "", "gpt-image-2",
       "GPT-Image-2 不支持当前尺寸 未指定：它有最大像素限制（长边最大 3840、总像素约 829 万）。请改用更小的尺寸，或切换到 "
       "nano-banana 生成更高分辨率。"},
      {"InputTextSensitiveContentDetected", "", "", kSensitive},
      {"429 and unauthorized", "", "", kRate},
      {R"({"error":{"code":"model_not_found"}})", "", "gpt-x",
       "上游平台找不到模型「gpt-x」可用通道。可能该模型未在此账号开通，请换一个已开通的模型。"},
      {"something else", "1024x1024", "gpt-image-2", ""},
  };
  // The row's body is printed on a mismatch, as the rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(friendly_image_error_detail(c.body, c.size, c.model), c.answer) << c.body;
}

TEST(ChatErrorWording, VolcengineRulesThenKeysAndLimits) {
  // The empty name makes the wording fall back to the provider's id.
  const Json volc = {{"id", "volcengine"}, {"name", ""}, {"protocol", "volcengine"}};
  const std::string not_found = R"({"error": {"code": "InvalidEndpointOrModel.NotFound", "message": "x"}})";
  const std::string answer = friendly_chat_error_detail(not_found, "doubao", volc);
  EXPECT_EQ(answer.rfind("volcengine 当前不接受模型名「doubao」直接调用聊天接口", 0), 0u) << answer;
  // The answer has two parts with a blank line between them, and the second starts with the
  // supplementary note.
  EXPECT_NE(answer.find("。\n\n补充说明："), std::string::npos);
  // With neither a name nor an id a general label is used, and an empty model is worded as
  // unspecified.
  EXPECT_EQ(friendly_chat_error_detail(not_found, "", Json{{"protocol", "volcengine"}}).rfind("火山方舟 当前不接受模型名「未指定」", 0), 0u);
  // The same body gets no wording under another protocol, so the rule depends on the provider and
  // not on the text alone.
  EXPECT_EQ(friendly_chat_error_detail(not_found, "doubao", Json{{"protocol", "openai"}}), "");

  // The message sits at the top level here, without an error object around it, and must still be
  // found. The model name is trimmed before it is quoted.
  const std::string top_level = R"({"code": "x", "message": "The model does not exist or you do not have access to it."})";
  EXPECT_EQ(friendly_chat_error_detail(top_level, " ep-1 ", volc).rfind("火山方舟找不到或无权访问聊天模型「ep-1」。", 0), 0u);

  // Chat tests the key before the rate limit, the reverse of the image rules, where this same text
  // is worded as a rate limit.
  EXPECT_EQ(friendly_chat_error_detail("429 and unauthorized"), kKey);
  EXPECT_EQ(friendly_chat_error_detail("rate limit"), kRate);
  EXPECT_EQ(friendly_chat_error_detail(""), "");
}

}  // namespace
}  // namespace morvat::generation
