// Classification tags: the instruction text, the lenient reply reader, the normalisation limits
// and the classification sidecar beside a local upload.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/prompts.hpp"
#include "core/text.hpp"
#include "libraries/asset_classification.hpp"
#include "support/temp_dir.hpp"

namespace morvat::libraries {
namespace {

namespace fs = std::filesystem;

// Copies the list into a plain vector, so one EXPECT_EQ checks its length, its values and their
// order together.
std::vector<std::string> texts(const Json& list) {
  std::vector<std::string> out;
  for (const Json& v : list) out.push_back(v.get<std::string>());
  return out;
}

// Joins each flat record into "dimension|label|tag", in record order. Because the label is part of
// the string, the same tag under two labels gives two different keys, which the counts below rely
// on.
std::vector<std::string> flat_keys(const Json& record) {
  std::vector<std::string> out;
  for (const Json& f : record["flat"]) {
    out.push_back(f["dimension"].get<std::string>() + "|" + f["label"].get<std::string>() + "|" + f["tag"].get<std::string>());
  }
  return out;
}

TEST(AssetClassification, InstructionAndWish) {
  // Counts code points, not bytes, so any edit that changes the length of the instruction text
  // must change this number too.
  EXPECT_EQ(text::cp_length(asset_classification_prompt()), 923u);
  // A wish of only spaces and a tab adds nothing, not even the heading for extra requirements.
  EXPECT_EQ(asset_classification_prompt("  \t "), prompts::asset_classification_prompt());
  const std::string wish(5000, 'w');
  // Trimming comes before the 4000 limit: cutting first would let the two leading spaces use up
  // places and leave only 3998 letters.
  const std::string out = asset_classification_prompt("  " + wish + "  ");
  EXPECT_EQ(out, std::string(prompts::asset_classification_prompt()) + "\n\n用户补充分类要求：\n" + std::string(4000, 'w'));
}

TEST(AssetClassification, RepliesReadLeniently) {
  struct Row {
    const char* reply;
    const char* summary;
  };
  // The first four rows hold an object inside a fence (with a tag in either case, or none) or
  // inside prose. The last four hold no object, and even valid JSON such as a list or a string
  // then gives the empty record.
  const Row rows[] = {
      {"```json\n{\"summary\": \"木质餐桌\"}\n```", "木质餐桌"},
      {"```JSON\n{\"summary\": \"木质餐桌\"}\n```", "木质餐桌"},
      {"```\n{\"summary\": \"木质餐桌\"}\n```", "木质餐桌"},
      {"好的，结果如下：{\"summary\": \"木质餐桌\"}。", "木质餐桌"},
      {"无法识别", ""},
      {"", ""},
      {"[1, 2]", ""},
      {"\"just text\"", ""},
  };
  for (const Row& row : rows) {
    const Json got = parse_asset_classification_text(row.reply);
    EXPECT_EQ(got["summary"], row.summary) << row.reply;
    EXPECT_TRUE(got["categories"].empty() && got["tags"].empty() && got["flat"].empty()) << row.reply;
    std::vector<std::string> keys;
    for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
    // The vector comparison is ordered, so this fixes the key order as well as the presence of all
    // five keys in every outcome.
    EXPECT_EQ(keys, (std::vector<std::string>{"summary", "categories", "tags", "flat", "updated_at"}));
  }
  // Braces around something that is not JSON throw, unlike a reply with no braces at all, so a
  // caller has to be ready for both.
  EXPECT_THROW(parse_asset_classification_text("{不是JSON}"), json::ParseError);
}

TEST(AssetClassification, DimensionsTagsAndLimits) {
  Json raw = json::parse(R"({
    "summary": "  )" + std::string(300, 's') + R"(  ",
    "categories": {
      "environment": "室内, 室外/自然",
      "bad": 5,
      "Use Case": ["广告"],
      "Lighting!!": ["逆光"],
      "环境": ["x"],
      "style": ["#北欧风", "  多   空格 ", "北欧风", "", "abcdefghijklmnopqrstuvwxyz0123"],
      "objects": ["1","2","","2","3","4","5","6","7","8","9","10"],
      "tags": ["dup"]
    },
    "tags": ["北欧风", "dup", "t1","t2","t3","t4","t5","t6","t7","t8","t9","t10","t11","t12","t13","t14","t15","t16","t17","t18","t19","t20","t21"],
    "model": "m", "provider": "p", "updated_at": 1
  })");
  const Json got = normalize_asset_classification(raw, 42);
  EXPECT_EQ(got["summary"], std::string(240, 's'));
  // The time is the argument 42; the 1 in the input is ignored.
  EXPECT_EQ(got["updated_at"], 42);
  EXPECT_FALSE(got.contains("model"));
  EXPECT_FALSE(got.contains("provider"));
  const Json& c = got["categories"];
  std::vector<std::string> dims;
  for (auto it = c.begin(); it != c.end(); ++it) dims.push_back(it.key());
  // Keys keep their input order. Letters become lower case and each run of other characters
  // becomes one underscore: "Lighting!!" gives "lighting_" and "环境" gives "_". The number under
  // "bad" drops that dimension.
  EXPECT_EQ(dims, (std::vector<std::string>{"environment", "use_case", "lighting_", "_", "style", "objects", "tags"}));
  // A plain string stands for a list here and is split at the comma and the slash.
  EXPECT_EQ(texts(c["environment"]), (std::vector<std::string>{"室内", "室外", "自然"}));
  // The leading # goes before duplicates are compared, so the second 北欧风 is dropped. Inner runs of
  // spaces shrink to one, and the 30-character tag is cut to 24.
  EXPECT_EQ(texts(c["style"]), (std::vector<std::string>{"北欧风", "多 空格", "abcdefghijklmnopqrstuvwx"}));
  // Blanks and repeats take no place in the limit of 8: the tag "8" is the tenth of the twelve
  // entries and is still kept.
  EXPECT_EQ(texts(c["objects"]), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
  EXPECT_EQ(texts(got["tags"]).size(), 20u);
  EXPECT_EQ(got["tags"][0], "北欧风");

  const auto keys = flat_keys(got);
  auto count = [&keys](const std::string& k) { return std::count(keys.begin(), keys.end(), k); };
  EXPECT_EQ(count("use_case|用途|广告"), 1);
  // A dimension without a label of its own shows its key as the label.
  EXPECT_EQ(count("lighting_|lighting_|逆光"), 1);
  EXPECT_EQ(count("_|_|x"), 1);
  EXPECT_EQ(count("style|风格|北欧风"), 1);
  EXPECT_EQ(count("tags|标签|北欧风"), 1);  // the same tag under a dimension and the free tags
  // Flat records are unique by dimension and tag, whatever the label, so "dup" keeps the label of
  // the category, which is read before the free tags.
  EXPECT_EQ(count("tags|tags|dup"), 1);     // the category "tags" wins over the free tag
  EXPECT_EQ(count("tags|标签|dup"), 0);
}

TEST(AssetClassification, SameDimensionTwiceAndOddShapes) {
  const Json got = normalize_asset_classification(
      json::parse(R"({"categories": {"Style": ["a"], "color": ["c"], "style": ["b"]}, "tags": "a,b"})"), 1);
  std::vector<std::string> dims;
  for (auto it = got["categories"].begin(); it != got["categories"].end(); ++it) dims.push_back(it.key());
  EXPECT_EQ(dims, (std::vector<std::string>{"style", "color"}));
  // Both spellings normalise to "style": the later list replaces the earlier one, while the key
  // stays in its first place, ahead of "color". The flat list still collects the tags of both.
  EXPECT_EQ(texts(got["categories"]["style"]), (std::vector<std::string>{"b"}));
  EXPECT_EQ(flat_keys(got), (std::vector<std::string>{"style|风格|a", "color|色彩|c", "style|风格|b"}));
  // Free tags must be a list; unlike a category's value, a string is not split.
  EXPECT_TRUE(got["tags"].empty());
  for (const char* odd : {"[]", "null", "\"x\"", "{\"categories\": [1], \"summary\": 0}"}) {
    const Json e = normalize_asset_classification(json::parse(odd), 1);
    EXPECT_EQ(e["summary"], "") << odd;
    EXPECT_TRUE(e["categories"].empty()) << odd;
  }
}

TEST(AssetClassification, Sidecar) {
  test::TempDir dir;
  fs::create_directories(dir / "chairs");
  EXPECT_EQ(local_upload_classification_path(dir.path(), "chairs/sofa.png"), dir / "chairs/sofa.classification.json");
  // A dot in a folder name does not start an extension.
  EXPECT_EQ(local_upload_stem("a.b/c"), "a.b/c");
  EXPECT_EQ(local_upload_stem("x/.png"), "x/.png");
  // Dots that only lead the file name do not start an extension either, so the name stays whole;
  // in "a..png" just the last dot and what follows it go.
  EXPECT_EQ(local_upload_stem("x/..png"), "x/..png");
  EXPECT_EQ(local_upload_stem("x/a..png"), "x/a.");
  EXPECT_EQ(local_upload_stem("sofa.final.png"), "sofa.final");

  EXPECT_FALSE(read_local_upload_classification(dir.path(), "chairs/sofa.png"));
  Json fresh = parse_asset_classification_text(R"({"summary": "椅子", "tags": ["木"]})");
  fresh["model"] = "vision-1";
  fresh["provider"] = "comfly";
  write_local_upload_classification(dir.path(), "chairs/sofa.png", fresh);
  const std::string stored = dir.read("chairs/sofa.classification.json");
  // Pins the stored form: keys in record order, two-space indent and Chinese text unescaped.
  EXPECT_TRUE(stored.starts_with("{\n  \"summary\": \"椅子\",\n  \"categories\": {},\n  \"tags\": [\n    \"木\"\n  ],")) << stored;
  EXPECT_EQ(stored.back(), '}');
  // The write normalises the record again, which drops the model and provider added above.
  EXPECT_EQ(stored.find("model"), std::string::npos);
  EXPECT_NE(stored.find("\"categories\": {},"), std::string::npos);
  const auto back = read_local_upload_classification(dir.path(), "chairs/sofa.png");
  // Stops the test here, since the next lines dereference the optional.
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["tags"], Json::array({"木"}));
  EXPECT_FALSE(back->contains("provider"));

