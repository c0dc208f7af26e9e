/*
 * Runs one video generation from request to saved files: it builds a multipart form, posts it,
 * polls the task if the answer names no video yet, and stores each resulting video. The small
 * converters map loosely typed request values to the fixed words the form uses, falling back to a
 * default for values they do not know. The reference picture is optional throughout: any failure
 * to get it yields nullopt and the form goes out without that part. Failures of the post, the wait
 * or the saving are not swallowed that way.
 */
#include "generation/video_yuli_veo.hpp"

#include <filesystem>
#include <system_error>

#include "core/base64.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "generation/image_saver.hpp"
#include "generation/video_outputs.hpp"
#include "generation/video_tasks.hpp"
#include "helpers/common.hpp"
#include "helpers/media_types.hpp"
#include "helpers/provider_answers.hpp"
#include "http/answer_document.hpp"
#include "http/upstream_failure.hpp"
#include "media/store.hpp"
#include "providers/protocols.hpp"
#include "skills/readings.hpp"

namespace morvat::generation {

namespace {

namespace fs = std::filesystem;

// "input_reference." + the subtype of `mime` ("png" when it has none), cut at "+".
std::string reference_name_for(std::string_view mime) {
  // "image/svg+xml" becomes "svg+xml" and then "input_reference.svg". Without a slash the whole
  // text is used, and "image/" leaves nothing, so "png" steps in.
  std::string ext(mime.substr(mime.rfind('/') == std::string_view::npos ? 0 : mime.rfind('/') + 1));
  if (ext.empty()) ext = "png";
  ext = ext.substr(0, ext.find('+'));
  return "input_reference." + ext;
}

// The text must start with "data:", because the first five characters are skipped unchecked.
// "data:image/webp;base64,AAAA" splits at the comma, gives the type "image/webp" and the payload
// "AAAA"; parameters after the semicolon are dropped.
std::optional<ReferenceFile> from_data_url(std::string_view text) {
  const std::size_t comma = text.find(',');
  const std::string_view header = text.substr(0, comma);
  const std::string_view payload = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  std::string_view mime = header.substr(5);
  mime = mime.substr(0, mime.find(';'));
  std::string type(text::trim(mime.empty() ? std::string_view("image/png") : mime));
  std::optional<std::string> bytes = base64::decode_lenient(payload);
  if (!bytes) return std::nullopt;
  // Braced initialisers are evaluated left to right, so the name is derived from the type before
  // the type is moved away. Keep that order.
  return ReferenceFile{reference_name_for(type), std::move(*bytes), std::move(type)};
}

std::optional<ReferenceFile> from_stored_file(const fs::path& path, std::uint64_t max_bytes) {
  std::error_code ec;
  // The size is checked first so that a file over the cap is not loaded into memory; a file of
  // exactly the cap passes. A missing file or a directory sets the error code and counts as no
  // reference.
  const auto size = fs::file_size(path, ec);
  if (ec || size > max_bytes) return std::nullopt;
  std::optional<std::string> bytes = files::read(path);
  if (!bytes) return std::nullopt;
  // A stored file keeps its own name, unlike data URLs and downloads, whose names are made up from
  // the media type.
  std::string name = path.filename().string();
  if (name.empty()) name = "input_reference";
  return ReferenceFile{std::move(name), std::move(*bytes), helpers::content_type_for_path(path.string())};
}

// The filename and content type stay unset, which marks a plain form field; the caller adds both
// for the picture.
http::MultipartPart text_field(std::string name, std::string value) {
  http::MultipartPart part;
  part.name = std::move(name);
  part.data = std::move(value);
  return part;
}

}  // namespace

std::string yuli_model_norm(const Json& model) {
  // " Veo_3.1-Fast " becomes "veo31fast", so the comparisons below need one spelling for each
  // model.
  std::string name = text::lower(text::trim(helpers::value_text(model)));
  std::erase_if(name, [](char c) { return c == '_' || c == '.' || c == '-'; });
  return name;
}

bool yuli_is_veo_openai_model(const Json& model) {
  const std::string norm = yuli_model_norm(model);
  // Whole names are compared, not prefixes: "veo31pro" is not accepted.
  return norm == "veo31" || norm == "veo31fast";
}

std::string yuli_openai_model_name(const Json& model) {
  // Any name but the fast one gives the standard model, so an unrelated name is not noticed here;
  // yuli_is_veo_openai_model has to be asked first.
  return yuli_model_norm(model) == "veo31fast" ? "veo_3_1-fast" : "veo_3_1";
}

std::string yuli_openai_size(const Json& aspect_ratio) {
  return text::trim(helpers::value_text(aspect_ratio)) == "9:16" ? "9x16" : "16x9";
}

std::string yuli_video_seconds(const Json& duration) {
  const std::int64_t seconds = skills::whole_number(duration).value_or(8);
  // The check follows the truncation: 5.9 gives "5", while 0.5 is cut to 0 and so gives "8".
  return std::to_string(seconds <= 0 ? 8 : seconds);
}

std::optional<ReferenceFile> yuli_fetch_reference_bytes(http::Client& client, const Locations& loc,
                                                        helpers::RemoteFetchOptions fetch, const Json& ref_url) {
  const std::string text(text::trim(helpers::value_text(ref_url)));
  if (text.empty()) return std::nullopt;
  if (text.starts_with("data:")) return from_data_url(text);
  // Local results are looked up before the scheme test, since a path such as "/output/a.png" has
  // no scheme and would be turned down there.
  if (const std::optional<fs::path> path = media::output_file_from_url(loc, text)) {
    return from_stored_file(*path, fetch.max_bytes);
  }
  if (!text.starts_with("http://") && !text.starts_with("https://")) return std::nullopt;
  // The options were passed by value, so this changes our copy alone. A redirect status then falls
  // outside 2xx and gives no reference.
  fetch.follow_redirects = false;
  try {
    std::optional<helpers::RemoteMedia> media = helpers::fetch_remote_media_bytes(client, text, fetch);
    if (!media || media->status < 200 || media->status > 299) return std::nullopt;
    std::string_view type = media->content_type;
    // Parameters are cut off: "image/jpeg; q=1" leaves "image/jpeg", which also yields a clean
    // file extension.
    std::string mime(text::trim(type.substr(0, type.find(';'))));
    if (mime.empty()) mime = "image/png";
    return ReferenceFile{reference_name_for(mime), std::move(media->bytes), std::move(mime)};
  } catch (const std::exception&) {
    // Any failure (refused address, status, size, transport) means no reference.
    return std::nullopt;
  }
}

VideoGenerationResult generate_yuli_openai_video(const VideoCall& call, const models::CanvasVideoRequest& request,
                                                 const Json& provider, const std::string& base_url,
                                                 const std::string& requested_model) {
  const std::string submit_url = base_url + "/v1/videos";
  http::RequestOptions options = call.request("POST", submit_url);
  options.multipart = {text_field("model", yuli_openai_model_name(Json(requested_model))),
                       text_field("prompt", request.prompt),
                       text_field("seconds", yuli_video_seconds(Json(request.duration))),
                       text_field("size", yuli_openai_size(Json(request.aspect_ratio))),
                       text_field("watermark", request.watermark ? "true" : "false")};
  // Only the first image is used; further ones are ignored. The fetch shares the call's read
  // timeout and, when there is one, its cancel flag.
  if (!request.images.empty()) {
    helpers::RemoteFetchOptions fetch;
    fetch.timeout = call.timeouts().read;
    fetch.cancel = call.cancel != nullptr ? call.cancel->flag() : nullptr;
    fetch.guard = http::UrlGuard{call.server_port};
    if (std::optional<ReferenceFile> file =
            yuli_fetch_reference_bytes(call.client, call.config.locations(), fetch, Json(request.images.front().url))) {
      http::MultipartPart part = text_field("input_reference", std::move(file->content));
      part.filename = std::move(file->name);
      part.content_type = std::move(file->mime);
      options.multipart.push_back(std::move(part));
    }
  }
  options.headers = providers::api_headers(call.config, false, provider);

  const http::ClientResponse r = call.client.request(options);
  if (r.status < 200 || r.status > 299) {
    throw http::ClientError(http::ClientError::Kind::Status, submit_url, "HTTP " + std::to_string(r.status), r.status,
                            text::cp_cut(r.body, 4096));
  }
  Json submitted;
  try {
    submitted = http::parse_answer(r, http::kControlAnswerValues);
  } catch (const json::ParseError&) {
    // The gateway answered 2xx but not in JSON, so the error is a 502, and the body is quoted with
    // the provider's secrets masked.
    throw Error(502, "玉玉API 视频接口返回非 JSON 响应（状态 " + std::to_string(r.status) + "）：" + http::quote_outside(r.body, providers::provider_secrets(call.config, provider)));
  }

  // The answer's id as given, else the task id rules of the shared answer reader.
  Json task_id;
  // The id keeps its JSON type, so a numeric one stays a number in the result. The last branch
  // tests for presence only and may store an empty value, which the is_empty checks below treat as
  // no id.
  if (const Json* id = value::get(submitted, "id"); !value::is_empty(id)) {
    task_id = *id;
  } else if (std::optional<std::string> found = submitted.is_object() ? helpers::extract_task_id(submitted) : std::nullopt) {
    task_id = *found;
  } else if (const Json* tid = value::get(submitted, "task_id"); tid != nullptr) {
    task_id = *tid;
  }

  Json result = submitted;
  // Polling needs an id and is skipped when the first answer already holds a URL. With neither,
  // the submit answer stays the result and the check for URLs below throws.
  if (!value::is_empty(task_id) && video_output_urls(submitted).empty()) {
    result = wait_for_video_task(call, provider, task_id, submit_url);
  }
  // Read again because the wait may have replaced the result, and because a success word ends the
  // wait even when the answer names no video.
  const std::vector<std::string> urls = video_output_urls(result);
  if (urls.empty()) {
    throw Error(502, "视频生成成功但没有返回视频：" +
                         http::quote_outside(json::dump(result), providers::provider_secrets(call.config, provider)));
  }
  const MediaSaveDeps saving = call.saving();
  std::vector<std::string> videos;
  // The saved locations keep the order of the URLs in the answer.
  for (const std::string& url : urls) videos.push_back(save_remote_video_to_output(saving, url));
  return make_video_generation_result(std::move(videos), value::is_empty(task_id) ? Json() : task_id, std::move(result));
}

}  // namespace morvat::generation
