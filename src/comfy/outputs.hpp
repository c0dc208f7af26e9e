#pragma once
// What a finished ComfyUI run left: the kind of each output file, which node classes only preview
// pictures or show text, and the one readable message of a failed run.
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvat::comfy {

// "image", "video", "audio", "text" or "file": by the extension comfy_output_extension derives,
// else by words of the item's lower-cased "format", in that order of kinds.
std::string comfy_output_kind(const Json& item);
// The video test alone (no image test first).
bool is_video_output_item(const Json& item);

// The lower-cased class type contains a preview hint ("previewimage", "comparer", ...).
bool comfy_class_is_preview(std::string_view class_type);
// The lower-cased class type contains a debug-text hint ("showtext", "note", "debug", ...).
bool comfy_class_is_debug_text(std::string_view class_type);

// "" unless the entry's status_str is "error" (any case); then "ComfyUI 执行失败（节点 <id>
// <type>）: <error>" from the latest "execution_error" message, or the general text when there
// is none.
std::string comfy_history_error_message(const Json& history_data);

}  // namespace morvat::comfy
