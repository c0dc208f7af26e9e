#pragma once
// Fixed vocabularies the features share: media extensions, result keys in outside answers, task
// status words, ComfyUI names, canvas colours, provider protocols, image-size limits and ratio
// lists, RunningHub and Jimeng tables. Read-only; a reader that needs a variant copies it.
//
// Kinds: a "set" is for membership tests only (its order means nothing); an "ordered list" is
// tried in its order; a "map" keeps its order.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/regex.hpp"

namespace morvat::tables {

template <std::size_t N>
using Texts = std::array<std::string_view, N>;
template <std::size_t N>
using TextMap = std::array<std::pair<std::string_view, std::string_view>, N>;

// Membership in a set or ordered list of texts (compared exactly).
template <std::size_t N>
constexpr bool contains(const Texts<N>& table, std::string_view value) {
  for (std::string_view item : table) {
    if (item == value) return true;
  }
  return false;
}

// The value of `key` in a map of texts.
template <std::size_t N>
constexpr std::optional<std::string_view> lookup(const TextMap<N>& table, std::string_view key) {
  for (const auto& [k, v] : table) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// ---- Access log, canvases, local imports, provider entries --------------------------------------

inline constexpr Texts<3> QUIET_ACCESS_PATHS = {"/api/canvases", "/api/canvases/trash",
                                                "/api/queue_status"};
inline constexpr Texts<1> QUIET_ACCESS_PREFIXES = {"/api/canvases/"};
inline constexpr std::int64_t CANVAS_TRASH_RETENTION_MS = 2592000000;  // 30 days
inline constexpr Texts<5> LOCAL_IMAGE_IMPORT_EXTS = {".gif", ".jpeg", ".jpg", ".png", ".webp"};
inline constexpr Texts<1> RUNNINGHUB_THUMBNAIL_EXTS = {".jpg"};
inline constexpr std::string_view PROVIDER_ID_PATTERN = "^[a-zA-Z0-9_-]{2,40}$";
inline constexpr Texts<8> SUPPORTED_PROVIDER_PROTOCOLS = {
    "apimart", "gemini", "gemini-vertex", "google-generative-language",
    "jimeng", "openai", "runninghub", "volcengine"};
inline constexpr Texts<3> SUPPORTED_IMAGE_REQUEST_MODES = {"gemini-native", "openai",
                                                           "openai-json"};

// ---- Media files and file types -----------------------------------------------------------------

inline constexpr Texts<6> MEDIA_INPUT_KEYS = {"image", "video", "audio", "mask", "filename", "file"};
// Searched (not matched whole), case-insensitive: a media extension at the end or before "?".
inline constexpr std::string_view MEDIA_INPUT_EXT_PATTERN =
    R"(\.(png|jpe?g|webp|gif|bmp|tiff?|mp4|webm|mov|m4v|avi|mkv|mp3|wav|m4a|aac|ogg|flac)(?:\?|$))";
inline constexpr Texts<16> TEXT_ATTACHMENT_EXTS = {
    ".css", ".csv", ".html", ".js",  ".json", ".jsx", ".log",  ".markdown",
    ".md",  ".py",  ".ts",   ".tsx", ".txt",  ".xml", ".yaml", ".yml"};
inline constexpr std::int64_t MAX_ATTACHMENT_TEXT_CHARS = 12000;
inline constexpr Texts<17> SHARED_MEDIA_EXTS = {
    ".aac", ".bmp", ".flac", ".gif", ".jpeg", ".jpg", ".m4a", ".m4v", ".mkv",
    ".mov", ".mp3", ".mp4",  ".ogg", ".png",  ".wav", ".webm", ".webp"};
inline constexpr std::int64_t SHARED_SCAN_MAX_ENTRIES = 8000;
inline constexpr Texts<12> IMG2IMG_ASSETS_MEDIA_EXTS = {
    ".avi", ".bmp", ".gif", ".jpeg", ".jpg", ".m4v", ".mkv", ".mov", ".mp4", ".png", ".webm", ".webp"};
// Case-insensitive, the repetition too: "a.PNG.png" matches.
inline constexpr std::string_view DOUBLE_EXT_PATTERN = R"((\.[A-Za-z0-9]{1,5})\1$)";
inline constexpr Texts<12> DOUBLE_EXT_MEDIA = {".avif", ".bmp", ".flv", ".gif", ".jpeg", ".jpg",
                                               ".m4v",  ".mov", ".mp4", ".png", ".webm", ".webp"};

// ---- Result keys in outside answers (ordered lists) ---------------------------------------------

inline constexpr Texts<4> IMAGE_BASE64_KEY_HINTS = {"b64_json", "base64", "image_base64",
                                                    "imageBase64"};
inline constexpr Texts<12> IMAGE_OUTPUT_KEY_HINTS = {
    "url",       "image_url",  "imageUrl",     "image",       "output_url", "outputUrl",
    "result_url", "resultUrl", "download_url", "downloadUrl", "asset_url",  "assetUrl"};
inline constexpr Texts<9> IMAGE_CONTAINER_KEY_HINTS = {
    "images", "image", "output", "outputs", "result", "results", "data", "items", "files"};
inline constexpr Texts<19> VIDEO_URL_KEYS = {
    "url",         "video_url",  "videoUrl",    "mp4_url",     "mp4Url",
    "output",      "output_url", "outputUrl",   "download_url", "downloadUrl",
    "video",       "src",        "uri",         "preview_url", "previewUrl",
    "path",        "last_frame_url", "lastFrameUrl", "remixed_from_video_id"};

// ---- Task status words (readers upper-case image/video statuses, lower-case avatar ones) --------

inline constexpr Texts<10> IMAGE_TASK_SUCCESS_STATUSES = {
    "COMPLETE", "COMPLETED", "DONE", "FINISHED", "OK", "READY", "SUCCEED", "SUCCEEDED", "SUCCESS",
    "SUCCESSFUL"};
inline constexpr Texts<10> IMAGE_TASK_FAILED_STATUSES = {
    "CANCELED", "CANCELLED", "ERROR", "ERRORED", "EXPIRED", "FAIL", "FAILED", "FAILURE", "REJECTED",
    "TIMEOUT"};
inline constexpr Texts<10> VIDEO_TASK_SUCCESS_STATUSES = {
    "COMPLETE", "COMPLETED", "DONE", "FINISH", "FINISHED", "OK", "READY", "SUCCEED", "SUCCEEDED",
    "SUCCESS"};
inline constexpr Texts<11> VIDEO_TASK_FAILURE_STATUSES = {
    "CANCELED", "CANCELLED", "ERROR", "ERRORED", "EXPIRED", "FAIL", "FAILED", "FAILURE", "REJECTED",
    "TIMEDOUT", "TIMEOUT"};
inline constexpr Texts<6> AVATAR_TASK_DONE_STATUSES = {"active", "complete", "completed",
                                                       "done",   "succeeded", "success"};
inline constexpr Texts<7> AVATAR_TASK_FAIL_STATUSES = {"canceled", "cancelled", "error", "expired",
                                                       "fail",     "failed",    "rejected"};

// ---- ComfyUI nodes and workflow files -----------------------------------------------------------

inline constexpr Texts<4> COMFY_PREVIEW_CLASS_HINTS = {"previewimage", "comparer", "imagecompare",
                                                       "image compare"};
inline constexpr Texts<18> COMFY_DEBUG_TEXT_CLASS_HINTS = {
    "showtext",     "show text",     "showanything",        "show any",        "preview any",
    "previewany",   "displaytext",   "display text",        "display any",     "anything everywhere",
    "convertanything", "easy show",  "note",                "mathexpression",  "cr text",
    "text multiline", "string function", "debug"};
inline constexpr Texts<7> BUILTIN_WORKFLOWS = {
    "2511.json",       "Flux2-Klein.json",          "Z-Image-Enhance.json", "Z-Image.json",
    "klein-enhance.json", "morvat_local_upscale.json", "upscale.json"};
inline constexpr std::string_view CUSTOM_WORKFLOW_FOLDER = "custom";
inline constexpr std::string_view LEGACY_CUSTOM_WORKFLOW_FOLDER = "自定义";

// ---- Canvas and library records -----------------------------------------------------------------

inline constexpr Texts<10> CANVAS_COLORS = {"",     "amber", "blue",  "green", "orange",
                                            "pink", "red",   "slate", "teal",  "violet"};
inline constexpr Texts<9> AVATAR_LEGACY_FLAT_FIELDS = {
    "platform",      "provider_id", "project_name", "avatar_task_id", "avatar_status",
    "avatar_detail", "asset_uri",   "asset_id",     "registered_at"};

// ---- Wire protocols and avatar platforms --------------------------------------------------------

inline constexpr Texts<3> PER_MODEL_PROTOCOL_OPTIONS = {"gemini", "google-generative-language",
                                                        "openai"};
inline constexpr Texts<4> FIXED_PROTOCOL_PROVIDER_IDS = {"jimeng", "modelscope", "runninghub",
                                                         "volcengine"};
inline constexpr Texts<2> AVATAR_SUPPORTED_PLATFORMS = {"apimart", "volcengine"};
inline constexpr int APIMART_UPLOAD_RETRY_ATTEMPTS = 3;
// Default service, region and API version of the Volcano Engine signer (its host is an upstream).
inline constexpr std::string_view VOLCENGINE_ARK_ASSET_SERVICE = "ark";
inline constexpr std::string_view VOLCENGINE_ARK_ASSET_REGION = "cn-beijing";
inline constexpr std::string_view VOLCENGINE_ARK_ASSET_VERSION = "2024-01-01";

// ---- Image sizes --------------------------------------------------------------------------------

struct RatioSizes {
  std::string_view ratio;
  std::string_view standard;
  std::string_view large;
};
inline constexpr std::array<RatioSizes, 7> CHAT_RATIO_SIZE_OPTIONS = {{
    {"1:1", "1024x1024", "1536x1536"},
    {"2:3", "720x1080", "1024x1536"},
    {"3:2", "1080x720", "1536x1024"},
    {"3:4", "1008x1344", "1536x2048"},
    {"4:3", "1344x1008", "2048x1536"},
    {"9:16", "720x1280", "1080x1920"},
    {"16:9", "1280x720", "1920x1080"},
}};

inline constexpr std::int64_t GPT_IMAGE2_MAX_EDGE = 3840;
inline constexpr std::int64_t GPT_IMAGE2_MAX_PIXELS = 8294400;  // 3840 x 2160
inline constexpr std::int64_t GPT_IMAGE2_MIN_PIXELS = 655360;   // 1024 x 640
inline constexpr std::int64_t VOLCENGINE_MIN_PIXELS = 3686400;  // 1920 x 1920
inline constexpr std::int64_t VOLCENGINE_MIN_EDGE = 1536;
inline constexpr std::int64_t VOLCENGINE_MAX_EDGE = 4096;

struct RatioChoice {
  int width;
  int height;
  std::string_view label;   // "width:height"
};
inline constexpr std::array<RatioChoice, 11> VOLCENGINE_RATIO_CHOICES = {{
    {1, 1, "1:1"}, {4, 3, "4:3"}, {3, 4, "3:4"}, {16, 9, "16:9"}, {9, 16, "9:16"}, {21, 9, "21:9"},
    {9, 21, "9:21"}, {3, 2, "3:2"}, {2, 3, "2:3"}, {5, 4, "5:4"}, {4, 5, "4:5"},
}};

// The choice whose width/height lies nearest to `ratio`; the earlier choice on a tie.
// `choices` must not be empty.
const RatioChoice& nearest_ratio(std::span<const RatioChoice> choices, double ratio);

// ---- RunningHub ---------------------------------------------------------------------------------

// Matched whole, case-sensitive: group 1 is "app" or "workflow", group 2 the entry id.
inline constexpr std::string_view RUNNINGHUB_ENTRY_MODEL_PATTERN = R"(^(?:rh-)?(app|workflow):(.+)$)";
inline constexpr std::int64_t SEED_UINT32_MAX = 4294967295;

// ---- Jimeng command-line tool -------------------------------------------------------------------

inline constexpr std::array<int, 3> JIMENG_MIN_CLI_VERSION = {1, 4, 2};
inline constexpr std::array<RatioChoice, 8> JIMENG_RATIO_CHOICES = {{
    {21, 9, "21:9"}, {16, 9, "16:9"}, {3, 2, "3:2"}, {4, 3, "4:3"},
    {1, 1, "1:1"},   {3, 4, "3:4"},   {2, 3, "2:3"}, {9, 16, "9:16"},
}};
inline constexpr Texts<7> JIMENG_TEXT2IMAGE_MODELS = {"3.0", "3.1", "4.0", "4.1", "4.5", "4.6", "5.0"};
inline constexpr Texts<5> JIMENG_IMAGE2IMAGE_MODELS = {"4.0", "4.1", "4.5", "4.6", "5.0"};
inline constexpr Texts<2> JIMENG_VIDEO_1080P_MODELS = {"seedance2.0_vip", "seedance2.0fast_vip"};

// ---- Compiled patterns (built on first use, shared read-only between threads) -------------------

const Regex& media_input_ext_re();          // MEDIA_INPUT_EXT_PATTERN, case-insensitive
const Regex& double_ext_re();               // DOUBLE_EXT_PATTERN, case-insensitive
const Regex& runninghub_entry_model_re();   // RUNNINGHUB_ENTRY_MODEL_PATTERN
const Regex& provider_id_re();              // PROVIDER_ID_PATTERN

}  // namespace morvat::tables
