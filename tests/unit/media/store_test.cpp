// Stored names, local URLs and the uploads folder's de-duplication.
#include "media/store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/files.hpp"

#include "media/inputs.hpp"
#include "media_folders.hpp"
#include "support/temp_dir.hpp"

namespace morvat::media {
namespace {

// The media folders of a user data folder inside a temporary folder.
using Folders = test::MediaFolders;

// ^[A-Z0-9]{1,8}-\d{8}-\d{6}-[0-9a-f]{4}\.[a-z0-9]+$
bool stored_name(std::string_view s) {
  // Consumes up to max matching characters from i and tells whether there were at least min. With
  // min equal to max the count is exact: a ninth digit after run(i, 8, 8, digit) stays unread and
  // the next sep rejects it.
  auto run = [&](std::size_t& i, std::size_t min, std::size_t max, auto ok) {
    std::size_t n = 0;
    while (i < s.size() && n < max && ok(s[i])) ++i, ++n;
    return n >= min;
  };
  auto upper_digit = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  auto lower_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The index moves on even when the character is wrong, which does no harm because the && chain
  // below stops there.
  auto sep = [&](std::size_t& i, char c) { return i < s.size() && s[i++] == c; };
  std::size_t i = 0;
  // The parts share i, so they must run from left to right. A name with the label MV and the
  // extension png passes the separators at 2, 11, 18 and 23 and ends at 27. The last comparison
  // refuses trailing characters, and the extension may have at most 100, a bound the pattern above
  // does not show.
  return run(i, 1, 8, upper_digit) && sep(i, '-') && run(i, 8, 8, digit) && sep(i, '-') && run(i, 6, 6, digit) &&
         sep(i, '-') && run(i, 4, 4, hex) && sep(i, '.') && run(i, 1, 100, lower_digit) && i == s.size();
}

TEST(MediaNames, LabelsExtensionsAndKinds) {
  Folders f;
  struct Case {
    const char* label;
    const char* ext;
    const char* prefix;
    const char* suffix;
  };
  // Labels keep only ASCII letters and digits, in upper case and cut to eight: my-video_2 becomes
  // MYVIDEO2 and abcdefghijk becomes ABCDEFGH. When nothing is left, the label is MV. Extensions
  // are put in lower case, may lack their dot, and default to .png.
  const Case cases[] = {
      {"my-video_2", "MP4", "MYVIDEO2-", ".mp4"}, {"视频", "jpg", "MV-", ".jpg"}, {"abcdefghijk", ".PNG", "ABCDEFGH-", ".png"},
      {"", "", "MV-", ".png"},
  };
  for (const auto& c : cases) {
    const std::string name = compact_media_filename(f.loc, c.label, c.ext);
    EXPECT_TRUE(stored_name(name)) << name;
    EXPECT_TRUE(name.starts_with(c.prefix)) << name;
    EXPECT_TRUE(name.ends_with(c.suffix)) << name;
  }
  EXPECT_EQ(compact_media_label_for_kind("Video"), "VID");
  // Case is ignored but blanks are not trimmed, so the leading blank makes this an unknown kind
  // with the default label.
  EXPECT_EQ(compact_media_label_for_kind(" video"), "MV");
  EXPECT_EQ(compact_media_label_for_kind("AUDIO"), "AUD");
  EXPECT_EQ(compact_media_label_for_kind("text", "X"), "TXT");
  EXPECT_EQ(output_url_for("a b.png", "input"), "/assets/input/a b.png");
  // The folder argument is matched exactly; with a capital letter it falls to the output folder.
  EXPECT_EQ(output_url_for("a b.png", "Input"), "/assets/output/a b.png");
  EXPECT_EQ(output_path_for(f.loc, "x.png", "input"), f.loc.output_input_dir / "x.png");
}

TEST(MediaNames, NewFilesNeverReplaceOneAnother) {
  Folders f;
  std::vector<std::string> names;
  // Storing thirty files in a tight loop makes equal time stamps likely. Each file holds its own
  // index, so if one replaced another, the read below would return the wrong number.
  for (int i = 0; i < 30; ++i) names.push_back(store_new_media(f.loc, std::to_string(i), "MV", ".png"));
  for (int i = 0; i < 30; ++i) {
    EXPECT_TRUE(stored_name(names[i])) << names[i];
    EXPECT_EQ(files::read(f.loc.output_output_dir / names[i]), std::to_string(i));
  }
  const std::string masked = store_new_media(f.loc, "m", "REF", ".png", "input", "mask_");
  // The prefix stands before the label, which is how masks are told apart in the input folder.
  EXPECT_TRUE(masked.starts_with("mask_REF-")) << masked;
  EXPECT_TRUE(fs::exists(f.loc.output_input_dir / masked));
}

// A URL made from a stored name gives back that name's file, whatever the name holds; a plain
// name is written as it stands.
TEST(MediaUrls, AStoredNameComesBackFromItsUrl) {
  Folders f;
  struct Case {
    std::string name, written;
  };
  // The percent sign itself must be escaped: r%41.png written as it stands would decode to rA.png.
  // An unescaped question mark would start a query and cut the name short. Plus signs, blanks and
  // Chinese characters stay as they are.
  const Case cases[] = {{"r%41.png", "r%2541.png"}, {"s%2F.png", "s%252F.png"}, {"p%.png", "p%25.png"},
                        {"q?.png", "q%3F.png"},     {"h#.png", "h%23.png"},      {"a+b.png", "a+b.png"},
                        {"a b.png", "a b.png"},     {"椅子.png", "椅子.png"}};
  for (const Case& c : cases) {
    std::ofstream(f.loc.output_output_dir / c.name) << "x";
    EXPECT_EQ(url_path_of(c.name), c.written);
    EXPECT_EQ(output_url_for(c.name), "/assets/output/" + c.written);
    EXPECT_EQ(output_file_from_url(f.loc, output_url_for(c.name)), f.loc.output_output_dir / c.name) << c.name;
    // The file was written to the output folder only, so the same name under input must find
    // nothing.
    EXPECT_EQ(output_file_from_url(f.loc, output_url_for(c.name, "input")), std::nullopt) << c.name;
  }
  EXPECT_EQ(url_path_of("sub/q?.png"), "sub/q%3F.png");
  // Library URLs also escape characters outside ASCII, byte by byte, which url_path_of leaves
  // alone. The slash remains a separator in both.
  EXPECT_EQ(library_copy_url_for("角色/q?.png"), "/assets/library/%E8%A7%92%E8%89%B2/q%3F.png");
}

TEST(MediaUrls, ResolveOnlyInsideTheirRoot) {
  Folders f;
  const fs::path out = f.loc.output_output_dir;
  std::ofstream(out / "a b.png") << "x";
  std::ofstream(out / "c#d.png") << "x";
  std::ofstream(f.loc.output_dir / "old.png") << "x";
  // This file really exists outside the media folders, so the refusals below that aim at it cannot
  // be explained by a missing file.
  std::ofstream(f.loc.user_data_dir / "history.json") << "{}";
  fs::create_symlink(f.loc.user_data_dir / "history.json", out / "link.png");
  // A linked folder inside the output folder leads back to the temporary root, so a path without
  // any dots can still leave the media folders. Links have to be resolved before the check.
  fs::create_symlink(f.dir.path(), out / "outside");
  struct Case {
    std::string url;
    std::optional<fs::path> want;
  };
  // Escapes are decoded and backslashes read as slashes before the root is checked, so each
  // spelling of the parent folder is refused. A number sign belongs to the name here, while a
  // query is dropped. The input folder's own URL gives the folder, but a bare prefix gives
  // nothing, and so does an encoded zero byte.
  const Case cases[] = {
      {"/assets/output/a%20b.png?v=3", out / "a b.png"},
      {"/assets/output/a b.png", out / "a b.png"},
      {"/assets/output/c#d.png", out / "c#d.png"},
      {"/assets\\output\\a b.png", std::nullopt},  // the prefix itself must be exact
      {"/assets/output\\a b.png", out / "a b.png"},
      {"/output/old.png", f.loc.output_dir / "old.png"},
      {"/assets/input", f.loc.output_input_dir},
      {"/assets/", std::nullopt},
      {"/output/", std::nullopt},
      {"/assets/../history.json", std::nullopt},
      {"/assets/..%2Fhistory.json", std::nullopt},
      {"/assets/..\\history.json", std::nullopt},
      {"/assets/output/link.png", std::nullopt},
      {"/assets/output/outside/user/history.json", std::nullopt},
      {"/assets/output/missing.png", std::nullopt},
      {"assets/output/a b.png", std::nullopt},
      {"http://h/assets/output/a b.png", std::nullopt},
      {"/assets/output/a%00.png", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(output_file_from_url(f.loc, c.url), c.want) << c.url;
  }
  EXPECT_EQ(output_file_from_ref(f.loc, Json{{"url", "/assets/output/a b.png"}}), out / "a b.png");
  EXPECT_EQ(output_file_from_ref(f.loc, Json{{"name", "x"}}), std::nullopt);
  EXPECT_EQ(output_file_from_ref(f.loc, Json(3)), std::nullopt);
}

TEST(MediaUrls, BareNamesAndDownloadNames) {
  Folders f;
  std::ofstream(f.loc.output_output_dir / "same.png") << "out";
  std::ofstream(f.loc.output_input_dir / "same.png") << "in";
  std::ofstream(f.loc.output_input_dir / "c.png") << "in";
  fs::create_directories(f.loc.output_input_dir / "sub");
  std::ofstream(f.loc.output_input_dir / "sub" / "deep.png") << "deep";
  // Both folders hold this name, and the output folder wins.
  EXPECT_EQ(local_media_file_by_basename(f.loc, "same.png"), f.loc.output_output_dir / "same.png");
  // Only the part after the last slash or backslash is looked up; the folders a and b need not
  // exist.
  EXPECT_EQ(local_media_file_by_basename(f.loc, "a/b/c.png"), f.loc.output_input_dir / "c.png");
  EXPECT_EQ(local_media_file_by_basename(f.loc, "a\\c.png"), f.loc.output_input_dir / "c.png");
  // Subfolders are not searched, so deep.png is not found although it lies in sub.
  EXPECT_EQ(local_media_file_by_basename(f.loc, "deep.png"), std::nullopt);
  EXPECT_EQ(local_media_file_by_basename(f.loc, ".."), std::nullopt);
  EXPECT_EQ(local_media_file_by_basename(f.loc, ""), std::nullopt);

  EXPECT_EQ(filename_from_media_url("https://h.example/x/b%20c.png?x=1"), "b c.png");
  // With no name in the URL the default is download.bin; the second argument replaces that
  // default, even with an empty string.
  EXPECT_EQ(filename_from_media_url("/assets/output/"), "download.bin");
  EXPECT_EQ(filename_from_media_url("https://h.example/a*b.png"), "a_b.png");
  EXPECT_EQ(filename_from_media_url("", ""), "");
}

TEST(InputDedup, IdenticalImagesAreReused) {
  Folders f;
  const fs::path in = f.loc.output_input_dir;
  const StoredInput first = save_input_upload_content(f.loc, "PNGDATA", ".png");
  EXPECT_FALSE(first.reused);
  EXPECT_TRUE(stored_name(first.name)) << first.name;
  EXPECT_TRUE(first.name.starts_with("REF-"));
  const StoredInput again = save_input_upload_content(f.loc, "PNGDATA", ".jpg");
  // The bytes decide and not the extension asked for: the .jpg upload gets the name of the stored
  // .png.
  EXPECT_TRUE(again.reused);
  EXPECT_EQ(again.name, first.name);

  // Not searched: an extension outside the set, or one without its dot.
  EXPECT_FALSE(save_input_upload_content(f.loc, "PNGDATA", ".mp4").reused);
  // A new file is stored although the bytes are already there, and the missing dot is added to its
  // name.
  const StoredInput no_dot = save_input_upload_content(f.loc, "PNGDATA", "png");
  EXPECT_FALSE(no_dot.reused);
  EXPECT_TRUE(no_dot.name.ends_with(".png"));

  // Prefixes: masks only match masks, and plain uploads never reuse them.
  std::ofstream(in / "mask_only.png") << "MASK";
  // The extension is in upper case to show that the search ignores its case.
  std::ofstream(in / "PHOTO.PNG") << "UPPER";
  EXPECT_EQ(find_existing_input_by_content(f.loc, "MASK"), std::nullopt);
  EXPECT_EQ(find_existing_input_by_content(f.loc, "MASK", "mask_"), "mask_only.png");
  const StoredInput mask = save_input_upload_content(f.loc, "OTHER", ".png", "mask_");
  EXPECT_TRUE(mask.name.starts_with("mask_REF-"));
  EXPECT_EQ(find_existing_input_by_content(f.loc, "UPPER"), "PHOTO.PNG");
  std::ofstream(in / "empty.gif");
  // Empty content is a match for an empty file, not a reason to skip the search.
  EXPECT_EQ(find_existing_input_by_content(f.loc, ""), "empty.gif");

  // Sizes remembered from earlier searches never hide a file replaced or added since, nor keep
  // one that is gone.
  std::ofstream(in / "swap.tmp") << "SWAPPED";
  // The rename puts a new file of seven bytes under a name last seen with five. A search that
  // trusted the remembered size would pass over it.
  fs::rename(in / "swap.tmp", in / "PHOTO.PNG");
  EXPECT_EQ(find_existing_input_by_content(f.loc, "SWAPPED"), "PHOTO.PNG");
  EXPECT_EQ(find_existing_input_by_content(f.loc, "UPPER"), std::nullopt);
  fs::remove(in / "PHOTO.PNG");
  EXPECT_EQ(find_existing_input_by_content(f.loc, "SWAPPED"), std::nullopt);

  // A missing folder is no match.
  fs::remove_all(in);
  // Files were found in this folder by earlier searches, so whatever is remembered about them must
  // not produce a match or an error now.
  EXPECT_EQ(find_existing_input_by_content(f.loc, "PNGDATA"), std::nullopt);
}

}  // namespace
}  // namespace morvat::media
