#include "helpers/upload_names.hpp"

#include <gtest/gtest.h>

#include "http/error.hpp"
#include "support/temp_dir.hpp"

namespace morvat::helpers {
namespace {

TEST(Fingerprints, NameAndContentForms) {
  test::TempDir dir;
  EXPECT_EQ(img2img_assets_fingerprint("output", "a.png"), "output:a.png");
  EXPECT_EQ(img2img_assets_file_fingerprint("input", "e.png", dir.write("e.png", "")),
            "input:sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(img2img_assets_file_fingerprint("input", "gone.png", dir / "gone.png"), "input:gone.png");
  EXPECT_EQ(img2img_assets_file_fingerprint("input", "d", dir.path()), "input:d");
}

TEST(LocalUploadKindExt, VideoThenAudioThenImage) {
  struct Case {
    const char* name;
    const char* type;
    std::optional<std::string> kind;
    const char* ext;
  };
  const Case cases[] = {
      {"clip.MOV", "video/quicktime", "video", ".mov"},
      {"blob", "video/webm", "video", ".webm"},
      {"song", "audio/mp4", "audio", ".m4a"},
      {"song", "audio/mpeg", "audio", ".mp3"},
      {"pic", "image/jpeg", "image", ".jpg"},
      {"pic.bmp", "image/bmp", "image", ".png"},
      {"a.png", "video/mp4", "video", ".mp4"},
      {"movie.flv", "", "video", ".flv"},
      {"notes.txt", "text/plain", std::nullopt, ".txt"},
      {"", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    UploadKind got = local_upload_kind_ext(c.name, c.type);
    EXPECT_EQ(got.kind, c.kind) << c.name << " " << c.type;
    EXPECT_EQ(got.ext, c.ext) << c.name << " " << c.type;
  }
}

TEST(LocalUploadDisplayName, RecoversTheUploadedName) {
  EXPECT_EQ(local_upload_display_name("up_0123456789ab_Chair.png"), "Chair.png");
  EXPECT_EQ(local_upload_display_name("up_0123456789AB_Chair.png"), "up_0123456789AB_Chair.png");
  EXPECT_EQ(local_upload_display_name("up_123_Chair.png"), "up_123_Chair.png");
  EXPECT_EQ(local_upload_display_name("folder\\up_0123456789ab_x.jpg"), "x.jpg");
}

TEST(LocalUploadRelPath, NormalisesOrRefuses) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case accepted[] = {
      {"\\Projects\\A", "Projects/A"}, {"a//b/./c/../d", "a/b/d"}, {"a/..", ""}, {"./", ""}, {"", ""},
      {"  /x/y/  ", "x/y"},
  };
  for (const auto& c : accepted) EXPECT_EQ(local_upload_rel_path(c.in), c.want) << c.in;
  EXPECT_EQ(local_upload_rel_path(Json(nullptr)), "");

  for (const char* bad : {"../x", "a/../../x", "..", "C:/Windows", "C:x", "/c:\\x"}) {
    try {
      local_upload_rel_path(bad);
      ADD_FAILURE() << bad << " accepted";
    } catch (const http::Error& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(e.detail(), "非法路径") << bad;
    }
  }
}

// A listed id reads back as itself exactly when the rule says so, at the root and below it.
TEST(LocalUploadNameReadsBack, AgreesWithTheClientPathRule) {
  const char* names[] = {"a.png", " a.png", "a.png ", "a\xe3\x80\x80.png", "\xe3\x80\x80" "a.png", "a b.png", "C:x.png",
                         "c:", "1:x.png", "x:", "sub", "sub ", "\tsub", "..a", "a..", "\xc2\xa0x.png"};
  for (const char* folder : {"", "photos", "photos/2024"}) {
    for (const char* name : names) {
      const std::string rel = std::string(folder).empty() ? std::string(name) : std::string(folder) + "/" + name;
      bool reads_back = false;
      try {
        reads_back = local_upload_rel_path(rel) == rel;
      } catch (const http::Error&) {
      }
      EXPECT_EQ(local_upload_name_reads_back(folder, name), reads_back) << "'" << rel << "'";
    }
  }
}

}  // namespace
}  // namespace morvat::helpers
