#include "generation/image_saver.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include "core/base64.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/settings.hpp"
#include "core/storage_errors.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "generation/image_checks.hpp"
#include "generation/mask_compose.hpp"
#include "helpers/common.hpp"
#include "helpers/remote_download.hpp"
#include "http/client.hpp"
#include "http/upstream_failure.hpp"
#include "http/url.hpp"
#include "media/image.hpp"
#include "media/references.hpp"
#include "media/store.hpp"

namespace morvat::generation {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kImageLabel = "MV";
constexpr std::string_view kVideoLabel = "VID";

struct Processed {
  std::string bytes;
  helpers::SizePair actual;
  std::string provider_size;
  RestoredImage restored;
};

std::string image_extension(std::string_view declared) {
  if (declared.find("jpeg") != std::string_view::npos || declared.find("jpg") != std::string_view::npos) return ".jpg";
  if (declared.find("webp") != std::string_view::npos) return ".webp";
  return ".png";
}

// The gate's decoding of a picture the upstream has answered: when the image library finds no
// thread, descriptor or memory to decode it now, the picture is kept unmeasured (no size) instead
// of being refused; the work is paid for. The steps that make the picture fall back the same way
// (the mask composite keeps the unmasked picture, the restoration its own size).
template <class Gate>
helpers::SizePair unless_short(Gate&& gate) {
  try {
    return gate();
  } catch (const media::ImageShortage&) {
    return {};
  }
}

// Mask composite, size probe, restoration, ratio gate: in this order, for every saved image.
Processed process(const MediaSaveDeps& deps, std::string bytes, const ImageSaveOptions& o) {
  Processed p;
  CompositedImage composited = masked_edit_composite_image(deps.config.locations(), std::move(bytes), o.base_ref,
                                                           o.mask_ref, deps.console);
  p.provider_size = image_bytes_dimensions(composited.bytes);
  try {
    p.restored = restore_image_dimensions_unless_short(std::move(composited.bytes), o.target_size, deps.console);
  } catch (const media::ImageError& e) {
    // Undecodable bytes fail the way the gate words it, restoration or not.
    throw Error(502, std::string("上游返回的文件无法识别为有效图片：") + e.what());
  }
  // Bytes that were just decoded whole or encoded here need no second decoding: only the ratio
  // is checked then.
  const std::optional<helpers::SizePair> known = p.restored.size ? p.restored.size : composited.size;
  if (o.skip_ratio_check) {
    p.actual = known ? *known : unless_short([&] { return validate_generated_image_bytes(p.restored.bytes); });
  } else if (known) {
    p.actual = check_generated_image_ratio(*known, o.size, o.quality, o.provider_name, o.model, o.expected_aspect_ratio);
  } else {
    p.actual = unless_short([&] {
      return validate_generated_image_bytes(p.restored.bytes, o.size, o.quality, o.provider_name, o.model,
                                            o.expected_aspect_ratio);
    });
  }
  p.bytes = std::move(p.restored.bytes);
  return p;
}

void add_keys(Json& image_data, const Processed& p, std::string_view mime_fallback) {
  json::reserve_members(image_data, 7);  // the picture's text is not copied as the record grows
  const std::string actual = p.actual.usable() ? helpers::size_text(p.actual.width, p.actual.height) : std::string();
  const RestoredImage& r = p.restored;
  image_data["actual_size"] = actual;
  image_data["provider_size"] = p.provider_size;
  image_data["postprocess_size"] = r.postprocess_size.empty() ? actual : r.postprocess_size;
  image_data["saved_mime"] = r.saved_mime.empty() ? std::string(mime_fallback) : r.saved_mime;
  image_data["jpeg_quality"] = r.jpeg_quality;
  image_data["color_conversion"] = r.color_conversion;
  image_data["resize_applied"] = r.resize_applied;
}

// A write of a result picture whose storage fails (a full disk) says so without the machine's
// paths, in a reply and in a task's record alike.
template <class Write>
auto storing(Write&& write) -> decltype(write()) {
  try {
    return write();
  } catch (const std::system_error& e) {
    if (!files::is_storage_failure(e.code())) throw;
    throw files::storage_error(e.code(), files::StorageUse::Write);
  }
}

std::string store(const MediaSaveDeps& deps, std::string_view bytes, std::string_view ext, std::string_view category) {
  const std::string name = storing([&] { return media::store_new_media(deps.config.locations(), bytes, kImageLabel, ext, category); });
  return media::output_url_for(name, category);
}

// What the answer carried is no picture the program can read.
[[noreturn]] void unreadable_picture(std::string_view why) {
  throw Error(502, "上游返回的文件无法识别为有效图片：" + std::string(why));
}

http::ClientError status_error(const http::ClientResponse& response, std::string_view url) {
  return http::ClientError(http::ClientError::Kind::Status, response.url.empty() ? url : std::string_view(response.url),
                           "HTTP status " + std::to_string(response.status), response.status);
}

bool is_local_media_url(std::string_view url) { return url.starts_with("/output/") || url.starts_with("/assets/"); }

// An outside failure as a reply or a console line quotes it: cut like the other upstream texts,
// before anything else is done with it (a URL of megabytes is not repeated whole).
std::string quoted(std::string_view text) { return text::sanitize_utf8(http::quote_outside(text, keys::Scrubber())); }

std::string download_image(const MediaSaveDeps& deps, Json& image_data, std::string_view url,
                           const ImageSaveOptions& o) {
  try {
    http::refuse_unsendable_url(url);  // before the request copies it
    http::RequestOptions request = http::RequestOptions::get(std::string(url));
    request.timeouts = {std::chrono::seconds(20), std::chrono::seconds(300), std::chrono::seconds(60),
                        std::chrono::milliseconds(0)};
    request.cancel = deps.cancel;
    // The URL is the outside answer's, not ours: guarded at every hop, bounded, not compressed.
    request.guard = http::UrlGuard{deps.server_port};
    request.accept_encoding = false;
    request.max_response_bytes = helpers::kRemoteMediaMaxBytes;
    http::ClientResponse response;
    try {
      response = deps.client.request(request);
    } catch (const http::ClientError& e) {
      if (e.kind() == http::ClientError::Kind::TooLarge) throw std::runtime_error(std::string(helpers::kRemoteMediaTooLarge));
      throw;
    }
    if (response.status < 200 || response.status >= 300) {
      throw status_error(response, url);
    }
    const std::string content_type = response.headers.value_or("Content-Type", "");
    Processed p = process(deps, std::move(response.body), o);
    const std::string local = store(deps, p.bytes, image_extension(content_type), o.category);
    add_keys(image_data, p, content_type);
    return local;
  } catch (const Error& e) {
    deps.console(std::string("保存上游图片失败: ") + quoted(e.what()));
    throw;
  } catch (const std::exception& e) {
    const std::string why = quoted(e.what());
    deps.console("保存上游图片失败: " + why);
    throw Error(502, "下载或校验上游图片失败：" + why);
  }
}

std::string video_extension(std::string_view url, std::string_view content_type) {
  const std::string ext = helpers::file_extension(helpers::split_url(url).path);
  if (ext == ".webm" || ext == ".mov" || ext == ".mp4") return ext;
  const std::string type = text::lower(content_type);
  if (type.find("webm") != std::string::npos) return ".webm";
  if (type.find("quicktime") != std::string::npos || type.find("mov") != std::string::npos) return ".mov";
  return ".mp4";
}

// A picture decoded from base64 the result carried: processed and stored under its declared type.
std::string store_carried(const MediaSaveDeps& deps, Json& image_data, std::string bytes, const std::string& declared,
                          const ImageSaveOptions& o) {
  Processed p = process(deps, std::move(bytes), o);
  const std::string local = store(deps, p.bytes, image_extension(declared), o.category);
  add_keys(image_data, p, declared);
  return local;
}

}  // namespace

