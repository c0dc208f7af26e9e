/*
 * Finds the preset markdown file, reads it and cuts it into template records. The first existing
 * candidate is resolved and read as UTF-8 text, then the headings divide it into blocks and each
 * block yields its sections and parameter lines. The line ends are unified before parsing, since
 * the patterns work line by line. Nothing is kept between calls except the compiled patterns.
 */
#include "libraries/prompt_templates.hpp"

#include <exception>
#include <optional>
#include <system_error>

#include "core/files.hpp"
#include "core/prompts.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "helpers/prompt_lookups.hpp"

namespace morvat::libraries {

namespace fs = std::filesystem;

namespace {

// The candidate's location on this computer: a relative entry lies below the program folder.
fs::path resolved(const PromptTemplateSource& source, const std::string& entry) {
  const fs::path path(entry);
  return path.is_absolute() ? path : source.base_dir / path;
}

// "- **label**：value" lines of the platform parameter sub-section; a repeated label keeps its
// first position and takes the later value.
Json template_params(std::string_view text) {
  // Accepts "-" or "*" as the bullet and either colon form, so "- **CFG**: 7" becomes the member
  // "CFG" with the string "7"; values are not turned into numbers. Lines that do not match are
  // ignored.
  static const Regex line_pattern(R"([-*]\s*\*\*(.+?)\*\*\s*[：:]\s*(.+))");
  Json params = Json::object();
  for (const std::string& line : text::splitlines(text)) {
    const std::string_view trimmed = text::trim(line);
    if (auto m = line_pattern.match(trimmed)) {
      params[std::string(text::trim(m->group(1)))] = std::string(text::trim(m->group(2)));
    }
  }
  return params;
}

}  // namespace

std::string prompt_template_markdown_path(const PromptTemplateSource& source) {
  for (const std::string& entry : source.paths) {
    std::error_code ec;
    // With the error code overload, a candidate that cannot be examined counts as absent instead
    // of throwing. The entry is returned unresolved, so a caller must resolve it again before
    // opening it.
    if (fs::exists(resolved(source, entry), ec)) return entry;
  }
  return {};
}

Json parse_prompt_template_markdown(std::string_view markdown) {
  // Multiline lets ^ and $ match at each line, so headings are found throughout the document. "##
  // 预设 3：夜景" gives the number "3" and the name "夜景".
  static const Regex heading(R"(^##\s*预设\s*(\d+)\s*[：:]\s*(.+?)\s*$)", Regex::Multiline);
  const std::vector<Regex::Match> headings = heading.find_all(markdown);
  Json templates = Json::array();
  for (std::size_t i = 0; i < headings.size(); ++i) {
    const Regex::Match& h = headings[i];
    // A block runs from the end of its heading to the start of the next one, or to the end of the
    // text. Headings at 0-10 and 80-90 in 200 bytes give the blocks 10-80 and 90-200.
    const std::size_t block_end = i + 1 < headings.size() ? headings[i + 1].start() : markdown.size();
    const std::string_view block = markdown.substr(h.end(), block_end - h.end());
    std::string positive = helpers::extract_prompt_template_section(block, "正向提示词");
    if (positive.empty()) continue;
    const std::string number(text::trim(h.group(1)));
    const std::string name(text::trim(h.group(2)));
    std::string scene = helpers::extract_prompt_template_section(block, "适用场景");
    const prompts::TemplateEnglish* english = prompts::prompt_template_en_for(name);
    Json entry = Json::object();
    // The id comes from the number in the heading, not from the position, so a skipped template
    // does not shift the ids after it.
    entry["id"] = "builtin_md_" + number;
    entry["number"] = number;
    entry["name"] = name;
    // A name without an English entry falls back to the heading's own text, and the scene does the
    // same, so both _en members are present either way.
    entry["name_en"] = english ? std::string(english->name) : name;
    entry["category"] = helpers::prompt_template_category(name, scene);
    entry["scene"] = scene;
    entry["scene_en"] = english ? std::string(english->scene) : scene;
    entry["positive"] = std::move(positive);
    entry["negative"] = helpers::extract_prompt_template_section(block, "负向提示词");
    entry["params"] = template_params(helpers::extract_prompt_template_section(block, "平台参数建议"));
    entry["builtin"] = true;
    templates.push_back(std::move(entry));
  }
  return templates;
}

Json builtin_prompt_templates(const PromptTemplateSource& source, const diagnostics::LineSink& console) {
  const std::string path = prompt_template_markdown_path(source);
  if (path.empty()) return Json::array();
  try {
    const std::string bytes = files::read_or_throw(resolved(source, path));
    // Thrown inside the try, so bad encoding ends as a console line and an empty list, just like a
    // failed read.
    if (!text::is_valid_utf8(bytes)) throw std::runtime_error("not valid UTF-8: " + path);
    // Read as text files are: Windows and old Mac line ends become "\n".
    return parse_prompt_template_markdown(text::replace_all(text::replace_all(bytes, "\r\n", "\n"), "\r", "\n"));
  } catch (const std::exception& e) {
    if (console) console(std::string("读取提示词模板失败: ") + e.what());
    return Json::array();
  }
}

}  // namespace morvat::libraries
