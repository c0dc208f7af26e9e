/*
 * Pins how provider replies become one chat text or one picture, using tables of JSON replies and
 * the result each must give. Two helpers build the expected picture records. The picture tests go
 * from the loose search over a JSON value to the full lookup, which has a copying form and a
 * taking form; both must find the same picture. The last test uses megabyte pictures to show what
 * the taking form leaves behind.
 */
#include "providers/answers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "http/error.hpp"

namespace morvat::providers {
namespace {

Json url(const std::string& value) { return {{"type", "url"}, {"value", value}}; }
// Leaving the mime type out gives a record without that member, rather than one holding null.
Json b64(const std::string& value, const char* mime = nullptr) {
  Json r = {{"type", "b64"}, {"value", value}};
  if (mime != nullptr) r["mime_type"] = mime;
  return r;
}

TEST(ChatAnswers, Text) {
  const Json chat = {{"choices", {{{"message", {{"content", "  hi  "}}}}}}};
  // Choices at the top level win over choices inside a data wrapper. Text is returned with its
  // blanks, null content gives an empty text and the number 3 gives "3". In a list of parts, an
  // empty text member falls back to content, and parts without text, like the bare string, are
  // skipped. The four parts of the list case therefore leave a and b, joined by a newline.
  const struct {
    Json data;
    std::string text;
  } cases[] = {
      {Json::object(), ""},
      {{{"choices", Json::array()}}, ""},
      {chat, "  hi  "},
      {{{"code", 200}, {"data", chat}}, "  hi  "},
      {{{"data", chat}, {"choices", {{{"message", {{"content", "outer"}}}}}}}, "outer"},
      {{{"choices", {{{"message", {{"content", nullptr}}}}}}}, ""},
      {{{"choices", {{{"message", {{"content", {{{"text", "a"}}, {{"type", "x"}}, {{"text", ""}, {"content", "b"}}, "bare"}}}}}}}},
       "a\nb"},
      {{{"choices", {{{"message", {{"content", 3}}}}}}}, "3"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_from_chat_response(c.data), c.text) << c.data.dump();
}

TEST(ImageAnswers, GenericSearch) {
  Json deep = {{"url", "https://x.example/a.png"}};
  Json nine = deep;
  // Eight data wrappers are still searched and a ninth is not, so these two values sit on either
  // side of the depth limit.
  for (int i = 0; i < 8; ++i) deep = {{"data", deep}};
  for (int i = 0; i < 9; ++i) nine = {{"data", nine}};
  // Base64 data wins over a URL in the same object, and a blank b64_json is passed over for the
  // next name. A URL must be http(s) or a local asset path and end in an image extension; case,
  // query and fragment do not disturb that check.
  const struct {
    Json value;
    std::optional<Json> found;
  } cases[] = {
      {{{"url", "https://x.example/a.png"}, {"b64_json", "QUJD"}}, b64("QUJD", "image/png")},
      {{{"b64_json", "   "}, {"base64", " \nQUJD\n "}, {"mimeType", "image/jpeg"}}, b64("QUJD", "image/jpeg")},
      {"https://x.example/A.PNG?x=1#f", url("https://x.example/A.PNG?x=1#f")},
      {{{"image", "/assets/output/a.webp"}}, url("/assets/output/a.webp")},
      {{{"url", "https://x.example/page"}}, std::nullopt},
      {{{"url", "ftp://x.example/a.png"}}, std::nullopt},
      {{{"result", {{"images", {"https://x.example/r.jpg"}}}}}, url("https://x.example/r.jpg")},
      {deep, url("https://x.example/a.png")},
      {nine, std::nullopt},
      {Json(5), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_image_flexible(c.value), c.found) << c.value.dump();
}

TEST(ImageAnswers, ExtractImageSteps) {
  // A URL in a known place needs no image extension, unlike in the loose search: noext and even
  // the text u are accepted. A list of URLs yields its first item, and the number 7 becomes the
  // text "7". A missing mime type is filled in as image/png.
  const struct {
    Json data;
    Json image;
  } cases[] = {
      {{{"candidates", {{{"content", {{"parts", {{{"inlineData", {{"data", "R0lG"}}}}}}}}}}}}, b64("R0lG", "image/png")},
      {{{"data", {{{"url", "https://x.example/a.png"}}}}}, url("https://x.example/a.png")},
      {{{"data", {{{"url", "https://x.example/noext"}}}}}, url("https://x.example/noext")},
      {{{"data", {{{"b64_json", "QUJD"}}}}}, b64("QUJD", "image/png")},
      {{{"data", {{{"base64", " \nQUJD\n "}, {"mime_type", "image/webp"}}}}}, b64("QUJD", "image/webp")},
      {{{"result", {{"images", {{{"url", {"https://x.example/1", "https://x.example/2"}}}}}}}}, url("https://x.example/1")},
      {{{"result", {{"images", {{{"url", {7}}}}}}}}, url("7")},
      {{{"data", {{"result", {{"images", {{{"url", "https://x.example/t"}}}}}}}}}, url("https://x.example/t")},
      {{{"data", {{"data", {{"data", {{{"img", 1}, {"url", "u"}}}}}}}}}, url("u")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_image(c.data), c.image) << c.data.dump();
    Json answer = c.data;
    EXPECT_EQ(take_image(answer), c.image) << c.data.dump();
    EXPECT_EQ(answer, c.data);  // small values are copied: the answer stays whole
  }

  // An entry that exists but holds no picture gets its own message; a data member that is empty,
  // missing or a plain object without a picture counts as no image data.
  const struct {
    Json data;
    std::string detail;
  } failures[] = {
      {Json::object(), "生图接口没有返回图片数据"},
      {{{"data", Json::array()}}, "生图接口没有返回图片数据"},
      {{{"data", {{"x", 1}}}}, "生图接口没有返回图片数据"},
      {{{"data", {{{"revised_prompt", "p"}}}}}, "无法识别生图接口返回格式"},
  };
  for (const auto& c : failures) {
    // Both forms must fail alike, and a failed take must leave the answer unchanged.
    for (const bool take : {false, true}) {
      Json answer = c.data;
      try {
        take ? take_image(answer) : extract_image(c.data);
        ADD_FAILURE() << c.data.dump();
      } catch (const http::Error& e) {
        EXPECT_EQ(e.status(), 502);
        EXPECT_EQ(e.detail(), c.detail) << c.data.dump();
      }
      EXPECT_EQ(answer, c.data);
    }
  }
}

// A picture the answer carries moves into the image (trimmed where it is read trimmed); the rest
// of the answer stays for its other readers.
TEST(ImageAnswers, TakenPicturesLeaveTheAnswer) {
  const std::string big(1 << 20, 'Q');
  const struct {
    Json data;
    Json image;
    // The answer after the take: the moved picture becomes null in its old place, while its
    // siblings, such as usage or the mime type, keep their values.
    Json rest;
  } cases[] = {
      {{{"data", {{{"b64_json", big}}}}, {"usage", {{"total_tokens", 3}}}}, b64(big, "image/png"),
       {{"data", {{{"b64_json", nullptr}}}}, {"usage", {{"total_tokens", 3}}}}},
      {{{"data", {{{"url", "data:image/png;base64," + big}}}}}, url("data:image/png;base64," + big),
       {{"data", {{{"url", nullptr}}}}}},
      {{{"output", {{"image_base64", " \n" + big + "\n"}, {"mimeType", "image/jpeg"}}}}, b64(big, "image/jpeg"),
       {{"output", {{"image_base64", nullptr}, {"mimeType", "image/jpeg"}}}}},
      {{{"candidates", {{{"content", {{"parts", {{{"inlineData", {{"data", big}, {"mimeType", "image/webp"}}}}}}}}}}}},
       b64(big, "image/webp"),
       {{"candidates", {{{"content", {{"parts", {{{"inlineData", {{"data", nullptr}, {"mimeType", "image/webp"}}}}}}}}}}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_image(c.data), c.image);
    Json answer = c.data;
    EXPECT_EQ(take_image(answer), c.image);
    EXPECT_EQ(answer, c.rest);
  }
}

}  // namespace
}  // namespace morvat::providers
