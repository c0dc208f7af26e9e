/*
 * Checks how Chinese Markdown presets become a JSON array of template records, and how the file
 * holding them is found and read. One fixture text, kPresets, feeds the tests: first parsed
 * directly, then written to a temporary folder and read back through a PromptTemplateSource.
 * Problems reading the file reach the caller as an empty array plus a line to the sink, not as an
 * exception.
 */
#include "libraries/prompt_templates.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace morvat::libraries {
namespace {

// Both heading colons, a leading zero, a fenced positive, a template without a positive, parameter
// lines of several shapes, a "####" line inside a section, and a name the English table lacks.
constexpr std::string_view kPresets = R"(# 预设模板

前言不属于任何模板。

## 预设 01：多机位九宫格
### 适用场景
展示同一主体。
### 正向提示词
```text
nine views
```
之后的文字被忽略
### 负向提示词
blurry
### 平台参数建议
- **比例**：1:1
* **步数** : 30
- 没有粗体: x
- **比例**：16:9
### 其他
ignored

##预设2:自定义灯光
### 适用场景
室内
#### 细节 stays in the scene
### 正向提示词
plain positive
  second line

## 预设 3：没有正向
### 适用场景
x
)";


TEST(PromptTemplateMarkdown, ParsesTheFixture) {
  const Json parsed = parse_prompt_template_markdown(kPresets);
  ASSERT_EQ(parsed.size(), 2u);
  // The id keeps the number as typed, so "01" gives builtin_md_01. 比例 occurs twice and the later
  // 16:9 wins; the parameter line without bold is dropped.
  EXPECT_EQ(parsed[0], Json::parse(R"({
      "id": "builtin_md_01", "number": "01", "name": "多机位九宫格",
      "name_en": "9-Angle Multi-Camera Grid",
      "category": "storyboard",
      "scene": "展示同一主体。",
      "scene_en": "Show the same subject or scene from 9 camera angles for character turnarounds, product views, or space scouting.",
      "positive": "nine views", "negative": "blurry",
      "params": {"比例": "16:9", "步数": "30"}, "builtin": true})"));
  // Absent sections turn into an empty string or object. The indent of the second positive line
  // survives, while the blank line after it is trimmed.
  EXPECT_EQ(parsed[1], Json::parse(R"({
      "id": "builtin_md_2", "number": "2", "name": "自定义灯光", "name_en": "自定义灯光",
      "category": "lighting",
      "scene": "室内\n#### 细节 stays in the scene", "scene_en": "室内\n#### 细节 stays in the scene",
      "positive": "plain positive\n  second line", "negative": "", "params": {}, "builtin": true})"));
}

TEST(PromptTemplateMarkdown, FindsTheFirstExistingCandidateAndReadsIt) {
  test::TempDir dir;
  dir.write("presets/t.md", kPresets);
  std::vector<std::string> lines;
  const auto sink = [&lines](std::string_view line) { lines.emplace_back(line); };

  const PromptTemplateSource none{{}, dir.path()};
  EXPECT_EQ(prompt_template_markdown_path(none), "");
  EXPECT_EQ(builtin_prompt_templates(none, sink), Json::array());

  // Relative entries are looked for below the program folder and answered as written.
  const PromptTemplateSource two{{"missing.md", "presets/t.md"}, dir.path()};
  EXPECT_EQ(prompt_template_markdown_path(two), "presets/t.md");
  EXPECT_EQ(builtin_prompt_templates(two, sink).size(), 2u);
  EXPECT_TRUE(lines.empty());

  // A folder passes the existence check but can't be read as a file, hence the empty array and one
  // line.
  const PromptTemplateSource folder{{(dir / "presets").string()}, dir.path()};
  EXPECT_EQ(builtin_prompt_templates(folder, sink), Json::array());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("读取提示词模板失败: ")) << lines[0];
}

TEST(PromptTemplateMarkdown, WindowsLineEndsReadLikeUnixOnes) {
  test::TempDir dir;
  std::string crlf;
  for (char c : kPresets) {
    // Puts a carriage return before each newline, whatever line ends the literal has on disk.
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  dir.write("t.md", crlf);
  EXPECT_EQ(builtin_prompt_templates({{"t.md"}, dir.path()}), parse_prompt_template_markdown(kPresets));
}

}  // namespace
}  // namespace morvat::libraries
