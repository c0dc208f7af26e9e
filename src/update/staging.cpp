/*
 * Turns a release source into a staged folder that matches a signed manifest. The manifest is
 * fetched and verified first, the source's listing then names the files, and each download is
 * hashed against its entry while being written. The finished folder is compared with the manifest
 * once more, in both directions, before file modes are set and the lists go back to the caller.
 * StagingContext carries what the steps share: source access, addresses, keys, the listing cache
 * and the running version. A failure leaves as an exception, and files already staged are not
 * removed here.
 */
#include "update/staging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "update/paths.hpp"
#include "update/version.hpp"

namespace morvat::update {

namespace {

constexpr double kListTimeout = 30;
constexpr double kFileTimeout = 60;

// The sort has to come first, because std::unique drops only neighbouring repeats.
void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// `files` starts as a copy of the sorted root list and gets the statics appended, so root files
// precede static ones even where a plain sort would mix them: "main", "static/a", "zeta" becomes
// "main", "zeta", "static/a".
UpdateFileList make_list(std::vector<std::string> root, std::vector<std::string> statics) {
  sort_unique(root);
  sort_unique(statics);
  UpdateFileList list{root, statics, root};
  list.files.insert(list.files.end(), statics.begin(), statics.end());
  return list;
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A listing member taken as text, backslashes turned into "/"; "" when blank.
std::string listed_path(const Json& entry, std::string_view key) {
  const Json* v = value::get(entry, key);
  // The blank test stands before the dereference below, so an entry without this member yields ""
  // as well.
  if (value::is_empty(v)) return {};
  return text::replace_all(value::text_form(*v), "\\", "/");
}

// The raw root has no final slash, so one is added here; the ModelScope address below ends in
// "FilePath=" and takes the path directly.
std::string github_file_url(const StagingContext& ctx, std::string_view rel) {
  return ctx.sources.github_raw_root + "/" + text::percent_encode(rel, "/");
}

std::string modelscope_file_url(const StagingContext& ctx, std::string_view rel) {
  return ctx.sources.modelscope_file_api_root + text::percent_encode(rel, "/");
}

// Only the exact id "modelscope" selects ModelScope, the same rule as in stage_update_from_source,
// so manifest and files come from one source.
std::string source_file_url(const StagingContext& ctx, std::string_view source,
                            std::string_view rel) {
  return source == "modelscope" ? modelscope_file_url(ctx, rel) : github_file_url(ctx, rel);
}

// A small file of the source, whole, at most `cap` bytes.
std::string fetch_small(const StagingContext& ctx, const std::string& url, std::uint64_t cap) {
  std::string body;
  // Serves both sources despite its name, since the address alone decides which is asked. A body
  // longer than `cap` ends in a URLError of kind TooLarge instead of growing the string further.
  github_stream(ctx.access, url, kListTimeout, cap, [&](std::string_view chunk) { body += chunk; });
  return body;
}

ReleaseManifest fetch_manifest(const StagingContext& ctx, std::string_view source) {
  const std::string manifest =
      fetch_small(ctx, source_file_url(ctx, source, "release-manifest.json"), kManifestCap);
  const std::string signature =
      fetch_small(ctx, source_file_url(ctx, source, "release-manifest.sig"), kSignatureCap);
  // The signature is checked over the manifest bytes as received, so nothing may trim or re-encode
  // them between fetch and check.
  return verify_release_manifest(manifest, signature, ctx.keys);
}

[[noreturn]] void mismatch(std::string_view rel) {
  throw std::runtime_error("更新文件校验失败：" + std::string(rel));
}

// Where a listed path is staged: inside the staging folder, whatever the listing says.
fs::path staging_path(const fs::path& staging_base, std::string_view rel) {
  // The path is built part by part, then normalised and compared with the base element by element.
  // With base /tmp/s, parts static/../../x would normalise to /tmp/x; the comparison stops at "s"
  // before the base is used up, and the path is refused. This needs a base that is already
  // absolute and normal, which download_files provides.
  fs::path target = staging_base;
  for (const auto& part : text::split(normalise_update_path(rel), "/")) target /= part;
  target = target.lexically_normal();
  const auto [end, _] = std::mismatch(staging_base.begin(), staging_base.end(), target.begin(), target.end());
  if (end != staging_base.end() || !files::is_within(staging_base, target)) {
    throw UpdatePathError("更新暂存路径不安全：" + std::string(rel));
  }
  return target;
}

// Streams one file into the staging folder, hashing it on the way; it must match its entry.
void download_file(const StagingContext& ctx, std::string_view source, const fs::path& staging_base,
                   const std::string& rel, const ManifestEntry& entry) {
  safe_update_target(ctx.base_dir, rel);  // a guard only: refuses what may never be written
  const fs::path target = staging_path(staging_base, rel);
  fs::create_directories(target.parent_path());
  // O_TRUNC discards what an earlier attempt left under this name, and O_NOFOLLOW makes the open
  // fail when the last path component is a symbolic link.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw fs::filesystem_error("open", target, std::error_code(errno, std::generic_category()));
  }
  crypto::Sha256 sha;
  std::uint64_t size = 0;
  try {
    // The signed size is also the download limit, so a body that runs past it is cut off instead
    // of filling the disk.
    github_stream(ctx.access, source_file_url(ctx, source, rel), kFileTimeout, entry.size,
                  [&](std::string_view chunk) {
                    sha.update(chunk);
                    size += chunk.size();
                    // write() may take less than it was given: if 600 of 1000 bytes go out,
                    // remove_prefix leaves the other 400 for the next turn. An interrupted call is
                    // repeated with the chunk unchanged. Hash and size were already updated from
                    // the whole chunk, so they must stay outside this loop.
                    while (!chunk.empty()) {
                      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
                      if (n < 0 && errno == EINTR) continue;
                      if (n < 0) {
                        throw fs::filesystem_error(
                            "write", target, std::error_code(errno, std::generic_category()));
                      }
                      chunk.remove_prefix(static_cast<std::size_t>(n));
                    }
                  });
  } catch (const URLError& e) {
    ::close(fd);
    // More bytes than were signed means the file is not the one in the manifest, so this is
    // reported as a failed check, not as a network error.
    if (e.kind() == http::ClientError::Kind::TooLarge) mismatch(rel);
    throw;
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Some file systems report a failed write only on close, so the result counts as part of writing
  // the file.
  if (::close(fd) != 0) {
    throw fs::filesystem_error("close", target, std::error_code(errno, std::generic_category()));
  }
  // The limit above catches a body that is too long; the size test here catches one that ended
  // early, and the hash one of the right length with other content.
  if (size != entry.size || sha.hex_digest() != entry.sha256) mismatch(rel);
}

void download_files(const StagingContext& ctx, std::string_view source,
                    const std::vector<std::string>& files, const fs::path& staging_root,
                    const ReleaseManifest& manifest) {
  // Every listed file must be signed for before anything is fetched.
  for (const auto& rel : files) {
    if (!manifest.files.count(normalise_update_path(rel))) {
      throw std::runtime_error("更新文件不在签名清单中：" + rel);
    }
  }
  // staging_path compares path elements, so the base is made absolute and normal once, before the
  // first file.
  const fs::path base = fs::absolute(staging_root).lexically_normal();
  fs::create_directories(base);
  for (const auto& rel : files) {
    // at() finds its entry because the loop above has looked up the same normalised key for every
    // file.
    download_file(ctx, source, base, rel, manifest.files.at(normalise_update_path(rel)));
  }
}

// The staged tree must be exactly the manifest, of the manifest's version, and no downgrade
// unless asked for; then the files get their modes.
void check_staged_tree(const StagingContext& ctx, const fs::path& staging_root,
                       const ReleaseManifest& manifest) {
  const UpdateFileList staged = staged_update_file_list(staging_root);
  const std::set<std::string> present(staged.files.begin(), staged.files.end());
  // This direction finds a signed file that the source's listing left out and that was therefore
  // never downloaded.
  for (const auto& [path, entry] : manifest.files) {
    if (!present.count(path)) throw std::runtime_error("更新文件缺失：" + path);
  }
  // The other direction finds an allowed file that lay in the staging folder without being signed
  // for, such as one left from an earlier release.
  for (const auto& path : staged.files) {
    if (!manifest.files.count(path)) throw std::runtime_error("更新文件不在签名清单中：" + path);
  }
  const auto content = files::read(staging_root / "VERSION");
  if (!content || first_version_line(text::sanitize_utf8(*content)) != manifest.version) {
    throw std::runtime_error("更新清单版本与 VERSION 不一致");
  }
  // The comparison is strict, so staging the running version again passes; with 2.0 running, a
  // manifest for 1.9 is refused unless allow_downgrade is set.
  if (!ctx.allow_downgrade && version_gt(ctx.current_version, manifest.version)) {
    throw std::runtime_error("拒绝降级：" + ctx.current_version + " → " + manifest.version);
  }
  using fs::perms;
  // These are modes 0644 and 0755. They replace the mode given at creation, which the umask may
  // have narrowed, and "main" becomes executable only after the checks above have passed.
  const perms regular = perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
  const perms program = regular | perms::owner_exec | perms::group_exec | perms::others_exec;
  for (const auto& path : staged.files) {
    fs::permissions(staging_root / path, path == "main" ? program : regular);
  }
}

}  // namespace

UpdateFileList github_update_file_list(const StagingContext& ctx) {
  const Json listing = github_json(ctx.access, ctx.sources.github_tree_url, true,
                                   ctx.sources.github_tree_url, *ctx.tree_cache);
  if (!listing.is_object()) throw std::runtime_error("GitHub 更新列表格式异常");
  // A truncated listing is still well-formed JSON, so without this test a partial release would
  // look complete. An absent member counts as false.
  if (value::truthy(listing.value("truncated", Json(false)))) {
    throw std::runtime_error("GitHub 更新列表不完整，已取消更新");
  }
  const Json* tree = value::get(listing, "tree");
  std::vector<std::string> root, statics;
  if (!value::is_empty(tree)) {
    if (!tree->is_array()) throw std::runtime_error("GitHub 更新列表格式异常");
    for (const Json& entry : *tree) {
      if (!entry.is_object()) throw std::runtime_error("GitHub 更新列表格式异常");
      const std::string path = listed_path(entry, "path");
      if (value::get_string(entry, "type") != "blob" || !update_allowed_file(path)) continue;
      (normalise_update_path(path).starts_with("static/") ? statics : root).push_back(path);
    }
  }
  // Both names are added even if the listing lacks them, so a source without them fails at the
  // manifest lookup or the download.
  if (!contains(root, "main")) root.push_back("main");
  if (!contains(root, "VERSION")) root.push_back("VERSION");
  if (statics.empty()) throw std::runtime_error("GitHub 未返回 static 文件，已取消更新");
  return make_list(std::move(root), std::move(statics));
}

std::vector<std::string> modelscope_update_file_list(const StagingContext& ctx) {
  constexpr std::string_view kListing = "ModelScope 文件列表";
  const http::ClientResponse r = get_listing(ctx.access, ctx.sources.modelscope_tree_url,
                                             {{"User-Agent", std::string(kUpdaterAgent)}}, kListTimeout, kListing);
  const Json listing = listing_document(r, kListing);
  if (!listing.is_object()) throw std::runtime_error("ModelScope 文件列表格式异常");
  const Json* data = value::get(listing, "Data");
  std::vector<std::string> paths;
  // Missing or empty data gives an empty list, not an error; stage_update_from_source turns that
  // into its own failure.
  if (value::is_empty(data)) return paths;
  if (!data->is_object()) throw std::runtime_error("ModelScope 文件列表格式异常");
  const Json* list = value::get(*data, "Files");
  if (value::is_empty(list)) return paths;
  if (!list->is_array()) throw std::runtime_error("ModelScope 文件列表格式异常");
  for (const Json& entry : *list) {
    // Unlike in the GitHub listing, an entry that is not an object is skipped and does not fail
    // the whole list.
    if (!entry.is_object() || value::get_string(entry, "Type") != "blob") continue;
    const std::string path = listed_path(entry, "Path");
    if (update_allowed_file(path)) paths.push_back(path);
  }
  sort_unique(paths);
  return paths;
}

UpdateFileList staged_update_file_list(const fs::path& staging_root) {
  std::vector<std::string> root, statics;
  for (const auto& rel : walk_files(fs::absolute(staging_root))) {
    if (!update_allowed_file(rel)) continue;
    (rel.starts_with("static/") ? statics : root).push_back(rel);
  }
  if (!contains(root, "main") || !contains(root, "VERSION")) {
    throw std::runtime_error("更新源缺少 main 或 VERSION");
  }
  if (statics.empty()) throw std::runtime_error("更新源未返回 static 文件，已取消更新");
  return make_list(std::move(root), std::move(statics));
}

UpdateFileList stage_update_from_source(const StagingContext& ctx, std::string_view source,
                                        const fs::path& staging_root) {
  // Comes before listing and downloading, so a release whose manifest fails verification costs no
  // further requests and writes nothing.
  const ReleaseManifest manifest = fetch_manifest(ctx, source);
  UpdateFileList lists;
  if (source == "modelscope") {
    const std::vector<std::string> files = modelscope_update_file_list(ctx);
    if (files.empty()) throw std::runtime_error("ModelScope 未返回任何文件");
    // These checks on the listing run before the first download; staged_update_file_list repeats
    // them later on what is really on disk.
    if (!contains(files, "main") || !contains(files, "VERSION")) {
      throw std::runtime_error("ModelScope 更新源缺少 main 或 VERSION");
    }
    if (std::none_of(files.begin(), files.end(),
                     [](const std::string& f) { return f.starts_with("static/"); })) {
      throw std::runtime_error("ModelScope 未返回 static 文件，已取消更新");
    }
    download_files(ctx, "modelscope", files, staging_root, manifest);
    // The ModelScope listing is one flat list, so the split into root and static files is read
    // back from the staged folder. The GitHub branch already has it from its listing.
    lists = staged_update_file_list(staging_root);
  } else {
    lists = github_update_file_list(ctx);
    download_files(ctx, "github", lists.files, staging_root, manifest);
  }
  check_staged_tree(ctx, staging_root, manifest);
  return lists;
}

}  // namespace morvat::update
