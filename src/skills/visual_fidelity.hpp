#pragma once
// Visual-fidelity engines: specialist engines that enlarge (TRUE_UPSCALE) or restore
// (SMART_RESTORE) an existing image without redesigning it. This module names the skills, target
// resolutions and execution modes, describes each engine by an immutable record, picks the engine
// for a request, sizes outputs, and judges an engine's output against its source (the fidelity
// guard). It never resizes an image itself. Everything is immutable once built; any thread may
// call it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace morvat::skills {

inline constexpr std::string_view TRUE_UPSCALE = "TRUE_UPSCALE";
inline constexpr std::string_view SMART_RESTORE = "SMART_RESTORE";
inline constexpr std::array<std::string_view, 2> SUPPORTED_SKILLS = {TRUE_UPSCALE, SMART_RESTORE};

struct TargetLongEdge {
  std::string_view label;
  int long_edge;
};
// Label -> long edge of the output in pixels, in this order. 5.5K is 43 x 128.
inline constexpr std::array<TargetLongEdge, 4> TARGET_LONG_EDGES = {{
    {"2K", 2048},
    {"4K", 4096},
    {"5.5K", 5504},
    {"8K", 8192},
}};
// The long edge of a label (exact match), or nullopt.
std::optional<int> target_long_edge(std::string_view label);

inline constexpr std::string_view PROVIDER_MODE_CLOUD = "CLOUD";
inline constexpr std::string_view PROVIDER_MODE_LOCAL = "LOCAL";
inline constexpr std::string_view PROVIDER_MODE_PRIVATE = "PRIVATE";
inline constexpr std::array<std::string_view, 3> SUPPORTED_PROVIDER_MODES = {
    PROVIDER_MODE_CLOUD, PROVIDER_MODE_LOCAL, PROVIDER_MODE_PRIVATE};

// A refusal: an UPPER_SNAKE `code` and a Chinese `message` for users. what() is the message alone;
// callers add the code themselves.
class VisualFidelityError : public std::invalid_argument {
 public:
  VisualFidelityError(std::string code, std::string message);
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  std::string code_;
  std::string message_;
};

// Which route an engine record stands for: the commercial cloud route, a local ComfyUI workflow,
// an enterprise private deployment, or a plain catalogue record. Part of a record's identity.
enum class FidelityRoute { Plain, Cloud, LocalComfyUI, Private };

// Named options of an engine request, in the order given.
using RequestOptions = std::vector<std::pair<std::string, Json>>;

// An immutable description of one engine. Equal when the route and every field are equal.
class VisualFidelityProvider {
 public:
  // The first four fields are required. `endpoint_path`: a remote engine's endpoint;
  // `workflow_json`: the ComfyUI workflow file (API format) that runs a local engine;
  // `max_long_edge`: largest validated output long edge (0 = no limit); `ready`: whether the
  // engine may be used at all.
  VisualFidelityProvider(std::string mode, std::string provider_id, std::string model, std::set<std::string> skills,
                         std::string endpoint_path = "", std::string workflow_json = "", int max_long_edge = 0,
                         bool ready = false, FidelityRoute route = FidelityRoute::Plain);
  VisualFidelityProvider(const VisualFidelityProvider&) = default;
  VisualFidelityProvider& operator=(const VisualFidelityProvider&) = delete;

  FidelityRoute route() const { return route_; }
  const std::string& mode() const { return mode_; }
  const std::string& provider_id() const { return provider_id_; }
  const std::string& model() const { return model_; }
  const std::set<std::string>& skills() const { return skills_; }
  const std::string& endpoint_path() const { return endpoint_path_; }
  const std::string& workflow_json() const { return workflow_json_; }
  int max_long_edge() const { return max_long_edge_; }
  bool ready() const { return ready_; }

  bool operator==(const VisualFidelityProvider& other) const = default;
  std::size_t hash() const noexcept;

  // The request an engine would receive (nothing is sent): {"skill": skill, options...}. An
  // option named "skill" is refused with std::invalid_argument.
  Json _request(std::string_view skill, const RequestOptions& options = {}) const;
  Json upscale(const RequestOptions& options = {}) const;
  Json restore(const RequestOptions& options = {}) const;

 private:
  FidelityRoute route_;
  std::string mode_;
  std::string provider_id_;
  std::string model_;
  std::set<std::string> skills_;
  std::string endpoint_path_;
  std::string workflow_json_;
  int max_long_edge_;
  bool ready_;
};

