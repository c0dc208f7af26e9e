/*
 * Checks the parsing around image requests: size texts such as "1024x1536", model names that
 * belong to a family, and error bodies from upstream. All these helpers answer bad input with a
 * neutral value, namely a zero pair, false or an empty object, and the tests fix where that
 * boundary lies.
 */
#include "helpers/image_parsing.hpp"

#include <gtest/gtest.h>

namespace morvat::helpers {
namespace {

TEST(ParseSizePair, ReadsWholeTextsOnly) {
  // The pair is all or nothing: 2147483648 is one above the largest 32-bit int, so "2147483648x1"
  // gives {0, 0} and the valid 1 is lost too. "0x0" gives the same pair as a failure. Some
  // literals are split after a hex escape, because digits following it would be read as part of
  // the escape.
  const struct {
    std::string text;
    SizePair pair;
  } cases[] = {
      {"1024x1536", {1024, 1536}},
      {"1024X1536", {1024, 1536}},
      {"1024*1536", {1024, 1536}},
      {" \t1024 x\n1536 \r\n", {1024, 1536}},
      {"0512x0512", {512, 512}},
      {"\xEF\xBC\x91\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x94x768", {1024, 768}},  // full-width digits
      {"\xE3\x80\x80" "1024x768\xE3\x80\x80", {1024, 768}},                   // ideographic spaces
      {"0x0", {0, 0}},
      {"2147483647x1", {2147483647, 1}},
      {"2147483648x1", {0, 0}},
      {"99999999999999999999999x1", {0, 0}},
      {"1024x", {0, 0}},
      {"1024x1536px", {0, 0}},
      {"1024xx768", {0, 0}},
      {"1024,768", {0, 0}},
      {"1024.5x768", {0, 0}},
      {"-1024x768", {0, 0}},
      {"1024\xC3\x97" "1536", {0, 0}},  // the multiplication sign is no separator
      {"auto", {0, 0}},
      {"", {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_size_pair(c.text), c.pair) << c.text;
  EXPECT_EQ(parse_size_pair(Json(nullptr)), SizePair{});
  // A JSON number is not taken as a size, even though its text would be digits.
  EXPECT_EQ(parse_size_pair(Json(1024)), SizePair{});
  EXPECT_EQ(parse_size_pair(Json("8x9")), (SizePair{8, 9}));
}

TEST(ModelFamilies, GptImage2AndSeedream) {
  // Case and separators do not matter, and text around the name is allowed, so "gpt-image-20"
  // matches as well.
  for (const char* yes : {"gpt-image-2", "GPT-Image-2", "gpt image 2", "gpt_image_2", "GPTIMAGE2",
                          "openai/gpt-image-2", "gpt-image-2-2025", "vendor/gpt-image-2/hd",
                          "gpt-image-20", "xgptimage2", "chatgpt-image-2", "  --gpt-image-2--  "}) {
    EXPECT_TRUE(is_gpt_image_2_model(std::string_view(yes))) << yes;
  }
  // "gpt-image-12" fails because a 1 stands between "image" and the 2.
  for (const char* no : {"gpt-image-1", "gpt-image-1.5", "gpt-image-12", "gpt-4o-image", "dall-e-3", ""}) {
    EXPECT_FALSE(is_gpt_image_2_model(std::string_view(no))) << no;
  }
  EXPECT_FALSE(is_gpt_image_2_model(Json(nullptr)));

  EXPECT_TRUE(is_volcengine_seedream_model(std::string_view("Seedream 4.0")));
  EXPECT_TRUE(is_volcengine_seedream_model(std::string_view("doubao-SEEDREAM-4-0")));
  for (const char* no : {"doubao-seededit", "seedance", ""}) EXPECT_FALSE(is_volcengine_seedream_model(std::string_view(no)));
  EXPECT_FALSE(is_volcengine_seedream_model(Json(nullptr)));
}

TEST(ParseErrorPayloadText, ObjectsOnly) {
  EXPECT_EQ(parse_error_payload_text(std::string_view(" \n{\"error\": {\"code\": \"x\"}} ")),
            (Json{{"error", {{"code", "x"}}}}));
  // Valid JSON that is not an object is treated like broken JSON, so callers can look up keys
  // without checking the type first.
  for (const char* body : {"[1]", "\"text\"", "null", "<html>504</html>", "{\"a\": 1", "", "   "}) {
    Json doc = parse_error_payload_text(std::string_view(body));
    EXPECT_TRUE(doc.is_object() && doc.empty()) << body;
  }
  EXPECT_EQ(parse_error_payload_text(Json(nullptr)), Json::object());
  EXPECT_EQ(size_text(1920, 1080), "1920x1080");
}

}  // namespace
}  // namespace morvat::helpers
