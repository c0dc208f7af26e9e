// Gemini generateContent payloads, their redacted copies, the inline image of an answer, model
// names, endpoints, image configurations and reference parts.
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/config.hpp"
#include "core/settings.hpp"
#include "generation/adapters/gemini_payloads.hpp"
#include "http/error.hpp"
#include "providers/gemini.hpp"
#include "providers/gemini_endpoints.hpp"
#include "support/temp_dir.hpp"
#include "unit/generation/image_fixtures.hpp"

namespace morvat::generation {
namespace {

using providers::extract_gemini_inline_image;
using providers::gemini_model_id;
using providers::is_gemini_native_protocol;
using providers::vertex_api_root;
using providers::vertex_publisher_models_url;

// Checks both directions of Gemini image calls: the JSON and addresses built for a request, and
// the picture and redacted copy taken from an answer. Most tests give literal values to one
// function and compare the whole result, so an extra key fails as well as a missing one. Rejected
// input is checked by turning an http::Error into its status and text, with a fixed text when
// nothing is thrown. The reference tests add a folder for stored pictures and a sink that collects
// lines.
std::string detail_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const http::Error& e) {
    return std::to_string(e.status()) + " " + e.what();
  }
  return "no error";
}

TEST(GeminiPayload, TextPartFirstThenObjectPartsAndFreshConfig) {
  const Json image = {{"inlineData", {{"mimeType", "image/png"}, {"data", "QUJD"}}}};
  // The prompt is trimmed, and the plain string in the list is dropped because only objects count
  // as parts.
  const Json with = build_gemini_generate_content_payload("  a chair \n", Json::array({"text", image}),
                                                         {{"aspectRatio", "1:1"}, {"imageSize", "1K"}});
  EXPECT_EQ(with, json::parse(R"({"contents": [{"role": "user", "parts": [{"text": "a chair"},
      {"inlineData": {"mimeType": "image/png", "data": "QUJD"}}]}],
      "generationConfig": {"responseModalities": ["TEXT", "IMAGE"],
      "imageConfig": {"aspectRatio": "1:1", "imageSize": "1K"}}})"));
  // An empty prompt still gives its text part; an empty configuration counts as none, and the
  // configuration of the payload before does not leak into this one.
  EXPECT_EQ(build_gemini_generate_content_payload("", Json(), Json::object()),
            json::parse(R"({"contents": [{"role": "user", "parts": [{"text": ""}]}],
                "generationConfig": {"responseModalities": ["TEXT", "IMAGE"]}})"));
}

