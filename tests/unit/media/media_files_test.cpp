// Text attachments, JPEG copies and preview cache names, the audio probe, and the image-to-image
// favourites and folder scan.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "media/attachments.hpp"
#include "media/audio_probe.hpp"
#include "media/content_hashes.hpp"
#include "media/conversion.hpp"
#include "media/favorites.hpp"
#include "media/image.hpp"
#include "platform/process.hpp"
#include "media_folders.hpp"
#include "support/temp_dir.hpp"

namespace morvat::media {
namespace {

namespace fs = std::filesystem;

using Folders = test::MediaFolders;

// Returns the bytes of a zip archive whose single entry is word/document.xml, the part a Word
// reader takes its text from. An empty argument still gives a valid archive, with an entry of no
// bytes.
std::string docx(const std::string& document_xml) {
  test::TempDir tmp;
  const fs::path path = tmp / "d.docx";
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  // The last argument, 0, leaves the buffer with the caller. libzip reads it only when the archive
  // is closed, so document_xml has to live until zip_close.
  zip_source_t* src = zip_source_buffer(z, document_xml.data(), document_xml.size(), 0);
  zip_file_add(z, "word/document.xml", src, 0);
  // Closing is what writes the archive to disk, so it has to come before the file is read back.
  zip_close(z);
  return tmp.read("d.docx");
}

std::string word_body(const std::string& paragraphs) {
  return "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
         "<w:body>" + paragraphs + "</w:body></w:document>";
}

TEST(TextAttachments, TextFilesAndWordDocuments) {
  Folders f;
  const fs::path in = f.loc.output_input_dir;
  const std::string long_text(13000, 'a');
  // 47999 one-byte letters and then three bytes: the first 48000 bytes, four times the limit of
  // 12000, end after the first byte of the character. The broken tail must not spoil the letters
  // before it.
  std::string cut_inside(47999, 'b');
  cut_inside += "\xE4\xB8\xAD";  // the 48000-byte cut falls inside this character
  struct Case {
    std::string name;
    std::string content;
    std::string want;
  };
  // Each row is a file name, its bytes and the text wanted at a limit of 12000. Together they fix
  // that the extension is matched in any case, surrounding blanks and a byte order mark go, GBK
  // bytes come back as UTF-8, and other extensions give an empty text. In ref.docx the XML holds
  // &amp;lt;, which XML decoding turns into &lt; and a second decoding into the < expected.
  const Case cases[] = {
      {"NOTES.TXT", "  hello\n", "hello"},
      {"bom.md", "\xEF\xBB\xBF# title", "# title"},
      {"gbk.txt", "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"blank.log", " \n\t ", ""},
      {"long.csv", long_text, std::string(12000, 'a')},
      {"cut.txt", cut_inside, std::string(12000, 'b')},
      {"old.doc", "binary", ""},
      {"noext", "text", ""},
      {"two.docx", docx(word_body("<w:p><w:r><w:t>A</w:t></w:r></w:p><w:p><w:r><w:t>B</w:t></w:r></w:p>")), "A\nB"},
      {"ref.docx", docx(word_body("<w:p><w:r><w:t>x &amp;lt; y</w:t></w:r></w:p>")), "x < y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_text_attachment(f.put(in, c.name, c.content), 12000, f.sink), c.want) << c.name;
  }
  // Unsupported extensions and blank files are ordinary cases and log nothing; only the two broken
  // Word files below add lines.
  EXPECT_TRUE(f.console.empty());
  EXPECT_EQ(read_text_attachment(f.put(in, "fake.docx", "not a zip"), 12000, f.sink), "");
  // This one opens as a zip, but its document entry is empty, so it fails at a later step than
  // fake.docx and still logs one line.
  EXPECT_EQ(read_text_attachment(f.put(in, "nodoc.docx", docx("")), 12000, f.sink), "");
  ASSERT_EQ(f.console.size(), 2u);
  // Only the start of the message is compared, up to the path; what follows the colon is left
  // open.
  EXPECT_TRUE(f.console[0].starts_with("[chat] failed to read attachment text " + (in / "fake.docx").string() + ": "));
  EXPECT_EQ(read_text_attachment(in / "missing.txt", 12000, f.sink), "");

  const Json image = Json{{"url", "/assets/input/a.png"}, {"kind", "image"}};
  const Json text = Json{{"url", "/assets/input/NOTES.TXT"}, {"name", ""}};
  // The text entry is accepted in the next check, so here it is its fifth place that drops it: the
  // four images use up the places although they give no block themselves.
  EXPECT_EQ(attachment_text_blocks(f.loc, Json::array({image, image, image, image, text})), std::vector<std::string>{});
  // The URLs lead to the files the loop above wrote into the input folder. An empty name falls
  // back to the file name in the URL, a given name is used as the title, and a remote URL gives no
  // block.
  EXPECT_EQ(attachment_text_blocks(f.loc, Json::array({text, Json{{"url", "/assets/input/two.docx"}, {"name", "说明"}},
                                                       Json{{"url", "https://h.example/a.txt"}}})),
            (std::vector<std::string>{"附件：NOTES.TXT\nhello", "附件：说明\nA\nB"}));
  EXPECT_EQ(attachment_text_blocks(f.loc, Json()), std::vector<std::string>{});
}

TEST(JpegCopies, WhiteWhereClearAndNeverOverwritten) {
  Folders f;
  // Every channel is 0, so the picture is black and fully transparent. Merely dropping the alpha
  // channel would give a black JPEG; laying it over white gives pixels near 255.
  Image clear = make_image("RGBA", 4, 4, 0);
  f.put(f.loc.output_output_dir, "X.png", encode_png(clear));
  EXPECT_EQ(convert_output_to_jpg(f.loc, "/assets/output/X.png", 88, f.sink), "/assets/output/X.jpg");
  const Image copy = decode(files::read(f.loc.output_output_dir / "X.jpg").value());
  EXPECT_EQ(copy.mode, "RGB");
  // The margin below 255 leaves room for JPEG's lossy coding.
  for (std::uint8_t v : copy.pixels) EXPECT_GE(v, 250);
  // A second conversion keeps the first copy and names the new one afresh.
  const std::string second = convert_output_to_jpg(f.loc, "/assets/output/X.png", 88, f.sink);
  // X.jpg is taken by now, so the copy gets a generated name instead of the source's stem.
  EXPECT_TRUE(second.starts_with("/assets/output/MV-") && second.ends_with(".jpg")) << second;
  EXPECT_TRUE(fs::exists(f.loc.output_output_dir / "X.jpg"));

  // The /output/ prefix leads to a different folder from /assets/output/, and the copy's URL keeps
  // the prefix it was asked with. The source here is greyscale, so the conversion is not tied to
  // RGBA.
  f.put(f.loc.output_dir, "old.png", encode_png(make_image("L", 2, 2, 9)));
  EXPECT_EQ(convert_output_to_jpg(f.loc, "/output/old.png", 88, f.sink), "/output/old.jpg");
  // A name the URL cannot carry as it stands: the copy's URL names the copy.
  f.put(f.loc.output_output_dir, "r%41.png", encode_png(clear));
  // The URL is decoded exactly once: r%2541.png names the file r%41.png, while a second decoding
  // would look for rA.png. On the way back the percent sign is encoded again as %25.
  EXPECT_EQ(convert_output_to_jpg(f.loc, "/assets/output/r%2541.png", 88, f.sink), "/assets/output/r%2541.jpg");
  EXPECT_TRUE(fs::exists(f.loc.output_output_dir / "r%41.jpg"));
  // The content is no picture, so the unchanged URL and the console still empty below show that a
  // file already named as a JPEG is returned without being decoded.
  f.put(f.loc.output_output_dir, "Y.JPEG", "x");
  EXPECT_EQ(convert_output_to_jpg(f.loc, "/assets/output/Y.JPEG", 88, f.sink), "/assets/output/Y.JPEG");
  EXPECT_EQ(convert_output_to_jpg(f.loc, "https://h.example/a.png", 88, f.sink), "https://h.example/a.png");
  EXPECT_TRUE(f.console.empty());
  f.put(f.loc.output_output_dir, "bad.png", "not a picture");
  // A failed conversion answers with the source's own URL, so the caller still has something to
  // link to, and reports the failure on the console.
  EXPECT_EQ(convert_output_to_jpg(f.loc, "/assets/output/bad.png", 88, f.sink), "/assets/output/bad.png");
  ASSERT_EQ(f.console.size(), 1u);
  EXPECT_TRUE(f.console[0].starts_with("转换 JPG 失败: "));
}

// The cache name stands for one version of a file at one width, so a changed file or another width
// leads to a new name and never to a stale preview.
TEST(PreviewCache, KeysFollowFileVersionAndWidth) {
  Folders f;
  // The content need not be a picture, as only the names are worked out here.
  const fs::path file = f.put(f.loc.output_output_dir, "a.png", "x");
  const auto [webp, png] = media_preview_cache_paths(f.loc, file, 300);
  EXPECT_EQ(webp.parent_path(), f.loc.media_preview_dir);
  // Both formats share one stem and differ in the extension alone.
  EXPECT_EQ(webp.stem(), png.stem());
  EXPECT_EQ(webp.extension(), ".webp");
  EXPECT_EQ(webp.stem().string().size(), 40u);
  EXPECT_NE(media_preview_cache_paths(f.loc, file, 301).first, webp);
  EXPECT_EQ(media_preview_cache_paths(f.loc, file, 300).first, webp);
  // The content stays the same; moving the modification time is enough to change the key.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
  EXPECT_NE(media_preview_cache_paths(f.loc, file, 300).first, webp);
  // Working out the names has no side effect on disk: the cache folder is not created by it.
  EXPECT_FALSE(fs::exists(f.loc.media_preview_dir));
  // The key depends on the file's state, so a missing file is an error and not a name.
  EXPECT_THROW(media_preview_cache_paths(f.loc, f.loc.output_output_dir / "gone.png", 300), fs::filesystem_error);
}

class AudioProbe : public ::testing::Test {
 protected:
  Folders f;
  test::TempDir bin;
  // A PATH holding one fake ffprobe with this script body.
  AudioProbeOptions fake(const std::string& body) {
    // Each call writes to the same path, so a new script replaces the one before it; options
    // returned earlier would then run the new body.
    const fs::path script = bin / "ffprobe";
    files::write_atomic(script, "#!/bin/sh\n" + body + "\n");
    // Without the execute permission the script could not be started as a program.
    fs::permissions(script, fs::perms::owner_all);
    AudioProbeOptions options;
    // The search path names this folder alone, so an ffprobe installed on the machine is not
    // picked up instead.
    options.env = std::vector<std::string>{"PATH=" + bin.path().string()};
    options.timeout = std::chrono::seconds(3);  // room for a busy machine; only the hang waits it out
    return options;
  }
};

// Uses the real programs, so ffmpeg and ffprobe must be installed where the tests run.
TEST_F(AudioProbe, RealFfprobeMeasuresAWav) {
  const fs::path wav = f.loc.output_input_dir / "tone.wav";
  platform::ProcessOptions make;
  make.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "sine=d=1.5", wav.string()};
  make.timeout = std::chrono::seconds(60);
  // A failure to make the file stops the test here, before a missing duration could be blamed on
  // the probe.
  ASSERT_TRUE(platform::run_process(make).ok());
  const auto seconds = probe_local_audio_duration_seconds(f.loc, Json("/assets/input/tone.wav"));
  ASSERT_TRUE(seconds.has_value());
  EXPECT_NEAR(*seconds, 1.5, 0.05);
  // A folder and a remote URL are both none: the probe measures local files only.
  EXPECT_EQ(probe_local_audio_duration_seconds(f.loc, Json("/assets/input")), std::nullopt);
  EXPECT_EQ(probe_local_audio_duration_seconds(f.loc, Json("https://h.example/a.wav")), std::nullopt);
}

TEST_F(AudioProbe, AnythingButAPositiveNumberIsNone) {
  f.put(f.loc.output_input_dir, "a.mp3", "x");
  const Json url("/assets/input/a.mp3");
  // Exact equality holds because the printed decimal and the literal are the same number and round
  // to the same double.
  EXPECT_EQ(probe_local_audio_duration_seconds(f.loc, url, fake("echo 12.345000")), 12.345);
  // inf and nan are accepted by common number parsers and so need ruling out on their own. The
  // last body prints a good number but exits with 1, which shows that the exit code counts as well
  // as the text.
  for (const char* body : {"echo N/A", "echo", "echo 0", "echo -3", "echo inf", "echo nan", "echo 4.5; exit 1"}) {
    EXPECT_EQ(probe_local_audio_duration_seconds(f.loc, url, fake(body)), std::nullopt) << body;
  }
  // Missing program.
  AudioProbeOptions empty;
  empty.env = std::vector<std::string>{"PATH="};
  EXPECT_EQ(probe_local_audio_duration_seconds(f.loc, url, empty), std::nullopt);
  // A hang ends at the time-out with no child left.
  const fs::path pid_file = bin / "pid";
  EXPECT_EQ(probe_local_audio_duration_seconds(f.loc, url, fake("echo $$ > " + pid_file.string() + "; exec sleep 30")),
            std::nullopt);
  const pid_t pid = std::stoi(files::read(pid_file).value());
  // Signal 0 delivers nothing and only asks whether the process exists. A child that had ended but
  // was not yet waited for would still answer 0, so -1 also means it was reaped.
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(Img2imgAssets, FavouritesStore) {
  Folders f;
  const fs::path file = f.loc.img2img_assets_favorites_file;
  // Nothing has been saved yet: a missing file reads as an empty list.
  EXPECT_EQ(img2img_assets_favorites_load(f.loc), Json::array());
  img2img_assets_favorites_save(f.loc, Json::array());
  EXPECT_EQ(files::read(file), "{\n  \"items\": []\n}");
  img2img_assets_favorites_save(f.loc, Json::array({Json{{"name", "花瓶.png"}, {"n", 1}}}));
  // The whole text is compared, which fixes the indent of two spaces, the lack of a final newline,
  // letters outside ASCII left unescaped, and keys in the order they were set: name stays before
  // n, though sorting would swap them.
  EXPECT_EQ(files::read(file), "{\n  \"items\": [\n    {\n      \"name\": \"花瓶.png\",\n      \"n\": 1\n    }\n  ]\n}");
  EXPECT_EQ(img2img_assets_favorites_load(f.loc), Json::array({Json{{"name", "花瓶.png"}, {"n", 1}}}));
  // A document of the wrong shape or cut short loads as an empty list, and inside a good list the
  // entries that are not objects are dropped while the others stay.
  const std::pair<const char*, Json> cases[] = {
      {"[]", Json::array()},
      {"{\"items\": {}}", Json::array()},
      {"{\"items\": [", Json::array()},
      {"{\"items\": [1, \"x\", {\"a\": 1}, null]}", Json::array({Json{{"a", 1}}})},
  };
  for (const auto& [content, want] : cases) {
    files::write_atomic(file, content);
    EXPECT_EQ(img2img_assets_favorites_load(f.loc), want) << content;
  }
  // Bytes that are not UTF-8 throw, unlike the truncated document above, which loads as empty.
  files::write_atomic(file, "{\"items\": [\"\xFF\"]}");
  EXPECT_THROW(img2img_assets_favorites_load(f.loc), std::exception);
  fs::remove(file);
  // A folder in the file's place exists but cannot be read. That throws, so a read failure is not
  // taken for an empty list.
  fs::create_directories(file);
  EXPECT_THROW(img2img_assets_favorites_load(f.loc), std::exception);
}

TEST(Img2imgAssets, FolderScan) {
  Folders f;
  const fs::path in = f.loc.output_input_dir;
  // Each file's content is its own name, which gives known sizes. Five of these eleven are listed:
  // the dot file, the lower-case mask_ and edit_ prefixes, the .txt file, the name that is not
  // UTF-8 and the one with a backslash are left out. Mask_2.png stays because prefixes are matched
  // by case, while extensions such as .PNG are not.
  for (const char* name : {".hidden.png", "mask_1.png", "edit_1.png", "Mask_2.png", "photo.PNG", "clip.MP4", "notes.txt",
                           "my vase 1.png", "花.png", "x1\xe9.png", "a\\b.png"}) {
    f.put(in, name, name);
  }
  // A folder with a picture's extension must not be listed either.
  fs::create_directories(in / "y.png");
  // Sets a file's modification time from Unix milliseconds. The file clock may count from another
  // epoch, so the value goes through from_sys and is then cast to the file clock's own unit.
  const auto at = [&](const char* name, std::chrono::milliseconds ms) {
    fs::last_write_time(in / name, fs::file_time_type(std::chrono::duration_cast<fs::file_time_type::duration>(
                                       std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::milliseconds>(ms))
                                           .time_since_epoch())));
  };
  at("Mask_2.png", std::chrono::milliseconds(1'700'000'000'400));
  at("photo.PNG", std::chrono::milliseconds(1'700'000'001'000));
  at("clip.MP4", std::chrono::milliseconds(1'700'000'000'400));
  at("my vase 1.png", std::chrono::milliseconds(5'000));
  at("花.png", std::chrono::milliseconds(12));
  const Json items = img2img_assets_scan_dir(in, "/assets/input", "input");
  std::vector<std::string> names;
  for (const Json& item : items) names.push_back(item["name"]);
  // Newest first; Mask_2.png and clip.MP4 share a time and keep the listing's order between them.
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names[0], "photo.PNG");
  // The order in which a directory is read is up to the file system, so the two files of equal
  // time are compared as a set.
  EXPECT_EQ(std::set<std::string>(names.begin() + 1, names.begin() + 3), (std::set<std::string>{"Mask_2.png", "clip.MP4"}));
  EXPECT_EQ(names[3], "my vase 1.png");
  EXPECT_EQ(names[4], "花.png");
  const Json& vase = items[3];
  EXPECT_EQ(vase["url"], "/assets/input/my%20vase%201.png");
  EXPECT_EQ(items[4]["url"], "/assets/input/%E8%8A%B1.png");
  // 12 milliseconds would become 0 if times were cut to whole seconds. Both time fields carry the
  // modification time set above.
  EXPECT_EQ(items[4]["created_at"], 12);
  EXPECT_EQ(items[4]["modified_at"], 12);
  EXPECT_EQ(vase["kind"], "image");
  // The content is the name my vase 1.png, which is 13 bytes long.
  EXPECT_EQ(vase["size"], 13);
  EXPECT_EQ(vase["source"], "input");
  EXPECT_TRUE(vase["fingerprint"].get<std::string>().starts_with("input:sha256:"));
  // The order of the keys is checked as well as their presence, since listings are also compared
  // as text.
  const std::vector<std::string> keys = {"name", "url", "kind", "size", "created_at", "modified_at", "source", "fingerprint"};
  std::vector<std::string> got_keys;
  for (auto it = vase.begin(); it != vase.end(); ++it) got_keys.push_back(it.key());
  EXPECT_EQ(got_keys, keys);
  // Which of the two tied places holds clip.MP4 is open, so either may be the video.
  EXPECT_EQ(items[1]["kind"] == "video" || items[2]["kind"] == "video", true);

  // The same file in the other folder differs only in its source part.
  f.put(f.loc.output_output_dir, "my vase 1.png", "my vase 1.png");
  const Json out = img2img_assets_scan_dir(f.loc.output_output_dir, "/assets/output", "output");
  // Cutting 6 letters removes output and cutting 5 removes input, so what is compared is the part
  // from the colon on, with the digest of the same content.
  EXPECT_EQ(out[0]["fingerprint"].get<std::string>().substr(6), vase["fingerprint"].get<std::string>().substr(5));
  // A missing folder lists as empty and does not throw.
  EXPECT_EQ(img2img_assets_scan_dir(f.dir / "missing", "/x", "input"), Json::array());
  EXPECT_EQ(img2img_assets_dir_for_source(f.loc, "input")->second, "/assets/input");
  EXPECT_EQ(img2img_assets_dir_for_source(f.loc, "output")->first, f.loc.output_output_dir);
  // Source names are matched exactly, case included; an unknown one gives no folder.
  for (const char* none : {"favorite", "Input", ""}) EXPECT_EQ(img2img_assets_dir_for_source(f.loc, none), std::nullopt);
}

// The kept listing of `folder` as the results tab's text.
std::string results_listing(AssetFolderListings& listings, const fs::path& folder, ContentHashes& hashes) {
  std::string text;
  listings.listing(text, folder, "/assets/output", "output", hashes);
  return text;
}

// A folder of many files is read on the machine's cores: its listing is, text for text, the items
// made one by one (in the document form, each file's content digest), whether built at once,
// kept while files come one at a time, or fingerprinted without the memo of digests. Names that
// JSON must escape are among them.
TEST(Img2imgAssets, ManyFilesReadAtOnceListAsOneByOne) {
  Folders f;
  const fs::path out = f.loc.output_output_dir;
  ContentHashes hashes;
  AssetFolderListings listings;
  // Every call shares the same listings and digests, so each one builds on what the calls before
  // it kept.
  const auto kept = [&] { return results_listing(listings, out, hashes); };
  // The quote, tab and newline are the characters JSON has to escape. With six shapes taken in
  // turn, the file of number 4 is the first video.
  const char* const shapes[] = {"p{}.png", "引号\"{}.png", "tab\t{}.PNG", "花 {}.webp", "nl\n{}.mp4", "sp ace {}.JPG"};
  Json expected = Json::array();
  for (int i = 0; i < 300; ++i) {
    std::string name = shapes[i % std::size(shapes)];
    name.replace(name.find("{}"), 2, std::to_string(i));
    const std::string content = "picture " + std::to_string(i * 7);
    f.put(out, name, content);
    // Times a full second apart leave no ties, so the order expected is exact.
    const std::int64_t ms = 1'700'000'000'000 + std::int64_t{i} * 1000;  // the newest last
    fs::last_write_time(out / name, fs::file_time_type(std::chrono::duration_cast<fs::file_time_type::duration>(
                                        std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::milliseconds>(
                                                                              std::chrono::milliseconds(ms)))
                                            .time_since_epoch())));
    // This adds six files, for 3, 53 and so on up to 253, which must appear neither in the listing
    // nor in the memo of digests.
    if (i % 50 == 3) f.put(out, "mask_" + std::to_string(i) + ".png", "m");  // never listed
    Json item = Json::object();
    item["name"] = name;
    item["url"] = "/assets/output/" + text::percent_encode(name, "/");
    item["kind"] = name.ends_with(".mp4") ? "video" : "image";
    item["size"] = content.size();
    item["created_at"] = ms;
    item["modified_at"] = ms;
    item["source"] = "output";
    item["fingerprint"] = "output:sha256:" + crypto::sha256_hex(content);
    // Each file is newer than those before it, so inserting at the front keeps the expected list
    // newest first.
    expected.insert(expected.begin(), std::move(item));
    // The first call sees one file and each later one ten more. The last falls at 290, which
    // leaves files 291 to 299 for the call after the loop.
    if (i % 10 == 0) (void)kept();  // a few new files read at a time
  }
  const std::string want = json::dump_compact(expected);
  EXPECT_EQ(kept(), want);
  ContentHashes fresh;
  std::string at_once;
  AssetFolderListings::scan(at_once, out, "/assets/output", "output", &fresh, nullptr);
  EXPECT_EQ(at_once, want);
  // 300 and not 306: files that are not listed are not digested either.
  EXPECT_EQ(fresh.size(), 300u);
  EXPECT_EQ(json::dump_compact(img2img_assets_scan_dir(out, "/assets/output", "output")), want);
}

// The memo of digests forgets only the files directly in the folder pruned that it no longer holds:
// never those of a folder inside it or of a folder whose name begins alike.
TEST(Img2imgAssets, TheDigestMemoForgetsOnlyTheFolderItIsPrunedTo) {
  Folders f;
  const fs::path out = f.loc.output_output_dir;
  // The twin is a sibling whose path begins with the whole path of the first folder, so a plain
  // comparison of path beginnings would take its files for the folder's own.
  const fs::path twin = out.parent_path() / (out.filename().string() + "2");
  ContentHashes hashes;
  for (const fs::path& file : {f.put(out, "kept.png", "k"), f.put(out, "gone.png", "g"), f.put(out / "sub", "gone.png", "s"),
                               f.put(twin, "gone.png", "t")}) {
    // Each first request stores one digest; the four paths are distinct although three share a
    // file name.
    EXPECT_EQ(hashes.sha256(file), crypto::sha256_hex(files::read(file).value()));
  }
  ASSERT_EQ(hashes.size(), 4u);
  // All four files are still on disk: pruning goes by the names passed in. Only gone.png directly
  // in the folder is forgotten, while its namesakes in sub and in the twin stay.
  hashes.keep_only(out, std::set<std::string>{"kept.png", "sub"});
  EXPECT_EQ(hashes.size(), 3u);
  // Now kept.png is not among the names and goes too, leaving the two files outside the folder's
  // own level.
  hashes.keep_only(out / ".", std::set<std::string>{"sub"});  // the same folder, spelt otherwise
  EXPECT_EQ(hashes.size(), 2u);
}

// Readers that come while a first listing is built wait for it, as files come, go and are
// replaced (some with content of the same size) meanwhile: every answer gives each file one of the
// contents it had, and the first listing after the changes answers what the folder holds.
TEST(Img2imgAssets, ReadsDuringAFirstBuildFollowTheChangesMadeMeanwhile) {
  Folders f;
  const fs::path out = f.loc.output_output_dir;
  std::map<std::string, std::set<std::string>> contents;  // every fingerprint a name may have
  // Records the fingerprint of every content a name is given, older ones included, because a
  // listing built meanwhile may have read any of them.
  const auto put = [&](const std::string& name, const std::string& content) {
    f.put(out, name, content);
    contents[name].insert("output:sha256:" + crypto::sha256_hex(content));
  };
  // The more files the first build has to read, the more likely the changes below fall inside it.
  constexpr int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i) put("p" + std::to_string(i) + ".png", "picture " + std::to_string(i));
  ContentHashes hashes;
  AssetFolderListings listings;
  const auto listing = [&] { return results_listing(listings, out, hashes); };
  // Sized before the threads start, so the references they hold stay valid, and each thread writes
  // to its own string.
  std::vector<std::string> answers(3);
  std::vector<std::thread> readers;
  for (std::string& answer : answers) readers.emplace_back([&answer, &listing] { answer = listing(); });
  // Sixty rounds, each removing one file, adding one and replacing two. Only this thread touches
  // the map of contents, so it needs no lock.
  for (int i = 0; i < kFiles; i += 50) {
    fs::remove(out / ("p" + std::to_string(i) + ".png"));
    put("n" + std::to_string(i) + ".png", "new " + std::to_string(i));
    put("p" + std::to_string(i + 1) + ".png", "PICTURE " + std::to_string(i + 1));  // the same size
    put("p" + std::to_string(i + 2) + ".png", "a longer picture " + std::to_string(i + 2));
  }
  // The answers may be read only after the joins, since until then the threads may still be
  // writing them.
  for (std::thread& reader : readers) reader.join();
  for (const std::string& answer : answers) {
    for (const Json& item : json::parse(answer)) {
      const std::string name = item["name"];
      // A name that was never written would get an empty set from the map and fail here too.
      EXPECT_TRUE(contents[name].contains(item["fingerprint"].get<std::string>())) << name;
    }
  }
  ContentHashes fresh;
  // The scan to compare with starts from an empty memo, so a stale digest in the kept one cannot
  // show up on both sides.
  EXPECT_EQ(json::parse(listing()), img2img_assets_scan_dir(out, "/assets/output", "output", &fresh));
}

// A kept listing answers what a fresh scan of the folder answers after every change made by hand,
// a rewrite in place within one clock tick (same size, same time) included.
TEST(Img2imgAssets, KeptListingsFollowTheFolder) {
  Folders f;
  const fs::path out = f.loc.output_output_dir;
  f.put(out, "a.png", "aaaa");
  f.put(out, "b.png", "bbbb");
  ContentHashes hashes;
  AssetFolderListings listings;
  const auto listing = [&] {
    std::string text;
    listings.listing(text, out, "/assets/output", "output", hashes);
    return json::parse(text);
  };
  // The steps build on each other and must keep their order: d.png exists only after the rename,
  // and c.png is added before it is rewritten.
  const struct {
    const char* change;
    std::function<void()> apply;
  } cases[] = {
      {"nothing", [] {}},
      {"a picture added", [&] { f.put(out, "c.png", "cccc"); }},
      {"a picture removed", [&] { fs::remove(out / "a.png"); }},
      {"a picture renamed", [&] { fs::rename(out / "b.png", out / "d.png"); }},
      {"a picture rewritten with another size", [&] { f.dir.write(fs::relative(out / "c.png", f.dir.path()), "cc"); }},
      {"names that are never listed", [&] {
         f.put(out, ".e.png", "e");
         f.put(out, "notes.txt", "n");
         // A folder whose name ends like a picture's is among the entries that must not appear.
         fs::create_directories(out / "f.png");
       }},
      {"a picture's time a minute ahead", [&] { test::begin_tick(out / "d.png"); }},
      {"the picture rewritten within that tick", [&] { test::rewrite_in_tick(out / "d.png", "DDDD"); }},
      {"the folder's time a minute ahead", [&] { test::begin_tick(out); }},
      {"a picture added within that tick", [&] {
         struct ::stat before {};
         ::stat(out.c_str(), &before);
         f.put(out, "g.png", "gggg");
         // Adding the file moved the folder's modification time; putting the old one back means
         // that time alone no longer tells of the change. The two entries are the access and the
         // modification time.
         const struct ::timespec times[2] = {before.st_mtim, before.st_mtim};
         ::utimensat(AT_FDCWD, out.c_str(), times, 0);
       }},
  };
  for (const auto& c : cases) {
    c.apply();
    // A new memo for each step makes the scan read every digest afresh, independent of what the
    // kept listing remembers.
    ContentHashes fresh;
    EXPECT_EQ(listing(), img2img_assets_scan_dir(out, "/assets/output", "output", &fresh)) << c.change;
  }
}

}  // namespace
}  // namespace morvat::media
