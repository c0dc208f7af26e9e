/*
 * Serves two release trees from one upstream, each through a listing route and a file route.
 * Answers are built at request time, so an edit to `github` or `modelscope` shows in the next
 * request; the trees have no lock, so edit them between requests. Listing, manifest and file bytes
 * are derived separately from a tree, which lets a test make one disagree with the others. The
 * handlers hold `this` and the key is kept by reference, so both must outlive the last request.
 */
#include "support/fake_release.hpp"

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace morvat::test {

namespace {

constexpr const char* kRaw = "/morvat-ai/Quillmere/main/";
constexpr const char* kTree = "/repos/morvat-ai/Quillmere/git/trees/main";
constexpr const char* kFileApi = "/api/v1/studio/morvat-ai/Quillmere/repo";
constexpr const char* kFileList = "/api/v1/studio/morvat-ai/Quillmere/repo/files";

}  // namespace

// The version appears in each file, so two versions differ in the hash of all four.
std::map<std::string, std::string> release_files(const std::string& version) {
  return {{"VERSION", version + "\n"},
          {"main", "#!/bin/sh\necho " + version + "\n"},
          {"static/app.js", "console.log('" + version + "');\n"},
          {"static/css/site.css", "body{}/*" + version + "*/\n"}};
}

namespace {

// The listing's object with a member "pad" of `zeros` zeros added at its end.
std::string padded(std::string listing, std::size_t zeros) {
  if (zeros == 0) return listing;
  // Drops the closing brace, so the listing must be a non-empty object: {"a":1} with 3 zeros
  // becomes {"a":1,"pad":[0,0,0]}.
  listing.pop_back();
  listing += ",\"pad\":[0";
  for (std::size_t i = 1; i < zeros; ++i) listing += ",0";
  return listing + "]}";
}

}  // namespace

FakeRelease::FakeRelease(FakeUpstream& fake, const SigningKey& key) : key_(key) {
  fake.get(kTree, [this](const httplib::Request&, httplib::Response& res) {
    if (github.status != 200) {
      res.status = github.status;
      return;
    }
    Json tree = Json::array();
    // A folder entry among the files, which a reader has to tell apart by its type.
    tree.push_back({{"path", "static"}, {"type", "tree"}});
    for (const auto& [path, content] : github.files) {
      if (!github.unlisted_files.count(path)) tree.push_back({{"path", path}, {"type", "blob"}});
    }
    for (const auto& path : github.unsigned_files) tree.push_back({{"path", path}, {"type", "blob"}});
    res.set_content(padded(json::dump_compact(Json{{"sha", "x"}, {"tree", tree}, {"truncated", github.truncated}}),
                           github.padding_values),
                    "application/json");
  });
  fake.get(std::string(kRaw) + "*", [this](const httplib::Request& req, httplib::Response& res) {
    // The prefix ends in a slash, so what remains is a key of the tree, such as "static/app.js".
    serve_file(github, req.path.substr(std::string(kRaw).size()), res);
  });
  fake.get(kFileList, [this](const httplib::Request&, httplib::Response& res) {
    if (modelscope.status != 200) {
      res.status = modelscope.status;
      return;
    }
    Json files = Json::array();
    for (const auto& [path, content] : modelscope.files) {
      if (!modelscope.unlisted_files.count(path)) files.push_back({{"Path", path}, {"Type", "blob"}});
    }
    for (const auto& path : modelscope.unsigned_files) files.push_back({{"Path", path}, {"Type", "blob"}});
    res.set_content(padded(json::dump_compact(Json{{"Code", 200}, {"Data", {{"Files", files}}}}),
                           modelscope.padding_values),
                    "application/json");
  });
  // This path is also the start of the listing's path, but a pattern without "*" matches only the
  // whole path, so the two routes do not clash. The file is named by a query parameter.
  fake.get(kFileApi, [this](const httplib::Request& req, httplib::Response& res) {
    serve_file(modelscope, req.get_param_value("FilePath"), res);
  });
}

std::string FakeRelease::manifest(const ReleaseTree& tree) const {
  Json files = Json::array();
  for (const auto& [path, content] : tree.files) {
    // Size and hash come from `files`, not `served`, so a replaced file no longer fits its
    // manifest entry.
    files.push_back({{"path", path}, {"size", content.size()}, {"sha256", crypto::sha256_hex(content)}});
  }
  std::string version = tree.manifest_version;
  if (version.empty() && tree.files.count("VERSION")) {
    // A VERSION of "2.0.0\n" gives "2.0.0"; without that file the version stays empty.
    version = std::string(text::trim(text::splitlines(tree.files.at("VERSION")).front()));
  }
  return json::dump_compact(Json{{"format", 1}, {"version", version}, {"files", files}});
}

std::string FakeRelease::signature(const ReleaseTree& tree) const {
  // One added space makes a well-formed signature by the right key that does not fit the manifest
  // served. Otherwise the manifest is built anew here and comes out with the same bytes, as long
  // as the tree was not edited in between.
  const std::string signed_bytes = tree.bad_signature ? manifest(tree) + " " : manifest(tree);
  return base64::encode(key_.sign(signed_bytes)) + "\n";
}

void FakeRelease::serve_file(const ReleaseTree& tree, const std::string& path,
                             httplib::Response& res) const {
  if (tree.status != 200) {
    res.status = tree.status;
    return;
  }
  std::string body;
  // The order decides: manifest and signature are always computed, so entries with these names in
  // the tree have no effect, and `served` wins over `files`.
  if (path == "release-manifest.json") {
    body = manifest(tree);
  } else if (path == "release-manifest.sig") {
    body = signature(tree);
  } else if (auto it = tree.served.find(path); it != tree.served.end()) {
    body = it->second;
  } else if (auto f = tree.files.find(path); f != tree.files.end()) {
    body = f->second;
  } else if (tree.unsigned_files.count(path)) {
    body = "unsigned";
  } else {
    res.status = 404;
    return;
  }
  res.set_content(body, "application/octet-stream");
}

}  // namespace morvat::test
