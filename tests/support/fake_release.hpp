#pragma once
// Both release sources of the self-update on one FakeUpstream, as Upstreams::pointed_at(fake)
// addresses them: GitHub's tree listing and raw files, ModelScope's file list and file API, and
// the signed manifest of each. A test edits a source's tree, then asks.
//   test::FakeUpstream fake;
//   test::SigningKey key;
//   test::FakeRelease release(fake, key);
//   release.github.files = test::release_files("2.0.0");
//   release.github.served["static/app.js"] = "tampered";   // differs from the signed hash
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "support/fake_upstream.hpp"
#include "support/test_crypto.hpp"

namespace morvat::test {

struct ReleaseTree {
  std::map<std::string, std::string> files;    // path -> content: listed, signed and served
  std::map<std::string, std::string> served;   // served instead of `files` (tampering)
  std::set<std::string> unsigned_files;        // listed and served, left out of the manifest
  std::set<std::string> unlisted_files;        // signed, left out of the listing
  std::string manifest_version;                // empty: the VERSION file's first line
  bool bad_signature = false;                  // the signature of other bytes
  bool truncated = false;                      // GitHub's listing says it is incomplete
  std::size_t padding_values = 0;              // zeros the listing carries beside its files (a hostile list)
  int status = 200;                            // every answer of this source (e.g. 404)
};

// VERSION, main and two static files of a release of `version`.
std::map<std::string, std::string> release_files(const std::string& version);

class FakeRelease {
 public:
  FakeRelease(FakeUpstream& fake, const SigningKey& key);

  ReleaseTree github;
  ReleaseTree modelscope;

  // The manifest and its signature as the source serves them.
  std::string manifest(const ReleaseTree& tree) const;
  std::string signature(const ReleaseTree& tree) const;

 private:
  void serve_file(const ReleaseTree& tree, const std::string& path, httplib::Response& res) const;
  const SigningKey& key_;
};

}  // namespace morvat::test
