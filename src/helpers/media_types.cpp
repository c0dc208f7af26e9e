#include "helpers/media_types.hpp"

#include <array>
#include <filesystem>
#include <utility>

#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/common.hpp"
#include "http/error.hpp"

namespace morvat::helpers {

namespace {

using Row = std::pair<std::string_view, std::string_view>;

constexpr std::array<Row, 23> kContentTypes = {{
    {".mp4", "video/mp4"},
    {".m4v", "video/mp4"},
    {".webm", "video/webm"},
    {".mov", "video/quicktime"},
    {".avi", "video/x-msvideo"},
    {".mkv", "video/x-matroska"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".m4a", "audio/mp4"},
    {".aac", "audio/aac"},
    {".ogg", "audio/ogg"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".webp", "image/webp"},
    {".txt", "text/plain; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".srt", "application/x-subrip; charset=utf-8"},
    {".vtt", "text/vtt; charset=utf-8"},
    {".png", "image/png"},
}};

// Name endings of reference names, tried in this order.
constexpr std::array<Row, 8> kNameTypes = {{
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".png", "image/png"},
    {".webp", "image/webp"},
    {".gif", "image/gif"},
    {".bmp", "image/bmp"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
}};

const Regex& image_file_url() {
  static const Regex r(R"(\.(png|jpe?g|webp|gif|bmp|tiff?)(\?|#|$))");
  return r;
}

const Regex& image_data_url() {
  static const Regex r(R"(^data:(image/[^;,]+)(?:;|,))", Regex::IgnoreCase);
  return r;
}

std::string_view strip_quotes(std::string_view s) {
  s = text::trim(s);
  s = text::trim_chars(s, "\"");
  s = text::trim_chars(s, "'");
  return s;
}

}  // namespace

std::string content_type_for_path(std::string_view path) {
  std::string ext = file_extension(path);
  for (const auto& [e, type] : kContentTypes) {
    if (ext == e) return std::string(type);
  }
  return "application/octet-stream";
}

bool is_image_reference(const Json& ref) {
  if (!ref.is_object()) return false;
  auto field = [&](std::string_view key) { return text::lower(text::trim(member_text(ref, key))); };
  if (field("kind") == "image") return true;
  if (text::starts_with(field("mime"), "image/")) return true;
  std::string url = field("url");
  return text::starts_with(url, "data:image/") || image_file_url().contains(url);
}

Json normalize_image_reference(const Json& ref) {
  if (!ref.is_object()) return ref;
  Json out = ref;
  std::string url(text::trim(member_text(ref, "url")));
  std::string kind = text::lower(text::trim(member_text(ref, "kind")));
  std::string mime = text::lower(text::trim(member_text(ref, "mime")));
  if (mime.empty()) {
    if (auto m = image_data_url().search(url)) {
      mime = text::lower(m->group(1));
    } else {
      std::string name = text::lower(member_text(ref, "name"));
      for (const auto& [ending, type] : kNameTypes) {
        if (text::ends_with(name, ending)) {
          mime = type;
          break;
        }
      }
    }
  }
  if (kind.empty() &&
      (text::starts_with(mime, "image/") || text::starts_with(text::lower(url), "data:image/"))) {
    kind = "image";
  }
  if (!kind.empty()) out["kind"] = kind;
  if (!mime.empty()) out["mime"] = mime;
  return out;
}

std::string normalize_local_image_path(std::string_view value) {
  std::string_view text_value = strip_quotes(value);
  if (text_value.empty()) throw http::Error(400, "本地图片路径为空");
  std::string path;
  if (text::starts_with(text::lower(text_value.substr(0, 5)), "file:")) {
    UrlParts url = split_url(text_value);
    if (!url.netloc.empty() && text::lower(url.netloc) != "localhost") {
      throw http::Error(400, "只支持本机图片路径");
    }
    path = text::sanitize_utf8(text::percent_decode(url.path));
  } else {
    path = std::string(text_value);
  }
  path = std::string(strip_quotes(path));
  // Local paths follow this platform: an absolute POSIX path. A NUL would cut the path short at
  // the system call, so such a name is refused rather than shortened.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    throw http::Error(400, "只支持本机绝对图片路径");
  }
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

bool is_private_asset_url(const Json& value) {
  return value.is_string() && text::starts_with(text::trim(value.get_ref<const std::string&>()), "asset://");
}

std::string origin_from_url(std::string_view value) {
  UrlParts url = split_url(value);
  if ((url.scheme != "http" && url.scheme != "https") || url.netloc.empty()) return {};
  return text::lower(url.scheme + "://" + url.netloc);
}

bool image_has_alpha(const media::Image& img) {
  if (img.mode == "RGBA" || img.mode == "LA") return true;
  return img.mode == "P" && img.info.transparency;
}

bool has_video_signature(std::string_view head) {
  if (head.size() >= 8 && head.substr(4, 4) == "ftyp") return true;
  if (head.size() >= 4 && head.substr(0, 4) == "\x1A\x45\xDF\xA3") return true;
  return head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "AVI ";
}

}  // namespace morvat::helpers