  // A byte-order mark or broken JSON reads as absent; a list as an empty record.
  dir.write("chairs/bom.classification.json", "\xEF\xBB\xBF{}");
  dir.write("chairs/bad.classification.json", "{");
  dir.write("chairs/list.classification.json", "[1]");
  EXPECT_FALSE(read_local_upload_classification(dir.path(), "chairs/bom.png"));
  EXPECT_FALSE(read_local_upload_classification(dir.path(), "chairs/bad.png"));
  const auto list = read_local_upload_classification(dir.path(), "chairs/list.png");
  ASSERT_TRUE(list);
  EXPECT_TRUE((*list)["flat"].empty());

  // A sidecar that is a link leading out of the root is not read, and a write replaces the link.
  test::TempDir outside;
  outside.write("secret.json", R"({"summary": "outside"})");
  fs::create_symlink(outside / "secret.json", dir / "chairs/link.classification.json");
  EXPECT_FALSE(read_local_upload_classification(dir.path(), "chairs/link.png"));
  write_local_upload_classification(dir.path(), "chairs/link.png", Json::object());
  // Writing through the link would have changed this file.
  EXPECT_EQ(outside.read("secret.json"), R"({"summary": "outside"})");
  EXPECT_FALSE(fs::is_symlink(dir / "chairs/link.classification.json"));

  // The folder is not created.
  EXPECT_THROW(write_local_upload_classification(dir.path(), "missing/x.png", Json::object()), std::exception);
}

}  // namespace
}  // namespace morvat::libraries
