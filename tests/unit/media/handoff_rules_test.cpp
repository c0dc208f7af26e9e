// The hand-off's pure rules: upload payloads, transient failures, asset URLs of upload and review
// answers, video reference explanations, public URLs of local media, data URL compression, the
// request signature and the prompt index line.
#include "media/handoff_rules.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/config.hpp"
#include "core/files.hpp"
#include "http/client.hpp"
#include "media/handoff_payloads.hpp"
#include "media/image.hpp"
#include "media/volcengine_signing.hpp"
#include "support/temp_dir.hpp"

namespace morvat::media {
namespace {

namespace fs = std::filesystem;

// A config whose folders lie in a temporary directory, with an environment given by the test. It
// is a plain struct rather than a gtest fixture, so one test can build several with different
// start-up variables. `dir` is declared before `config` and is therefore destroyed after it.
struct Rules {
  test::TempDir dir;
  std::unique_ptr<Config> config;
  explicit Rules(Environment::Variables vars = {}) {
    config = std::make_unique<Config>(Locations::under(dir / "program", dir / "user"), Environment(std::move(vars)));
    // The output folder must exist before put() writes into it.
    fs::create_directories(config->locations().output_output_dir);
  }
  // The file written here is what the rules find under "/assets/output/" plus the name; a test
  // that expects a local file to resolve has to call this first.
  fs::path put(const std::string& name, std::string_view data) {
    const fs::path path = config->locations().output_output_dir / name;
    files::write_atomic(path, data);
    return path;
  }
};

// Noise compresses badly: a JPEG of it stays large at every quality.
Image noise(std::string_view mode, int w, int h, unsigned seed = 7) {
  Image image = make_image(mode, w, h);
  // The fixed seed gives the same pixels on every run, so the compressed sizes do not vary between
  // runs.
  std::uint32_t x = seed;
  for (auto& byte : image.pixels) {
    // A linear congruential generator; unsigned overflow wraps at 32 bits, which the sequence
    // relies on.
    x = x * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat after short periods,
    // and a pattern like that would compress.
    byte = static_cast<std::uint8_t>(x >> 24);
  }
  return image;
}

// A PNG of noise that no JPEG quality of the ladder brings under 20,000 bytes (the limit the
// ladder tests pass, so that no test needs a picture of millions of pixels).
constexpr std::uint64_t kSmallLimit = 20'000;
const std::string& incompressible_png() {
  // Encoded on first use and then shared by the tests. 300 by 300 pixels of three channels are
  // 270,000 raw bytes, far above kSmallLimit.
  static const std::string png = encode_png(noise("RGB", 300, 300));
  return png;
}

TEST(HandoffPayloads, FilesPassUpToTheLimitAndLargerImagesBecomeJpegOnWhite) {
  test::TempDir dir;
  // Exactly at the limit: sent as it is, whatever it holds.
  files::write_atomic(dir / "edge.png", std::string(kApimartUploadMaxBytes, 'x'));
  // The content is no picture at all, so this passes only if a file within the limit is not
  // decoded; the type can come only from the name.
  FileTuple same = apimart_upload_file_payload(dir / "edge.png");
  EXPECT_EQ(same.filename, "edge.png");
  EXPECT_EQ(same.content_type, "image/png");
  EXPECT_EQ(same.content.size(), kApimartUploadMaxBytes);
  files::write_atomic(dir / "small.bmp", "BM....");
  EXPECT_EQ(apimart_upload_file_payload(dir / "small.bmp").content_type, "application/octet-stream");

  // One byte more: decoded, laid on white, JPEG. A transparent PNG padded past the limit with a
  // trailing chunk-free tail still decodes (PNG readers stop at IEND).
  Image clear = make_image("RGBA", 64, 32, 0);
  // All four channels are 0, so the picture is fully transparent and black underneath.
  std::string png = encode_png(clear);
  // One byte over the limit is the smallest size that forces the re-encoding.
  png.resize(kApimartUploadMaxBytes + 1, '\0');
  files::write_atomic(dir / "clear.png", png);
  FileTuple re = apimart_upload_file_payload(dir / "clear.png");
  // The stem is kept while the extension follows the new format.
  EXPECT_EQ(re.filename, "clear.jpg");
  EXPECT_EQ(re.content_type, "image/jpeg");
  const Image back = decode(re.content);
  EXPECT_EQ(back.width, 64);
  // Dropping the alpha channel without a white ground would give 0 here. The margin below 255
  // leaves room for JPEG loss.
  EXPECT_GE(back.pixels[0], 250);  // white where it was transparent

  // Noise that no quality brings under the limit.
  files::write_atomic(dir / "noise.png", incompressible_png());
  try {
    apimart_upload_file_payload(dir / "noise.png", kSmallLimit);
    FAIL() << "expected a value error";
  } catch (const PayloadValueError& e) {
    // The text is fixed and names 10MB even though this call passes a limit of 20,000 bytes.
    EXPECT_STREQ(e.what(), "图片超过 10MB，且压缩后仍无法满足 VEO3.1 图片限制");
  }
  // A missing file surfaces as a filesystem error and not as a PayloadValueError, so callers can
  // tell it from a picture that is too large.
  EXPECT_THROW(apimart_upload_file_payload(dir / "gone.png"), std::filesystem::filesystem_error);
}

TEST(HandoffPayloads, BytesPassOnlyAsPngJpegOrWebp) {
  const std::string png = encode_png(make_image("RGB", 8, 8, 40));
  struct Case {
    std::string mime;
    std::string filename;
    std::string type;
    bool raw;
  };
  // The bytes are the same PNG in each case, so the declared type alone decides. It is matched
  // whatever its case but returned as given, and PNG bytes declared as WebP pass unchanged. GIF
  // and an empty type are decoded and become JPEG under a .jpg name.
  const Case cases[] = {
      {"image/png", "canvas_image.png", "image/png", true},
      {"IMAGE/PNG", "canvas_image.png", "IMAGE/PNG", true},
      {"image/webp", "canvas_image.webp", "image/webp", true},
      {"image/gif", "canvas_image.jpg", "image/jpeg", false},
      {"", "canvas_image.jpg", "image/jpeg", false},
  };
  for (const auto& c : cases) {
    FileTuple out = apimart_upload_payload_from_bytes(png, c.mime, "canvas_image");
    EXPECT_EQ(out.filename, c.filename) << c.mime;
    EXPECT_EQ(out.content_type, c.type) << c.mime;
    EXPECT_EQ(out.content == png, c.raw) << c.mime;
  }
  // A type outside the three has to be decoded, so bytes that are no picture fail here.
  EXPECT_THROW(apimart_upload_payload_from_bytes("not a picture", "image/gif", "x"), ImageError);
  try {
    // The declared type would pass, but the size is over the limit, so compression is tried and
    // fails. The message differs from the one for files.
    apimart_upload_payload_from_bytes(incompressible_png(), "image/png", "x", kSmallLimit);
    FAIL() << "expected a value error";
  } catch (const PayloadValueError& e) {
    EXPECT_STREQ(e.what(), "data URL 图片超过 10MB，且压缩后仍无法满足 APIMart 限制");
  }
}

TEST(HandoffPayloads, TransientFailures) {
  using K = http::ClientError::Kind;
  using T = http::ClientError::Transport;
  // Errors of the HTTP client are recognised here by their transport: a read timeout and a failed
  // connect both count as transient.
  EXPECT_TRUE(is_transient_tls_error(http::ClientError(K::Timeout, "u", "read").with_transport(T::ReadTimeout)));
  EXPECT_TRUE(is_transient_tls_error(http::ClientError(K::Refused, "u", "refused").with_transport(T::ConnectError)));
  // Other exceptions are judged by their message text, so these phrases are part of the rule.
  EXPECT_TRUE(is_transient_tls_error(std::runtime_error("EOF occurred in violation of protocol")));
  EXPECT_TRUE(is_transient_tls_error(std::runtime_error("tls: ssl alert")));
  EXPECT_TRUE(is_transient_tls_error(std::runtime_error("Decryption Failed or bad record mac")));
  EXPECT_FALSE(is_transient_tls_error(std::invalid_argument("bad value")));
  // Being a client error is not enough: an unreadable reply and a cancelled request are not
  // transient.
  EXPECT_FALSE(is_transient_tls_error(http::ClientError(K::Protocol, "u", "reply is not valid JSON")));
  EXPECT_FALSE(is_transient_tls_error(http::ClientError(K::Cancelled, "u", "cancelled")));
}

TEST(HandoffRules, AssetUrlsOfUploadAnswers) {
  struct Case {
    const char* answer;
    const char* want;
  };
  const Case cases[] = {
      {R"({"data":{"url":"https://c.example/a.png"}})", "https://c.example/a.png"},
      {R"({"id":"top","data":{"url":"https://c.example/a.png"}})", "asset://top"},
      {R"({"url":"/relative/a.png","asset_id":"a1"})", "asset://a1"},
      {R"({"url":"HTTPS://c.example/a.png"})", ""},
      {R"({"asset_id":"asset://keep"})", "asset://keep"},
      {R"({"id":42})", "asset://42"},
      {R"({"id":0})", ""},
      {R"([{}, {"file_url":"https://c.example/f"}])", "https://c.example/f"},
      {R"("https://c.example/text")", ""},
      {"7", ""},
      {"null", ""},
      {R"({"result":{"file":{"fileId":" f9 "}}})", "asset://f9"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_apimart_asset_url(json::parse(c.answer)), c.want) << c.answer;
}

TEST(HandoffRules, AvatarTypesAndReviewUris) {
  // Case is ignored but blanks are not trimmed, so " video" is unknown. Whatever is unknown, null
  // included, becomes Image.
  for (const auto& [kind, want] : std::vector<std::pair<Json, std::string>>{
           {"VIDEO", "Video"}, {"Audio", "Audio"}, {"image", "Image"}, {nullptr, "Image"}, {"mp4", "Image"},
           {" video", "Image"}, {"", "Image"}}) {
    EXPECT_EQ(apimart_avatar_asset_type(kind), want) << kind.dump();
  }
  struct Case {
    const char* answer;
    const char* want;
  };
  const Case cases[] = {
      {R"({"data":{"result":{"assets":[{"url":"https://x/1"},{"asset_url":"asset://second"}]}}})", "asset://second"},
      {R"({"url":"https://x/only"})", ""},
      {R"({"asset_id":"top","data":{"uri":" asset://nested "}})", "asset://nested"},
      {R"({"asset_id":"","assetId":" b2 "})", "asset://b2"},
      {R"({"asset_id":"asset://x"})", "asset://asset://x"},
      {R"("asset://text")", ""},
      {"3", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_apimart_avatar_asset_uri(json::parse(c.answer)), c.want) << c.answer;
}

TEST(HandoffRules, VideoReferenceExplanations) {
  Rules r;
  // Only clip.mp4 exists, which separates the advice to configure a public address from the advice
  // to upload the file again.
  r.put("clip.mp4", "v");
  const std::string local = "这是本地画布文件，APIMart 无法访问 127.0.0.1/局域网路径；请在 API/.env 配置 PUBLIC_MEDIA_BASE_URL 或 "
                            "PUBLIC_BASE_URL 为可公网访问的媒体地址（例如内网穿透 HTTPS 地址），或改用公网 http/https 视频 "
                            "URL、审核后的 asset:// 地址。";
  const std::string data = "APIMart 的 video_urls 不支持 data/blob/file 地址；请改用公网 http/https 视频 URL，或审核后的 asset:// 地址。";
  const std::string general = "APIMart 的 video_urls 只支持公网 http/https URL 或 asset:// 私域素材 URL。";
  // The function only words the explanation and does not decide whether a value is acceptable, so
  // even a good https address gets the general text. The data/blob/file prefixes are matched in
  // lower case, which is why "DATA:" gets the general text as well.
  const std::vector<std::pair<Json, std::string>> cases = {
      {nullptr, "空的视频地址"},
      {"   ", "空的视频地址"},
      {"/assets/output/clip.mp4", local},
      {"/assets/output/gone.mp4", "这是本地画布文件路径，但后端没有找到对应文件，请重新上传视频后再试。"},
      {"blob:http://x/1", data},
      {"DATA:video/mp4;base64,AA", general},
      {"https://x.example/a.mp4", general},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(apimart_video_reference_error(*r.config, value), want) << value.dump();
  // This is the function that decides: an accepted address comes back trimmed, a refused one as an
  // empty string.
  EXPECT_EQ(normalize_apimart_video_reference(*r.config, " https://x/a.mp4 "), "https://x/a.mp4");
  EXPECT_EQ(normalize_apimart_video_reference(*r.config, "data:video/mp4;base64,AA"), "");
}

TEST(HandoffRules, PublicUrlsOfLocalMedia) {
  // The start-up value alone, with two trailing slashes.
  {
    Rules r(Environment::Variables{{"PUBLIC_BASE_URL", "https://tunnel.example//"}});
    // Both trailing slashes go, so that a path starting with a slash can be appended directly.
    EXPECT_EQ(public_base_url(*r.config), "https://tunnel.example");
  }
  {
    Rules r(Environment::Variables{{"PUBLIC_BASE_URL", "https://general.example"}, {"PUBLIC_MEDIA_BASE_URL", "HTTPS://media.example/"}});
    // The media address wins over the general one. Its scheme is accepted in upper case and kept
    // as written.
    EXPECT_EQ(public_base_url(*r.config), "HTTPS://media.example");
    r.config->env().set("PUBLIC_MEDIA_BASE_URL", "   ");  // taken (not empty) and trims to nothing
    EXPECT_EQ(public_base_url(*r.config), "");
    r.config->env().set("PUBLIC_MEDIA_BASE_URL", "tunnel.example");
    // A value without a scheme gives nothing, and there is no fallback to PUBLIC_BASE_URL, which
    // is still set here.
    EXPECT_EQ(public_base_url(*r.config), "");
  }
  Rules r(Environment::Variables{{"PUBLIC_MEDIA_BASE_URL", "https://m.example"}});
  // The files must exist, because a path without a file yields no URL. The names hold a blank, a
  // non-ASCII character and a "#", each of which needs escaping.
  r.put("a b.png", "p");
  r.put("图.png", "p");
  r.put("x#1.png", "p");
  struct Case {
    const char* value;
    const char* token;
    const char* want;
  };
  // A path that is already escaped is decoded before it is encoded, so "a%20b.png" does not turn
  // into "a%2520b.png". In the token "+", "=" and "&" are escaped, since they would otherwise
  // split or alter the query, while "/" stays. Missing files, other static paths and disk paths
  // give an empty string.
  const Case cases[] = {
      {"/assets/output/a b.png", "", "https://m.example/assets/output/a%20b.png"},
      {" /assets/output/a%20b.png ", "", "https://m.example/assets/output/a%20b.png"},
      {"/assets/output/图.png", "", "https://m.example/assets/output/%E5%9B%BE.png"},
      {"/assets/output/a b.png", "t+k=1&x/y", "https://m.example/assets/output/a%20b.png?token=t%2Bk%3D1%26x/y"},
      // A query already there takes the token as one more parameter; a "#" is part of the path.
      {"/assets/output/a b.png?v=2", "t", "https://m.example/assets/output/a%20b.png?v=2&token=t"},
      {"/assets/output/x%231.png", "", "https://m.example/assets/output/x%231.png"},
      {"/assets/output/gone.png", "", ""},
      {"/static/app.js", "", ""},
      {"C:\\Users\\a.png", "", ""},
  };
  for (const auto& c : cases) {
    // Set in each round, so that an empty token also removes the one left by the round before.
    r.config->env().set("PUBLIC_MEDIA_TOKEN", c.token);
    EXPECT_EQ(local_asset_public_url(*r.config, c.value), c.want) << c.value;
  }
  r.config->env().set("PUBLIC_MEDIA_TOKEN", "");
  // A refusal is returned as text starting with "ERR:" and not thrown, so a caller has to look at
  // the result before using it as a URL.
  const std::string refused = "ERR:火山要求素材是公网可访问的 http/https URL；本地画布文件需配置 PUBLIC_BASE_URL/PUBLIC_MEDIA_BASE_URL 暴露为公网地址。";
  EXPECT_EQ(volcengine_public_asset_url(*r.config, " https://x/a.png "), "https://x/a.png");
  EXPECT_EQ(volcengine_public_asset_url(*r.config, "/assets/output/a b.png"), "https://m.example/assets/output/a%20b.png");
  for (const char* bad : {"HTTPS://x/a.png", "asset://a1", "data:image/png;base64,AA", ""}) {
    EXPECT_EQ(volcengine_public_asset_url(*r.config, bad), refused) << bad;
  }
  // ModelScope gets local pictures inline, everything else as it is.
  r.put("big.png", encode_png(make_image("RGB", 2400, 1600, 10)));
  const Json inlined = modelscope_image_url(*r.config, "/assets/output/big.png");
  ASSERT_TRUE(inlined.get<std::string>().starts_with("data:image/jpeg;base64,"));
  // The prefix "data:image/jpeg;base64," is 23 characters long, and what follows is the pure
  // base64.
  const Image shrunk = decode(*base64::decode_strict(inlined.get<std::string>().substr(23)));
  // The longer side is reduced to 1536, and the shorter follows: 1600 * 1536 / 2400 = 1024.
  EXPECT_EQ(std::pair(shrunk.width, shrunk.height), std::pair(1536, 1024));
  // Null stays null, and a local path without a file is handed back unchanged instead of raising
  // an error.
  for (const Json& same : {Json("https://x/a.png"), Json("data:image/png;base64,AA"), Json(""), Json(nullptr),
                           Json("/assets/output/gone.png")}) {
    EXPECT_EQ(modelscope_image_url(*r.config, same), same);
  }
}

TEST(HandoffRules, DataUrlCompression) {
  std::vector<std::string> lines;
  diagnostics::LineSink sink = [&](std::string_view line) { lines.emplace_back(line); };
  auto url_of = [](const std::string& bytes, std::string_view type) {
    return "data:" + std::string(type) + ";base64," + base64::encode(bytes);
  };
  auto image_of = [](const std::string& url) {
    return decode(*base64::decode_strict(url.substr(url.find(',') + 1)));
  };
  // Four ways to fall outside the rule: no data URL, not an image, an upper-case prefix, and no
  // base64 marker.
  for (const std::string& same : {std::string("hello"), std::string("data:video/mp4;base64,AAAA"),
                                 std::string("DATA:IMAGE/PNG;base64,AAAA"), std::string("data:image/png,AAAA")}) {
    EXPECT_EQ(compress_data_url_image(same, 1536, 88, sink), same);
  }
  // Inputs that are merely not meant for compression are passed on silently; only failed attempts
  // are reported.
  EXPECT_TRUE(lines.empty());
  struct Case {
    Image image;
    int max_size;
    std::string prefix;
    int width, height;
  };
  // The longer side is brought down to the limit: 2000 by 1500 gives 1500 * 1536 / 2000 = 1152,
  // and 1537 by 800 gives 799.5, which ends as 799. A side of exactly 1536 is left alone, and a
  // limit of 0 turns scaling off. A picture with transparency comes back as PNG, since JPEG has no
  // alpha channel.
  const Case cases[] = {
      {make_image("RGB", 2000, 1500, 90), 1536, "data:image/jpeg;base64,", 1536, 1152},
      {make_image("RGB", 1536, 800, 90), 1536, "data:image/jpeg;base64,", 1536, 800},
      {make_image("RGB", 1537, 800, 90), 1536, "data:image/jpeg;base64,", 1536, 799},
      {make_image("RGBA", 40, 20, 100), 1536, "data:image/png;base64,", 40, 20},
      {make_image("RGB", 3000, 100, 90), 0, "data:image/jpeg;base64,", 3000, 100},
  };
  for (const auto& c : cases) {
    const std::string out = compress_data_url_image(url_of(encode_png(c.image), "image/png"), c.max_size, 88, sink);
    ASSERT_TRUE(out.starts_with(c.prefix)) << c.image.width;
    const Image back = image_of(out);
    EXPECT_EQ(std::pair(back.width, back.height), std::pair(c.width, c.height));
  }
  // Three base64 characters without padding do not form a complete group, so decoding fails and
  // the input is returned unchanged.
  const std::string corrupt = "data:image/png;base64,QUJ";
  EXPECT_EQ(compress_data_url_image(corrupt, 1536, 88, sink), corrupt);
  // Valid base64 with an image type, but vector markup that cannot be decoded into pixels, so it
  // falls back in the same way.
  const std::string svg = url_of("<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml");
  EXPECT_EQ(compress_data_url_image(svg, 1536, 88, sink), svg);
  // One line for each of the two fallbacks above, none for the successful compressions.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("data url image compress failed, fallback to raw: "));
}

TEST(VolcengineSigning, MatchesAVectorWorkedOutWithOpenssl) {
  // 2024-01-02 03:04:05 UTC; the vector was computed once with `openssl dgst -sha256 -mac HMAC`.
  const timeutil::Clock::time_point at = timeutil::Clock::from_time_t(1704164645);
  const HeaderList headers =
      volcengine_sign_v4_headers("AKTEST", "SKTEST", "ListAssetGroups", R"({"Name":"可信素材"})", "open.volcengineapi.com", at);
  // The order of the list is compared too, and the Volcano fake of the avatar tests reads entries
  // 3 and 4 by position.
  const HeaderList want = {
      {"Content-Type", "application/json"},
      {"Host", "open.volcengineapi.com"},
      {"X-Date", "20240102T030405Z"},
      {"X-Content-Sha256", "20f0df0fdf25b69d75adbd7349b6a0920befecc3505ed6b34f0c0f73b9f3aa9a"},
      {"Authorization",
       "HMAC-SHA256 Credential=AKTEST/20240102/cn-beijing/ark/request, SignedHeaders=content-type;host;x-content-sha256;"
       "x-date, Signature=c69171efbdce7baed120bd31a321af4c9123834091d9c82ef88a161f5510f406"},
  };
  EXPECT_EQ(headers, want);
  // The escaped form of the same body is another body.
  EXPECT_NE(volcengine_sign_v4_headers("AKTEST", "SKTEST", "ListAssetGroups", R"({"Name":"\u53ef"})",
                                       "open.volcengineapi.com", at)[3].second,
            want[3].second);
  const HeaderList empty = volcengine_sign_v4_headers("a", "s", "A", "", "h", at);
  // An empty body is still hashed; the header is neither left out nor blank.
  EXPECT_EQ(empty[3].second, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A blank becomes %20 and not "+", and "/" is escaped, unlike in the media token above, where it
  // stays.
  EXPECT_EQ(volcengine_query_encode("List Asset/Groups~._-"), "List%20Asset%2FGroups~._-");
}

TEST(TrustedAssetPrompt, IndexLine) {
  struct Case {
    Json prompt;
    int images, videos, audio;
    std::string want;
  };
  // The index line lists each kind of reference, numbered from 1, and joins the trimmed prompt by
  // a line break only if there is a prompt. A kind that the prompt already names with an existing
  // number is left out: "看图片2" with three images lists only video and audio. Numbers are found as
  // plain text, so "图片10" counts as naming 图片1. "图片3" with two images matches neither, so both are
  // listed. A negative count acts like 0.
  const Case cases[] = {
      {"  让沙发更现代  ", 0, 0, 0, "让沙发更现代"},
      {"让沙发更现代", 2, 1, 0, "让沙发更现代\n参考素材：图片1、图片2，视频1。"},
      {"", 1, 0, 0, "参考素材：图片1。"},
      {nullptr, 0, 0, 1, "参考素材：音频1。"},
      {"看图片2", 3, 1, 1, "看图片2\n参考素材：视频1，音频1。"},
      {"看图片10", 1, 0, 0, "看图片10"},
      {"看图片3", 2, 0, 0, "看图片3\n参考素材：图片1、图片2。"},
      {"p", -2, 0, 0, "p"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_trusted_asset_prompt_index(c.prompt, c.images, c.videos, c.audio), c.want) << c.prompt.dump();
  }
}

}  // namespace
}  // namespace morvat::media
