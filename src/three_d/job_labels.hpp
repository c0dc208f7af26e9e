/*
 * Gives the job code one shared spelling for its status words, progress texts and 404 details.
 * They are views of string literals, valid for the whole run of the program, and code that needs
 * an owned text, as the job routes do for their errors, builds a std::string from them.
 */
#pragma once
// The status words of a 3D job and the texts the front end shows under them. The punctuation is
// full width where the texts have it (colon U+FF1A, brackets U+FF08/U+FF09, ellipsis U+2026).
#include <string_view>

namespace morvat::three_d {

// Written to the first record and also sent in the answer to the creation request.
inline constexpr std::string_view STATUS_QUEUED = "QUEUED";
inline constexpr std::string_view STATUS_ANALYZING = "ANALYZING";
inline constexpr std::string_view STATUS_PLANNING = "PLANNING";
inline constexpr std::string_view STATUS_SCRIPTING = "SCRIPTING";
inline constexpr std::string_view STATUS_MODELING = "MODELING";
inline constexpr std::string_view STATUS_QA = "QA";
inline constexpr std::string_view STATUS_REPAIR = "REPAIR";
inline constexpr std::string_view STATUS_EXPORTING = "EXPORTING";
inline constexpr std::string_view STATUS_COMPLETED = "COMPLETED";
// Not an end state by its label, which says that standard modelling has taken over; the next word
// marks that path as finished.
inline constexpr std::string_view STATUS_FALLBACK = "FALLBACK";
inline constexpr std::string_view STATUS_COMPLETED_WITH_FALLBACK = "COMPLETED_WITH_FALLBACK";
inline constexpr std::string_view STATUS_FAILED = "FAILED";
inline constexpr std::string_view STATUS_CANCELLED = "CANCELLED";

// Enhanced path.
inline constexpr std::string_view LABEL_ANALYZING = "正在分析家具结构";
inline constexpr std::string_view LABEL_NO_BLENDER = "未检测到 Blender，请安装或重新检测。";
inline constexpr std::string_view LABEL_PLANNING = "Phase 1：分析参考图结构";
inline constexpr std::string_view LABEL_SCRIPTING = "Geometry Skill：编译结构化建模步骤";
inline constexpr std::string_view LABEL_MODELING = "V2：正在建立候选模型";
// Labels are finer than statuses: the two renders and the recheck have texts here but no status
// word of their own.
inline constexpr std::string_view LABEL_WHITE_RENDER = "V2：正在生成白模几何验收图";
inline constexpr std::string_view LABEL_STUDIO_RENDER = "V2：正在生成商业预览图";
inline constexpr std::string_view LABEL_QA = "V2：正在进行质量检查";
inline constexpr std::string_view LABEL_REPAIR = "Geometry Skill：按 QA 定位问题构件并进行定向修复";
inline constexpr std::string_view LABEL_RECHECK = "Geometry Skill：复验修复结果";
inline constexpr std::string_view LABEL_EXPORTING = "正在导出 GLB";
inline constexpr std::string_view LABEL_COMPLETED = "三维模型已完成";
inline constexpr std::string_view LABEL_FALLBACK = "高精度建模增强未完成，已切换标准建模模式…";
inline constexpr std::string_view LABEL_COMPLETED_WITH_FALLBACK = "标准建模已完成（高精度增强未完成）";
inline constexpr std::string_view LABEL_FAILED = "三维建模失败";

// Basic path.
inline constexpr std::string_view LABEL_V1_PLANNING = "标准建模：规划建模脚本";
inline constexpr std::string_view LABEL_V1_SCRIPTING = "标准建模：生成 Blender 脚本";
inline constexpr std::string_view LABEL_V1_MODELING = "标准建模：正在执行 Blender";

// Details of the job routes.
inline constexpr std::string_view DETAIL_JOB_NOT_FOUND = "三维建模任务不存在";
inline constexpr std::string_view DETAIL_FILE_NOT_FOUND = "三维建模文件不存在";
// The artifact route uses this when id and name are well formed but no servable file is found; a
// malformed id or name gets the detail above.
inline constexpr std::string_view DETAIL_MODEL_FILE_NOT_FOUND = "三维模型文件不存在";

}  // namespace morvat::three_d
