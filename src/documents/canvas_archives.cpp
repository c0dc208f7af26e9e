/*
 * Packs canvas media and workflows into zip archives, imports such archives again, and copies the
 * items of a group into a folder. Both download routes build the archive in a temporary file,
 * close the writer, then open the file, remove its name and stream the bytes from the descriptor.
 * The import takes a zip or plain JSON, stores the listed resources as new asset files and
 * rewrites the old references in nodes and connections to the new URLs. Unique names, a running
 * byte cap and self-deleting temporary files are shared by these paths. The writer must be closed
 * before the files it reads are removed and before the reply opens the archive.
 */
#include "documents/canvas_archives.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/storage_errors.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/value.hpp"
#include "core/zip.hpp"
#include "helpers/canvas_values.hpp"
#include "helpers/common.hpp"
#include "helpers/remote_download.hpp"
#include "http/binding.hpp"
#include "http/security.hpp"
#include "media/store.hpp"
#include "models/chat_canvas.hpp"
#include "models/schema.hpp"

namespace morvat::documents {

namespace fs = std::filesystem;
using http::Request;
using http::Response;

namespace {

// Entries past these three limits are ignored; the request itself is not refused.
constexpr std::size_t kCheckLimit = 3000;
constexpr std::size_t kDownloadLimit = 1000;
constexpr std::size_t kGroupExportLimit = 2000;
constexpr const char* kTooLargeToDownload = "文件太大，无法下载";
constexpr const char* kTooLargeToImport = "文件太大，无法导入";
constexpr const char* kClientLeft = "下载已停止：客户端已断开";  // read by no one: the client left

template <class R>
R bound_body(Request& request) {
  // The dereference at the end relies on finish() not returning when the body is missing or
  // invalid.
  http::Binder binder(request);
  std::optional<R> body = binder.body<R>(models::validator<R>(models::Limits{}));
  binder.finish();
  return std::move(*body);
}

// A clock in the context takes the place of the system time; without one the current time in
// milliseconds is used.
std::int64_t now_of(const CanvasArchiveContext& ctx) { return ctx.clock ? ctx.clock() : timeutil::now_ms(); }

// A member of an item as trimmed text; "" when it is empty.
std::string item_text(const Json& item, std::string_view key) {
  const Json* v = value::get(item, key);
  return value::is_empty(v) ? std::string() : std::string(text::trim(value::text_form(*v)));
}

bool is_regular(const fs::path& path) {
  // With the error code overload, a missing or unreadable path answers false instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  // The length test comes first because the subtraction is unsigned and would wrap for a text
  // shorter than the suffix.
  return s.size() >= suffix.size() && text::iequals_ascii(s.substr(s.size() - suffix.size()), suffix);
}

// The running total of member content, refused past the cap with 413 and `detail`.
struct ContentCap {
  std::uint64_t max;
  const char* detail;
  std::uint64_t total = 0;
  // A total equal to the cap still passes: with a cap of 100, charges of 60 and 40 are accepted
  // and one more byte throws. Callers charge before they store the bytes, so nothing past the cap
  // is kept.
  void charge(std::uint64_t bytes) {
    total += bytes;
    if (total > max) throw Error(413, detail);
  }
};

// The file's name after its last "/" ("" for none).
std::string last_component(std::string_view name) {
  // "resources/a.png" gives "a.png", and a name ending in "/" gives "".
  const std::size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed before the test, because buffered bytes may only fail to reach the disk at this point.
  out.close();
  if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot write " + path.string());
}

// Walks the value depth first. Only a text that is a media URL as a whole, apart from surrounding
// blanks, counts; a URL inside a longer text does not, and object keys are not looked at. Repeated
// URLs are collected again, so callers that need each one once must filter.
void collect_refs(const Json& value, const Locations& locations, Json& found) {
  if (value.is_object() || value.is_array()) {
    for (const Json& member : value) collect_refs(member, locations, found);
  } else if (value.is_string()) {
    const std::string url(text::trim(value.get_ref<const std::string&>()));
    if ((url.starts_with("/assets/") || url.starts_with("/output/")) && media::output_file_from_url(locations, url))
      found.push_back(url);
  }
}

}  // namespace

// ---- names, replies, temporary files ----

std::pair<std::string, std::string> UniqueNames::split_extension(std::string_view name) {
  // Only the last dot splits, and a name with nothing but dots before it has no extension:
  // "a.tar.gz" gives "a.tar" and ".gz", while ".env" stays whole.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.substr(0, dot).find_first_not_of('.') == std::string_view::npos)
    return {std::string(name), std::string()};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

// Tries "a.png", then "a-2.png", "a-3.png" and so on. `free` is asked only about names this object
// has not used, and it may create the file itself, which makes testing and reserving a name a
// single step.
std::string UniqueNames::claim(const std::string& base, const std::function<bool(const std::string&)>& free) {
  const auto [stem, extension] = split_extension(base);
  std::string candidate = base;
  for (int suffix = 2; used_.contains(candidate) || (free && !free(candidate)); ++suffix) {
    // A refused name is remembered too, so later claims pass over it without asking `free` again.
    used_.insert(candidate);
    candidate = stem + "-" + std::to_string(suffix) + extension;
  }
  used_.insert(candidate);
  return candidate;
}

std::string attachment_disposition(std::string_view filename) {
  // The extended filename* form carries percent-encoded UTF-8, so names outside ASCII survive in
  // the header.
  return "attachment; filename*=UTF-8''" + text::percent_encode(filename);
}

ArchiveTempFile::ArchiveTempFile(const Locations& locations, std::string_view suffix)
    : ArchiveTempFile(locations.data_dir / "tmp", suffix) {}

ArchiveTempFile::ArchiveTempFile(const fs::path& dir, std::string_view suffix) {
  fs::create_directories(dir);
  // A candidate that already exists is given up for a new name. The path is stored only once the
  // file was created here, so the destructor can remove no one else's file.
  for (;;) {
    fs::path candidate = dir / files::archive_temporary_name(suffix);
    if (files::create_exclusive(candidate)) {
      path_ = std::move(candidate);
      return;
    }
  }
}

ArchiveTempFile::~ArchiveTempFile() {
  if (path_.empty()) return;
  // The error is ignored, since a destructor must not throw.
  std::error_code ec;
  fs::remove(path_, ec);
}

Response archive_reply(ArchiveTempFile& archive, std::string_view download_name) {
  // The archive must be complete by now: the length sent to the client is measured on this
  // descriptor.
  const int fd = ::open(archive.path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + archive.path().string());
  // Copies of the stream callback share the descriptor, and it is closed with the last of them,
  // even if the callback never runs.
  auto descriptor = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot stat archive");
  // The open descriptor keeps the bytes; the name goes now, so nothing is left behind whatever
  // becomes of the reply.
  std::error_code ec;
  fs::remove(archive.path(), ec);
  // The name is already gone, so the owner gives it up; a later removal could hit a new file of
  // the same name.
  archive.release();
  Response reply = Response::stream("application/zip", [descriptor](http::StreamSink& sink) {
    std::string buffer(256 * 1024, '\0');
    for (;;) {
      // Reading moves the position of the shared descriptor, so the body can be streamed only
      // once.
      const ssize_t n = ::read(*descriptor, buffer.data(), buffer.size());
      // A read interrupted by a signal has delivered nothing and is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read archive");
      // Ends at the end of the file, or as soon as the sink takes no more data.
      if (n == 0 || !sink.write(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return;
    }
  });
  reply.stream_length = static_cast<std::uint64_t>(st.st_size);
  reply.set_header("Content-Disposition", attachment_disposition(download_name));
  return reply;
}

// ---- media check and download ----

Response check_canvas_assets_route(Request& request, const CanvasArchiveContext& ctx) {
  const auto body = bound_body<models::CanvasAssetCheckRequest>(request);
  Json exists = Json::object();
  std::unordered_set<std::string> seen;
  const std::size_t n = std::min(body.urls.size(), kCheckLimit);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string url(text::trim(body.urls[i]));
    // Trimming comes before the duplicate test, so "/output/a.png" with and without blanks around
    // it is one entry in the answer.
    if (url.empty() || !seen.insert(url).second) continue;
    const bool local = url.starts_with("/output/") || url.starts_with("/assets/");
    // Anything that is not a local media URL is reported present without being fetched.
    exists[url] = !local || media::output_file_from_url(ctx.locations, url).has_value();
  }
  return Response::json(Json{{"exists", std::move(exists)}});
}

Response download_canvas_assets_route(Request& request, const CanvasArchiveContext& ctx,
                                      const std::atomic<bool>* client_gone) {
  auto body = bound_body<models::CanvasAssetDownloadRequest>(request);
  std::vector<Json> work;
  // `urls` is used only when there are no items; the two lists are never merged.
  if (!body.items.empty()) {
    work = std::move(body.items);
  } else {
    for (std::string& url : body.urls) work.push_back(Json{{"url", std::move(url)}});
  }
  if (work.size() > kDownloadLimit) work.resize(kDownloadLimit);

  const Locations& loc = ctx.locations;
  ArchiveTempFile archive(loc);
  std::vector<std::unique_ptr<ArchiveTempFile>> fetched;  // remote bodies, read by the writer at close
  // Declared after the temporary files, so it is destroyed before them on every way out, while the
  // files it refers to still exist.
  zip::Writer writer(archive.path());
  UniqueNames names;
  ContentCap cap{ctx.max_archive_bytes, kTooLargeToDownload};
  std::size_t count = 0;
  helpers::RemoteFetchOptions fetch;
  fetch.guard = http::UrlGuard{ctx.server_port};
  // A fetch in progress ends when the client leaves; the archive is then never written, and
  // every temporary goes with this frame.
  fetch.cancel = client_gone;
  // A null flag means the caller cannot tell whether the client left, and the work then runs to
  // its end.
  const auto left = [client_gone] { return client_gone != nullptr && client_gone->load(); };
  for (const Json& item : work) {
    // Asked for each item, because the fetch only notices a departure while it is running and a
    // list of local files never fetches.
    if (left()) throw Error(503, kClientLeft);
    const std::string url = item_text(item, "url");
    if (url.empty()) continue;
    const std::string name = item_text(item, "name");
    // The lookup goes from the exact path of the URL to a local file of the same base name, and
    // only then to the network. A path that is not a regular file counts as not found.
    std::optional<fs::path> local = media::output_file_from_url(loc, url);
    if (local && !is_regular(*local)) local.reset();
    if (!local) {
      // The same base name, as the URL writes it (a cleaned name could be another file's).
      local = media::local_media_file_by_basename(loc, helpers::split_url(url).path);
      if (local && !is_regular(*local)) local.reset();
    }
    if (local) {
      const std::string own = local->filename().string();
      // The file's own name serves twice: for an item without a name, and as the fallback of the
      // cleaning.
      const std::string member = names.claim(helpers::sanitize_export_filename(name.empty() ? own : name, own));
      cap.charge(fs::file_size(*local));
      writer.add_file(member, *local);
    } else {
      std::optional<helpers::RemoteMedia> got;
      try {
        got = helpers::fetch_remote_media_bytes(ctx.client, url, fetch);
      } catch (const std::exception&) {
        continue;  // unreachable, refused or too large: left out
      }
      if (!got) continue;
      // `count` holds the items packed so far, so skipped ones leave no gap: after three packed
      // items the fallback is "image-4.bin".
      const std::string fallback = "image-" + std::to_string(count + 1) + ".bin";
      const std::string base = helpers::sanitize_export_filename(
          name.empty() ? media::filename_from_media_url(url, fallback) : name, fallback);
      const std::string member = names.claim(base);
      cap.charge(got->bytes.size());
      // Each remote body moves to disk before the next fetch, so memory holds one body at a time
      // and not the whole download.
      const auto& held = fetched.emplace_back(std::make_unique<ArchiveTempFile>(loc, ".part"));
      write_file(held->path(), got->bytes);
      writer.add_file(member, held->path());
    }
    ++count;
  }
  // Asked once more before the costly step, since the writer reads its files at close.
  if (left()) throw Error(503, kClientLeft);
  if (count == 0) throw Error(404, "没有可下载的本地图片");
  writer.close();
  // Only possible after close, which still reads these files. It frees their disk space before the
  // reply starts.
  fetched.clear();

  std::string filename = helpers::replace_forbidden_runs(body.filename.empty() ? "canvas-output-images.zip" : body.filename);
  // "photos" becomes "photos.zip", while "photos.ZIP" stays as it is.
  if (!ends_with_ci(filename, ".zip")) filename += ".zip";
  return archive_reply(archive, filename);
}

// ---- workflow archive ----

Json canvas_workflow_collect_resource_refs(const Json& value, const Locations& locations) {
  Json found = Json::array();
  collect_refs(value, locations, found);
  return found;
}

Json canvas_workflow_payload(Json nodes, Json connections, Json resources, std::int64_t exported_at) {
  Json doc = Json::object();
  doc["format"] = "quillmere-workflow";
  doc["version"] = 1;
  doc["exported_at"] = exported_at;
  // Null or empty parts become empty lists, so a reader of the document finds a list under this
  // key, as under the next two.
  doc["nodes"] = value::is_empty(nodes) ? Json::array() : std::move(nodes);
  doc["connections"] = value::is_empty(connections) ? Json::array() : std::move(connections);
  doc["resources"] = value::is_empty(resources) ? Json::array() : std::move(resources);
  return doc;
}

Json build_canvas_workflow_archive(const Json& nodes, const Json& connections, bool include_resources,
                                   const fs::path& archive, const CanvasArchiveContext& ctx) {
  // Refused before the writer is created on the archive path.
  if (value::is_empty(nodes)) throw Error(400, "没有可导出的节点");
  zip::Writer writer(archive);
  UniqueNames names;
  ContentCap cap{ctx.max_archive_bytes, kTooLargeToDownload};
  Json entries = Json::array();
  // A URL used by several nodes gives one member and one entry. It is added only after its file
  // was packed.
  std::unordered_set<std::string> added;
  if (include_resources) {
    for (const Json& ref : canvas_workflow_collect_resource_refs(nodes, ctx.locations)) {
      const std::string& url = ref.get_ref<const std::string&>();
      if (added.contains(url)) continue;
      const std::optional<fs::path> path = media::output_file_from_url(ctx.locations, url);
      if (!path || !is_regular(*path)) continue;
      const std::string own = path->filename().string();
      // The claim covers the name without the folder: two files called a.png from different
      // folders become resources/a.png and resources/a-2.png.
      const std::string member = "resources/" + names.claim(helpers::sanitize_export_filename(own, "resource.bin"));
      const std::uint64_t size = fs::file_size(*path);
      cap.charge(size);
      writer.add_file(member, *path);
      Json entry = Json::object();
      entry["url"] = url;
      // The import finds the member through this text and maps the "url" beside it to the new
      // place, so the two must stay a pair.
      entry["archive"] = member;
      entry["name"] = own;
      entry["size"] = size;
      entries.push_back(std::move(entry));
      added.insert(url);
    }
  }
  const Json payload = canvas_workflow_payload(nodes, connections, entries, now_of(ctx));
  // Written last because it lists the resources gathered above. The import looks for exactly this
  // member name first.
  writer.add_bytes("workflow.json", json::dump_pretty(payload, 2));
  writer.close();
  Json summary = Json::object();
  summary["resources"] = std::move(entries);
  summary["node_count"] = nodes.size();
  summary["connection_count"] = connections.is_array() ? connections.size() : 0;
  return summary;
}

std::string workflow_export_filename(std::string_view filename) {
  std::string name = helpers::sanitize_export_filename(filename.empty() ? Json("canvas-workflow.zip") : Json(filename),
                                                       "canvas-workflow.zip");
  if (!ends_with_ci(name, ".zip")) name += ".zip";
  return name;
}

Response export_canvas_workflow_route(Request& request, const CanvasArchiveContext& ctx) {
  auto body = bound_body<models::CanvasWorkflowExportRequest>(request);
  // This frame owns the file until the reply has opened it, so a failed build removes it on the
  // way out.
  ArchiveTempFile archive(ctx.locations);
  build_canvas_workflow_archive(Json(std::move(body.nodes)), Json(std::move(body.connections)),
                                body.include_resources, archive.path(), ctx);
  return archive_reply(archive, workflow_export_filename(body.filename));
}

// ---- workflow import ----

namespace {

// UTF-8 text without a leading byte-order mark, parsed.
Json parse_workflow_text(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) throw std::runtime_error("'utf-8' codec can't decode the workflow text");
  return json::parse(bytes);
}

// Members are bounded by the import's cap as a whole (413), not one by one.
constexpr std::uint64_t kNoMemberCap = std::numeric_limits<std::uint64_t>::max();

// The workflow document is JSON a browser wrote: it has a cap of its own, far below the
// import's, and a member that declares more is refused before a byte is inflated.
constexpr std::uint64_t kMaxWorkflowDocumentBytes = 64u << 20;

// The workflow document, streamed through its own cap and the import's.
std::string read_workflow_document(const zip::Archive& archive, const std::string& member, ContentCap& cap) {
  // The declared size is only what the archive says about itself; the copy below counts the bytes
  // that really come out.
  const std::optional<std::uint64_t> declared = archive.declared_size(member);
  if (declared && *declared > kMaxWorkflowDocumentBytes) throw Error(413, kTooLargeToImport);
  ContentCap own{kMaxWorkflowDocumentBytes, kTooLargeToImport};
  std::string out;
  // The test above has already bounded this at 64 MiB, so the archive cannot ask for a larger
  // reservation.
  if (declared) out.reserve(static_cast<std::size_t>(*declared));
  archive.copy(member, [&](std::string_view chunk) {
    // Both caps are charged before the chunk is kept. `own` ends with the document, while `cap`
    // carries its total on to the resources.
    own.charge(chunk.size());
    cap.charge(chunk.size());
    out.append(chunk);
  }, kNoMemberCap);
  return out;
}

struct Unpacked {
  Json doc;
  // Old references as keys, the new asset URLs as values.
  Json mapping = Json::object();
};

// The resources the document lists, each unpacked into `folder` as a new file (written under a
// temporary name and then claimed, never replacing one; listed in `made`), and their new URLs in
// the mapping.
void unpack_resources(const zip::Archive& archive, const std::vector<std::string>& names, Unpacked& out,
                      const fs::path& folder, const Locations& loc, ContentCap& cap, std::vector<fs::path>& made) {
  // An array document has no resources: it imports like the plain JSON array.
  const Json* resources = out.doc.is_object() ? value::get(out.doc, "resources") : nullptr;
  if (value::is_empty(resources)) return;
  if (!resources->is_array()) throw std::runtime_error("resources is not a list");
  const std::unordered_set<std::string> members(names.begin(), names.end());
  for (const Json& entry : *resources) {
    if (!entry.is_object()) throw std::runtime_error("a resource entry is not an object");
    const Json* archive_name = value::get(entry, "archive");
    // Brought to the form of the archive's own names: "\resources\a.png" becomes
    // "resources/a.png". A name made of slashes alone ends up empty and is skipped below.
    std::string member =
        text::replace_all(value::is_empty(archive_name) ? std::string() : value::text_form(*archive_name), "\\", "/");
    member.erase(0, member.find_first_not_of('/') == std::string::npos ? member.size() : member.find_first_not_of('/'));
    // The member name only finds the member; it never becomes a path.
    if (member.empty() || !members.contains(member)) continue;
    const std::string last = last_component(member);
    const Json* name = value::get(entry, "name");
    const std::string clean = helpers::sanitize_export_filename(value::is_empty(name) ? Json(last) : *name,
                                                                last.empty() ? "resource.bin" : last);
    files::NewFile file(folder);
    archive.copy(member, [&](std::string_view chunk) {
      cap.charge(chunk.size());
      file.write(chunk);
    }, kNoMemberCap);
    // Eight random hex digits in front keep resources with the same clean name apart in the
    // folder.
    const std::string stored = file.claim([&] { return ids::random_hex(16).substr(0, 8) + "_" + clean; });
    // Listed as soon as the file has its final name, so that a later failure can remove it.
    made.push_back(folder / stored);
    // The path is taken relative to the assets folder, so the import folder must lie below it for
    // the URL to be right.
    const std::string url =
        "/assets/" + media::url_path_of((folder / stored).lexically_relative(loc.assets_dir).generic_string());
    const std::string old_url = item_text(entry, "url");
    // A document may refer to a resource in several spellings: its old URL, the member
    // "resources/a.png", "./resources/a.png" or plain "a.png". Each becomes a key; when entries
    // share one, the later entry takes it.
    if (!old_url.empty()) out.mapping[old_url] = url;
    out.mapping[member] = url;
    out.mapping["./" + member] = url;
    if (!last.empty()) out.mapping[last] = url;  // an empty key would rewrite every empty text
  }
}

Unpacked unpack_archive(std::string_view bytes, const CanvasArchiveContext& ctx) {
  const zip::Archive archive = zip::Archive::open_bytes(std::string(bytes));
  const std::vector<std::string> names = archive.names();
  std::optional<std::string> chosen;
  for (const std::string& name : names) {
    // The exact name at the top of the archive wins wherever it is listed. Only without it does
    // the next loop take the first name that ends this way in any case, such as
    // "export/Workflow.json".
    if (name == "workflow.json") chosen = name;
  }
  if (!chosen) {
    for (const std::string& name : names) {
      if (text::ascii_lower(name).ends_with("workflow.json")) {
        chosen = name;
        break;
      }
    }
  }
  if (!chosen) throw Error(400, "压缩包中没有 workflow.json");
  // One total for the document and its resources together.
  ContentCap cap{ctx.max_import_bytes, kTooLargeToImport};
  Unpacked out;
  out.doc = parse_workflow_text(read_workflow_document(archive, *chosen, cap));
  // Tested before the folder is created, so an unusable document leaves nothing on the disk.
  if (!out.doc.is_object() && !out.doc.is_array())
    throw std::runtime_error("workflow document is neither an object nor an array");

  const Locations& loc = ctx.locations;
  // The random part keeps two imports within the same second in separate folders, which the
  // cleanup below depends on.
  const fs::path folder = loc.output_input_dir / ("workflow_import_" + timeutil::local_stamp("%Y%m%d-%H%M%S") + "_" +
                                                  ids::random_hex(16).substr(0, 6));
  fs::create_directories(folder);
  std::vector<fs::path> made;
  try {
    unpack_resources(archive, names, out, folder, loc, cap, made);
  } catch (...) {
    // A failed import leaves nothing: none of the files it unpacked, and no folder. Each goes by
    // its name (no listing, which would need a descriptor the failure may have used up).
    std::error_code ec;
    // Removal errors are ignored so that the first failure is the one that reaches the caller.
    for (const fs::path& file : made) fs::remove(file, ec);
    // A plain remove deletes only an empty folder, so it must follow the removal of the files.
    fs::remove(folder, ec);
    throw;
  }
  return out;
}

}  // namespace

Response import_canvas_workflow_route(Request& request, const CanvasArchiveContext& ctx) {
  http::Binder binder(request);
  const std::optional<http::UploadedFile> file = binder.file("file");
  binder.finish();
  const std::string_view bytes = file->content;
  if (bytes.empty()) throw Error(400, "文件为空");
  const std::string lower_name = text::ascii_lower(file->filename);
  // Zip files start with the letters PK, so an archive under another file name is unpacked as
  // well.
  const bool is_archive = lower_name.ends_with(".zip") || bytes.starts_with("PK");
  Unpacked unpacked;
  try {
    if (is_archive) {
      unpacked = unpack_archive(bytes, ctx);
    } else {
      unpacked.doc = parse_workflow_text(bytes);
    }
  } catch (const Error&) {
    // Passed on as it is, so a 413 from a cap keeps its status and does not end up as one of the
    // 400 answers below.
    throw;
  } catch (const zip::ZipUnreadable&) {
    throw Error(400, "无法读取压缩包");
  } catch (const std::system_error& e) {
    // The storage failing (a full disk, no descriptor) is no fault of the file; and the
    // machine's paths stay out of the answer.
    if (files::is_storage_failure(e.code())) throw files::storage_error(e.code(), files::StorageUse::Write);
    throw Error(400, std::string("无法解析工作流文件：") + e.code().message());
  } catch (const std::exception& e) {
    throw Error(400, std::string("无法解析工作流文件：") + e.what());
  }
  Json doc = std::move(unpacked.doc);
  // A bare array is taken as the list of nodes, so the code below deals with one shape.
  if (doc.is_array()) doc = Json{{"nodes", std::move(doc)}, {"connections", Json::array()}};
  if (!doc.is_object()) throw Error(400, "工作流格式不正确");
  Json nodes = value::get(doc, "nodes") ? doc["nodes"] : Json(nullptr);
  Json connections = value::get(doc, "connections") ? doc["connections"] : Json(nullptr);
  const Json* workflow = value::get(doc, "workflow");
  // A document may hold its content under "workflow". That is looked at only when the outer nodes
  // are missing or null, and the connections then come from there too, since both lists belong
  // together.
  if (nodes.is_null() && workflow != nullptr && workflow->is_object()) {
    nodes = value::get(*workflow, "nodes") ? (*workflow)["nodes"] : Json(nullptr);
    connections = value::get(*workflow, "connections") ? (*workflow)["connections"] : Json(nullptr);
  }
  if (!nodes.is_array()) throw Error(400, "工作流 JSON 缺少 nodes");
  // Nodes without connections make a valid workflow, so a missing list is not refused as missing
  // nodes are.
  if (!connections.is_array()) connections = Json::array();
  // Plain JSON and archives without resources have no mapping and keep their texts as they are.
  if (!unpacked.mapping.empty()) {
    nodes = helpers::canvas_workflow_replace_strings(nodes, unpacked.mapping);
    connections = helpers::canvas_workflow_replace_strings(connections, unpacked.mapping);
  }
  const Json* resources = value::get(doc, "resources");
  Json reply = Json::object();
  // Nodes and connections are copied into the payload here; they may only be moved into the reply
  // after this.
  reply["workflow"] = canvas_workflow_payload(nodes, connections, value::is_empty(resources) ? Json::array() : *resources,
                                              now_of(ctx));
  reply["nodes"] = std::move(nodes);
  reply["connections"] = std::move(connections);
  reply["resource_map"] = std::move(unpacked.mapping);
  return Response::json(reply);
}

// ---- smart-canvas group export ----

fs::path smart_group_export_folder(std::string_view folder, std::string_view group_name,
                                   const CanvasArchiveContext& ctx) {
  const std::string wanted(text::trim(folder));
  fs::path target;
  if (!wanted.empty()) {
    std::string expanded = wanted;
    // Only the caller's own "~" is expanded: with the home folder /home/u, "~/out" becomes
    // "/home/u/out", while "~other/out" stays as written. Without a known home folder the "~"
    // stays too.
    if (wanted == "~" || wanted.starts_with("~/")) {
      const std::string home = ctx.home_dir ? ctx.home_dir() : std::string();
      if (!home.empty()) expanded = home + wanted.substr(1);
    }
    // A relative folder is resolved against the working directory of the process, and "." and ".."
    // parts are folded away.
    target = fs::absolute(fs::path(expanded)).lexically_normal();
  } else {
    const std::string stamp = timeutil::local_stamp("%Y%m%d-%H%M%S");
    const std::string safe_group =
        helpers::sanitize_export_filename(group_name.empty() ? Json("group") : Json(std::string(group_name)), "group");
    // Without a wanted folder the export goes below the output folder, named after the group and
    // the local time.
    target = fs::absolute(ctx.locations.output_dir / "smart-groups" / (safe_group + "-" + stamp));
  }
  fs::create_directories(target);
  return target;
}

Response export_smart_canvas_group_route(Request& request, const CanvasArchiveContext& ctx) {
  const auto body = bound_body<models::SmartCanvasGroupExportRequest>(request);
  // Any folder of this computer may be named: only this machine's own pages may do so.
  if (!text::trim(body.folder).empty() && !http::security::is_loopback_peer(request.peer_address))
    throw Error(403, "仅限本机访问");
  // Has to follow the test above, because this call creates the folder. Both trim the name, so one
  // made of blanks counts as no folder in either place.
  const fs::path target = smart_group_export_folder(body.folder, body.group_name, ctx);
  UniqueNames names;
  std::size_t count = 0;
  int text_index = 1;
  const std::size_t n = std::min(body.items.size(), kGroupExportLimit);
  for (std::size_t i = 0; i < n; ++i) {
    const models::SmartCanvasGroupExportItem& item = body.items[i];
    if (text::lower(item.kind) == "text") {
      if (text::trim(item.text).empty()) continue;
      // The number advances with each exported text, named or not: if the first text has a name
      // and the second has none, the second becomes "2.txt".
      const std::string numbered = std::to_string(text_index) + ".txt";
      std::string base = helpers::sanitize_export_filename(item.name.empty() ? numbered : item.name, numbered);
      if (!ends_with_ci(base, ".txt")) base += ".txt";
      ++text_index;
      // Text files are written with CR LF line ends; a name already in the folder is never replaced.
      const std::string content = text::replace_all(item.text, "\n", "\r\n");
      // The callback creates the file with its content in the same step that reserves the name, so
      // nothing is left to write afterwards.
      names.claim(base, [&](const std::string& candidate) { return files::create_exclusive(target / candidate, content); });
      ++count;
      continue;
    }
    const std::optional<fs::path> source = media::output_file_from_url(ctx.locations, item.url);
    if (!source || !is_regular(*source)) continue;
    const std::string own = source->filename().string();
    std::string base = helpers::sanitize_export_filename(item.name.empty() ? own : item.name, own);
    auto [stem, extension] = UniqueNames::split_extension(base);
    if (extension.empty()) {
      // A name without an extension takes that of the source: "cover" for a source a3.png becomes
      // "cover.png", or "cover.bin" when the source has none either.
      extension = UniqueNames::split_extension(own).second;
      if (extension.empty()) extension = ".bin";
      base = stem + extension;
    }
    // Creating the empty file reserves the name against other writers; the copy below then fills
    // it.
    const std::string out_name =
        names.claim(base, [&](const std::string& candidate) { return files::create_exclusive(target / candidate); });
    const fs::path out = target / out_name;
    // Overwriting is needed because the file reserved above already exists, and it can only
    // replace that one.
    fs::copy_file(*source, out, fs::copy_options::overwrite_existing);
    // Set after the copy, since writing the content would change the time again.
    fs::last_write_time(out, fs::last_write_time(*source));
    fs::permissions(out, fs::status(*source).permissions());
    ++count;
  }
  if (count == 0) throw Error(404, "没有可导出的内容");
  Json reply = Json::object();
  reply["ok"] = true;
  reply["folder"] = target.string();
  reply["count"] = count;
  return Response::json(reply);
}

}  // namespace morvat::documents
