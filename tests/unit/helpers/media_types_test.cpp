/*
 * Covers how media is recognised and addressed: content types by extension, image references in
 * JSON, local file paths, URL origins, alpha channels and video signatures. Most tests run a table
 * through one helper. Local paths are the exception in that bad input is refused with an
 * http::Error, which a small wrapper turns into text for comparison.
 */
#include "helpers/media_types.hpp"

#include <gtest/gtest.h>

#include "http/error.hpp"

namespace morvat::helpers {
namespace {

Json J(const char* text) { return json::parse(text); }

TEST(ContentTypeForPath, TableByLastSegmentExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // Only the extension of the last segment counts, so "dir.png/file" gets the fallback type. A
  // query is not removed: "a.png?x=1" has the unknown extension ".png?x=1".
  const Case cases[] = {
      {"clip.MP4", "video/mp4"},
      {"notes.Md", "text/markdown; charset=utf-8"},
      {"a\\b.webm", "video/webm"},
      {"scan.tiff", "application/octet-stream"},
      {"archive", "application/octet-stream"},
      {".png", "application/octet-stream"},
      {"dir.png/file", "application/octet-stream"},
      {"a.png?x=1", "application/octet-stream"},
      {"x.png", "image/png"},
      {"sub.srt", "application/x-subrip; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for_path(c.path), c.type) << c.path;
}

TEST(ImageReference, RecognisesObjectsOnly) {
  // Unlike the content type lookup, this ignores the query and the case of the extension.
  EXPECT_TRUE(is_image_reference(J(R"({"url": "/assets/input/a.JPG?v=2"})")));
  EXPECT_FALSE(is_image_reference(J(R"({"url": "/assets/input/a.png.txt"})")));
  EXPECT_TRUE(is_image_reference(J(R"({"kind": " Image "})")));
  EXPECT_TRUE(is_image_reference(J(R"({"mime": "IMAGE/PNG"})")));
  EXPECT_FALSE(is_image_reference(Json("a.png")));
}

TEST(ImageReference, NormalisingFillsKindAndMimeOnly) {
  struct Case {
    const char* in;
    const char* want;
  };
  // An image is recognised by its data URL or its name, and the added mime is lower-case. A kind
  // that is already set wins: "video" stays although the mime says image/png. Entries that are not
  // recognised come back unchanged, even with a blank kind.
  const Case cases[] = {
      {R"({"url": "data:image/PNG;base64,AAAA", "role": "style"})",
       R"({"url": "data:image/PNG;base64,AAAA", "role": "style", "kind": "image", "mime": "image/png"})"},
      {R"({"name": "Photo.JPEG"})", R"({"name": "Photo.JPEG", "kind": "image", "mime": "image/jpeg"})"},
      {R"({"name": "clip.mp4"})", R"({"name": "clip.mp4"})"},
      {R"({"kind": "video", "mime": "image/png"})", R"({"kind": "video", "mime": "image/png"})"},
      {R"({"kind": "  ", "url": "/assets/input/a.bin"})", R"({"kind": "  ", "url": "/assets/input/a.bin"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_image_reference(J(c.in)), J(c.want)) << c.in;
  EXPECT_EQ(normalize_image_reference(Json("a.png")), Json("a.png"));
}

// Returns the error text of a refused path, or "(accepted)" when nothing was thrown, so a wrongly
// accepted path shows up clearly in the comparison. The status is checked with EXPECT because the
// ASSERT macros return without a value and cannot be used in a function that returns a string.
std::string local_path_error(std::string_view value) {
  try {
    normalize_local_image_path(value);
  } catch (const http::Error& e) {
    EXPECT_EQ(e.status(), 400);
    return e.detail().get<std::string>();
  }
  return "(accepted)";
}

TEST(LocalImagePath, AbsolutePathsAndLocalFileUrls) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Surrounding quotes and blanks go first, percent escapes in file URLs are decoded, and "." and
  // ".." are resolved in the text: "/tmp/dir/../x.png" becomes "/tmp/x.png".
  const Case accepted[] = {
      {"file:///home/me/My%20Pic.png", "/home/me/My Pic.png"},
      {"file://localhost/tmp/x.png", "/tmp/x.png"},
      {"FILE://LOCALHOST/tmp/x.png", "/tmp/x.png"},
      {"\"/tmp/dir/../x.png\"", "/tmp/x.png"},
      {" '/tmp//a/./b.png' ", "/tmp/a/b.png"},
  };
  for (const auto& c : accepted) EXPECT_EQ(normalize_local_image_path(c.in), c.want) << c.in;

  // The order of checks shows in the messages: a pair of quotes is empty once stripped, and
  // another host is reported before the path is judged. "%00" decodes to a NUL byte, at which
  // system calls would end the path.
  const Case refused[] = {
      {"   ", "本地图片路径为空"},
      {"\"\"", "本地图片路径为空"},
      {"file://otherhost/x.png", "只支持本机图片路径"},
      {"pics/x.png", "只支持本机绝对图片路径"},
      {"C:/x.png", "只支持本机绝对图片路径"},
      {"file:///tmp/a%00.png", "只支持本机绝对图片路径"},
  };
  for (const auto& c : refused) EXPECT_EQ(local_path_error(c.in), c.want) << c.in;
}

TEST(PrivateAssetAndOrigin, Basics) {
  EXPECT_TRUE(is_private_asset_url(Json("  asset://abc")));
  // The prefix is case-sensitive, although blanks before it are allowed.
  EXPECT_FALSE(is_private_asset_url(Json("ASSET://abc")));
  EXPECT_FALSE(is_private_asset_url(Json(nullptr)));

  // The whole origin is lower-cased, including the user part, and the port is kept. Other schemes
  // and URLs without a host give "".
  EXPECT_EQ(origin_from_url("HTTP://User@Host.Example:8080/Path?q=1"), "http://user@host.example:8080");
  EXPECT_EQ(origin_from_url("ftp://host/x"), "");
  EXPECT_EQ(origin_from_url("/relative/path"), "");
  EXPECT_EQ(origin_from_url("https:///nohost"), "");
  EXPECT_EQ(origin_from_url(Json(nullptr)), "");
}

TEST(ImageHasAlpha, ByModeAndPaletteTransparency) {
  struct Case {
    const char* mode;
    bool transparency;
    bool alpha;
  };
  // Transparency information matters only for palette images: "P" changes with the flag, while
  // "RGB" stays without alpha even when it is set.
  const Case cases[] = {
      {"RGBA", false, true}, {"LA", false, true},   {"P", true, true},     {"P", false, false},
      {"RGB", false, false}, {"L", false, false},   {"CMYK", false, false}, {"RGB", true, false},
  };
  for (const auto& c : cases) {
    media::Image img = media::make_image(c.mode, 1, 1);
    img.info.transparency = c.transparency;
    EXPECT_EQ(image_has_alpha(img), c.alpha) << c.mode << " " << c.transparency;
  }
}

TEST(VideoSignature, ContainersByTheirFirstBytes) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes, where a conversion from a plain C string would stop at the
  // first one. The literal is split because the f of "ftyp" is a hex digit and would join the
  // escape before it.
  EXPECT_TRUE(has_video_signature("\0\0\0\x18" "ftypmp42\0\0"sv));
  EXPECT_TRUE(has_video_signature("\0\0\0\x14" "ftypqt  "sv));
  EXPECT_TRUE(has_video_signature("\x1A\x45\xDF\xA3\x9F"sv));
  EXPECT_TRUE(has_video_signature("RIFF\x10\0\0\0" "AVI LIST"sv));
  // RIFF alone is not enough, since WebP images use the same container. The type at byte 8
  // decides.
  EXPECT_FALSE(has_video_signature("RIFF\x10\0\0\0" "WEBPVP8 "sv));
  EXPECT_FALSE(has_video_signature("\x89PNG\r\n\x1A\n"sv));
  // The marker belongs at byte 4, after the box size, so it does not count at the start.
  EXPECT_FALSE(has_video_signature("ftyp"sv));
  EXPECT_FALSE(has_video_signature(""sv));
}

}  // namespace
}  // namespace morvat::helpers
