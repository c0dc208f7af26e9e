/*
 * Turns uploaded bytes into files in the input folder, or passes them on to ComfyUI, and answers
 * with a JSON object whose "files" list holds the records. Each handler reads its fields through a
 * Binder and calls finish() before it works on the data. The two storing handlers then settle a
 * kind and an extension, give the bytes to save_input_upload_content, and let record() shape the
 * reply entry. The multipart one decides with upload_extension and classify_ai_upload, the base64
 * one with a helper shared from elsewhere. The relaying handler goes through the configured
 * servers for each part and reports the name they gave it.
 */
#include "media/uploads.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/upload_names.hpp"
#include "http/binding.hpp"
#include "http/client.hpp"
#include "http/mime.hpp"
#include "http/multipart.hpp"
#include "media/inputs.hpp"
#include "media/store.hpp"
#include "models/local_media.hpp"
#include "models/schema.hpp"

namespace morvat::media {

namespace {

// Entries are lower-case and keep their dot, the form upload_extension returns. The lookup
// compares exactly, so an entry written "PNG" or "png" would not match.
constexpr std::array<std::string_view, 5> kImageExts = {".png", ".jpg", ".jpeg", ".webp", ".gif"};
constexpr std::array<std::string_view, 5> kVideoExts = {".mp4", ".webm", ".mov", ".m4v", ".flv"};
constexpr std::array<std::string_view, 6> kAudioExts = {".mp3", ".wav", ".m4a", ".aac", ".ogg", ".flac"};
constexpr std::array<std::string_view, 14> kDocExts = {".txt",  ".md",   ".markdown", ".json", ".csv",
                                                       ".log",  ".yaml", ".yml",      ".pdf",  ".doc",
                                                       ".docx", ".xls",  ".xlsx",     ".zip"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view ext) {
  return std::find(set.begin(), set.end(), ext) != set.end();
}

bool has(std::string_view mime, std::string_view part) { return mime.find(part) != std::string_view::npos; }

// The roles and variant flags sent beside the files: a JSON list, else nothing (text that is no
// JSON, and JSON that is no list, both count as an empty list).
Json position_list(const std::string& text) {
  if (text.empty()) return Json::array();
  try {
    Json value = json::parse(text);
    if (value.is_array()) return value;
  } catch (const std::exception&) {
  }
  return Json::array();
}

// The client's own file name only fills "name"; the URL and "stored_name" come from the stored
// file, so they stay right when the content was saved under another name. An empty client name
// falls back to the stored one.
Json record(const StoredInput& stored, std::string_view client_name, std::string_view kind) {
  Json out = Json::object();
  out["url"] = output_url_for(stored.name, "input");
  out["name"] = client_name.empty() ? stored.name : std::string(client_name);
  out["stored_name"] = stored.name;
  out["kind"] = std::string(kind);
  return out;
}

}  // namespace

std::string upload_extension(std::string_view filename) {
  const auto slash = filename.find_last_of("/\\");
  if (slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  const auto first = filename.find_first_not_of('.');
  const auto dot = filename.rfind('.');
  // `first` is the first character that is not a dot, so a last dot before it belongs to the
  // leading run. ".bashrc" has dot 0 and first 1 and gives "", while ".a.txt" has dot 2 and first
  // 1 and gives ".txt".
  if (first == std::string_view::npos || dot == std::string_view::npos || dot < first) return {};
  return text::ascii_lower(filename.substr(dot));
}

// Either the extension or the media type is enough to pick a group, and the order of the tests
// settles conflicts: ".png" sent as "video/mp4" is a video. Inside a group a listed extension is
// kept; otherwise one is derived from the media type, so that same upload is stored as ".mp4", not
// ".png".
UploadKindExt classify_ai_upload(std::string_view ext, std::string_view mime) {
  if (in(kVideoExts, ext) || mime.starts_with("video/")) {
    if (in(kVideoExts, ext)) return {"video", std::string(ext)};
    return {"video", has(mime, "webm") ? ".webm" : has(mime, "quicktime") ? ".mov" : ".mp4"};
  }
  if (in(kAudioExts, ext) || mime.starts_with("audio/")) {
    if (in(kAudioExts, ext)) return {"audio", std::string(ext)};
    return {"audio", has(mime, "wav") ? ".wav" : has(mime, "ogg") ? ".ogg" : has(mime, "mp4") ? ".m4a" : ".mp3"};
  }
  if (in(kImageExts, ext) || mime.starts_with("image/")) {
    if (in(kImageExts, ext)) return {"image", std::string(ext)};
    return {"image", has(mime, "jpeg") ? ".jpg" : has(mime, "webp") ? ".webp" : has(mime, "gif") ? ".gif" : ".png"};
  }
  // A name's extension outside the three media tables is kept as it came; the media type is asked
  // only when the name has none.
  if (!ext.empty()) return {"file", std::string(ext)};
  if (mime.starts_with("text/") || mime.starts_with("application/")) {
    const std::string_view known = http::guess_extension(mime);
    return {"file", known.empty() ? ".bin" : std::string(known)};
  }
  return {"file", ".bin"};
}

http::Response upload_ai_reference(http::Request& request, const Locations& loc) {
  http::Binder b(request);
  const std::vector<http::UploadedFile> parts = b.files("files");
  const Json roles = position_list(b.form("roles", ""));
  const Json variants = position_list(b.form("variants", ""));
  b.finish();

  Json records = Json::array();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const http::UploadedFile& part = parts[i];
    if (part.content.empty()) continue;  // keeps its position for the roles and flags
    if (part.content.size() > kMaxUploadBytes) {
      throw Error(413, (part.filename.empty() ? std::string("文件") : part.filename) + " 超过 50MB，无法上传");
    }
    // Lower-cased here because classify_ai_upload compares prefixes and substrings exactly.
    const std::string mime = text::ascii_lower(part.content_type);
    const UploadKindExt kind = classify_ai_upload(upload_extension(part.filename), mime);
    // Roles and flags pair with parts by index, and either list may be shorter or hold other
    // types. The bounds test must precede the access, and is_string() must precede
    // get<std::string>(), which throws on another type. With roles ["", "mask"] only the second
    // part becomes a mask.
    const bool mask = i < roles.size() && roles[i].is_string() && roles[i].get<std::string>() == "mask";
    const bool variant = i < variants.size() && value::truthy(variants[i]);
    // A part marked both as mask and as variant is stored as a mask.
    const std::string_view prefix = mask ? "mask_" : variant ? "edit_" : "";
    const StoredInput stored = save_input_upload_content(loc, part.content, kind.ext, prefix);
    Json out = record(stored, part.filename, kind.kind);
    out["mime"] = mime;
    out["reused"] = stored.reused;
    records.push_back(std::move(out));
  }
  Json answer = Json::object();
  answer["files"] = std::move(records);
  return http::Response::json(answer);
}

http::Response upload_ai_base64(http::Request& request, const Locations& loc) {
  http::Binder b(request);
  const auto body = b.body<models::Base64UploadRequest>(models::validator<models::Base64UploadRequest>({}));
  b.finish();

  std::string_view data = text::trim(body->data);
  // Parameters after ";" are dropped: "image/PNG; q=1" becomes "image/png". Without a ";" find()
  // returns npos and substr() keeps the whole text.
  std::string content_type = text::ascii_lower(text::trim(std::string_view(body->content_type).substr(0, body->content_type.find(';'))));
  if (data.starts_with("data:")) {
    const auto comma = data.find(',');
    const std::string_view header = data.substr(0, comma);
    data = comma == std::string_view::npos ? std::string_view() : data.substr(comma + 1);
    // The body's own content_type wins over the data URL's. In "data:image/webp;base64,AAAA" the
    // ";" is at 15, so 10 characters from position 5 give "image/webp". Without a ";" the count
    // stays huge after the subtraction and substr() stops at the header's end.
    if (content_type.empty()) content_type = text::ascii_lower(text::trim(header.substr(5, header.find(';') - 5)));
  }
  const bool ascii = std::all_of(data.begin(), data.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  bool too_large = false;
  std::optional<std::string> bytes;
  // Text with a non-ASCII byte is not decoded at all; `bytes` stays unset and the request ends in
  // the 400 below. The size limit goes into the decoder, and its flag is checked first so that an
  // oversized upload is answered with 413 rather than as undecodable.
  if (ascii) bytes = base64::decode_lenient(data, kMaxUploadBytes, too_large);
  if (too_large) throw Error(413, "超过 50MB");
  if (!bytes) throw Error(400, "数据无法解码");
  if (bytes->empty()) throw Error(400, "内容为空");

  const helpers::UploadKind kind =
      helpers::local_upload_kind_ext(body->name, content_type.empty() ? "image/png" : content_type);
  const std::string kind_name = kind.kind.value_or("image");
  // The helper's extension counts only when it recognised a kind; otherwise the upload is stored
  // as a ".png" image, whatever its name says.
  const std::string ext = kind.kind ? kind.ext : ".png";
  const StoredInput stored = save_input_upload_content(loc, *bytes, ext);
  Json out = record(stored, body->name, kind_name);
  out["reused"] = stored.reused;
  Json answer = Json::object();
  answer["files"] = Json::array({std::move(out)});
  return http::Response::json(answer);
}

http::Response upload_image(http::Request& request, http::Client& client, const RelayOptions& options,
                            const diagnostics::LineSink& console) {
  http::Binder b(request);
  const std::vector<http::UploadedFile> parts = b.files("files");
  b.finish();

  Json records = Json::array();
  for (const http::UploadedFile& part : parts) {
    Json result;  // the last server's answer that was accepted
    // There is no break after a success: each server is sent the part, and a later accepted answer
    // replaces an earlier one. A status other than 200 is passed over silently, an exception is
    // written to the console, and both move on to the next server.
    for (const std::string& instance : options.comfyui_instances) {
      http::RequestOptions ask;
      ask.method = "POST";
      ask.url = "http://" + instance + "/upload/image";
      ask.timeouts.connect = options.connect;
      ask.timeouts.read = options.read;
      http::MultipartPart image;
      image.name = "image";
      image.filename = part.filename;
      image.content_type = part.content_type;
      image.view = part.content;
      ask.multipart.push_back(std::move(image));
      try {
        http::ClientResponse answer = client.request(ask);
        if (answer.status != 200) continue;
        result = answer.json();
      } catch (const std::exception& e) {
        console("Upload error for " + instance + ": " + e.what());
      }
    }
    // `result` is still null when no server accepted the part. One such part fails the whole
    // request, even if earlier parts were relayed.
    if (!value::truthy(result)) throw Error(500, "Failed to upload to any backend");
    const Json* name = value::get(result, "name");
    Json out = Json::object();
    // ComfyUI may store a picture under another name than the one sent, so its answer is preferred
    // over the part's file name.
    out["comfy_name"] = name != nullptr ? *name : Json(part.filename);
    records.push_back(std::move(out));
  }
  Json answer = Json::object();
  answer["files"] = std::move(records);
  return http::Response::json(answer);
}

}  // namespace morvat::media
