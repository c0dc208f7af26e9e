#pragma once
// What a finished ComfyUI run left: the kind of each output file, which node classes only preview
// pictures or show text, and the one readable message of a failed run.
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/locations.hpp"
#include "core/scrubber.hpp"
#include "diagnostics/console.hpp"

namespace morvat::http {
class Client;
}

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
// is none. What it quotes of the server is cut to its head (http::quote_outside), the keys of
// `sent` masked.
std::string comfy_history_error_message(const Json& history_data, const keys::Scrubber& sent = keys::Scrubber());

// Copies one output file of a finished prompt (GET http://<addr>/view?filename=&subfolder=&type=,
// type "output" when absent) into the results folder under a new compact name of its kind, as
// it arrives, and answers "/assets/output/<name>". The name is claimed only once the whole body
// is in (never replacing a file); a failed transfer leaves no file behind, prints
// "下载 ComfyUI 输出失败: <error>" and answers this server's "/api/view?..." URL of the same
// file. `prefix` does not enter the name. Throws only for an item without "filename".
// The ComfyUI server's own address is trusted; a redirect it answers is followed only to a hop
// the client's URL guard allows (never link-local, never this server). The file is
// bounded like every remote media file (helpers::kRemoteMediaMaxBytes, "文件太大，无法下载"),
// asked for and stored without transfer compression.
std::string download_comfy_output(http::Client& client, const Locations& loc, std::string_view comfy_address,
                                  const Json& item, std::string_view prefix = "studio_",
                                  const diagnostics::LineSink& console = diagnostics::stdout_lines());

// The same transfer for a server path given whole, always stored as an "MV" ".png" name; a
// failure prints "下载图片失败: <error>" and answers the path with "/view" made "/api/view" (the
// full request URL when it does not begin with "/view").
std::string download_image(http::Client& client, const Locations& loc, std::string_view comfy_address,
                           std::string_view comfy_url_path, std::string_view prefix = "studio_",
                           const diagnostics::LineSink& console = diagnostics::stdout_lines());

// Writes one text value (a non-text value as JSON, indent 2) into the results folder as
// "TXT-<stamp>-<hex>_<base name>" and answers its local URL. The base name is the cleaned `name`
// (else "comfy_text.txt"), ".txt" added unless it ends in a text extension. Never replaces a
// file. Throws when the file cannot be written.
std::string save_comfy_text_output(const Locations& loc, const Json& value, std::string_view prefix = "studio_",
                                   std::string_view name = "");

}  // namespace morvat::comfy
