// Data URLs, image bytes of references, inlining and the kinds of reference values.
#include "media/references.hpp"

#include <gtest/gtest.h>

#include "image_files.hpp"
#include "core/base64.hpp"
#include "core/files.hpp"
#include "media/image.hpp"
#include "media_folders.hpp"
#include "support/temp_dir.hpp"

namespace morvat::media {
namespace {

using Folders = test::MediaFolders;

// Each byte is its index times 31, modulo 251, so byte 9 is 279 % 251 = 28. Neighbouring bytes
// differ, which makes the picture far from flat, and every run yields the same pixels.
Image noise_rgb(int w, int h) {
  Image image = make_image("RGB", w, h);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 31 % 251);
  return image;
}

// The picture inside a data URL, and its media type.
std::pair<std::string, Image> decoded(const std::string& url) {
  auto bytes = data_url_to_bytes(url);
  // This has to be EXPECT, since the ASSERT macros return without a value and cannot stand in a
  // function that returns a pair. The early return below then keeps an empty optional from being
  // dereferenced, and the caller's checks fail on the empty type.
  EXPECT_TRUE(bytes.has_value()) << url.substr(0, 60);
  if (!bytes) return {};
  return {bytes->media_type, decode(bytes->bytes)};
}

TEST(DataUrls, DecodeLeniently) {
  struct Case {
    std::string url;
    // The bytes come first and the media type second, the reverse of what decoded() returns. An
    // empty optional means the URL must be refused.
    std::optional<std::pair<std::string, std::string>> want;
  };
  // QUJD is ABC in base64. A missing type becomes application/octet-stream, further parameters are
  // dropped, a line break in the payload is skipped and an empty payload is a valid empty result.
  // The scheme must be lower case, the base64 marker must be present, and a payload of three
  // characters is refused as an incomplete group of four.
  const Case cases[] = {
      {"data:;base64,QUJD", std::make_pair("ABC", "application/octet-stream")},
      {"data:image/png;name=a.png;base64,QUJD", std::make_pair("ABC", "image/png")},
      {"data:image/png;base64,QU\nJD", std::make_pair("ABC", "image/png")},
      {"data:image/png;base64,", std::make_pair("", "image/png")},
      {"DATA:image/png;base64,QUJD", std::nullopt},
      {"data:image/png,QUJD", std::nullopt},
      {"data:image/png;base64,QUJ", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = data_url_to_bytes(c.url);
    // ASSERT stops the test on a mismatch, so inside the branch below c.want holds a value
    // whenever got does.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.url;
    if (got) {
      EXPECT_EQ(got->bytes, c.want->first) << c.url;
      EXPECT_EQ(got->media_type, c.want->second) << c.url;
    }
  }
  EXPECT_EQ(data_url_to_bytes(Json(false)), std::nullopt);
}

TEST(ReferenceBytes, DataUrlsStoredFilesAndNothingElse) {
  Folders f;
  const std::string png = encode_png(noise_rgb(640, 480));
  f.put(f.loc.output_input_dir, "shot.png", png);
  // The name promises a picture but the content is none, which separates checks by extension from
  // checks that decode. The folder below does the same for a path that exists without being a
  // file.
  f.put(f.loc.output_input_dir, "text.png", "not a picture");
  fs::create_directories(f.loc.output_input_dir / "folder.png");
  const std::string url = "data:image/png;base64," + base64::encode(png);

  auto from_record = image_ref_bytes(f.loc, Json{{"url", url}});
  ASSERT_TRUE(from_record);
  // A record without a name leaves the name empty, while the same URL as a bare string is given
  // image.png.
  EXPECT_EQ(from_record->name, std::nullopt);
  EXPECT_EQ(image_ref_bytes(f.loc, Json(url))->name, "image.png");
  // The query has to be dropped before the file is looked up, as the file on disk is plain
  // shot.png.
  auto stored = image_ref_bytes(f.loc, Json{{"url", "/assets/input/shot.png?v=2"}});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->bytes, png);
  EXPECT_EQ(stored->media_type, "image/png");
  EXPECT_EQ(stored->name, "shot.png");
  // A remote URL yields no bytes here, and neither does a data URL of another type. The empty
  // payload is refused too, although data_url_to_bytes accepts it.
  for (const char* none : {"https://h.example/a.png", "data:video/mp4;base64,QUJD", "data:image/png;base64,",
                           "/assets/input/folder.png", "/assets/input/missing.png"}) {
    EXPECT_EQ(image_ref_bytes(f.loc, Json{{"url", none}}), std::nullopt) << none;
  }
  EXPECT_EQ(image_dimensions_from_reference(f.loc, Json{{"url", "/assets/input/shot.png"}}), "640x480");
  // A file that cannot be decoded gives an empty string, not an error.
  EXPECT_EQ(image_dimensions_from_reference(f.loc, Json{{"url", "/assets/input/text.png"}}), "");
  EXPECT_EQ(image_dimensions_from_reference(f.loc, Json("data:image/png;base64,")), "");
}

TEST(ReferenceInlining, LimitedPicturesAreReencoded) {
  Folders f;
  // The longer edge is scaled to the limit of 1536, a factor of 1536 / 3000 = 0.512, so the height
  // becomes 2000 * 0.512 = 1024.
  const fs::path big = f.put(f.loc.output_input_dir, "big.png", encode_png(noise_rgb(3000, 2000)));
  Image rgba = make_image("RGBA", 1000, 800, 128);
  const fs::path alpha = f.put(f.loc.output_input_dir, "alpha.png", encode_png(rgba));
  Image palette = make_image("P", 800, 600);
  palette.palette = {{10, 20, 30, 255}};
  const fs::path gif = f.put(f.loc.output_input_dir, "p.gif", test_files::gif(palette));
  // Two pixels of 24 bits take the six bytes given as the only row.
  const std::string bmp_bytes = test_files::bmp({2, 1, 24, 0, 40, {}, {}, {std::string(6, '\x7f')}});
  const fs::path bmp = f.put(f.loc.output_input_dir, "b.bmp", bmp_bytes);
  const fs::path mp4 = f.put(f.loc.output_input_dir, "clip.mp4", "not really a video");

  auto [type, image] = decoded(local_image_file_to_data_url(big, 1536, f.sink));
  EXPECT_EQ(type, "image/jpeg");
  EXPECT_EQ(std::make_pair(image.width, image.height), std::make_pair(1536, 1024));
  std::tie(type, image) = decoded(local_image_file_to_data_url(alpha, 1536, f.sink));
  // JPEG has no alpha channel, so a picture with transparency must stay PNG. The opaque ones
  // around it become JPEG.
  EXPECT_EQ(type, "image/png");
  EXPECT_EQ(std::make_pair(image.width, image.height), std::make_pair(1000, 800));
  std::tie(type, image) = decoded(local_image_file_to_data_url(gif, 1536, f.sink));
  EXPECT_EQ(type, "image/jpeg");
  EXPECT_EQ(image.width, 800);
  std::tie(type, image) = decoded(local_image_file_to_data_url(bmp, 1536, f.sink));
  EXPECT_EQ(type, "image/jpeg");
  // A limit equal to the longer edge re-encodes without scaling.
  std::tie(type, image) = decoded(local_image_file_to_data_url(alpha, 1000, f.sink));
  EXPECT_EQ(image.width, 1000);
  // This must come before the clip below: an empty console shows that no picture so far took the
  // fallback, which writes a line.
  EXPECT_TRUE(f.console.empty());

  // Bytes that do not decode as a picture are sent unchanged under the type of their extension,
  // and the console gets one line about it.
  EXPECT_EQ(local_image_file_to_data_url(mp4, 1536, f.sink), "data:video/mp4;base64," + base64::encode("not really a video"));
  ASSERT_EQ(f.console.size(), 1u);
  EXPECT_TRUE(f.console[0].starts_with("reference resize failed, fallback to raw: ")) << f.console[0];
  // Without a limit the file travels as it is, under the type of its extension.
  EXPECT_EQ(local_image_file_to_data_url(bmp, std::nullopt, f.sink), "data:application/octet-stream;base64," + base64::encode(bmp_bytes));
  // A limit of zero counts as no limit, so the BMP is not re-encoded.
  EXPECT_EQ(local_image_file_to_data_url(bmp, 0, f.sink), "data:application/octet-stream;base64," + base64::encode(bmp_bytes));
  // A folder gives an empty string.
  EXPECT_EQ(local_image_file_to_data_url(f.loc.output_input_dir, 1536, f.sink), "");

  EXPECT_EQ(reference_to_data_url(f.loc, Json{{"url", "https://h.example/a.png"}}), "https://h.example/a.png");
  EXPECT_EQ(reference_to_data_url(f.loc, Json::object()), "");
  // A local URL whose file is gone comes back unchanged, whereas a record without a URL gives an
  // empty string.
  EXPECT_EQ(reference_to_data_url(f.loc, Json{{"url", "/assets/input/gone.png"}}), "/assets/input/gone.png");
  EXPECT_TRUE(reference_to_data_url(f.loc, Json{{"url", "/assets/input/alpha.png"}}, 64, f.sink).starts_with("data:image/png;base64,"));
}

TEST(ReferenceKinds, ImageAndVideoTests) {
  Folders f;
  // The files hold a single x, so the kinds below cannot depend on decoding them.
  f.put(f.loc.output_input_dir, "a.png", "x");
  f.put(f.loc.output_input_dir, "b.bmp", "x");
  f.put(f.loc.output_input_dir, "c.mp4", "x");
  struct Case {
    Json value;
    bool image;
    bool video;
  };
  // For a remote URL the query is ignored and the extension's case does not matter, but a fragment
  // is not cut off: clip.mp4#t=3 is no video and falls to image, like a URL without extension. A
  // local URL must name an existing file with a known extension, so b.bmp is neither kind. With a
  // blank in front, the missing file's URL is no longer treated as local and counts as an image.
  const Case cases[] = {
      {"data:image/png;base64,", true, false},
      {"data:video/mp4;base64,", false, true},
      {"data:text/plain;base64,", false, false},
      {"https://h.example/clip.MP4?x=1", false, true},
      {"https://h.example/clip.mp4#t=3", true, false},
      {"https://h.example/picture", true, false},
      {"song.mp3", false, false},
      {"/assets/input/a.png", true, false},
      {"/assets/input/c.mp4", false, true},
      {"/assets/input/b.bmp", false, false},
      {"/assets/input/gone.png", false, false},
      {" /assets/input/gone.png", true, false},
      {"", false, false},
      {Json(3), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_image_reference_value(f.loc, c.value), c.image) << c.value.dump();
    EXPECT_EQ(is_video_reference_value(f.loc, c.value), c.video) << c.value.dump();
  }
  const Json refs = Json::array({"https://h.example/a.png", Json{{"url", "data:image/png;base64,QUJD"}},
                                 Json{{"url", "https://h.example/noext"}, {"name", "x.webp"}},
                                 Json{{"url", "https://h.example/doc"}}});
  // Two of the four entries remain. The name x.webp supplies the type where the URL has no
  // extension, and the record with neither is dropped, though a bare URL without extension passed
  // as an image above.
  const Json got = image_references(refs);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["kind"], "image");
  EXPECT_EQ(got[0]["mime"], "image/png");
  EXPECT_EQ(got[1]["mime"], "image/webp");
  EXPECT_EQ(image_references(Json()), Json::array());
}

