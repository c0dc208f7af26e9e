#include "comfy/outputs.hpp"

#include <algorithm>
#include <array>

#include "core/tables.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/comfy_outputs.hpp"

namespace morvat::comfy {

namespace {

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

template <class List>
bool contains_any(std::string_view s, const List& words) {
  return std::any_of(words.begin(), words.end(), [s](std::string_view w) { return s.find(w) != std::string_view::npos; });
}

constexpr std::array<std::string_view, 8> kImageExts = {".png", ".jpg", ".jpeg", ".webp", ".gif", ".bmp", ".tif", ".tiff"};
constexpr std::array<std::string_view, 6> kVideoExts = {".mp4", ".mov", ".webm", ".mkv", ".avi", ".m4v"};
constexpr std::array<std::string_view, 6> kAudioExts = {".wav", ".mp3", ".flac", ".ogg", ".aac", ".m4a"};
constexpr std::array<std::string_view, 6> kTextExts = {".txt", ".json", ".csv", ".md", ".srt", ".vtt"};

std::string format_of(const Json& item) {
  const Json* f = value::get(item, "format");
  if (f == nullptr || f->is_null()) return "";
  return text::lower(f->is_string() ? f->get<std::string>() : value::text_form(*f));
}

// The member as text ("" when absent, null or empty).
std::string text_of(const Json& obj, std::string_view key) {
  const Json* v = value::get(obj, key);
  if (v == nullptr || value::is_empty(*v)) return "";
  return v->is_string() ? v->get<std::string>() : value::text_form(*v);
}
std::string trimmed(const Json& obj, std::string_view key) { return std::string(text::trim(text_of(obj, key))); }

}  // namespace

std::string comfy_output_kind(const Json& item) {
  const Json& it = item.is_null() ? Json::object() : item;
  const std::string ext = helpers::comfy_output_extension(it);
  const std::string format = format_of(it);
  if (one_of(ext, kImageExts) || format.find("image") != std::string::npos) return "image";
  if (one_of(ext, kVideoExts) || format.find("video") != std::string::npos) return "video";
  if (one_of(ext, kAudioExts) || contains_any(format, std::array<std::string_view, 2>{"audio", "sound"})) return "audio";
  if (one_of(ext, kTextExts) || contains_any(format, std::array<std::string_view, 2>{"text", "json"})) return "text";
  return "file";
}

bool is_video_output_item(const Json& item) {
  const Json& it = item.is_null() ? Json::object() : item;
  return one_of(helpers::comfy_output_extension(it), kVideoExts) || format_of(it).find("video") != std::string::npos;
}

bool comfy_class_is_preview(std::string_view class_type) {
  const std::string c = text::lower(class_type);
  return !c.empty() && contains_any(c, tables::COMFY_PREVIEW_CLASS_HINTS);
}

bool comfy_class_is_debug_text(std::string_view class_type) {
  const std::string c = text::lower(class_type);
  return !c.empty() && contains_any(c, tables::COMFY_DEBUG_TEXT_CLASS_HINTS);
}

std::string comfy_history_error_message(const Json& history_data) {
  const Json* status = history_data.is_object() ? value::get(history_data, "status") : nullptr;
  if (status == nullptr || !status->is_object()) return "";
  if (text::lower(text_of(*status, "status_str")) != "error") return "";
  const Json* messages = value::get(*status, "messages");
  if (messages != nullptr && messages->is_array()) {
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
      const Json& m = *it;
      if (!m.is_array() || m.size() < 2 || m[0] != "execution_error" || !m[1].is_object()) continue;
      const Json& d = m[1];
      const std::string node_id = trimmed(d, "node_id");
      const std::string node_type = trimmed(d, "node_type");
      std::string error = trimmed(d, "exception_message");
      if (error.empty()) error = trimmed(d, "exception_type");
      if (error.empty()) error = "ComfyUI 执行失败";
      std::string message = "ComfyUI 执行失败";
      if (!node_id.empty() || !node_type.empty()) {
        message += "（节点 " + (node_id.empty() ? std::string("?") : node_id) + " " + node_type + "）";
      }
      return message + ": " + error;
    }
  }
  return "ComfyUI 执行失败，请查看 ComfyUI 控制台或 history。";
}

}  // namespace morvat::comfy
