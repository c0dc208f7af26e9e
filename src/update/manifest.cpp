/*
 * Decides whether a downloaded manifest may be acted on, in two stages: first the Ed25519
 * signature over the raw bytes, then the JSON inside them. Keys reach the check as raw strings
 * made from hex text, either a caller's or the list compiled in. Parsing starts after a key has
 * matched, so unsigned bytes do not get to the JSON parser. Each stage throws its own message, and
 * a manifest that is returned has passed both.
 */
#include "update/manifest.hpp"

#include <stdexcept>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "update/paths.hpp"

namespace morvat::update {

namespace {

// MORVAT_UPDATE_PUBLIC_KEYS: "hex,hex,..." set by the build (checked there).
#ifdef MORVAT_UPDATE_PUBLIC_KEYS
constexpr std::string_view kBuiltInKeys = MORVAT_UPDATE_PUBLIC_KEYS;
#else
constexpr std::string_view kBuiltInKeys = "";
#endif

[[noreturn]] void invalid() { throw std::runtime_error("更新清单无效，已取消更新"); }

bool is_lower_hex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

// Trimming comes before the length test, so blanks around a key do no harm. One bad key throws
// away the whole list rather than leaving a shorter one behind.
std::vector<std::string> parse_update_keys(const std::vector<std::string>& hex_keys) {
  std::vector<std::string> keys;
  for (const auto& hex : hex_keys) {
    const std::string_view trimmed = text::trim(hex);
    auto raw = trimmed.size() == 64 ? crypto::from_hex(trimmed) : std::nullopt;
    if (!raw) throw std::invalid_argument("update public key is not 64 hex digits: " + hex);
    keys.push_back(std::move(*raw));
  }
  return keys;
}

std::vector<std::string> built_in_update_keys() {
  std::vector<std::string> hex;
  for (const auto& part : text::split(kBuiltInKeys, ",")) {
    // Blank pieces are skipped, so a trailing comma adds no key and raises no error. An empty list
    // is a valid result; verify_release_manifest then refuses every manifest.
    if (!text::trim(part).empty()) hex.push_back(part);
  }
  return parse_update_keys(hex);
}

ReleaseManifest verify_release_manifest(std::string_view manifest_bytes,
                                        std::string_view signature_text,
                                        const std::vector<std::string>& keys) {
  const auto signature = base64::decode_strict(text::trim(signature_text));
  bool signed_ok = false;
  // An Ed25519 signature is 64 bytes. Text that does not decode, or decodes to another length,
  // ends in the same error as a signature no key matches.
  if (signature && signature->size() == 64) {
    for (const auto& key : keys) {
      if (crypto::ed25519_verify(key, manifest_bytes, *signature)) {
        signed_ok = true;
        break;
      }
    }
  }
  if (!signed_ok) throw std::runtime_error("更新签名无效，已取消更新");

  Json doc;
  try {
    json::ParseOptions options;
    options.reject_bom = true;
    doc = json::parse(manifest_bytes, options);
  } catch (const std::exception&) {
    invalid();
  }
  if (!doc.is_object()) invalid();
  const auto format = doc.find("format");
  const auto version = doc.find("version");
  const auto files = doc.find("files");
  if (format == doc.end() || !format->is_number_integer() || *format != 1) invalid();
  if (version == doc.end() || !version->is_string()) invalid();
  if (files == doc.end() || !files->is_array()) invalid();

  ReleaseManifest manifest;
  manifest.version = version->get<std::string>();
  if (text::trim(manifest.version).empty()) invalid();
  bool has_static = false;
  for (const Json& entry : *files) {
    if (!entry.is_object()) invalid();
    const auto path = entry.find("path");
    const auto size = entry.find("size");
    const auto sha = entry.find("sha256");
    if (path == entry.end() || !path->is_string()) invalid();
    // The unsigned test refuses negative and fractional sizes before the conversion to uint64_t
    // below could wrap or cut them.
    if (size == entry.end() || !size->is_number_unsigned()) invalid();
    if (sha == entry.end() || !sha->is_string()) invalid();
    const std::string p = path->get<std::string>();
    const std::string digest = sha->get<std::string>();
    // update_allowed_file normalises before it judges, so "/static/a.js" would pass it. Comparing
    // with the normalised form refuses such spellings, which keeps one file from appearing under
    // two map keys.
    if (!update_allowed_file(p) || normalise_update_path(p) != p) invalid();
    if (digest.size() != 64 || !is_lower_hex(digest)) invalid();
    // emplace reports false for a path already present, so a duplicate fails the manifest instead
    // of the first entry quietly winning.
    if (!manifest.files.emplace(p, ManifestEntry{size->get<std::uint64_t>(), digest}).second) {
      invalid();
    }
    has_static = has_static || p.starts_with("static/");
  }
  if (!manifest.files.count("VERSION") || !manifest.files.count("main") || !has_static) invalid();
  return manifest;
}

}  // namespace morvat::update
