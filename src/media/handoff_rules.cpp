/*
 * Decides how media references are read, translated or refused for cloud services; it uploads
 * nothing itself. Two recursive searches pull an asset address out of an upstream's JSON answer.
 * For the other direction, local_asset_public_url joins the configured base, the quoted path and
 * the token suffix once the local file is known to exist, and the APIMart and Volcengine rules
 * fall back on it. Most lookups report "nothing usable" as an empty string, which callers must
 * test for, while the Volcengine rule returns a text starting with "ERR:".
 */
#include "media/handoff_rules.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "media/references.hpp"
#include "media/store.hpp"
#include "media/video_inputs.hpp"

namespace morvat::media {

namespace {

// This looks at the prefix alone and says nothing about whether the file exists; has_local_file
// answers that.
bool is_local_media_url(std::string_view text) { return text.starts_with("/output/") || text.starts_with("/assets/"); }

bool has_local_file(const Config& config, std::string_view text) {
  return output_file_from_url(config.locations(), text).has_value();
}

bool begins_http_any_case(std::string_view text) {
  const std::string lowered = text::ascii_lower(text.substr(0, 8));
  return lowered.starts_with("http://") || lowered.starts_with("https://");
}

}  // namespace

std::string handoff_text(const Json* value) {
  // The extractors pass on what value::get gives them, which is null for a missing key. This test
  // must stay ahead of the dereference below.
  if (value::is_empty(value)) return "";
  return std::string(text::trim(value::text_form(*value)));
}

std::string extract_apimart_asset_url(const Json& payload) {
  if (payload.is_array()) {
    for (const Json& item : payload) {
      if (std::string found = extract_apimart_asset_url(item); !found.empty()) return found;
    }
    return "";
  }
  // A bare string or number ends the search, so a link standing directly as the value of "data" is
  // not found.
  if (!payload.is_object()) return "";
  // An unusable value under one key does not stop the search; the next key is tried.
  for (std::string_view key : {"url", "asset_url", "assetUrl", "uri", "file_url", "fileUrl"}) {
    const std::string text = handoff_text(value::get(payload, key));
    if (valid_apimart_video_image_input(Json(text))) return text;
  }
  for (std::string_view key : {"asset_id", "assetId", "file_id", "fileId", "id"}) {
    const std::string text = handoff_text(value::get(payload, key));
    // An id that already has the scheme is kept, so the prefix is not doubled.
    if (!text.empty()) return text.starts_with("asset://") ? text : "asset://" + text;
  }
  for (std::string_view key : {"data", "file", "asset", "result"}) {
    const Json* inner = value::get(payload, key);
    if (inner == nullptr) continue;
    if (std::string found = extract_apimart_asset_url(*inner); !found.empty()) return found;
  }
  return "";
}

std::string normalize_apimart_video_reference(const Config& config, const Json& value) {
  const std::string text = handoff_text(&value);
  // A usable reference goes back without any look at the configuration or the disk; only the rest
  // is tried as a local file.
  if (valid_apimart_video_image_input(Json(text))) return text;
  return local_asset_public_url(config, Json(text));
}

// Call this only for a reference already found unusable. It does not test for that, so even a
// valid https URL would get the last text.
std::string apimart_video_reference_error(const Config& config, const Json& value) {
  const std::string text = handoff_text(&value);
  if (text.empty()) return "空的视频地址";
  if (is_local_media_url(text)) {
    if (has_local_file(config, text)) {
      return "这是本地画布文件，APIMart 无法访问 127.0.0.1/局域网路径；请在 API/.env 配置 PUBLIC_MEDIA_BASE_URL 或 "
             "PUBLIC_BASE_URL 为可公网访问的媒体地址（例如内网穿透 HTTPS 地址），或改用公网 http/https 视频 URL、审核后的 "
             "asset:// 地址。";
    }
    return "这是本地画布文件路径，但后端没有找到对应文件，请重新上传视频后再试。";
  }
  if (text.starts_with("data:") || text.starts_with("blob:") || text.starts_with("file:")) {
    return "APIMart 的 video_urls 不支持 data/blob/file 地址；请改用公网 http/https 视频 URL，或审核后的 asset:// 地址。";
  }
  return "APIMart 的 video_urls 只支持公网 http/https URL 或 asset:// 私域素材 URL。";
}

std::string apimart_avatar_asset_type(const Json& kind) {
  const std::string lowered = text::lower(value::is_empty(kind) ? std::string() : value::text_form(kind));
  if (lowered == "video") return "Video";
  if (lowered == "audio") return "Audio";
  return "Image";
}

std::string extract_apimart_avatar_asset_uri(const Json& payload) {
  if (payload.is_array()) {
    for (const Json& item : payload) {
      if (std::string found = extract_apimart_avatar_asset_uri(item); !found.empty()) return found;
    }
    return "";
  }
  if (!payload.is_object()) return "";
  for (std::string_view key : {"asset_url", "assetUrl", "uri", "url"}) {
    const std::string text = handoff_text(value::get(payload, key));
    if (text.starts_with("asset://")) return text;
  }
  for (std::string_view key : {"usable_assets", "assets", "result", "data"}) {
    const Json* inner = value::get(payload, key);
    if (inner == nullptr) continue;
    if (std::string found = extract_apimart_avatar_asset_uri(*inner); !found.empty()) return found;
  }
  // assetId is read only when asset_id is empty before trimming.
  const Json* id = value::get(payload, "asset_id");
  if (value::is_empty(id)) id = value::get(payload, "assetId");
  const std::string text = handoff_text(id);
  return text.empty() ? "" : "asset://" + text;
}

std::string public_base_url(const Config& config) {
  const auto settings = config.settings();
  // The order is the precedence. A media address read at start still wins over a PUBLIC_BASE_URL
  // set in the environment now, because the more specific name comes first in both its forms.
  const std::array<std::optional<std::string>, 4> sources = {
      config.env().get("PUBLIC_MEDIA_BASE_URL"), settings->public_media_base_url,
      config.env().get("PUBLIC_BASE_URL"), settings->public_base_url};
  std::string chosen;
  for (const auto& source : sources) {
    if (source && !source->empty()) {
      chosen = *source;
      break;
    }
  }
  // Trailing slashes are removed because the local paths appended later begin with "/"; otherwise
  // the joined URL would have two in a row.
  std::string base(text::trim(chosen));
  while (!base.empty() && base.back() == '/') base.pop_back();
  // An address without an http scheme counts as not configured, and local files then get no public
  // URL.
  return begins_http_any_case(base) ? base : "";
}

// The result must begin with "?" when it is not empty: local_asset_public_url overwrites that
// first character when the URL already has a query.
std::string public_media_url_suffix(const Config& config) {
  const std::string token(text::trim(config.env().value("PUBLIC_MEDIA_TOKEN")));
  return token.empty() ? "" : "?token=" + text::percent_encode(token, "/");
}

// The file must exist before a URL is built, so a stale path gives "" and not a dead link. "%" is
// among the characters left alone in the path, so an escape such as "%20" does not turn into
// "%2520".
std::string local_asset_public_url(const Config& config, const Json& value) {
  const std::string text = value.is_string() ? std::string(text::trim(value.get_ref<const std::string&>())) : "";
  if (!is_local_media_url(text) || !has_local_file(config, text)) return "";
  const std::string base = public_base_url(config);
  if (base.empty()) return "";
  // "#" is encoded: a raw one would cut the rest of the path off as a fragment.
  const std::string quoted = text::percent_encode(text, "/:?&=%");
  // For a path ending in "?v=2" and the token "k", the joined URL ends in "?v=2&token=k".
  std::string suffix = public_media_url_suffix(config);
  // A URL that already has a query takes the token as one more parameter.
  if (!suffix.empty() && quoted.find('?') != std::string::npos) suffix[0] = '&';
  return base + quoted + suffix;
}

std::string volcengine_public_asset_url(const Config& config, const Json& url) {
  const std::string text = value::is_empty(url) ? "" : std::string(text::trim(value::text_form(url)));
  if (text.starts_with("http://") || text.starts_with("https://")) return text;
  if (std::string pub = local_asset_public_url(config, Json(text)); !pub.empty()) return pub;
  // The failure is returned, not thrown, so a caller has to check for "ERR:" before using the
  // result as a URL.
  return "ERR:火山要求素材是公网可访问的 http/https URL；本地画布文件需配置 PUBLIC_BASE_URL/PUBLIC_MEDIA_BASE_URL "
         "暴露为公网地址。";
}

Json modelscope_image_url(const Config& config, const Json& value, int max_size) {
  // Values that are not strings are returned before get_ref is used on them, since it throws on a
  // type mismatch.
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return value;
  const std::string& text = value.get_ref<const std::string&>();
  if (!is_local_media_url(text)) return value;
  return reference_to_data_url(config.locations(), Json{{"url", text}}, max_size);
}

std::string apply_trusted_asset_prompt_index(const Json& prompt, std::int64_t image_count, std::int64_t video_count,
                                             std::int64_t audio_count) {
  const std::string text = value::is_empty(prompt) ? "" : std::string(text::trim(value::text_form(prompt)));
  const std::array<std::pair<std::string_view, std::int64_t>, 3> kinds = {
      {{"图片", image_count}, {"视频", video_count}, {"音频", audio_count}}};
  std::vector<std::string> segments;
  for (const auto& [label, count] : kinds) {
    if (count <= 0) continue;
    std::vector<std::string> labels;
    bool mentioned = false;
    // The loop ends at the first label found in the prompt. The list is then incomplete, but it is
    // dropped anyway: one mention of 图片2 among three pictures suppresses the whole picture
    // segment.
    for (std::int64_t i = 1; i <= count && !mentioned; ++i) {
      labels.push_back(std::string(label) + std::to_string(i));
      mentioned = text.find(labels.back()) != std::string::npos;
    }
    if (!mentioned) segments.push_back(text::join(labels, "、"));
  }
  // With nothing to add, the trimmed prompt goes back alone.
  if (segments.empty()) return text;
  const std::string hint = "参考素材：" + text::join(segments, "，") + "。";
  // An empty prompt becomes the hint itself, without a leading line break. The prompt "推近" with
  // two pictures and no other media becomes "推近", a line break and "参考素材：图片1、图片2。".
  return text.empty() ? hint : text + "\n" + hint;
}

}  // namespace morvat::media