std::string_view image_value(const Json& image) {
  const Json* member = value::get(image, "value");
  return member != nullptr && member->is_string() ? std::string_view(member->get_ref<const std::string&>())
                                                  : std::string_view();
}

std::string save_ai_image_to_output(const MediaSaveDeps& deps, Json& image_data, const ImageSaveOptions& o) {
  const std::string_view value = image_value(image_data);
  // A picture the answer carries as a data URL (also where base64 alone was named) has nothing
  // to download: decoded, percent-encoded or base64, and typed by its header.
  if (value.starts_with("data:")) {
    std::optional<media::DataUrlBytes> carried = media::decode_data_url(value);
    if (!carried) unreadable_picture("data URL 无法解码");
    return store_carried(deps, image_data, std::move(carried->bytes), text::lower(carried->media_type), o);
  }
  if (value::get_string(image_data, "type") == "b64") {
    std::optional<std::string> bytes = base64::decode_lenient(value);
    if (!bytes) unreadable_picture("base64 无法解码");
    return store_carried(deps, image_data, std::move(*bytes), text::lower(helpers::member_text(image_data, "mime_type")), o);
  }
  if (is_local_media_url(value)) {
    const std::string url(value);
    const auto path = media::output_file_from_url(deps.config.locations(), url);
    std::error_code ec;
    if (!path || !fs::is_regular_file(*path, ec)) return url;
    Processed p = process(deps, files::read_or_throw(*path), o);
    if (!value::is_empty(o.mask_ref) || p.restored.resize_applied) storing([&] { files::write_atomic(*path, p.bytes); });
    add_keys(image_data, p, "");
    return url;
  }
  return download_image(deps, image_data, value, o);
}

