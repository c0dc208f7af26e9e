#pragma once
// The small rules of handing local media to cloud services: which URL or asset id an upload
// answer holds, why a video reference cannot be used, avatar asset types and review answers,
// public URLs of local media behind a configured public address, and the reference index line of
// trusted-asset video prompts.
#include <cstdint>
#include <string>

#include "core/json.hpp"

namespace morvat {
class Config;
}

namespace morvat::media {

// The text of a value as these rules read it: missing and empty values give "", a number its
// decimal text; trimmed.
std::string handoff_text(const Json* value);

// The first usable URL ("http://", "https://", "asset://") or asset id of an APIMart upload
// answer: URL keys, then id keys ("asset://" put in front unless there), then the wrapper members
// data, file, asset, result; a list gives its first element that yields one. "" when none.
std::string extract_apimart_asset_url(const Json& payload);

// The trimmed value when it is usable as it is, else the public URL of the local file it names,
// else "".
std::string normalize_apimart_video_reference(const Config& config, const Json& value);

// Why a reference cannot go to APIMart as a video (a local file, a local path without a file,
// data/blob/file URLs, anything else). Never empty.
std::string apimart_video_reference_error(const Config& config, const Json& value);

// "Video" / "Audio" for those kinds (any letter case, not trimmed), "Image" for anything else.
std::string apimart_avatar_asset_type(const Json& kind);

// The first "asset://" URI of an avatar review answer: URI keys, then the containers
// usable_assets, assets, result, data, then "asset://" + asset_id (else assetId). "" when none.
std::string extract_apimart_avatar_asset_uri(const Json& payload);

// PUBLIC_MEDIA_BASE_URL, else PUBLIC_BASE_URL (each now, then as read at start), trimmed without
// trailing "/", only when it begins http(s)://; else "".
std::string public_base_url(const Config& config);
// "?token=" + PUBLIC_MEDIA_TOKEN quoted, or "".
std::string public_media_url_suffix(const Config& config);
// The public URL of an existing local media file ("/output/..." or "/assets/..."), or "".
std::string local_asset_public_url(const Config& config, const Json& value);
// An http(s) URL as it is, else the public URL of local media, else the "ERR:" text that asks for
// a public address.
std::string volcengine_public_asset_url(const Config& config, const Json& url);
// Local media inlined as a data URL shrunk to `max_size`; anything else unchanged.
Json modelscope_image_url(const Config& config, const Json& value, int max_size = 1536);

// The prompt trimmed, with a line "参考素材：图片1、图片2，视频1。" listing the index labels of each
// attached kind (images, videos, audio) that the prompt does not mention yet.
std::string apply_trusted_asset_prompt_index(const Json& prompt, std::int64_t image_count, std::int64_t video_count,
                                             std::int64_t audio_count);

}  // namespace morvat::media