TEST(ReferenceUrls, ProviderUrlsInlineOnlyMediaThisProgramKeeps) {
  Folders f;
  const std::string png = encode_png(make_image("RGB", 8, 8, 200));
  f.put(f.loc.output_input_dir, "a.png", png);
  // Job input folders under the data folder count as media folders too, so ref.png can be inlined
  // through its absolute path.
  const fs::path job = f.loc.data_dir / "3d_jobs" / "t1" / "input";
  fs::create_directories(job);
  f.put(job, "ref.png", png);
  // This is the same valid picture as the others, so only its place can be the reason it is not
  // inlined.
  const fs::path elsewhere = f.put(f.dir.path(), "private.png", png);
  f.put(f.loc.output_input_dir, "song.mp3", "ID3");

  EXPECT_EQ(media_reference_to_url(f.loc, Json("  data:image/png;base64,QUJD  ")), "data:image/png;base64,QUJD");
  EXPECT_EQ(media_reference_to_url(f.loc, Json("https://h.example/a.png")), "https://h.example/a.png");
  // All four spellings lead to the same stored file. The PNG comes out as JPEG because it is
  // re-encoded under the limit of 1024.
  for (const std::string rel : {"assets/input/a.png", "./assets/input/a.png", "../assets/input/a.png", "/assets/input/a.png"}) {
    EXPECT_TRUE(media_reference_to_url(f.loc, Json(rel), 1024, f.sink).starts_with("data:image/jpeg;base64,")) << rel;
  }
  EXPECT_TRUE(media_reference_to_url(f.loc, Json((job / "ref.png").string()), 1024, f.sink).starts_with("data:image/"));
  // A path outside the media folders is no reference this program may read out.
  EXPECT_EQ(media_reference_to_url(f.loc, Json(elsewhere.string())), elsewhere.string());
  EXPECT_EQ(media_reference_to_url(f.loc, Json("/assets/input/missing.png")), "/assets/input/missing.png");
  EXPECT_EQ(media_reference_to_url(f.loc, Json(3)), "");
  // Only strings are accepted here; a record gives an empty string even when it has a URL, unlike
  // in reference_to_data_url.
  EXPECT_EQ(media_reference_to_url(f.loc, Json{{"url", "x"}}), "");

  EXPECT_EQ(volcengine_media_reference_url(f.loc, Json("  asset://a1  ")), "asset://a1");
  EXPECT_EQ(volcengine_media_reference_url(f.loc, Json("/assets/input/song.mp3"), 1536, f.sink),
            "data:audio/mpeg;base64," + base64::encode("ID3"));
  // Without the leading slash the path is returned as it stands, while media_reference_to_url
  // inlines the same spelling.
  EXPECT_EQ(volcengine_media_reference_url(f.loc, Json("assets/input/a.png")), "assets/input/a.png");
}

}  // namespace
}  // namespace morvat::media