TEST(GeminiRedaction, MarkersInPayloadsAndAnswers) {
  // The parts cover both spellings of the inline key, null and missing data, a signature and a
  // file link. The string among the contents must be passed over without an error.
  const Json payload = json::parse(R"({"contents": [{"parts": [{"text": "p"},
      {"inlineData": {"mimeType": "image/png", "data": "QUJD"}},
      {"inlineData": {"data": null}},
      {"inlineData": {"mimeType": "image/png"}},
      {"inlineData": {}, "inline_data": {"data": "QUJDRA=="}},
      {"thoughtSignature": "sig"},
      {"fileData": {"fileUri": "https://x/a.png"}}]}, "not a map"],
      "generationConfig": {"responseModalities": ["TEXT", "IMAGE"]}})");
  const Json redacted = redact_gemini_payload(payload);
  const Json& parts = redacted["contents"][0]["parts"];
  // The number is the length of the base64 text, not of the bytes: QUJD has 4 characters and
  // decodes to 3 bytes.
  EXPECT_EQ(parts[1]["inlineData"]["data"], "<base64:4>");
  EXPECT_EQ(parts[2]["inlineData"]["data"], "<base64:0>");
  // A missing data key is not added, while the null data above counts as length 0.
  EXPECT_FALSE(parts[3]["inlineData"].contains("data"));
  EXPECT_EQ(parts[4]["inline_data"]["data"], "<base64:8>");
  EXPECT_EQ(parts[5]["thoughtSignature"], "sig");  // a request keeps its signatures
  EXPECT_EQ(parts[6], payload["contents"][0]["parts"][6]);
  EXPECT_EQ(payload["contents"][0]["parts"][1]["inlineData"]["data"], "QUJD");  // the original is untouched

  // In answers, unlike requests, signatures are replaced too; null gives length 0 and abcdef gives
  // 6.
  const Json answer = json::parse(R"({"candidates": [{"content": {"parts": [
      {"text": "t", "thoughtSignature": null}, {"inlineData": {"data": "QUJD"}, "thoughtSignature": "abcdef"}]}}]})");
  const Json r = redact_gemini_response(answer);
  EXPECT_EQ(r["candidates"][0]["content"]["parts"][0]["thoughtSignature"], "<redacted:0>");
  EXPECT_EQ(r["candidates"][0]["content"]["parts"][1]["thoughtSignature"], "<redacted:6>");
  EXPECT_EQ(r["candidates"][0]["content"]["parts"][1]["inlineData"]["data"], "<base64:4>");

  // Candidates that are no list, or absent, leave the answer unchanged and yield no picture,
  // without an exception.
  for (const Json& odd : {json::parse(R"({"candidates": {"a": 1}})"), json::parse(R"({"x": 1})")}) {
    EXPECT_EQ(redact_gemini_response(odd), odd);
    EXPECT_FALSE(extract_gemini_inline_image(odd).has_value());
  }
  // Input that is no object is wrapped under value, a string as it is and an empty list as its
  // JSON text.
  EXPECT_EQ(redact_gemini_payload(Json("text")), Json({{"value", "text"}}));
  EXPECT_EQ(redact_gemini_response(Json::array()), Json({{"value", "[]"}}));
}

TEST(GeminiAnswers, InlineImageOrder) {
  // The search goes through candidates and parts in order. It passes over the text and the empty
  // data, takes AA under the underscore spelling and does not go on to BB.
  const Json answer = json::parse(R"({"candidates": [
      {"content": {"parts": [{"text": "x"}, {"inlineData": {"data": ""}}, {"inline_data": {"data": "AA", "mime_type": "image/webp"}}]}},
      {"content": {"parts": [{"inlineData": {"data": "BB", "mimeType": "image/jpeg"}}]}}]})");
  EXPECT_EQ(extract_gemini_inline_image(answer), Json({{"type", "b64"}, {"value", "AA"}, {"mime_type", "image/webp"}}));
  const Json no_type = json::parse(R"({"candidates": [{"content": {"parts": [{"inlineData": {"data": "CC"}}]}}]})");
  EXPECT_EQ(extract_gemini_inline_image(no_type)->at("mime_type"), "image/png");
}

TEST(GeminiNames, ModelNamesAndProtocols) {
  EXPECT_EQ(gemini_model_name(Json()), "gemini-3-pro-image");
  EXPECT_EQ(gemini_model_name(Json("")), "gemini-3-pro-image");
  EXPECT_EQ(gemini_model_name(Json(" models/gemini-2.5-flash-image ")), "gemini-2.5-flash-image");
  // The prefix is matched with its case, so Models/ stays. For null this function returns an empty
  // id, where gemini_model_name gives a default.
  EXPECT_EQ(gemini_model_id(Json("Models/x")), "Models/x");
  EXPECT_EQ(gemini_model_id(Json()), "");
  EXPECT_EQ(detail_of([] { gemini_model_name(Json("bad\x01name")); }), "400 模型名称不合法：bad\x01name");
  for (const char* yes : {" gemini ", "GEMINI", "GOOGLE-GENERATIVE-LANGUAGE"}) EXPECT_TRUE(is_gemini_native_protocol(yes));
  for (const char* no : {"gemini-vertex", "openai", ""}) EXPECT_FALSE(is_gemini_native_protocol(no));
}

