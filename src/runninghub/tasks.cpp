/*
 * Builds the address a model's task is sent to and reads RunningHub's answers, whose members come
 * under varying names and depths. The readers try a fixed list of names in order and take the
 * first usable one, so the order of these lists is part of the behaviour. They keep no state and
 * pass around pointers into the caller's document, while their results are values of their own.
 * What is not found mostly gives an empty result; a model address of foreign origin and an image
 * answer that is no object throw.
 */
#include "runninghub/tasks.hpp"

#include <array>

#include "core/catalogues.hpp"
#include "core/tables.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/common.hpp"
#include "http/error.hpp"
#include "http/upstream_failure.hpp"
#include "http/url.hpp"
#include "providers/answers.hpp"
#include "providers/protocols.hpp"
#include "runninghub/values.hpp"

namespace morvat::runninghub {

namespace {

using detail::text_of;

constexpr tables::Texts<17> kOutputExtensions = {"png", "jpg", "jpeg", "webp", "gif", "bmp", "mp4", "webm", "mov",
                                                 "mkv", "m4v", "mp3", "wav", "m4a", "aac", "ogg", "flac"};

bool is_absolute_http(std::string_view s) { return text::starts_with(s, "http://") || text::starts_with(s, "https://"); }

// The containers a reader looks in: the answer, then its `data` object.
std::vector<const Json*> containers(const Json& raw) {
  // The pointers borrow from raw and are valid only while it lives. The order makes the top level
  // win over data.
  std::vector<const Json*> out;
  if (!raw.is_object()) return out;
  out.push_back(&raw);
  if (const Json* data = detail::object_member(raw, "data")) out.push_back(data);
  return out;
}

// Accepts one address or a list of them; empty entries are skipped, so a missing member adds
// nothing.
void collect_url(const Json* v, std::vector<std::string>& out) {
  if (value::is_empty(v)) return;
  if (v->is_array()) {
    for (const Json& item : *v) {
      if (!value::is_empty(item)) out.push_back(text_of(item));
    }
    return;
  }
  out.push_back(text_of(*v));
}

Json url_result(Json value) { return Json{{"type", "url"}, {"value", std::move(value)}}; }

}  // namespace

std::string runninghub_task_endpoint(const providers::ProviderOptions& options, const Json& provider,
                                     std::string_view model) {
  // Blanks go first, then slashes at both ends, so " /a/b/ " becomes "a/b" and the prefix tests
  // below see the path itself.
  std::string path(text::trim_chars(text::trim(model), "/"));
  if (path.empty()) path = std::string(catalogues::RUNNINGHUB_DEFAULT_IMAGE_MODELS[0]);
  // Such a path already names its openapi part, so it is joined to the bare endpoint rather than
  // passed to runninghub_openapi_url.
  if (text::starts_with(path, "openapi/")) return providers::runninghub_endpoint_url(options, provider, "/" + path);
  if (is_absolute_http(path)) {
    const auto target = http::parse_url(path);
    const auto base = http::parse_url(providers::runninghub_endpoint_url(options, provider, ""));
    // A full address is accepted only on the provider's own origin, so a model name cannot direct
    // the request to another host. An address that cannot be parsed is refused as well.
    if (!target || !base || !http::same_origin(*target, *base)) {
      throw http::Error(400, "RunningHub 模型地址必须与 Base URL 同源：" + path);
    }
  }
  return providers::runninghub_openapi_url(options, provider, path);
}

std::string runninghub_extract_task_id(const Json& raw) {
  // The containers form the outer loop, so any of the three names at the top level beats a taskId
  // inside data.
  for (const Json* where : containers(raw)) {
    if (const Json* v = detail::first_set(*where, {"taskId", "task_id", "id"})) return text_of(*v);
  }
  return {};
}

std::string runninghub_query_status(const Json& raw) {
  for (const Json* where : containers(raw)) {
    for (std::string_view key : {"status", "state", "taskStatus", "task_status"}) {
      const Json* v = value::get(*where, key);
      // Only null is passed over: an empty status text ends the search and is returned as "". The
      // result is in lower case, so "SUCCESS" must be compared as "success".
      if (v != nullptr && !v->is_null()) return text::lower(text_of(*v));
    }
  }
  return {};
}

std::string runninghub_fail_reason(const Json& raw) {
  // Candidates inside data come before those at the top level, since they are tried in this order.
  // Missing members enter as null pointers and are skipped by the is_empty test.
  std::vector<const Json*> candidates;
  if (raw.is_object()) {
    if (const Json* data = detail::object_member(raw, "data")) {
      for (std::string_view key : {"failedReason", "failReason", "message", "error"}) {
        candidates.push_back(value::get(*data, key));
      }
    }
    for (std::string_view key : {"msg", "message", "error"}) candidates.push_back(value::get(raw, key));
  }
  for (const Json* v : candidates) {
    if (value::is_empty(v)) continue;
    if (v->is_object()) {
      // An error object gives its exception_message or message; with neither, the text of the
      // whole object is used.
      if (const Json* text = detail::first_set(*v, {"exception_message", "message"})) {
        return http::quote_outside(text_of(*text), keys::Scrubber());
      }
    }
    return http::quote_outside(text_of(*v), keys::Scrubber());
  }
  return {};
}

// Takes a bare list, an object holding a list, or a single object that is itself the output.
std::vector<std::string> runninghub_extract_outputs(const Json& data) {
  std::vector<const Json*> items;
  if (data.is_array()) {
    for (const Json& item : data) items.push_back(&item);
  } else if (data.is_object()) {
    const Json* list = nullptr;
    for (std::string_view key : {"outputs", "results", "files", "data"}) {
      const Json* v = value::get(data, key);
      if (v != nullptr && v->is_array()) {
        // The first name holding a list decides, even when that list is empty; later names are not
        // tried.
        list = v;
        break;
      }
    }
    if (list != nullptr && !list->empty()) {
      for (const Json& item : *list) items.push_back(&item);
    } else if (detail::first_set(data, {"fileUrl", "url"}) != nullptr) {
      items.push_back(&data);
    }
  }
  std::vector<std::string> out;
  for (const Json* item : items) {
    if (item->is_string()) {
      out.push_back(item->get<std::string>());
    } else if (item->is_object()) {
      collect_url(detail::first_set(*item, {"fileUrl", "file_url", "url", "downloadUrl", "download_url"}), out);
    }
  }
  return out;
}

std::string runninghub_output_ext(std::string_view remote, std::string_view content_type) {
  std::string_view url = remote;
  // Query and fragment are cut so that the extension comes from the path: "a.mp4?x=1#t" gives
  // "mp4".
  url = url.substr(0, url.find('?'));
  url = url.substr(0, url.find('#'));
  std::string ext = helpers::file_extension(url);
  if (!ext.empty()) ext.erase(0, 1);
  if (tables::contains(kOutputExtensions, ext)) return ext;
  const std::string type = text::lower(content_type);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kByType = {{
      {"mp4", "mp4"}, {"webm", "webm"}, {"quicktime", "mov"}, {"mpeg", "mp3"},
      {"wav", "wav"}, {"ogg", "ogg"}, {"webp", "webp"}, {"jpeg", "jpg"},
  }};
  // Searched by substring in table order, so "audio/mpeg" gives mp3 and "image/jpeg" gives jpg.
  for (const auto& [part, result] : kByType) {
    if (type.find(part) != std::string::npos) return std::string(result);
  }
  // Reached by "image/png" and by every type the table does not know.
  return "png";
}

Json runninghub_extract_image(const Json& raw) {
  if (!raw.is_object()) throw http::Error(502, "RunningHub 返回格式不是 JSON 对象");
  for (const Json* where : containers(raw)) {
    const Json* results = detail::first_set(*where, {"results", "result", "outputs", "output"});
    // Without results at the top level, the search goes on in data.
    if (results == nullptr) continue;
    std::vector<const Json*> items;
    if (results->is_object()) {
      items.push_back(results);
    } else if (results->is_array()) {
      for (const Json& item : *results) items.push_back(&item);
    } else {
      continue;
    }
    for (const Json* item : items) {
      if (item->is_string()) {
        // Text that is no absolute address, such as a caption, is passed over and the next item
        // tried.
        if (is_absolute_http(item->get_ref<const std::string&>())) return url_result(*item);
        continue;
      }
      if (!item->is_object()) continue;
      const std::string type = text_of(value::get(*item, "type"));
      const Json* v = value::get(*item, "value");
      if (type == "url" && !value::is_empty(v)) return url_result(*v);
      if (type == "b64" && !value::is_empty(v)) {
        const Json* mime = value::get(*item, "mime_type");
        // Base64 data without a MIME type is declared as PNG.
        return Json{{"type", "b64"}, {"value", *v}, {"mime_type", value::is_empty(mime) ? Json("image/png") : *mime}};
      }
      const Json* url = detail::first_set(*item, {"url", "fileUrl", "file_url", "download_url", "imageUrl", "image_url"});
      if (url == nullptr) continue;
      // front() needs a list with an entry, which rests on first_set passing over empty ones.
      if (url->is_array()) url = &url->front();
      if (url->is_string() && !url->get_ref<const std::string&>().empty()) return url_result(*url);
    }
  }
  // With no usable item in either container, the providers' general reader gets the whole answer.
  return providers::extract_image(raw);
}

}  // namespace morvat::runninghub