void SavedPictures::stored(const std::string& url, std::string_view named) {
  if (url.empty() || url == named) return;
  {
    std::lock_guard lock(mutex_);
    if (!discarding_) {
      urls_.push_back(url);
      return;
    }
  }
  remove(url);
}

void SavedPictures::discard_all() {
  std::vector<std::string> urls;
  {
    std::lock_guard lock(mutex_);
    discarding_ = true;
    urls.swap(urls_);
  }
  for (const std::string& url : urls) remove(url);
}

void SavedPictures::remove(std::string_view url) const noexcept {
  if (!discard_) return;
  try {
    discard_(url);
  } catch (...) {
    // A picture that cannot be removed stays; the work's own failure is what its caller hears.
  }
}

void discard_stored_picture(const Locations& loc, std::string_view url) {
  if (const auto path = media::output_file_from_url(loc, url)) {
    std::error_code ec;
    fs::remove(*path, ec);
  }
}

std::shared_ptr<SavedPictures> saved_pictures_in(const Locations& loc) {
  return std::make_shared<SavedPictures>([&loc](std::string_view url) { discard_stored_picture(loc, url); });
}

std::string save_remote_video_to_output(const MediaSaveDeps& deps, std::string_view url_in, std::string_view /*prefix*/,
                                        std::string_view category) {
  const std::string url(url_in);
  if (url.empty()) return {};
  if (is_local_media_url(url)) return url;
  const Locations& loc = deps.config.locations();
  try {
    http::RequestOptions request = http::RequestOptions::get(url);
    const double seconds = deps.config.settings()->video_poll_timeout;
    const auto timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(std::max(0.0, seconds) * 1000)));
    request.timeouts = {timeout, timeout, timeout, std::chrono::milliseconds(0)};
    request.follow_redirects = false;
    request.cancel = deps.cancel;
    // The URL is the outside answer's: guarded like one a client names.
    request.guard = http::UrlGuard{deps.server_port};
    const std::string name = helpers::download_media_file(
        deps.client, std::move(request), media::output_storage(loc, category).folder,
        [&](const http::ClientResponse& answer) {
          const std::string ext = video_extension(url, answer.headers.value_or("Content-Type", ""));
          return media::compact_media_filename(loc, kVideoLabel, ext, category);
        });
    return media::output_url_for(name, category);
  } catch (const std::exception& e) {
    deps.console("保存上游视频失败: " + quoted(e.what()));
    return url;
  }
}

}  // namespace morvat::generation