TEST(GeminiEndpoints, GeminiAndVertexUrls) {
  Settings settings;
  const Json plain = {{"base_url", "http://127.0.0.1:9/v1beta"}};
  EXPECT_EQ(gemini_endpoint_url(settings, plain, gemini_model_name(Json())),
            "http://127.0.0.1:9/v1beta/models/gemini-3-pro-image:generateContent");
  // The slash is escaped so that the name stays a single path segment.
  EXPECT_EQ(gemini_endpoint_url(settings, plain, "a/b"), "http://127.0.0.1:9/v1beta/models/a%2Fb:generateContent");
  // An absolute endpoint replaces the whole address and loses its last slash. A path, as in the
  // next value, keeps only scheme, host and port of the base, so /v1beta is gone from the result.
  const Json override_abs = {{"base_url", "http://h/v1beta"}, {"image_generation_endpoint", "https://o.example/gen/"}};
  const Json override_path = {{"base_url", "http://h:8/v1beta"}, {"image_generation_endpoint", "/custom/gen"},
                              {"protocol", "gemini-vertex"}};
  EXPECT_EQ(gemini_endpoint_url(settings, override_abs, "m"), "https://o.example/gen");
  EXPECT_EQ(vertex_endpoint_url(settings, override_abs, Json("m")), "https://o.example/gen");
  EXPECT_EQ(vertex_endpoint_url(settings, override_path, Json("m")), "http://h:8/custom/gen");  // no project needed

  // With no location given, us-central1 is used, in the host as well as in the path.
  EXPECT_EQ(vertex_api_root({{"vertex_project_id", "proj"}}),
            "https://us-central1-aiplatform.googleapis.com/v1/projects/proj/locations/us-central1/publishers/google/models");
  // The base's last slash is dropped, the project is escaped, the location lower-cased and the
  // models/ prefix removed from the name.
  EXPECT_EQ(vertex_endpoint_url(settings, {{"vertex_project_id", "a/b"}, {"base_url", "http://127.0.0.1:9/v1/"},
                                           {"vertex_location", "EUROPE-WEST4"}},
                                Json("models/gemini-3-pro-image")),
            "http://127.0.0.1:9/v1/projects/a%2Fb/locations/europe-west4/publishers/google/models/"
            "gemini-3-pro-image:generateContent");
  EXPECT_EQ(vertex_api_root({{"vertex_project_id", "p"}, {"vertex_location", "ASIA-EAST1"}}).substr(0, 47),
            "https://asia-east1-aiplatform.googleapis.com/v1");
  // A base without a version gets /v1. The publisher list needs no project, while the endpoint for
  // generating fails with 400 without one.
  const Json no_project = {{"base_url", "http://v.example"}};
  EXPECT_EQ(detail_of([&] { vertex_endpoint_url(settings, no_project, Json("m")); }),
            "400 Vertex AI 未配置 Google Cloud Project ID");
  EXPECT_EQ(vertex_publisher_models_url(no_project), "http://v.example/v1/publishers/google/models");
}

TEST(GeminiImageConfig, SizesWordsAndRatios) {
  // Pixel sizes are reduced to a ratio: 1536 by 1024 divided by 512 is 3:2. A bare ratio gets 1K,
  // but auto, empty and 0x0 fall back to 1:1 at 2K.
  const struct {
    const char* size;
    const char* ratio;
    const char* image_size;
  } cases[] = {
      {"1024x1024", "1:1", "1K"}, {"2048x2048", "1:1", "2K"}, {"4096x4096", "1:1", "4K"},
      {"1536x1024", "3:2", "1K"}, {" 2k ", "1:1", "2K"},      {"16 : 9", "16:9", "1K"},
      {"auto", "1:1", "2K"},      {"", "1:1", "2K"},          {"0x0", "1:1", "2K"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gemini_image_config(c.size), Json({{"aspectRatio", c.ratio}, {"imageSize", c.image_size}})) << c.size;
  }
}

