/*
 * Classifies the output files of a ComfyUI run, brings them into the results folder and words the
 * error of a failed run. A download takes its name label from comfy_output_kind, streams through
 * transfer_to_results and ends as a local URL; if the transfer throws, the caller gets a fallback
 * URL instead of an exception. Text values skip the network and are written directly. The kind
 * tests share the extension tables and format_of, while the error message reads only the status
 * part of a history entry.
 */
#include "comfy/outputs.hpp"

#include <algorithm>
#include <array>

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/files.hpp"
#include "core/tables.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/canvas_values.hpp"
#include "helpers/comfy_outputs.hpp"
#include "helpers/remote_download.hpp"
#include "http/client.hpp"
#include "http/upstream_failure.hpp"
#include "media/store.hpp"

namespace morvat::comfy {

namespace {

namespace fs = std::filesystem;

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

template <class List>
bool contains_any(std::string_view s, const List& words) {
  // Matches a word anywhere in the text, so both arguments must already be in the same case; the
  // callers lower-case theirs first.
  return std::any_of(words.begin(), words.end(), [s](std::string_view w) { return s.find(w) != std::string_view::npos; });
}

// Entries are lower-case with their leading dot, and one_of compares whole strings, so "png" or
// ".PNG" would not match.
constexpr std::array<std::string_view, 8> kImageExts = {".png", ".jpg", ".jpeg", ".webp", ".gif", ".bmp", ".tif", ".tiff"};
constexpr std::array<std::string_view, 6> kVideoExts = {".mp4", ".mov", ".webm", ".mkv", ".avi", ".m4v"};
constexpr std::array<std::string_view, 6> kAudioExts = {".wav", ".mp3", ".flac", ".ogg", ".aac", ".m4a"};
constexpr std::array<std::string_view, 6> kTextExts = {".txt", ".json", ".csv", ".md", ".srt", ".vtt"};

std::string format_of(const Json& item) {
  const Json* f = value::get(item, "format");
  if (f == nullptr || f->is_null()) return "";
  // Lower-cased here so the word searches can use plain lower-case words; a format that is not a
  // string is searched in its text form.
  return text::lower(f->is_string() ? f->get<std::string>() : value::text_form(*f));
}

// The member as text ("" when absent, null or empty).
std::string text_of(const Json& obj, std::string_view key) {
  const Json* v = value::get(obj, key);
  if (v == nullptr || value::is_empty(*v)) return "";
  return v->is_string() ? v->get<std::string>() : value::text_form(*v);
}
// The head of a member that quotes the server (http::quote_outside), trimmed, read where it
// stands: an error text may be of any length.
std::string quoted_member(const Json& obj, std::string_view key, const keys::Scrubber& sent) {
  const Json* v = value::get(obj, key);
  if (v == nullptr || value::is_empty(*v)) return "";
  if (v->is_string()) return http::quote_outside(text::trim(v->get_ref<const std::string&>()), sent);
  return http::quote_outside(text::trim(value::text_form(*v)), sent);
}

// Streams a 2xx body into a new file of the results folder and names it with a compact name of
// `label` and `ext` once complete; throws for any failure, leaving no file.
std::string transfer_to_results(http::Client& client, const Locations& loc, const std::string& url,
                                std::string_view label, std::string_view ext) {
  using namespace std::chrono_literals;
  auto options = http::RequestOptions::get(url);
  options.timeouts = {.connect = 10s, .read = 60s, .write = 60s, .total = 0ms};
  return helpers::download_media_file(client, std::move(options), media::output_storage(loc, "output").folder,
                                      [&](const http::ClientResponse&) {
                                        return media::compact_media_filename(loc, label, ext, "output");
                                      });
}

// The failure as the console line quotes it: outside texts (a URL of megabytes) are cut.
std::string quoted(const std::exception& e) { return text::cp_cut(text::sanitize_utf8(e.what()), 300); }

}  // namespace

std::string download_comfy_output(http::Client& client, const Locations& loc, std::string_view comfy_address,
                                  const Json& item, std::string_view, const diagnostics::LineSink& console) {
  const std::string ext = helpers::comfy_output_extension(item);
  const std::string label = media::compact_media_label_for_kind(comfy_output_kind(item), "MV");
  const Json* filename = value::get(item, "filename");
  // Checked before the try block, so an item without a name reaches the caller as an exception and
  // does not turn into a fallback URL.
  if (filename == nullptr || filename->is_null()) throw std::runtime_error("the output item has no filename");
  std::string type = text_of(item, "type");
  if (type.empty()) type = "output";
  // Built once for both the request and the fallback. An item with only the filename "a.png" gives
  // "/view?filename=a.png&subfolder=&type=output", and the fallback puts "/api" in front of it.
  const std::string path = "/view?filename=" + text::percent_encode(text_of(item, "filename"), "/") +
                           "&subfolder=" + text::percent_encode(text_of(item, "subfolder"), "/") +
                           "&type=" + text::percent_encode(type, "/");
  try {
    return media::output_url_for(
        transfer_to_results(client, loc, "http://" + std::string(comfy_address) + path, label, ext));
  } catch (const std::exception& e) {
    console(std::string("下载 ComfyUI 输出失败: ") + quoted(e));
    return "/api" + path;
  }
}

std::string download_image(http::Client& client, const Locations& loc, std::string_view comfy_address,
                           std::string_view comfy_url_path, std::string_view, const diagnostics::LineSink& console) {
  const std::string url = "http://" + std::string(comfy_address) + std::string(comfy_url_path);
  try {
    return media::output_url_for(transfer_to_results(client, loc, url, "MV", ".png"));
  } catch (const std::exception& e) {
    console(std::string("下载图片失败: ") + quoted(e));
    // Only a "/view" path has a counterpart under "/api"; any other path is answered with the
    // server's full address.
    if (comfy_url_path.starts_with("/view")) return "/api" + std::string(comfy_url_path);
    return url;
  }
}

std::string save_comfy_text_output(const Locations& loc, const Json& value, std::string_view, std::string_view name) {
  const std::string content = value.is_string() ? value.get<std::string>() : json::dump_pretty(value, 2);
  std::string base = helpers::sanitize_export_filename(Json(name.empty() ? std::string("comfy_text.txt") : std::string(name)),
                                                       "comfy_text.txt");
  // The extension as splitext finds it: none for a name whose only dots lead it.
  std::string ext;
  const auto dot = base.rfind('.');
  // A dot counts only when some other character stands before it: "notes.md" gives ".md", while
  // ".json" gives no extension and is stored as ".json.txt".
  if (dot != std::string::npos && base.find_first_not_of('.') < dot) ext = base.substr(dot);
  // Only the comparison is lower-cased, so "a.JSON" keeps its spelling, while "data.bin" becomes
  // "data.bin.txt".
  if (!one_of(text::lower(ext), kTextExts)) {
    base += ".txt";
    ext = ".txt";
  }
  const std::string stored = files::write_new(
      media::output_storage(loc, "output").folder,
      [&] {
        const std::string compact = media::compact_media_filename(loc, "TXT", ext, "output");
        // The compact name loses its own extension because `base` already ends in one; the stamped
        // part in front keeps two texts of the same name apart.
        return compact.substr(0, compact.rfind('.')) + "_" + base;
      },
      content);
  return media::output_url_for(stored);
}

std::string comfy_output_kind(const Json& item) {
  // The conditional yields a temporary, either an empty object or a copy of the item, and binding
  // it to the reference keeps it alive to the end of the function.
  const Json& it = item.is_null() ? Json::object() : item;
  const std::string ext = helpers::comfy_output_extension(it);
  const std::string format = format_of(it);
  // Image is tested first by extension and format together, so a ".mp4" item whose format mentions
  // "image" is an image. The later tests follow the same pattern, and the first match decides.
  if (one_of(ext, kImageExts) || format.find("image") != std::string::npos) return "image";
  if (one_of(ext, kVideoExts) || format.find("video") != std::string::npos) return "video";
  if (one_of(ext, kAudioExts) || contains_any(format, std::array<std::string_view, 2>{"audio", "sound"})) return "audio";
  if (one_of(ext, kTextExts) || contains_any(format, std::array<std::string_view, 2>{"text", "json"})) return "text";
  return "file";
}

bool is_video_output_item(const Json& item) {
  const Json& it = item.is_null() ? Json::object() : item;
  // Can disagree with comfy_output_kind: an item with the extension ".gif" and a format containing
  // "video" is a video here but an image there.
  return one_of(helpers::comfy_output_extension(it), kVideoExts) || format_of(it).find("video") != std::string::npos;
}

bool comfy_class_is_preview(std::string_view class_type) {
  const std::string c = text::lower(class_type);
  // An empty class type is never a preview, whatever the hint table holds.
  return !c.empty() && contains_any(c, tables::COMFY_PREVIEW_CLASS_HINTS);
}

bool comfy_class_is_debug_text(std::string_view class_type) {
  const std::string c = text::lower(class_type);
  return !c.empty() && contains_any(c, tables::COMFY_DEBUG_TEXT_CLASS_HINTS);
}

std::string comfy_history_error_message(const Json& history_data, const keys::Scrubber& sent) {
  const Json* status = history_data.is_object() ? value::get(history_data, "status") : nullptr;
  if (status == nullptr || !status->is_object()) return "";
  // An empty answer means that no failure was reported, so every path below this line must return
  // some text.
  if (text::lower(text_of(*status, "status_str")) != "error") return "";
  const Json* messages = value::get(*status, "messages");
  if (messages != nullptr && messages->is_array()) {
    // Read from the end, so the latest error wins when an entry holds several.
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
      const Json& m = *it;
      // A usable message is a pair of the event name and an object with its details; anything else
      // is skipped, not treated as a failure of its own.
      if (!m.is_array() || m.size() < 2 || m[0] != "execution_error" || !m[1].is_object()) continue;
      const Json& d = m[1];
      const std::string node_id = quoted_member(d, "node_id", sent);
      const std::string node_type = quoted_member(d, "node_type", sent);
      std::string error = quoted_member(d, "exception_message", sent);
      // The exception type stands in for an empty message, and the general text for both, so the
      // part after the colon is never blank.
      if (error.empty()) error = quoted_member(d, "exception_type", sent);
      if (error.empty()) error = "ComfyUI 执行失败";
      std::string message = "ComfyUI 执行失败";
      if (!node_id.empty() || !node_type.empty()) {
        // With type "KSampler" and no id this gives "（节点 ? KSampler）"; with neither of them the
        // whole bracket is left out.
        message += "（节点 " + (node_id.empty() ? std::string("?") : node_id) + " " + node_type + "）";
      }
      return message + ": " + error;
    }
  }
  // Reached when the status says error but no message has the expected shape, so the failure is
  // still reported.
  return "ComfyUI 执行失败，请查看 ComfyUI 控制台或 history。";
}

}  // namespace morvat::comfy
