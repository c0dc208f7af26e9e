/*
 * Checks how a provider's settings decide the way it is called: protocol, gateway, probe URLs,
 * kind of model, and validated model names and sizes. The gateway tests pass their host names in
 * explicitly. Validation failures arrive as http::Error, and one wrapper turns them into text so
 * that accepted and refused input can be compared in the same way.
 */
#include "helpers/protocols.hpp"

#include <gtest/gtest.h>

#include "http/error.hpp"

namespace morvat::helpers {
namespace {

// Made-up host names, passed to each gateway helper, so the tests do not depend on any
// configuration.
const GatewayHosts kHosts{"agnes.example", "yuli.example"};

// The detail of the http::Error that `fn` throws, or "" when it returns.
template <class Fn>
std::string error_detail(Fn&& fn, int want_status = 400) {
  try {
    fn();
  } catch (const http::Error& e) {
    // EXPECT lets the function go on and return the text. The ASSERT macros return without a
    // value, which does not compile here.
    EXPECT_EQ(e.status(), want_status);
    return e.detail().get<std::string>();
  }
  return {};
}

TEST(ProviderProtocol, DefaultsOnlyWhenUnset) {
  EXPECT_EQ(provider_protocol(Json(nullptr)), "openai");
  EXPECT_EQ(provider_protocol(Json::object()), "openai");
  EXPECT_EQ(provider_protocol(Json{{"protocol", " Gemini "}}), "gemini");
  // Only a missing or null setting gets the default. A blank one is trimmed to "" and stays empty.
  EXPECT_EQ(provider_protocol(Json{{"protocol", "   "}}), "");
}

TEST(Gateways, ImageModeAndProviderKinds) {
  EXPECT_EQ(detect_image_request_mode("https://API.AGNES.EXAMPLE/v1", nullptr, kHosts), "openai-json");
  // The model alone can decide when the URL is empty, after trimming and lower-casing.
  EXPECT_EQ(detect_image_request_mode("", Json::array({" AGNES-IMAGE-2 "}), kHosts), "openai-json");
  // The name has to begin with the family, so a prefix such as "x-" prevents the match.
  EXPECT_EQ(detect_image_request_mode("", Json::array({"x-agnes-image-1"}), kHosts), "");
  EXPECT_EQ(detect_image_request_mode("", nullptr, kHosts), "");

  Json other = {{"base_url", "https://other.example"}};
  // On a foreign host the video model still marks the provider, but the image model in the next
  // line does not.
  EXPECT_TRUE(is_agnes_provider(other, "agnes-video-v2.0", kHosts));
  EXPECT_FALSE(is_agnes_provider(other, "agnes-image-1", kHosts));
  EXPECT_TRUE(is_agnes_provider(Json{{"base_url", "https://agnes.example/v1"}}, "", kHosts));
  EXPECT_TRUE(is_yuli_provider(Json{{"base_url", "https://api.YULI.example/x"}}, kHosts));
  EXPECT_FALSE(is_yuli_provider(other, kHosts));
}

TEST(Gateways, AnUnconfiguredHostMatchesNothing) {
  // No host is set. An empty text is found inside every other, so a bare containment test would
  // make each URL match.
  const GatewayHosts none;
  EXPECT_FALSE(is_yuli_provider(Json{{"base_url", "https://any.example"}}, none));
  EXPECT_FALSE(is_agnes_provider(Json{{"base_url", "https://any.example"}}, "gpt", none));
  EXPECT_EQ(detect_image_request_mode("https://any.example", nullptr, none), "");
}

TEST(ProbeUrls, VolcengineAndOpenAiRoots) {
  const std::string tail = "/contents/generations/tasks/healthcheck_probe_do_not_submit";
  // Blanks and the last slash are removed, and "/api/v3" is not added twice.
  EXPECT_EQ(volcengine_task_probe_url(" https://ark.x/api/v3/ "), "https://ark.x/api/v3" + tail);
  // The suffix test is case-sensitive, so "/API/V3" is kept and "/api/v3" follows it.
  EXPECT_EQ(volcengine_task_probe_url("https://ark.x/API/V3"), "https://ark.x/API/V3/api/v3" + tail);
  EXPECT_EQ(volcengine_task_probe_url("/"), "");

  EXPECT_EQ(openai_compat_root_for_probe("https://h/v1/"), "https://h/v1");
  // The version path "/api/v3" is replaced by "/v1", while "/v1beta" below is unknown and gets
  // "/v1" appended.
  EXPECT_EQ(openai_compat_root_for_probe("https://h/api/v3"), "https://h/v1");
  EXPECT_EQ(openai_compat_root_for_probe("https://h/v1beta"), "https://h/v1beta/v1");
  EXPECT_EQ(openai_compat_root_for_probe(""), "");
}

TEST(ClassifyUpstreamModel, VideoBeforeImageBeforeChat) {
  struct Case {
    const char* id;
    const char* kind;
  };
  // "image-to-video-x" contains both words and is a video model, because video is tested first.
  // Names that match nothing, and the empty one, are chat models.
  const Case cases[] = {
      {"doubao-1.5-pro-32k", "video"}, {"Sora-2", "video"},     {"image-to-video-x", "video"},
      {"gpt-image-1", "image"},        {"Qwen-Image-Edit", "image"}, {"gpt-4o", "chat"},
      {"", "chat"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_upstream_model(c.id), c.kind) << c.id;
  EXPECT_EQ(classify_upstream_model(Json(nullptr)), "chat");
}

TEST(SelectedModel, ChecksNameAndLength) {
  EXPECT_EQ(selected_model(Json(""), "gpt-4o"), "gpt-4o");
  EXPECT_EQ(selected_model(Json(nullptr), " gpt-4o "), "gpt-4o");
  EXPECT_EQ(selected_model(Json(" 模型 "), "x"), "模型");
  // Empty or null selects the fallback, but blanks alone count as a given name and are refused.
  EXPECT_EQ(error_detail([] { selected_model(Json("   "), "gpt-4o"); }), "模型名称不能为空");
  // 240 characters is the longest name allowed, and one more is refused with the full name in the
  // message.
  std::string longest(240, 'm');
  EXPECT_EQ(selected_model(Json(longest), "x"), longest);
  EXPECT_EQ(error_detail([&] { selected_model(Json(longest + "m"), "x"); }), "模型名称不合法：" + longest + "m");
  EXPECT_EQ(error_detail([] { selected_model(Json("a\tb"), "x"); }), "模型名称不合法：a\tb");
  // DEL is refused like the tab. The literal is split because b is a hex digit and would extend
  // the escape.
  EXPECT_EQ(error_detail([] { selected_model(Json("a\x7f" "b"), "x"); }), "模型名称不合法：a\x7f" "b");
}

TEST(VisionChatModel, ByKeywords) {
  EXPECT_TRUE(looks_like_vision_chat_model("qwen2.5-vl-72b-instruct"));
  EXPECT_TRUE(looks_like_vision_chat_model("GLM-4V-Plus"));
  EXPECT_FALSE(looks_like_vision_chat_model("gpt-4o"));
  EXPECT_FALSE(looks_like_vision_chat_model(""));
}

TEST(ModelscopeSize, NormalisesOrQuotesTheInput) {
  EXPECT_EQ(modelscope_size(Json("1024*768")), "1024x768");
  EXPECT_EQ(modelscope_size(Json(" 1024X1024 ")), "1024x1024");
  EXPECT_EQ(modelscope_size(Json(nullptr)), "1024x1024");
  // Blanks inside the size are refused, although those around it are trimmed. The others have too
  // few or too many digits, and the message repeats the input as given.
  for (const char* bad : {"1024 x 1024", "1x1", "123456x100"}) {
    EXPECT_EQ(error_detail([&] { modelscope_size(Json(bad)); }),
              std::string("ModelScope size 格式不正确：") + bad + "，应为 WxH，例如 1024x1024");
  }
}

}  // namespace
}  // namespace morvat::helpers