// The order of members matters: config is built from dir, so dir must come first. The sink appends
// to console through the captured fixture.
struct GeminiReferences : ::testing::Test {
  morvat::test::TempDir dir;
  Config config{Locations::under(dir / "program", dir / "user"), Environment()};
  std::vector<std::string> console;
  diagnostics::LineSink sink = [this](std::string_view line) { console.emplace_back(line); };

  // A picture stored in the uploads folder, by its local URL.
  std::string stored(const std::string& name, const std::string& bytes) {
    // The path lies under the user folder handed to Locations, so the returned URL can be resolved
    // to this file.
    dir.write("user/assets/uploads/" + name, bytes);
    return "/assets/uploads/" + name;
  }
};

TEST_F(GeminiReferences, PartsOfEachKind) {
  // The longer side is brought down to 1536, and the shorter follows: 1500 * 1536 / 3000 = 768.
  // The part is JPEG although the stored file is a .png.
  const std::string big = stored("big.png", test::png(3000, 1500));
  const Json local = gemini_reference_part(config.locations(), {{"url", big}}, sink);
  ASSERT_TRUE(local.contains("inlineData"));
  EXPECT_EQ(local["inlineData"]["mimeType"], "image/jpeg");
  const media::Image decoded = media::decode(*base64::decode_strict(local["inlineData"]["data"].get<std::string>()));
  EXPECT_EQ(decoded.width, 1536);
  EXPECT_EQ(decoded.height, 768);

  // A web address is passed on as a link, and its type is given as image/png even for a .jpg.
  EXPECT_EQ(gemini_reference_part(config.locations(), {{"url", "https://cdn.example/a.jpg"}}, sink),
            Json({{"fileData", {{"mimeType", "image/png"}, {"fileUri", "https://cdn.example/a.jpg"}}}}));
  EXPECT_EQ(gemini_reference_part(config.locations(), {{"url", "data:image/webp;base64,UklG"}}, sink),
            Json({{"inlineData", {{"mimeType", "image/webp"}, {"data", "UklG"}}}}));
  // No part comes from an empty URL, a data URL that is no picture, a relative path or a local URL
  // without a file.
  for (const char* none : {"", "data:text/plain;base64,QQ==", "relative/a.png", "/assets/uploads/missing.png"}) {
    EXPECT_TRUE(gemini_reference_part(config.locations(), {{"url", none}}, sink).is_null()) << none;
  }
}

TEST_F(GeminiReferences, VariantsShareTheFirstSixteenParts) {
  Json refs = Json::array();
  // Only the first 16 of the 17 are used. One of them yields nothing, so 15 pictures follow the
  // text. From index 3 on, part and picture numbers agree, because the text shifts them by one and
  // the gap shifts them back.
  for (int i = 0; i < 17; ++i) refs.push_back({{"url", "https://cdn.example/" + std::to_string(i) + ".png"}});
  refs[2] = {{"url", "relative.png"}};  // yields no part and is not replaced by the 17th
  const Json variants = gemini_generate_content_variants(config.locations(), "p", "1536x1024", refs, sink);
  ASSERT_EQ(variants.size(), 2u);
  const Json& parts = variants[0]["contents"][0]["parts"];
  ASSERT_EQ(parts.size(), 16u);  // the text and 15 pictures
  EXPECT_EQ(parts[2]["fileData"]["fileUri"], "https://cdn.example/1.png");
  EXPECT_EQ(parts[3]["fileData"]["fileUri"], "https://cdn.example/3.png");
  EXPECT_EQ(parts[15]["fileData"]["fileUri"], "https://cdn.example/15.png");
  EXPECT_EQ(variants[0]["generationConfig"]["imageConfig"], Json({{"aspectRatio", "3:2"}, {"imageSize", "1K"}}));
  // The second variant must equal the first in all but the image configuration, so that key is
  // erased from a copy before comparing.
  Json without = variants[0];
  without["generationConfig"].erase("imageConfig");
  EXPECT_EQ(variants[1], without);
}

}  // namespace
}  // namespace morvat::generation
