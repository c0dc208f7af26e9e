#pragma once
// The optional preset prompt template file: a markdown document with one "## 预设<n>：<name>"
// section per template, found through the PROMPT_TEMPLATE_PATHS setting (empty by default, so
// nothing is read) and parsed into template records for the system prompt library and the
// canvas template list.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "diagnostics/console.hpp"

namespace morvat::libraries {

// Where the preset file may be: the configured candidates in order, and the program folder
// against which a relative candidate is tested.
struct PromptTemplateSource {
  std::vector<std::string> paths;
  std::filesystem::path base_dir;
};

// The first candidate that exists (a folder counts), as written in the list; "" when none does.
std::string prompt_template_markdown_path(const PromptTemplateSource& source);

// The templates of a preset file, in heading order: objects of id ("builtin_md_" + number),
// number, name, name_en, category, scene, scene_en, positive, negative, params, builtin. A
// template without a positive prompt is left out.
Json parse_prompt_template_markdown(std::string_view markdown);

// The templates of the preset file, read afresh; [] when no candidate exists. Never fails: a file
// that cannot be read (a folder, no access, not UTF-8) prints "读取提示词模板失败: <reason>" and
// gives [].
Json builtin_prompt_templates(const PromptTemplateSource& source,
                              const diagnostics::LineSink& console = diagnostics::stdout_lines());

}  // namespace morvat::libraries