// The engine table, one record per mode, built once.
class VisualFidelityProviderRouter {
 public:
  VisualFidelityProviderRouter();
  const std::map<std::string, VisualFidelityProvider, std::less<>>& providers() const { return providers_; }

  // The router's own record for the mode (default "CLOUD"). `internal_mode` unlocks the local and
  // private engines; callers pass true only for the desktop window's own (loopback) requests.
  // `skill` and `target_resolution` are compared as given (callers normalise first).
  // Throws VisualFidelityError.
  const VisualFidelityProvider& resolve(std::string_view skill, std::string_view target_resolution,
                                        const Json& provider_mode = "CLOUD", bool internal_mode = false) const;

 private:
  std::map<std::string, VisualFidelityProvider, std::less<>> providers_;
};

extern const VisualFidelityProviderRouter VISUAL_FIDELITY_ROUTER;
// The catalogue of local specialist engines (separate records; the router never reads them).
extern const VisualFidelityProvider LOCAL_SR_PROVIDER;
extern const VisualFidelityProvider LOCAL_RESTORATION_PROVIDER;
extern const std::array<std::reference_wrapper<const VisualFidelityProvider>, 2> VISUAL_FIDELITY_PROVIDERS;

// Normalisers: an empty value (null, "", 0, false, [], {}) takes the default; then text form,
// trimmed, upper-cased, and required to be a member. Throw VisualFidelityError.
std::string normalize_skill(const Json& value);
// Default "5.5K" when `skill` is exactly TRUE_UPSCALE, else "4K"; "8K" is refused for
// SMART_RESTORE.
std::string normalize_target_resolution(const Json& value, std::string_view skill);
std::string normalize_provider_mode(const Json& value);

// `resolve` on VISUAL_FIDELITY_ROUTER.
const VisualFidelityProvider& provider_for(std::string_view skill, std::string_view target_resolution,
                                           const Json& provider_mode = "CLOUD", bool internal_mode = false);

// The output size for a target label: the long side lands on the label's long edge, each side
// rounded half to even and at least 1. Throws VisualFidelityError for a size of 0 or less or a
// label outside TARGET_LONG_EDGES.
std::pair<std::int64_t, std::int64_t> target_dimensions(std::int64_t width, std::int64_t height,
                                                        std::string_view target_resolution);

// Pixel size as stored in the file's header (no orientation correction, no pixel decoded).
// Throws VisualFidelityError SOURCE_IMAGE_INVALID, nesting the underlying failure.
std::pair<int, int> image_dimensions(const std::filesystem::path& path);

// ---- Fidelity guard ---------------------------------------------------------------------------

// Means on the 0..255 scale over a copy reduced to fit 256 x 256 (bicubic, never enlarged).
struct ImageStats {
  double luminance = 0;      // ITU-R 601-2 luma
  double saturation = 0;     // HSV S
  double red = 0;
  double green = 0;
  double blue = 0;
  double edge_strength = 0;  // 3 x 3 edge kernel (8 centre, -1 around), border pixels kept
};
// Throws media::ImageError when the file cannot be decoded.
ImageStats _image_stats(const std::filesystem::path& path);

// Ten automated checks of `result_path` against `source_path` (aspect, colour, saturation,
// luminance, edge structure, size), a score and an approval; a `FidelityGuardReport` map.
// TRUE_UPSCALE (exactly) needs all ten checks; any other skill only the two geometry checks.
// `target_resolution` (null or a label, upper-cased but not trimmed) sets the required long edge.
// Throws VisualFidelityError SOURCE_IMAGE_INVALID for a file that is no image, and the image
// facility's error for pixels that cannot be decoded.
Json fidelity_guard(const std::filesystem::path& source_path, const std::filesystem::path& result_path,
                    std::string_view skill, const Json& target_resolution = nullptr);

struct ResultMetadataInput {
  Json skill;
  Json source_image_id;
  Json target_resolution;
  const VisualFidelityProvider& provider;
  const Json& guard;  // reads output_width, output_height, score, approved
  std::int64_t latency_ms = 0;
  std::string restore_level = {};
};
// The record stored with a guarded generation; `created_at` is now in UTC with "+00:00".
Json result_metadata(const ResultMetadataInput& input);

}  // namespace morvat::skills

template <>
struct std::hash<morvat::skills::VisualFidelityProvider> {
  std::size_t operator()(const morvat::skills::VisualFidelityProvider& p) const noexcept { return p.hash(); }
};
