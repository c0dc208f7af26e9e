/*
 * Serves a folder tree of local media: listing, uploading, importing from URLs or inline data,
 * creating and renaming folders, renaming, moving and deleting items, and captioning or
 * classifying pictures. Paths sent by a client go through local_upload_abs or
 * local_upload_safe_path before the disk is touched. Captions and classifications live in sidecar
 * files found from a media file's path and shared by media of one stem, so rename, move and delete
 * handle the media file first and its sidecars after. Batch handlers treat a failing entry as that
 * entry's own result or skip it, and go on with the rest.
 */
#include "libraries/local_asset_routes.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/rename.hpp"
#include "core/ids.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/common.hpp"
#include "helpers/upload_names.hpp"
#include "http/binding.hpp"
#include "http/error.hpp"
#include "http/outside_calls.hpp"
#include "http/upstream_failure.hpp"
#include "libraries/asset_classification.hpp"
#include "media/same_origin.hpp"
#include "models/local_media.hpp"

namespace morvat::libraries {

namespace fs = std::filesystem;

namespace {

// The entry limits cut a batch without an error: an import of 250 entries handles the first 200
// and returns 200 result rows.
constexpr std::size_t kMaxImportEntries = 200;
constexpr std::size_t kMaxCaptionNames = 100;
constexpr std::size_t kMaxClassifyNames = 80;
constexpr std::size_t kMaxCaptionChars = 100000;
constexpr std::size_t kMaxStoredBaseChars = 60;
constexpr std::string_view kUserAgent = "Quillmere-Asset-Importer/1.0";

// The bound body is dereferenced only after finish(), so keep that order when adding parameters.
template <class T>
T bind_body(http::Request& request) {
  http::Binder b(request);
  auto body = b.body<T>(models::validator<T>({}));
  b.finish();
  return std::move(*body);
}

Json bind_object(http::Request& request) {
  http::Binder b(request);
  Json body = b.body_object();
  b.finish();
  return body;
}

// An empty folder means the root and must not add a slash: "" and "a.png" give "a.png", "x" and
// "a.png" give "x/a.png".
std::string rel_join(std::string_view folder, std::string_view name) {
  return folder.empty() ? std::string(name) : std::string(folder) + "/" + std::string(name);
}

// The counterpart of rel_join: "x/y/a.png" gives "x/y", and "a.png" gives the empty path of the
// root. The view points into `rel` and must not outlive it.
std::string_view parent_of(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

// lstat does not follow links, so a dangling symbolic link still counts as a taken name. This is
// an early check for a clear error; the no-replace rename or the directory creation that follows
// decides when another writer gets in between.
bool exists_here(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// Follows symbolic links, and answers false instead of throwing when the path is missing or cannot
// be read.
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The text of a failure for a per-entry result: an HTTP error's detail, else the message.
std::string failure_text(const std::exception& e, std::string_view fallback) {
  std::string text;
  if (const auto* http_error = dynamic_cast<const http::Error*>(&e)) {
    text = helpers::value_text(http_error->detail());
  } else {
    text = e.what();
  }
  return text.empty() ? std::string(fallback) : text;
}

// Splits "name.ext" at the last dot of the final component when some other character stands
// before that dot in the component.
std::pair<std::string, std::string> split_extension(std::string_view name) {
  const std::size_t sep = name.find_last_of("/\\");
  const std::size_t start = sep == std::string_view::npos ? 0 : sep + 1;
  const std::size_t dot = name.rfind('.');
  // "b.tar.gz" splits into "b.tar" and ".gz". ".env" and "..x" stay whole because nothing but dots
  // stands before their last dot, and "v1.2/file" stays whole because its dot lies before the last
  // separator.
  if (dot == std::string_view::npos || dot < start ||
      name.substr(start, dot - start).find_first_not_of('.') == std::string_view::npos) {
    return {std::string(name), ""};
  }
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

// Letters, digits, CJK ideographs, ".", "_" and "-" stay; other runs become "_"; "_" stripped.
std::string clean_stored_base(std::string_view base) {
  // A whole run turns into one "_": "my photo (1)" becomes "my_photo_1_" and, once stripped,
  // "my_photo_1". A name made of nothing but junk comes back empty, so callers supply a fallback.
  static const Regex junk("[^0-9A-Za-z一-鿿._-]+");
  return std::string(text::trim_chars(junk.replace(base, "_"), "_"));
}

// Proposes "up_<12 hex>_<base><ext>", a new random part for every try.
std::function<std::string()> stored_name(std::string base, std::string ext) {
  return [base = std::move(base), ext = std::move(ext)] { return "up_" + ids::random_hex(6) + "_" + base + ext; };
}

// True when a media file of `stem` other than `except` lies in `folder` (it then shares the
// sidecars of that stem).
bool stem_shared_in(const fs::path& folder, std::string_view stem, std::string_view except) {
  // The unique_ptr closes the directory on each return path. A folder that cannot be opened counts
  // as having no sharer.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return false;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    // The excluded file is matched by its full name, so "a.mp4" still counts as a sharer when
    // "a.png" is the exception.
    if (name == except || name == "." || name == "..") continue;
    // An equal stem is not enough: the name must also have an upload kind, which keeps unrelated
    // files from holding on to the sidecars.
    if (local_upload_stem(name) == stem && helpers::local_upload_kind_ext(name, "").kind) return true;
  }
  return false;
}

// Paths only; neither file needs to exist, so users of this struct test for existence first.
struct Sidecars {
  fs::path caption;
  fs::path classification;
};

Sidecars sidecars_of(const LocalUploads& tree, std::string_view rel) {
  return {local_upload_caption_path(tree, rel), local_upload_classification_path(tree.root, rel)};
}

// Carries one sidecar from `from` to a free `to`: a rename, or a copy while another media file
// of the old stem still uses it. A taken `to` leaves it where it is.
void carry_sidecar(const LocalUploads& tree, const fs::path& from, const fs::path& to, bool shared) {
  // exists_here keeps a sidecar already at the destination from being touched. Both calls below
  // also refuse to overwrite, which covers a file that appears after this test.
  if (!local_upload_sidecar_exists(tree.root, from) || exists_here(to)) return;
  // A std::system_error is dropped here because the media file has already changed its name by
  // now, and a sidecar left behind should not make that finished rename look failed.
  try {
    if (shared) {
      (void)files::create_exclusive(to, files::read_or_throw(from));
    } else {
      files::rename_noreplace(from, to);
    }
  } catch (const std::system_error&) {
  }
}

// Call this after the media file has been renamed. If "a.png" became "b.png" while "a.mp4"
// remains, the sidecars of "a" are copied so that both keep them; with no other "a" media left
// they are renamed.
void carry_sidecars(const LocalUploads& tree, std::string_view old_rel, std::string_view new_rel) {
  const Sidecars from = sidecars_of(tree, old_rel);
  const Sidecars to = sidecars_of(tree, new_rel);
  const fs::path old_abs = tree.root / std::string(old_rel);
  // The old folder is searched, not the new one, since the question is who still needs the
  // sidecars at the old place.
  const bool shared = stem_shared_in(old_abs.parent_path(), local_upload_stem(old_abs.filename().string()),
                                     old_abs.filename().string());
  carry_sidecar(tree, from.caption, to.caption, shared);
  carry_sidecar(tree, from.classification, to.classification, shared);
}

// `head` followed by the whole tree and the flat list of items.
http::Response tree_reply(const LocalUploads& tree, const Json& head, bool items_first = false) {
  return http::Response::bytes(local_upload_reply_text(tree, head, items_first), "application/json");
}

// Best effort: without a classifier, or when it returns no record, nothing is written and the
// stored media file stays.
void classify_into_sidecar(const LocalAssetServices& s, const fs::path& abs, const std::string& rel,
                           std::string_view provider, std::string_view model, std::string_view ms_model,
                           std::string_view prompt) {
  if (!s.vision.classify_best_effort) return;
  if (auto record = s.vision.classify_best_effort(abs, provider, model, ms_model, prompt)) {
    write_local_upload_classification(s.tree.root, rel, *record);
  }
}

// A stored file of one import entry and its sidecar, removed again when the entry fails.
struct EntryFiles {
  const LocalUploads& tree;
  std::string rel;
  bool keep = false;
  // `rel` stays empty until a file has been stored, so an entry that fails earlier removes
  // nothing. An import writes no caption, which is why just the classification is removed beside
  // the media file.
  ~EntryFiles() {
    if (keep || rel.empty()) return;
    // The error_code overloads keep file-system errors from throwing. This destructor may run
    // while a stop is unwinding the import, where a second exception would end the process.
    std::error_code ec;
    fs::remove(tree.root / rel, ec);
    fs::remove(local_upload_classification_path(tree.root, rel), ec);
  }
};

// Drops parameters and case: "Image/PNG; q=1" gives "image/png". Without a ";" find returns npos
// and the whole value is kept.
std::string lower_media_type(std::string_view value) {
  return text::ascii_lower(text::trim(value.substr(0, value.find(';'))));
}

// Holds references only, so the bound body and the resolved target must outlive it; both are
// locals of the import handler.
struct ImportRequest {
  const models::LocalAssetUrlImportRequest& body;
  const LocalPath& target;
};

// The base name of an import entry: `name` without its extension, else the final component of
// the decoded URL path without its extension; cleaned, with the kind's fallback.
std::string import_base(std::string_view given_name, std::string_view name_path, std::string_view kind,
                        std::string_view ext) {
  const std::string fallback = kind == "video" ? "web-video" : "web-image";
  // The URL path is decoded before its last component is taken, so an encoded slash separates too:
  // "/a%2Fb.png" gives "b". A given name is used as it stands, without decoding.
  std::string base = !given_name.empty()
                         ? split_extension(given_name).first
                         : split_extension(helpers::last_path_segment(text::percent_decode(name_path))).first;
  if (base.empty()) base = fallback;
  base = clean_stored_base(base);
  if (base.empty()) base = fallback;
  base = text::cp_cut(base, kMaxStoredBaseChars);
  // Avoids a doubled extension. With ext ".png", "cat.png.png" was split to "cat.png" and is cut
  // here to "cat", so the stored name ends in "cat.png". A given name of ".png" has no extension
  // to split off, is cut to nothing here and takes the fallback.
  if (!ext.empty() && base.size() >= ext.size() && text::iequals_ascii(std::string_view(base).substr(base.size() - ext.size()), ext)) {
    base.resize(base.size() - ext.size());
    while (!base.empty() && base.back() == '.') base.pop_back();
    if (base.empty()) base = fallback;
  }
  return base;
}

// Stores one entry and returns its relative path (through `written`, so a later failure can
// remove it).
void import_entry(const LocalAssetServices& s, const ImportRequest& req, const models::LocalAssetUrlImportItem& entry,
                  std::string_view url, std::string_view data, EntryFiles& written) {
  std::string content_type;
  // The kind is judged from the URL's path and the media type, even when inline data is sent. The
  // entry's own name shapes the stored name but has no say in the kind.
  const std::string name_path = helpers::split_url(url).path;
  helpers::UploadKind kind;

  // Sets `kind` for the rest of the function, so both branches must run it before finish_name,
  // which dereferences kind.kind. Imports take images and videos alone, while an upload takes
  // whatever kind local_upload_kind_ext recognises.
  auto check_kind = [&](const std::string& type) {
    kind = helpers::local_upload_kind_ext(name_path, type);
    if (kind.kind != "image" && kind.kind != "video") {
      // The type may be what the host answered: quoted, never repeated whole.
      const std::string named = type.empty() ? std::string(url) : http::quote_outside(type, keys::Scrubber());
      throw http::Error(400, "不是图片或视频资源：" + named);
    }
  };
  auto finish_name = [&] { return import_base(entry.name, name_path, *kind.kind, kind.ext); };

  std::string stored;
  // Inline data wins over the URL: when it is present nothing is downloaded, and the URL serves
  // for naming and messages.
  if (!data.empty()) {
    content_type = lower_media_type(entry.content_type);
    std::string_view encoded = data;
    // For "data:image/png;base64,AAAA" the header is the part before the comma, its text after
    // "data:" yields "image/png", and "AAAA" is decoded. A content type sent with the entry takes
    // precedence over the header's.
    if (data.starts_with("data:")) {
      const std::size_t comma = data.find(',');
      const std::string_view header = data.substr(0, comma);
      encoded = comma == std::string_view::npos ? std::string_view() : data.substr(comma + 1);
      if (content_type.empty()) content_type = lower_media_type(header.substr(5));
    }
    bool too_large = false;
    auto content = base64::decode_lenient(encoded, s.import.max_bytes, too_large);
    // Tested before the decoded content, so that exceeding the limit answers 413 rather than the
    // general decoding error.
    if (too_large) throw http::Error(413, "文件太大，无法下载");
    if (!content) throw http::Error(400, "素材数据无法解码");
    check_kind(content_type);
    if (content->empty()) throw http::Error(400, "素材内容为空");
    stored = files::write_new(req.target.abs, stored_name(finish_name(), kind.ext), *content);
  } else {
    // Checked here and not at the start of the import, because entries with inline data need no
    // client.
    if (!s.import.client) throw http::Error(500, "导入失败");
    http::RequestOptions options = http::RequestOptions::get(std::string(url));
    options.header("User-Agent", std::string(kUserAgent));
    options.timeouts = s.import.timeouts;
    options.follow_redirects = true;
    options.max_redirects = 10;
    options.guard = http::UrlGuard{s.import.server_port};
    // The callback captures `content_type` and `kind` by reference, and this is where the download
    // branch gets its kind. The type sent with the entry is not consulted for a download.
    options.on_head = [&](int, const http::ResponseHeaders& headers) {
      content_type = lower_media_type(headers.value_or("content-type", ""));
      check_kind(content_type);  // refused before any of the body is read
    };
    // The body is written before the file has its final name, because the extension depends on the
    // reply's headers. claim() below gives it that name once status and size have passed.
    files::NewFile file(req.target.abs);
    http::ClientResponse reply;
    try {
      reply = s.import.client->download(options, [&file](std::string_view chunk) { file.write(chunk); },
                                        s.import.max_bytes, s.import.cancel);
    } catch (const http::ClientError& e) {
      // The download limit gets the same 413 as oversized inline data. Other client errors go on
      // to the caller, which records them for this entry.
      if (e.kind() == http::ClientError::Kind::TooLarge) throw http::Error(413, "文件太大，无法下载");
      throw;
    }
    // Checked before claim(), so the body of an error reply never gets a name in the library.
    if (reply.status < 200 || reply.status > 299) {
      throw http::ClientError(http::ClientError::Kind::Status, std::string(url),
                              "HTTP status " + std::to_string(reply.status), reply.status);
    }
    if (file.size() == 0) throw http::Error(400, "素材内容为空");
    stored = file.claim(stored_name(finish_name(), kind.ext));
  }
  // Set as soon as the file has its name and before classification, so that a throw from here on
  // lets EntryFiles remove it.
  written.rel = rel_join(req.target.rel, stored);

  if (req.body.classify && *kind.kind == "image") {
    classify_into_sidecar(s, req.target.abs / stored, written.rel, req.body.provider, req.body.model,
                          req.body.ms_model, req.body.prompt);
  }
}

// The entries of a batch: a list of texts, the first `limit` of them.
std::vector<std::string> first_names(const std::vector<std::string>& names, std::size_t limit) {
  // The smaller of the two counts keeps the end iterator inside the vector. Names past the limit
  // get no result item.
  return {names.begin(), names.begin() + static_cast<std::ptrdiff_t>(std::min(limit, names.size()))};
}

// Judged by name alone, as no media type is passed. A name with no kind compares unequal and gives
// false.
bool is_image_name(std::string_view rel) { return helpers::local_upload_kind_ext(rel, "").kind == "image"; }

}  // namespace

http::Response list_local_assets(const LocalAssetServices& services) {
  return tree_reply(services.tree, Json::object(), /*items_first=*/true);
}

// Empty parts and those of an unrecognised kind are skipped without an error, so "files" in the
// reply can be shorter than the list sent. The target folder is created when missing.
http::Response upload_local_assets(http::Request& request, const LocalAssetServices& s) {
  http::Binder b(request);
  const std::vector<http::UploadedFile> parts = b.files("files");
  const std::string folder = b.form("folder", "");
  b.finish();

  const LocalPath target = local_upload_abs(s.tree, folder);
  fs::create_directories(target.abs);
  Json stored_items = Json::array();
  for (const http::UploadedFile& part : parts) {
    if (part.content.empty()) continue;
    const helpers::UploadKind kind = helpers::local_upload_kind_ext(part.filename, part.content_type);
    if (!kind.kind) continue;
    const std::string_view original = part.filename.empty() ? std::string_view("file") : std::string_view(part.filename);
    // "trip/IMG 1.jpg" loses its folder and extension and is cleaned to "IMG_1", which is stored
    // as "up_<12 hex>_IMG_1" plus the extension of its kind.
    std::string base = clean_stored_base(split_extension(helpers::last_path_segment(original)).first);
    if (base.empty()) base = "file";
    base = text::cp_cut(base, kMaxStoredBaseChars);
    const std::string name = files::write_new(target.abs, stored_name(base, kind.ext), part.content);
    const std::string rel = rel_join(target.rel, name);
    if (*kind.kind == "image") classify_into_sidecar(s, target.abs / name, rel, "", "", "", "");
    // Built after classification, so the sidecar is already on disk when the item is put together.
    stored_items.push_back(local_upload_item(s.tree, rel));
  }
  Json reply = Json::object();
  reply["files"] = std::move(stored_items);
  return http::Response::json(reply);
}

// One bad entry does not fail the request. Of three entries with one failure, "count" is 2,
// "files" holds two items, and "items" holds three rows in the order sent; the outer "ok" is true
// even when no entry succeeded.
http::Response import_local_assets_from_urls(http::Request& request, const LocalAssetServices& s) {
  const auto body = bind_body<models::LocalAssetUrlImportRequest>(request);
  const LocalPath target = local_upload_abs(s.tree, body.folder);
  fs::create_directories(target.abs);
  const ImportRequest req{body, target};

  Json stored_items = Json::array();
  Json results = Json::array();
  const std::size_t count = std::min(body.items.size(), kMaxImportEntries);
  for (std::size_t i = 0; i < count; ++i) {
    const models::LocalAssetUrlImportItem& entry = body.items[i];
    const std::string url(text::trim(entry.url));
    const std::string data(text::trim(entry.data));
    Json result = Json::object();
    result["url"] = url;
    result["ok"] = false;
    result["file"] = "";
    result["error"] = "";
    // The scheme matters just for a download: an entry with inline data may carry another URL or
    // none.
    if (data.empty() && !url.starts_with("http://") && !url.starts_with("https://")) {
      result["error"] = "仅支持 http(s) 素材地址";
      results.push_back(std::move(result));
      continue;
    }
    // Declared inside the loop but outside the try, so a failed entry's files are removed at the
    // end of its own pass, before the next entry starts.
    EntryFiles written{s.tree, {}};
    try {
      import_entry(s, req, entry, url, data, written);
      Json item = local_upload_item(s.tree, written.rel);
      stored_items.push_back(item);
      result["ok"] = true;
      result["file"] = written.rel;
      result["item"] = std::move(item);
      // Set last, so that a throw while the item or the result is being built still removes the
      // stored file.
      written.keep = true;
    } catch (const std::exception& e) {
      // The stop's cut is no failure of this entry: the whole import answers the stop.
      http::refuse_if_stopping(s.import.cancel);
      result["error"] = failure_text(e, "导入失败");
    }
    results.push_back(std::move(result));
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["count"] = stored_items.size();
  reply["files"] = std::move(stored_items);
  reply["items"] = std::move(results);
  return http::Response::json(reply);
}

http::Response create_local_asset_folder(http::Request& request, const LocalAssetServices& s) {
  const auto body = bind_body<models::LocalAssetFolderRequest>(request);
  // Runs before a path is resolved, so a refused request has no effect on the disk.
  media::ensure_same_origin_request(request);
  const LocalPath parent = local_upload_abs(s.tree, body.parent);
  if (!is_folder(parent.abs)) throw http::Error(404, "父文件夹不存在");
  const std::string name = local_upload_safe_folder_name(body.name);
  // The joined path is resolved again like one sent by a client, and the reply reports the
  // resulting relative path.
  const LocalPath created = local_upload_abs(s.tree, rel_join(parent.rel, name));
  if (exists_here(created.abs)) throw http::Error(400, "同名文件夹已存在");
  std::error_code ec;
  if (!fs::create_directory(created.abs, ec)) {
    // create_directory returns false without an error when a directory of that name already
    // exists, and file_exists when something else holds the name. Either can happen after the
    // check above, and both get the same 400.
    if (!ec || ec == std::errc::file_exists) throw http::Error(400, "同名文件夹已存在");
    throw std::system_error(ec, "cannot create " + created.abs.string());
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["folder"] = Json{{"path", created.rel}, {"name", name}};
  return tree_reply(s.tree, reply);
}

http::Response rename_local_asset_folder(http::Request& request, const LocalAssetServices& s) {
  const auto body = bind_body<models::LocalAssetFolderRequest>(request);
  media::ensure_same_origin_request(request);
  const LocalPath folder = local_upload_abs(s.tree, body.path);
  // An empty relative path is the root of the tree, which has no parent to be renamed in.
  if (folder.rel.empty()) throw http::Error(400, "根目录不能重命名");
  if (!is_folder(folder.abs)) throw http::Error(404, "文件夹不存在");
  const std::string name = local_upload_safe_folder_name(body.name);
  // Only the last component changes: "a/b" renamed to "c" becomes "a/c".
  const LocalPath renamed = local_upload_abs(s.tree, rel_join(parent_of(folder.rel), name));
  // The folder itself counts too, so renaming it to its present name answers 400, unlike an item
  // rename, which accepts that.
  if (exists_here(renamed.abs)) throw http::Error(400, "同名文件夹已存在");
  try {
    files::rename_noreplace(folder.abs, renamed.abs);
  } catch (const std::system_error& e) {
    // The name was taken between the check and the rename; the answer is the same as if the check
    // had seen it.
    if (e.code() == std::errc::file_exists) throw http::Error(400, "同名文件夹已存在");
    throw;
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["folder"] = Json{{"path", renamed.rel}, {"name", name}};
  return tree_reply(s.tree, reply);
}

http::Response rename_local_asset_item(http::Request& request, const LocalAssetServices& s) {
  const auto body = bind_body<models::LocalAssetRenameRequest>(request);
  media::ensure_same_origin_request(request);
  const LocalPath file = local_upload_safe_path(s.tree, body.path);
  if (!is_file(file.abs)) throw http::Error(404, "本地素材不存在");
  if (!helpers::local_upload_kind_ext(file.rel, "").kind) throw http::Error(400, "不支持的素材类型");
  const std::string stem = local_upload_safe_file_stem(body.name);
  // The extension is taken from the old path, so a rename cannot change the file's type:
  // "x/cat.PNG" renamed to "dog" becomes "x/dog.PNG".
  const std::string ext = file.rel.substr(local_upload_stem(file.rel).size());
  const std::string new_rel = rel_join(parent_of(file.rel), stem + ext);
  Json reply = Json::object();
  reply["ok"] = true;
  // Must come before the existence check, which would find the file itself and refuse the request.
  // This reply carries no "old_path", as nothing moved.
  if (new_rel == file.rel) {
    reply["item"] = local_upload_item(s.tree, file.rel);
    return tree_reply(s.tree, reply);
  }
  const LocalPath renamed = local_upload_abs(s.tree, new_rel);
  if (exists_here(renamed.abs)) throw http::Error(400, "同名素材已存在");
  try {
    files::rename_noreplace(file.abs, renamed.abs);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::file_exists) throw http::Error(400, "同名素材已存在");
    throw;
  }
  // Follows the media rename, so a refused rename leaves the sidecars with their file.
  carry_sidecars(s.tree, file.rel, renamed.rel);
  reply["item"] = local_upload_item(s.tree, renamed.rel);
  reply["old_path"] = file.rel;
  return tree_reply(s.tree, reply);
}

// Answers with the paths really removed. Entries that do not resolve, are no regular file or
// cannot be removed are skipped, and a body without a "names" array yields an empty list.
http::Response delete_local_assets(http::Request& request, const LocalAssetServices& s) {
  const Json body = bind_object(request);
  media::ensure_same_origin_request(request);
  Json deleted = Json::array();
  const Json* names = value::get(body, "names");
  if (names && names->is_array()) {
    for (const Json& entry : *names) {
      LocalPath file;
      try {
        file = local_upload_safe_path(s.tree, helpers::value_text(entry));
      } catch (const http::Error&) {
        continue;
      }
      if (!is_file(file.abs)) continue;
      std::error_code ec;
      // remove returns false without an error when the file has vanished meanwhile, and that entry
      // is not reported as deleted.
      if (!fs::remove(file.abs, ec) || ec) continue;
      const std::string base = file.abs.filename().string();
      // While another media file of the same stem remains, both sidecars stay for it; deleting the
      // last one removes them.
      if (!stem_shared_in(file.abs.parent_path(), local_upload_stem(base), base)) {
        const Sidecars sidecars = sidecars_of(s.tree, file.rel);
        for (const fs::path& sidecar : {sidecars.caption, sidecars.classification}) {
          if (!local_upload_sidecar_exists(s.tree.root, sidecar)) continue;
          // The media file is already gone, so a sidecar that cannot be removed is logged and the
          // entry still counts as deleted.
          if (!fs::remove(sidecar, ec) || ec) s.console("本地素材旁注删除失败: " + sidecar.string() + " " + ec.message());
        }
      }
      deleted.push_back(file.rel);
    }
  }
  Json reply = Json::object();
  reply["deleted"] = std::move(deleted);
  return http::Response::json(reply);
}

http::Response move_local_assets(http::Request& request, const LocalAssetServices& s) {
  const Json body = bind_object(request);
  media::ensure_same_origin_request(request);
  const Json* names = value::get(body, "names");
  if (!names || !names->is_array() || names->empty()) throw http::Error(400, "没有选择素材");
  const Json* folder_value = value::get(body, "folder");
  const LocalPath target = local_upload_abs(s.tree, text::trim(helpers::value_text(folder_value)));
  // The root is exempt from this check; a named folder must exist, as a move does not create its
  // target.
  if (!target.rel.empty() && !is_folder(target.abs)) throw http::Error(404, "目标文件夹不存在");

  std::int64_t moved = 0;
  for (const Json& entry : *names) {
    LocalPath file;
    try {
      file = local_upload_safe_path(s.tree, helpers::value_text(entry));
      if (!is_file(file.abs)) continue;
      const std::string base = file.abs.filename().string();
      // A file already in the target folder is left alone and not counted. Without this it would
      // find its own name taken and be given a random suffix.
      if (rel_join(target.rel, base) == file.rel) continue;
      LocalPath dest = local_upload_abs(s.tree, rel_join(target.rel, base));
      fs::create_directories(dest.abs.parent_path());
      const auto [stem, ext] = split_extension(base);
      // A taken name gets a random suffix; a name taken meanwhile by another writer gets another.
      for (int attempt = 0;; ++attempt) {
        // The plain name is tried first when it is free. Otherwise "cat.png" becomes "cat_<6
        // hex>.png", with new digits for each further try.
        if (attempt > 0 || exists_here(dest.abs)) {
          dest = local_upload_abs(s.tree, rel_join(target.rel, stem + "_" + ids::random_hex(3) + ext));
        }
        try {
          files::rename_noreplace(file.abs, dest.abs);
          break;
        } catch (const std::system_error& e) {
          // Only a taken name is worth another try. `attempt` runs from 0 to 4, so a fifth
          // collision is thrown on, and the outer catch then skips the entry.
          if (e.code() != std::errc::file_exists || attempt >= 4) throw;
        }
      }
      // Uses the final destination, so sidecars follow the suffixed stem when the name had to
      // change.
      carry_sidecars(s.tree, file.rel, dest.rel);
      ++moved;
    } catch (const http::Error&) {
      continue;
    } catch (const std::system_error&) {
      continue;
    }
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["moved"] = moved;
  return tree_reply(s.tree, reply, /*items_first=*/true);
}

namespace {

// One vision-model batch over named pictures. Each item starts with its name, ok false, the
// result's keys empty and no error; `ask` gives the result's fields of one checked picture (it
// throws on failure), which then replace the empty ones, with the name made relative.
template <class Ask>
http::Response picture_batch(const LocalAssetServices& s, const std::vector<std::string>& names,
                             const Json& empty_result, const char* not_a_picture, std::string_view failed,
                             const Ask& ask) {
  Json items = Json::array();
  std::int64_t count = 0;
  for (const std::string& name : names) {
    Json item = Json::object();
    item["name"] = name;
    item["ok"] = false;
    // These placeholders give a failed item the same result keys as a successful one.
    for (const auto& [key, value] : empty_result.items()) item[key] = value;
    item["error"] = "";
    try {
      const LocalPath file = local_upload_safe_path(s.tree, name);
      if (!is_file(file.abs)) throw http::Error(404, "文件不存在");
      if (!is_image_name(file.rel)) throw http::Error(400, not_a_picture);
      // Runs before the item is changed, so a throw leaves "ok" false, the name as sent and the
      // placeholders in place.
      Json result = ask(file);
      item["name"] = file.rel;
      item["ok"] = true;
      // May add keys that have no placeholder: "model", for one, appears on successful items only.
      for (auto& [key, value] : result.items()) item[key] = std::move(value);
      ++count;
    } catch (const std::exception& e) {
      // A stop ends the whole batch here instead of being recorded as the failure of one picture.
      http::refuse_if_stopping(s.vision.cancel);
      item["error"] = failure_text(e, failed);
    }
    items.push_back(std::move(item));
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["count"] = count;
  reply["items"] = std::move(items);
  return http::Response::json(reply);
}

}  // namespace

http::Response caption_local_assets(http::Request& request, const LocalAssetServices& s) {
  const auto body = bind_body<models::LocalAssetCaptionRequest>(request);
  std::string instruction(text::trim(body.prompt.empty() ? std::string("描述图片") : body.prompt));
  // Tested again after trimming, because a prompt of nothing but spaces passes the first test and
  // is then trimmed to nothing.
  if (instruction.empty()) instruction = "描述图片";
  return picture_batch(
      s, first_names(body.names, kMaxCaptionNames), Json{{"caption", ""}, {"caption_file", ""}},
      "仅支持图片素材反推提示词", "反推失败", [&](const LocalPath& file) {
        // Thrown inside the callback, so a missing model function shows up as each checked
        // picture's error while the request itself still gets its reply.
        if (!s.vision.caption) throw http::Error(500, "反推失败");
        auto [caption, model] = s.vision.caption(file.abs, instruction, body.provider, body.model, body.ms_model);
        const fs::path sidecar = local_upload_caption_path(s.tree, file.rel);
        // Replaces an earlier caption at this path, including one saved by hand through
        // save_local_asset_caption.
        files::write_atomic(sidecar, caption);
        return Json{{"caption", std::move(caption)}, {"caption_file", sidecar.filename().string()},
                    {"model", std::move(model)}};
      });
}

http::Response classify_local_assets(http::Request& request, const LocalAssetServices& s) {
  const auto body = bind_body<models::LocalAssetClassifyRequest>(request);
  return picture_batch(
      s, first_names(body.names, kMaxClassifyNames), Json{{"classification", nullptr}, {"classification_file", ""}},
      "仅支持图片素材智能分类", "智能分类失败", [&](const LocalPath& file) {
        if (!s.vision.classify) throw http::Error(500, "智能分类失败");
        // Unlike uploads and imports, which use the best-effort call, a failure here has to arrive
        // as an exception to reach the item's "error".
        Json classification = s.vision.classify(file.abs, body.provider, body.model, body.ms_model, body.prompt);
        write_local_upload_classification(s.tree.root, file.rel, classification);
        // The model and the sidecar name are read before the classification is moved into the
        // result, as the moved-from value could no longer supply them.
        const std::string model = value::get_string(classification, "model");
        const std::string sidecar = local_upload_classification_path(s.tree.root, file.rel).filename().string();
        return Json{{"classification", std::move(classification)}, {"classification_file", sidecar}, {"model", model}};
      });
}

http::Response save_local_asset_caption(http::Request& request, const LocalAssetServices& s) {
  const auto body = bind_body<models::LocalAssetCaptionSaveRequest>(request);
  const LocalPath file = local_upload_safe_path(s.tree, body.name);
  if (!is_file(file.abs)) throw http::Error(404, "文件不存在");
  if (!is_image_name(file.rel)) throw http::Error(400, "仅支持图片素材保存提示词");
  // A longer caption is shortened without an error. The reply returns the text as saved, so the
  // client can see the cut.
  const std::string caption = text::cp_cut(body.caption, kMaxCaptionChars);
  const fs::path sidecar = local_upload_caption_path(s.tree, file.rel);
  // An empty caption is written as well; it clears the text but does not delete the sidecar.
  files::write_atomic(sidecar, caption);
  Json reply = Json::object();
  reply["ok"] = true;
  reply["caption"] = caption;
  reply["caption_file"] = sidecar.filename().string();
  return http::Response::json(reply);
}

}  // namespace morvat::libraries
