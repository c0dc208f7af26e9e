#pragma once
// Built-in defaults of the AI platforms the program knows by name: model names offered before any
// list is fetched, the RunningHub apps and workflows that ship with the program and the ModelScope
// LoRAs. Their service addresses are in core/upstreams.hpp. Read-only; a reader that changes an
// entry built from them works on its own copy.
#include <cstdint>

#include "core/json.hpp"
#include "core/tables.hpp"

namespace morvat::catalogues {

// ---- RunningHub ---------------------------------------------------------------------------------

inline constexpr tables::Texts<4> RUNNINGHUB_FALLBACK_CHAT_MODELS = {
    "google/gemini-3.1-flash-lite-preview", "qwen/qwen3-vl-235b-a22b-instruct", "qwen/qwen-plus",
    "openai/gpt-5.1"};
inline constexpr tables::Texts<4> RUNNINGHUB_DEFAULT_IMAGE_MODELS = {
    "gpt-image-2/text-to-image-official-stable", "gpt-image-2/image-to-image-official-stable",
    "nano-banana/text-to-image-official-stable", "nano-banana/edit-official-stable"};
inline constexpr tables::Texts<4> RUNNINGHUB_DEFAULT_VIDEO_MODELS = {
    "google/veo3.1-fast/text-to-video-channel-low-price", "sora-2/text-to-video-official-stable",
    "seedance-2.0-global/text-to-video", "seedance-2.0-global/image-to-video"};

// The two apps that ship with the program (a JSON array of app entries; only the first has
// "fields").
const Json& runninghub_default_apps();
// The two workflows that ship with the program (a JSON array of workflow entries).
const Json& runninghub_default_workflows();

// ---- Jimeng -------------------------------------------------------------------------------------

inline constexpr tables::Texts<7> JIMENG_DEFAULT_IMAGE_MODELS = {"5.0", "4.6", "4.5", "4.1",
                                                                 "4.0", "3.1", "3.0"};
inline constexpr tables::Texts<8> JIMENG_DEFAULT_VIDEO_MODELS = {
    "seedance2.0_vip", "seedance2.0fast_vip", "seedance2.0", "seedance2.0fast",
    "3.5pro",          "3.0pro",              "3.0",         "3.0fast"};
inline constexpr tables::Texts<2> JIMENG_LEGACY_IMAGE_MODELS = {"jimeng-image-2k", "jimeng-image-4k"};
inline constexpr tables::Texts<2> JIMENG_LEGACY_VIDEO_MODELS = {"jimeng-video-1080p",
                                                                "jimeng-video-720p"};

// ---- Agnes video gateway ------------------------------------------------------------------------

inline constexpr tables::Texts<1> AGNES_DEFAULT_VIDEO_MODELS = {"agnes-video-v2.0"};

// ---- Volcano Engine Ark -------------------------------------------------------------------------

inline constexpr tables::Texts<6> VOLCENGINE_DEFAULT_VIDEO_MODELS = {
    "doubao-seedance-2-0-260128",     "doubao-seedance-2-0-fast-260128",
    "doubao-seedance-1-5-pro-251215", "doubao-seedance-1-0-pro-250528",
    "doubao-seedance-1-0-lite-t2v-250428", "doubao-seedance-1-0-lite-i2v-250428"};

// ---- ModelScope ---------------------------------------------------------------------------------

inline constexpr tables::Texts<4> MODELSCOPE_DEFAULT_IMAGE_MODELS = {
    "Tongyi-MAI/Z-Image-Turbo", "Qwen/Qwen-Image-2512", "Qwen/Qwen-Image-Edit-2511",
    "black-forest-labs/FLUX.2-klein-9B"};
inline constexpr tables::Texts<3> MODELSCOPE_DEFAULT_CHAT_MODELS = {
    "Qwen/Qwen3-235B-A22B", "Qwen/Qwen3-VL-235B-A22B-Instruct", "MiniMax/MiniMax-M2.7:MiniMax"};
// The three LoRAs of the built-in ModelScope entry (a JSON array).
const Json& modelscope_default_loras();
// A saved ModelScope entry whose ms_defaults_version is lower gets these defaults.
inline constexpr std::int64_t MODELSCOPE_DEFAULTS_VERSION = 3;

}  // namespace morvat::catalogues
