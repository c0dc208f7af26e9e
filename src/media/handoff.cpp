/*
 * Gets a public link for a stored picture or video by posting it to a temporary file host. The two
 * route handlers bind the request body and defer the work to an executor; the job then runs
 * upload_local_video_to_cloud, which hands public URLs straight back, resolves and checks local
 * ones, and picks a host. The two host functions supply only an address, form fields and a
 * lifetime to one shared upload routine. That routine turns standard exceptions into Error, which
 * is what the automatic mode catches to move on from the first host to the second.
 */
#include "media/handoff.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "core/numbers.hpp"
#include "core/text.hpp"
#include "helpers/media_types.hpp"
#include "http/binding.hpp"
#include "http/client.hpp"
#include "http/deferred_work.hpp"
#include "http/outside_calls.hpp"
#include "http/upstream_failure.hpp"
#include "media/store.hpp"
#include "models/cloud.hpp"
#include "models/schema.hpp"

namespace morvat::media {

namespace fs = std::filesystem;

namespace {

struct Host {
  std::string label;         // "litterbox"
  std::string display_name;  // in the error texts
};

// A setting, trimmed; nullopt when unset or blank.
std::optional<std::string> setting(const Environment& env, std::string_view name) {
  auto value = env.get(name);
  if (!value) return std::nullopt;
  std::string trimmed(text::trim(*value));
  // A blank value counts as unset, so the callers' value_or falls back to the default instead of
  // posting to an empty address.
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// A reference the caller may pass on as it is: the scheme written exactly in lower case.
bool is_public_url(std::string_view value) { return value.starts_with("http://") || value.starts_with("https://"); }

// The link in a host's answer, whose scheme may come in any letter case.
bool is_link(std::string_view value) {
  const std::string lowered = text::ascii_lower(value.substr(0, 8));
  return lowered.starts_with("http://") || lowered.starts_with("https://");
}

// `source` is the reference the caller sent, while `name` is the last component of the path on
// disk.
Json uploaded(std::string url, std::string_view source, const std::string& path, std::string expires,
              std::string_view service) {
  Json out = Json::object();
  out["url"] = std::move(url);
  out["source"] = std::string(source);
  out["name"] = fs::path(path).filename().string();
  out["expires"] = std::move(expires);
  out["service"] = std::string(service);
  return out;
}

// Posts the file and reads the link from the first line of the answer.
Json upload(const Handoff& h, const Host& host, const std::string& url, std::vector<http::MultipartPart> fields,
            std::string file_field, const std::string& path, std::string_view source_url, std::string expires) {
  // The whole exchange sits in one try block, so a failed open, a transport failure and an
  // unusable answer all leave as Error.
  try {
    // The file must open before anything is sent.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    ::close(fd);
    // The descriptor above was only a probe. The part carries the path, not the bytes, so the
    // file's content is not held here.
    http::MultipartPart file;
    file.name = std::move(file_field);
    file.file = path;
    file.filename = fs::path(path).filename().string();
    file.content_type = helpers::content_type_for_path(path);
    fields.push_back(std::move(file));
    http::RequestOptions options;
    options.method = "POST";
    options.url = url;
    options.multipart = std::move(fields);
    options.timeouts.connect = h.timeouts.connect;
    options.timeouts.read = h.timeouts.read;
    options.timeouts.write = h.timeouts.write;
    options.cancel = h.cancel;
    const http::ClientResponse answer = h.client.request(options);
    // Anything outside 200 to 299 is a failure, so a redirect that reaches this point is refused
    // as well.
    if (answer.status < 200 || answer.status > 299) {
      throw http::upstream_failure(answer.status, host.display_name + " 上传失败：", answer.body, keys::Scrubber());
    }
    // Trimming the whole body first drops leading blank lines. A body of a blank line, a link and
    // a note therefore yields the link, and after the empty check there is a first line to take.
    const std::string body(text::trim(answer.body));
    // This exception does not leave as it is: the last handler below turns it into a 502 with the
    // host's name.
    if (body.empty()) throw std::runtime_error("empty answer");
    const std::string link(text::trim(text::splitlines(body).front()));
    // A host can answer with a success status and still send an error text; the scheme check keeps
    // such a text from being returned as a link.
    if (!is_link(link)) throw Error(502, host.display_name + " 返回了无法识别的链接：" + http::quote_outside(answer.body, keys::Scrubber()));
    return uploaded(link, source_url, path, std::move(expires), host.label);
  } catch (const Error&) {
    // An Error already has its status and text. Passing it on unchanged keeps, for example, a
    // host's own status from becoming a 502 with a second prefix.
    throw;
  } catch (const std::exception& e) {
    throw Error(502, host.display_name + " 上传异常：" + http::quote_outside(e.what(), keys::Scrubber()));
  }
}

enum class Choice { Litterbox, TempSh, Auto };

// The caller's value wins, then the environment, then "auto". A caller that passes "auto"
// therefore bypasses the environment setting. The result is trimmed and lowered, so " TempSh "
// selects temp.sh, and an unknown name means Auto rather than an error.
Choice choice_of(const Handoff& h, std::string_view service) {
  std::string choice(service);
  if (choice.empty()) choice = h.env.get_or("CLOUD_VIDEO_UPLOAD_SERVICE", "");
  if (choice.empty()) choice = "auto";
  choice = text::lower(text::trim(choice));
  if (choice == "litterbox" || choice == "catbox") return Choice::Litterbox;
  if (choice == "tempsh" || choice == "temp" || choice == kTempShLabel) return Choice::TempSh;
  return Choice::Auto;
}

// The job may run after the handler has returned, so it owns its strings and a copy of the
// Handoff. The copy's reference members still point to the original objects, which must outlive
// the job.
void run_upload(http::Responder responder, const Handoff& h, http::OutsideCallExecutor& executor, std::string url,
                std::string service) {
  http::answer_on(executor, responder, [h, url = std::move(url), service = std::move(service)] {
    return http::Response::json(upload_local_video_to_cloud(h, url, service));
  });
}

}  // namespace

// The checks run from cheap to costly: text, prefix, existence, type, size. A reference outside
// the two local prefixes is refused before it is mapped to a path.
std::string local_media_path_for_cloud_upload(const Handoff& h, std::string_view ref_url,
                                              const std::vector<std::string_view>& allowed_prefixes) {
  const std::string value(text::trim(ref_url));
  if (value.empty()) throw Error(400, "没有可上传的媒体文件");
  if (is_public_url(value)) return "";
  if (!value.starts_with("/output/") && !value.starts_with("/assets/")) {
    throw Error(400, "云端上传只支持画布里的本地图片或视频文件");
  }
  const auto path = output_file_from_url(h.loc, value);
  // With an error code, is_regular_file reports a failed lookup as false instead of throwing, so
  // it ends in the same 404.
  std::error_code ec;
  // A URL that names a folder names no file to upload.
  if (!path || !fs::is_regular_file(*path, ec)) throw Error(404, "本地媒体文件不存在或已被删除");
  const std::string type = helpers::content_type_for_path(path->string());
  bool allowed = false;
  // One matching prefix is enough. With the default list "video/mp4" passes and "audio/mpeg" does
  // not; an empty list refuses every file.
  for (std::string_view prefix : allowed_prefixes) allowed = allowed || type.starts_with(prefix);
  if (!allowed) throw Error(400, "请选择图片或视频文件再上传云端");
  std::int64_t max_bytes = 4294967296;
  if (auto text = h.env.get("TEMP_SH_MAX_BYTES")) {
    // A mistyped limit must not fail every upload: the default holds and the console says why.
    if (auto parsed = num::parse_int(*text)) max_bytes = *parsed;
    else h.console("TEMP_SH_MAX_BYTES is not a whole number; using the default limit of 4294967296 bytes");
  }
  const std::uintmax_t size = fs::file_size(*path);
  // The comparison is signed because the setting may be negative, which an unsigned one would read
  // as a huge limit. The limit is inclusive: at 1000, a file of 1000 bytes passes and one of 1001
  // is refused.
  if (static_cast<std::int64_t>(size) > max_bytes) {
    throw Error(400, "媒体文件超过云端上传大小限制：" + std::to_string(size) + " bytes");
  }
  return path->string();
}

Json upload_video_to_litterbox(const Handoff& h, const std::string& path, std::string_view source_url) {
  const std::string url = setting(h.env, "LITTERBOX_UPLOAD_URL").value_or(h.upstreams.litterbox_upload_url);
  const std::string expires = setting(h.env, "LITTERBOX_TIME").value_or("72h");
  std::vector<http::MultipartPart> fields(2);
  // The lifetime is used twice: as the `time` field sent to the host and as `expires` in the
  // answer.
  fields[0].name = "reqtype";
  fields[0].data = "fileupload";
  fields[1].name = "time";
  fields[1].data = expires;
  return upload(h, {"litterbox", "Litterbox"}, url, std::move(fields), "fileToUpload", path, source_url, expires);
}

// This host gets no form fields besides the file. "3 days" is only reported in the answer and is
// not sent.
Json upload_video_to_temp_sh(const Handoff& h, const std::string& path, std::string_view source_url) {
  const std::string url = setting(h.env, "TEMP_SH_UPLOAD_URL").value_or(h.upstreams.temp_sh_upload_url);
  return upload(h, {std::string(kTempShLabel), "temp.sh"}, url, {}, "file", path, source_url, "3 days");
}

Json upload_local_video_to_cloud(const Handoff& h, std::string_view ref_url, std::string_view service) {
  const std::string url(text::trim(ref_url));
  // This return must come before the path lookup, which gives "" for a public URL; the upload
  // functions would then try to open an empty path.
  if (is_public_url(url)) {
    Json out = Json::object();
    out["url"] = url;
    out["source"] = url;
    out["service"] = "existing";
    return out;
  }
  // The file is checked once, before a host is chosen, so a 400 or 404 reaches the caller directly
  // and is not collected as a host failure.
  const std::string path = local_media_path_for_cloud_upload(h, url);
  // A host chosen by name is the only one tried, and its Error keeps its own status.
  switch (choice_of(h, service)) {
    case Choice::Litterbox: return upload_video_to_litterbox(h, path, url);
    case Choice::TempSh: return upload_video_to_temp_sh(h, path, url);
    case Choice::Auto: break;
  }
  // In automatic mode the first success returns at once. If both hosts fail, the statuses they
  // gave are dropped for one 502 whose text lists Litterbox's failure before temp.sh's.
  std::vector<std::string> failures;
  try {
    return upload_video_to_litterbox(h, path, url);
  } catch (const Error& e) {
    failures.push_back("litterbox: " + std::string(e.what()));
  }
  try {
    return upload_video_to_temp_sh(h, path, url);
  } catch (const Error& e) {
    failures.push_back(std::string(kTempShLabel) + ": " + e.what());
  }
  throw Error(502, "云端上传失败：" + text::join(failures, "；"));
}

// The fixed "auto" means that Litterbox is tried first on this route too, and that
// CLOUD_VIDEO_UPLOAD_SERVICE has no effect on it.
void temp_sh_upload(http::Responder responder, const Handoff& h, http::OutsideCallExecutor& executor) {
  http::Binder binder(responder.request());
  auto body = binder.body<models::TempShUploadRequest>(models::validator<models::TempShUploadRequest>({}));
  binder.finish();
  run_upload(std::move(responder), h, executor, body->url, "auto");
}

// The request's `service` is passed on as it is; when it is empty, choice_of turns to the
// environment.
void cloud_video_upload(http::Responder responder, const Handoff& h, http::OutsideCallExecutor& executor) {
  http::Binder binder(responder.request());
  auto body = binder.body<models::CloudVideoUploadRequest>(models::validator<models::CloudVideoUploadRequest>({}));
  binder.finish();
  run_upload(std::move(responder), h, executor, body->url, body->service);
}

}  // namespace morvat::media
