/*
 * Turns loosely typed request values into one engine record and an output size, or refuses with a
 * coded error. A caller puts its skill and then its target resolution through the normalisers and
 * hands the upper-cased results to provider_for, which asks the shared router. The router
 * normalises the execution mode itself, then checks permission, skill, readiness and size limit in
 * that order. Two helpers stand apart from this path: one computes output dimensions from a label,
 * the other reads a picture's header.
 */
#include "skills/visual_fidelity.hpp"

#include <algorithm>
#include <exception>

#include "core/numbers.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "media/image.hpp"

namespace morvat::skills {

namespace {

[[noreturn]] void refuse(std::string code, std::string message) {
  throw VisualFidelityError(std::move(code), std::move(message));
}

// Empty values take the default; then text form, trimmed, upper-cased.
std::string normalized_text(const Json& value, std::string_view fallback) {
  std::string text = value::is_empty(value) ? std::string(fallback) : value::text_form(value);
  return text::upper(text::trim(text));
}

template <std::size_t N>
bool member_of(const std::array<std::string_view, N>& set, std::string_view item) {
  return std::find(set.begin(), set.end(), item) != set.end();
}

void hash_mix(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

std::optional<int> target_long_edge(std::string_view label) {
  for (const TargetLongEdge& target : TARGET_LONG_EDGES) {
    if (target.label == label) return target.long_edge;
  }
  return std::nullopt;
}

// The base class is initialised before the members, so it copies the text while message still
// holds it; only then is the string moved into message_.
VisualFidelityError::VisualFidelityError(std::string code, std::string message)
    : std::invalid_argument(message), code_(std::move(code)), message_(std::move(message)) {}

// ---- Engine records -----------------------------------------------------------------------------

VisualFidelityProvider::VisualFidelityProvider(std::string mode, std::string provider_id, std::string model,
                                               std::set<std::string> skills, std::string endpoint_path,
                                               std::string workflow_json, int max_long_edge, bool ready,
                                               FidelityRoute route)
    : route_(route),
      mode_(std::move(mode)),
      provider_id_(std::move(provider_id)),
      model_(std::move(model)),
      skills_(std::move(skills)),
      endpoint_path_(std::move(endpoint_path)),
      workflow_json_(std::move(workflow_json)),
      max_long_edge_(max_long_edge),
      ready_(ready) {}

// Covers the same fields as the defaulted equality, so equal records hash alike. A field added
// here must also take part in operator==, or equal records could hash differently. The set is
// walked in sorted order, so the order in which skills were given has no effect.
std::size_t VisualFidelityProvider::hash() const noexcept {
  std::hash<std::string> text;
  std::size_t seed = static_cast<std::size_t>(route_);
  for (const std::string* field : {&mode_, &provider_id_, &model_, &endpoint_path_, &workflow_json_}) {
    hash_mix(seed, text(*field));
  }
  for (const std::string& skill : skills_) hash_mix(seed, text(skill));
  hash_mix(seed, static_cast<std::size_t>(max_long_edge_));
  hash_mix(seed, ready_ ? 1 : 0);
  return seed;
}

Json VisualFidelityProvider::_request(std::string_view skill, const RequestOptions& options) const {
  Json request = Json::object();
  request["skill"] = std::string(skill);
  for (const auto& [name, val] : options) {
    // Refused as a plain std::invalid_argument without a code, so a handler for
    // VisualFidelityError does not catch it. Other repeated names are accepted, and the last value
    // wins.
    if (name == "skill") throw std::invalid_argument("the skill is given twice");
    request[name] = val;
  }
  return request;
}

// Neither this nor restore consults skills() or ready(); those checks belong to the router's
// resolve.
Json VisualFidelityProvider::upscale(const RequestOptions& options) const { return _request(TRUE_UPSCALE, options); }

Json VisualFidelityProvider::restore(const RequestOptions& options) const { return _request(SMART_RESTORE, options); }

// ---- Router ---------------------------------------------------------------------------------------

VisualFidelityProviderRouter::VisualFidelityProviderRouter() {
  const std::set<std::string> both = {std::string(TRUE_UPSCALE), std::string(SMART_RESTORE)};
  // Key and record mode are passed separately and must agree, since resolve looks up by key alone.
  // The record type has no assignment operator, so entries are built in place with emplace.
  auto add = [&](std::string_view mode, VisualFidelityProvider record) {
    providers_.emplace(std::string(mode), std::move(record));
  };
  add(PROVIDER_MODE_CLOUD, {std::string(PROVIDER_MODE_CLOUD), "CLOUD_VISUAL_FIDELITY", "cloud-managed", both,
                            "/client/visual-fidelity", "", 8192, true, FidelityRoute::Cloud});
  add(PROVIDER_MODE_LOCAL, {std::string(PROVIDER_MODE_LOCAL), "LOCAL_SR_PROVIDER", "SeedVR2",
                            {std::string(TRUE_UPSCALE)}, "", "morvat_local_upscale.json", 4096, true,
                            FidelityRoute::LocalComfyUI});
  // Not ready, so resolve refuses this mode even for internal callers while the flag is false.
  add(PROVIDER_MODE_PRIVATE, {std::string(PROVIDER_MODE_PRIVATE), "PRIVATE_VISUAL_FIDELITY", "private-managed",
                              both, "", "", 8192, false, FidelityRoute::Private});
}

const VisualFidelityProvider& VisualFidelityProviderRouter::resolve(std::string_view skill,
                                                                    std::string_view target_resolution,
                                                                    const Json& provider_mode,
                                                                    bool internal_mode) const {
  const std::string mode = normalize_provider_mode(provider_mode);
  if (mode != PROVIDER_MODE_CLOUD && !internal_mode) {
    refuse("PROVIDER_MODE_FORBIDDEN", "本地或私有视觉保真 Provider 仅可用于内部模式。");
  }
  // The lookup is not tested for a miss: normalize_provider_mode lets through just the three
  // supported modes, and the constructor adds a record for each. A new mode needs an entry there
  // as well, or this dereferences end().
  const VisualFidelityProvider& engine = providers_.find(mode)->second;
  if (!engine.skills().contains(std::string(skill))) {
    refuse("PROVIDER_NOT_READY", "当前视觉保真 Provider 不支持该技能。");
  }
  if (!engine.ready()) refuse("PROVIDER_NOT_READY", "当前视觉保真 Provider 尚未就绪。");
  // A limit of 0 skips the label check too, not just the size comparison.
  if (engine.max_long_edge() != 0) {
    auto long_edge = target_long_edge(target_resolution);
    if (!long_edge) refuse("TARGET_RESOLUTION_INVALID", "目标分辨率仅支持 2K、4K、5.5K 或 8K。");
    // With the local engine's limit of 4096, 4K passes and 5.5K (5504) is refused.
    if (*long_edge > engine.max_long_edge()) {
      refuse("PROVIDER_LIMIT", std::string(target_resolution) + " 输出尚未通过当前 Provider 验证。");
    }
  }
  return engine;
}

const VisualFidelityProviderRouter VISUAL_FIDELITY_ROUTER;

const VisualFidelityProvider LOCAL_SR_PROVIDER(std::string(PROVIDER_MODE_LOCAL), "LOCAL_SR_PROVIDER", "SeedVR2",
                                               {std::string(TRUE_UPSCALE)}, "", "morvat_local_upscale.json", 4096,
                                               true);
const VisualFidelityProvider LOCAL_RESTORATION_PROVIDER(std::string(PROVIDER_MODE_LOCAL), "LOCAL_RESTORATION_PROVIDER",
                                                        "", {std::string(SMART_RESTORE)});
const std::array<std::reference_wrapper<const VisualFidelityProvider>, 2> VISUAL_FIDELITY_PROVIDERS = {
    std::cref(LOCAL_SR_PROVIDER), std::cref(LOCAL_RESTORATION_PROVIDER)};

// ---- Normalisers and sizes ---------------------------------------------------------------------

std::string normalize_skill(const Json& value) {
  std::string skill = normalized_text(value, "");
  if (!member_of(SUPPORTED_SKILLS, skill)) refuse("SKILL_UNSUPPORTED", "不支持的视觉保真技能。");
  return skill;
}

std::string normalize_target_resolution(const Json& value, std::string_view skill) {
  std::string label = normalized_text(value, skill == TRUE_UPSCALE ? "5.5K" : "4K");
  if (!target_long_edge(label)) refuse("TARGET_RESOLUTION_INVALID", "目标分辨率仅支持 2K、4K、5.5K 或 8K。");
  // The label is known to be valid here: "8k" for SMART_RESTORE arrives as "8K" and gets the
  // unavailable code, while "16K" has already been refused as invalid.
  if (skill == SMART_RESTORE && label == "8K") {
    refuse("TARGET_RESOLUTION_UNAVAILABLE", "智能修复的 8K 输出尚未通过引擎验证。");
  }
  return label;
}

std::string normalize_provider_mode(const Json& value) {
  std::string mode = normalized_text(value, PROVIDER_MODE_CLOUD);
  if (!member_of(SUPPORTED_PROVIDER_MODES, mode)) {
    refuse("PROVIDER_MODE_UNSUPPORTED", "不支持的视觉保真 Provider 模式。");
  }
  return mode;
}

const VisualFidelityProvider& provider_for(std::string_view skill, std::string_view target_resolution,
                                           const Json& provider_mode, bool internal_mode) {
  return VISUAL_FIDELITY_ROUTER.resolve(skill, target_resolution, provider_mode, internal_mode);
}

std::pair<std::int64_t, std::int64_t> target_dimensions(std::int64_t width, std::int64_t height,
                                                        std::string_view target_resolution) {
  if (width <= 0 || height <= 0) refuse("SOURCE_IMAGE_INVALID", "无法读取输入图片尺寸。");
  auto long_edge = target_long_edge(target_resolution);
  if (!long_edge) refuse("TARGET_RESOLUTION_INVALID", "目标分辨率仅支持 2K、4K、5.5K 或 8K。");
  // The longer side sets one scale for both, which may also shrink. 3000 x 2000 at 4K gives 4096 /
  // 3000 = 1.3653, hence 4096 x 2731 (from 2730.67). 10000 x 1 at 2K gives 0.2048 for the short
  // side, which rounds to 0 and is raised to 1.
  const double scale = static_cast<double>(*long_edge) / static_cast<double>(std::max(width, height));
  auto side = [&](std::int64_t n) {
    return std::max<std::int64_t>(1, num::round_to_int(static_cast<double>(n) * scale));
  };
  return {side(width), side(height)};
}

std::pair<int, int> image_dimensions(const std::filesystem::path& path) {
  try {
    media::ImageHeader header = media::probe_file(path);
    return {header.width, header.height};
  } catch (const media::ImageShortage&) {
    throw;  // no thread, descriptor or memory to read it: refused, not an invalid picture
  } catch (const std::exception&) {
    // The thrown object still matches VisualFidelityError and also carries the current exception,
    // which std::rethrow_if_nested can recover. The shortage handler must stay ahead of this
    // general one, which could otherwise report a shortage as a bad picture.
    std::throw_with_nested(VisualFidelityError("SOURCE_IMAGE_INVALID", "输入文件不是可处理的图片。"));
  }
}

}  // namespace morvat::skills
