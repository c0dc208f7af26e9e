#pragma once
// The signed release manifest. A release tree carries "release-manifest.json"
//   {"format": 1, "version": "...", "files": [{"path", "size", "sha256"}, ...]}
// naming every program file it ships, and "release-manifest.sig", the Base64 Ed25519
// signature of the manifest's exact bytes. Nothing is staged unless the signature checks out
// under one of the pinned keys, and every staged file must match its entry.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace morvat::update {

inline constexpr std::uint64_t kManifestCap = 4u << 20;   // bytes
inline constexpr std::uint64_t kSignatureCap = 1u << 10;  // bytes

struct ManifestEntry {
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
};

struct ReleaseManifest {
  std::string version;
  std::map<std::string, ManifestEntry> files;  // by path, each written as update_allowed_file takes it
};

// The keys compiled into this build (raw 32 bytes each); none in a build from the source tree
// unless MORVAT_UPDATE_PUBLIC_KEYS names some.
std::vector<std::string> built_in_update_keys();

// Raw keys from 64-hex-digit texts; std::invalid_argument naming the bad one.
std::vector<std::string> parse_update_keys(const std::vector<std::string>& hex_keys);

// The manifest when `signature_text` (Base64, blanks around it ignored) signs `manifest_bytes`
// under one of `keys` and the document has the shape above: version not empty, paths allowed
// and written as such, each once, "VERSION", "main" and a static file among them. Throws
// std::runtime_error "更新签名无效，已取消更新" or "更新清单无效，已取消更新".
ReleaseManifest verify_release_manifest(std::string_view manifest_bytes,
                                        std::string_view signature_text,
                                        const std::vector<std::string>& keys);

}  // namespace morvat::update
