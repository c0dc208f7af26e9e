#pragma once
// Fixed texts and word lists that shape what the program says to people and to language models:
// field and source labels, preset prompt names, the image classification instruction, and the chat
// agent's actions and keywords. Read-only.
#include <array>
#include <string_view>
#include <utility>

#include "core/tables.hpp"

namespace morvat::prompts {

// Display labels of request fields in validation messages; other fields show their own name.
inline constexpr tables::TextMap<3> FIELD_LABELS = {{
    {"prompt", "提示词"}, {"message", "文本"}, {"system_prompt", "系统提示词"}}};

inline constexpr tables::TextMap<2> UPDATE_SOURCE_LABELS = {{
    {"github", "GitHub"}, {"modelscope", "ModelScope"}}};

// English name and scene of a preset prompt template, looked up by its Chinese name.
struct TemplateEnglish {
  std::string_view chinese_name;
  std::string_view name;
  std::string_view scene;
};
// The 10 presets, in order.
const std::array<TemplateEnglish, 10>& prompt_template_en();
// The entry of a Chinese preset name, or nullptr.
const TemplateEnglish* prompt_template_en_for(std::string_view chinese_name);

inline constexpr tables::Texts<6> PROMPT_BUILTIN_CATEGORY_IDS = {
    "character", "custom", "lighting", "product", "storyboard", "view"};

// The instruction sent with an image to the vision model that classifies assets: 25 lines joined
// by "\n", no line break after the last.
std::string_view asset_classification_prompt();

// Classification dimensions and their labels, in order (the keys of the prompt's categories).
inline constexpr tables::TextMap<15> ASSET_CLASSIFICATION_DIMENSION_NAMES = {{
    {"environment", "环境"}, {"scene", "场景"},     {"space", "空间"},   {"subject", "主体"},
    {"model", "模特"},       {"people", "人物"},    {"style", "风格"},   {"lighting", "光影"},
    {"color", "色彩"},       {"composition", "构图"}, {"mood", "氛围"},  {"use_case", "用途"},
    {"objects", "物体"},     {"materials", "材质"}, {"quality", "质量"},
}};

// ---- Chat agent ---------------------------------------------------------------------------------

inline constexpr tables::Texts<3> AGENT_ACTIONS = {"chat", "edit_image", "generate_image"};
inline constexpr tables::Texts<16> AGENT_IMAGE_KEYWORDS = {
    "生成", "画", "出图", "生图", "图片", "图像", "海报", "头像", "壁纸", "插画", "照片",
    "photo", "image", "picture", "draw", "generate"};
inline constexpr tables::Texts<17> AGENT_EDIT_KEYWORDS = {
    "修改", "改成", "换成", "调整", "优化", "编辑", "重绘", "上一张", "刚才", "这张", "那张",
    "参考图", "改图", "edit", "modify", "change", "revise"};
inline constexpr std::array<std::pair<std::string_view, int>, 6> CN_NUMERAL_MAP = {{
    {"一", 1}, {"二", 2}, {"两", 2}, {"俩", 2}, {"三", 3}, {"四", 4}}};

}  // namespace morvat::prompts
