/*
 * Keeps canvases as one JSON file each in a folder and answers lists from summaries held in
 * memory. Changes run under one lock from reading to writing, while plain loads take no lock and
 * rely on files being replaced atomically. A summary or a remembered reply text is reused only
 * while the file's stamp is the same and had settled when it was read. Listing first brings the
 * summaries up to date with the folder, then removes expired trash, then sorts. The names in
 * order_ and the keys of summaries_ must always match, because the loops look names up with at().
 */
#include "documents/canvas_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/json_paths.hpp"
#include "core/parallel.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/value.hpp"
#include "helpers/canvas_values.hpp"

namespace morvat::documents {

namespace {

constexpr std::array<std::string_view, 10> kCanvasColors = {
    "", "pink", "amber", "blue", "violet", "green", "slate", "orange", "teal", "red"};

const json::DumpOptions kLayout{.indent = 2};

Json stored_or(const Json& doc, std::string_view key, Json fallback) {
  const Json* v = value::get(doc, key);
  return v != nullptr ? *v : std::move(fallback);
}

bool is_set(const Json& doc, std::string_view key) { return !value::is_empty(value::get(doc, key)); }

}  // namespace

// Drops characters rather than refusing them: "../a b" becomes "ab". With dots and slashes gone,
// the file name stays directly inside the canvas folder. Different ids can clean to the same name.
// An id with nothing left, or still too long, is a 400.
std::string clean_canvas_id(const Json& canvas_id) {
  std::string cleaned;
  if (!value::is_empty(canvas_id)) {
    for (char c : value::text_form(canvas_id)) {
      const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-';
      if (keep) cleaned.push_back(c);
    }
  }
  if (cleaned.empty() || cleaned.size() > kCanvasIdMaxLength) throw Error(400, kCanvasBadId);
  return cleaned;
}

// " Pink " becomes "pink"; a colour outside the list becomes "", the same as no colour.
std::string normalize_canvas_color(const Json& value) {
  if (value::is_empty(value)) return "";
  std::string color = text::lower(text::trim(value::text_form(value)));
  for (std::string_view allowed : kCanvasColors)
    if (color == allowed) return color;
  return "";
}

// Reads a stored time leniently: missing or empty is 0, true is 1, 12.9 is cut to 12, and " +5 "
// is 5. Text such as "12.5" or "abc" gives no value, which callers must keep apart from 0.
std::optional<std::int64_t> canvas_time(const Json* value) {
  if (value::is_empty(value)) return 0;
  if (value->is_boolean()) return 1;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_float()) {
    const double d = std::trunc(value->get<double>());
    // The bound lies just under the largest 64-bit integer, so the cast below can't overflow,
    // which would be undefined behaviour.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (value->is_string()) {
    const std::string_view s = text::trim(value->get_ref<const std::string&>());
    std::int64_t out = 0;
    const char* begin = s.data() + (!s.empty() && s.front() == '+' ? 1 : 0);
    const auto [end, ec] = std::from_chars(begin, s.data() + s.size(), out);
    if (ec == std::errc() && end == s.data() + s.size() && begin != end) return out;
  }
  return std::nullopt;
}

namespace {

// The members canvas_record reads (beside the nodes, which it counts).
constexpr std::array<std::string_view, 10> kRecordKeys = {"id",         "title",      "icon",      "kind",
                                                          "owner",      "color",      "pinned",    "created_at",
                                                          "updated_at", "deleted_at"};

// A missing or malformed node list counts as 0, so the canvas can still be listed.
std::size_t node_count_of(const Json& doc) {
  const Json* nodes = value::get(doc, "nodes");
  return nodes != nullptr && nodes->is_array() ? nodes->size() : 0;
}

// The record from the members of kRecordKeys (a document, or a head) and the node count.
Json record_of(const Json& doc, std::size_t node_count) {
  Json r = Json::object();
  r["id"] = stored_or(doc, "id", nullptr);
  r["title"] = stored_or(doc, "title", "未命名画布");
  r["icon"] = stored_or(doc, "icon", "🧩");
  r["kind"] = helpers::normalize_canvas_kind(stored_or(doc, "kind", "classic"));
  const Json* owner = value::get(doc, "owner");
  r["owner"] = value::is_empty(owner) ? std::string() : text::cp_cut(value::text_form(*owner), 40);
  r["color"] = normalize_canvas_color(stored_or(doc, "color", nullptr));
  r["pinned"] = is_set(doc, "pinned");
  r["created_at"] = stored_or(doc, "created_at", 0);
  r["updated_at"] = stored_or(doc, "updated_at", 0);
  r["deleted_at"] = stored_or(doc, "deleted_at", 0);
  r["node_count"] = node_count;
  return r;
}

}  // namespace

Json canvas_record(const Json& doc) { return record_of(doc, node_count_of(doc)); }

// Builds only the members named in kRecordKeys and counts the nodes without building them. A
// member newly read by record_of or summarize must be added to that list too; otherwise records
// made from files would lack it while those made from whole documents have it.
CanvasHead canvas_head(const json::View& doc) {
  CanvasHead head;
  for (std::string_view key : kRecordKeys) {
    if (const std::optional<json::View> v = doc.member(key)) head.members[std::string(key)] = v->build();
  }
  if (const std::optional<json::View> nodes = doc.member("nodes"); nodes && nodes->is_array())
    nodes->each_element([&head](const json::View&) { ++head.node_count; });
  return head;
}

Json canvas_record(const CanvasHead& head) { return record_of(head.members, head.node_count); }

// The mutex belongs to the caller and must outlive the store. An empty clock means the system time
// in milliseconds.
CanvasStore::CanvasStore(fs::path dir, std::mutex& lock, Clock clock)
    : dir_(std::move(dir)), lock_(lock), clock_(clock ? std::move(clock) : Clock(&timeutil::now_ms)) {}

fs::path CanvasStore::canvas_path(const Json& canvas_id) const {
  return dir_ / (clean_canvas_id(canvas_id) + ".json");
}

// An empty title or icon gets a default that depends on the kind. The document is built before the
// lock is taken, so only the write itself is guarded.
Json CanvasStore::new_canvas(const std::string& title, const std::string& icon, const std::string& kind) {
  const std::int64_t timestamp = clock_();
  const std::string canvas_kind = helpers::normalize_canvas_kind(kind);
  const bool smart = canvas_kind == "smart";
  Json doc = Json::object();
  doc["id"] = ids::uuid4_hex();
  doc["title"] = text::cp_cut(!title.empty() ? title : (smart ? "智能画布" : "未命名画布"), 80);
  doc["icon"] = text::cp_cut(!icon.empty() ? icon : (smart ? "sparkles" : "🧩"), 32);
  doc["kind"] = canvas_kind;
  doc["owner"] = "";
  doc["color"] = "";
  doc["pinned"] = false;
  doc["created_at"] = timestamp;
  doc["updated_at"] = timestamp;
  doc["nodes"] = Json::array();
  doc["connections"] = Json::array();
  doc["viewport"] = Json{{"x", 0}, {"y", 0}, {"scale", 1}};
  doc["updated_at"] = clock_();  // a second reading, just before the write (no stored version yet)
  std::lock_guard guard(lock_);
  write_locked(doc, false);
  return doc;
}

std::optional<std::string> read_canvas_file(const fs::path& path, files::Stamp* stamp) {
  // O_NOFOLLOW makes a link fail with ELOOP, which counts as no canvas, and O_NONBLOCK keeps a
  // named pipe from hanging the open. The type check uses fstat on the open descriptor, so it is
  // about the very file that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "open " + path.string());
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "stat " + path.string());
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  // Taken before the content is read. If the file changes in between, the stamp is the older one
  // and the next comparison fails, so newer text is never held back by a matching stamp.
  if (stamp != nullptr) *stamp = files::stamp_of(st, path);
  std::string out;
  // Spare room is reserved past the text so that load can parse it in place; a file that grew may
  // use that room up.
  out.reserve(static_cast<std::size_t>(st.st_size) + json::kParsePadding);
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  char more[4096];  // a file that grew since the look is read to its end all the same
  // For a 100-byte file the first read may bring all 100, and the next goes into the side buffer
  // and returns 0, which ends the loop. A file that shrank ends early and is cut to what was read.
  for (;;) {
    const bool inside = got < out.size();
    const ssize_t n = inside ? ::read(fd, out.data() + got, out.size() - got) : ::read(fd, more, sizeof more);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read " + path.string());
    if (n == 0) break;
    if (!inside) out.append(more, static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// Takes no lock, so it can run inside a change. A missing file and a canvas in the trash are both
// 404 but with different messages; a file that holds no JSON object is a runtime error.
Json CanvasStore::load(const Json& canvas_id, bool include_trashed, std::span<const std::string_view> unread,
                       files::Stamp* stamp) const {
  const fs::path path = canvas_path(canvas_id);
  const std::optional<std::string> bytes = read_canvas_file(path, stamp);
  if (!bytes) throw Error(404, kCanvasNotFound);
  const json::ParseOptions options = files::store_parse_options({.unread_members = unread});
  // parse_padded needs the spare room behind the text; when the file used it up, the ordinary
  // parse is taken.
  Json doc = bytes->capacity() >= bytes->size() + json::kParsePadding ? json::parse_padded(*bytes, options)
                                                                      : json::parse(*bytes, options);
  if (!doc.is_object()) throw std::runtime_error("canvas file holds no JSON object: " + path.string());
  if (!include_trashed && is_set(doc, "deleted_at")) throw Error(404, kCanvasInTrash);
  return doc;
}

Json CanvasStore::load_canvas(const Json& canvas_id) const { return load(canvas_id, false); }
Json CanvasStore::load_canvas_any(const Json& canvas_id) const { return load(canvas_id, true); }

// Returns the text made from a live canvas, remembered between calls. The memory is keyed by file
// name and stamp, not by `make`, so callers must pass functions that give the same text for the
// same document. A canvas moved to the trash is rewritten, so its old text no longer matches and
// load refuses it.
std::shared_ptr<const std::string> CanvasStore::live_canvas_text(const Json& canvas_id, const TextOf& make) {
  const fs::path path = canvas_path(canvas_id);
  const std::string name = path.filename().string();
  // Taken before the stamp: a text whose stamp was not settled when read is made again.
  const std::int64_t began = files::now_ns();
  if (const std::optional<Signature> now = signature_of(path)) {
    std::lock_guard guard(texts_lock_);
    for (const RememberedText& t : texts_) {
      if (t.name == name && t.settled && t.signature == *now) return t.text;
    }
  }
  // The texts lock is not held while loading and building, so a large canvas doesn't hold up the
  // others. Two callers may build the same text at once; the later one replaces the earlier entry.
  Signature read_from;
  Json doc = load(canvas_id, false, {}, &read_from);
  auto text = std::make_shared<const std::string>(make(std::move(doc)));
  std::lock_guard guard(texts_lock_);
  std::erase_if(texts_, [&name](const RememberedText& t) { return t.name == name; });
  // A text bigger than the whole budget is returned but not remembered, since it would push out
  // every other text and still not fit.
  if (text->size() > kRememberedBytes) return text;
  std::size_t total = text->size();
  for (const RememberedText& t : texts_) total += t.text->size();
  // The total already includes the new text. Entries leave from the front, oldest stored first; a
  // hit does not move an entry back.
  while (!texts_.empty() && (texts_.size() == kRememberedTexts || total > kRememberedBytes)) {
    total -= texts_.front().text->size();
    texts_.erase(texts_.begin());
  }
  texts_.push_back(RememberedText{name, read_from, files::settled(read_from, began), text});
  return text;
}

// The lock covers reading, changing and writing, so two updates can't overwrite each other's work.
// It is not recursive: `change` must not call a store method that locks, such as update, purge or
// a listing. When `change` throws, nothing is written. The returned document carries the new
// update time if one was set.
Json CanvasStore::update(const Json& canvas_id, bool include_trashed, const Change& change,
                         std::span<const std::string_view> replaced) {
  std::lock_guard guard(lock_);
  Json doc = load(canvas_id, include_trashed, replaced);
  const Write write = change(doc);
  if (write != Write::None) write_locked(doc, write == Write::Stamp);
  return doc;
}

// Call with the lock held. The file name comes from the document's own id, not from the id in the
// request. A failed write throws before the summaries are touched.
void CanvasStore::write_locked(Json& doc, bool stamp) {
  const Json* id = value::get(doc, "id");
  if (id == nullptr) throw std::runtime_error("canvas document without id");
  const fs::path path = canvas_path(*id);
  if (stamp) {
    // Later than the stored time even within one millisecond: a second save from the same base
    // must meet a newer stored time and be refused.
    const std::int64_t previous = canvas_time(value::get(doc, "updated_at")).value_or(0);
    // With a stored time of 1000 and a clock at 1000, or even set back to 990, the new time is
    // 1001.
    doc["updated_at"] = std::max(clock_(), previous + 1);
  }
  files::write_json_atomic(path, doc, kLayout);
  const std::optional<Signature> signature = signature_of(path);
  if (!signature) return;  // the next listing reads it again
  const std::string name = path.filename().string();
  // A new name goes to the end for now; the next refresh puts the names in folder order.
  if (!summaries_.contains(name)) order_.push_back(name);
  summaries_[name] = summarize(doc, node_count_of(doc), *signature);
}

// Removes the file without reading it, and a file already gone is no error. The summary and the
// name are dropped together, so later loops over the names find no gap.
void CanvasStore::purge(const Json& canvas_id) {
  const fs::path path = canvas_path(canvas_id);
  std::lock_guard guard(lock_);
  std::error_code ec;
  if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
    throw std::system_error(ec, "remove " + path.string());
  const std::string name = path.filename().string();
  summaries_.erase(name);
  std::erase(order_, name);
}

std::optional<CanvasStore::Signature> CanvasStore::signature_of(const fs::path& path) {
  // lstat: a link in the folder is no canvas, whatever it points at.
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return files::stamp_of(st, path);
}

// `trashed` and `deleted_at` are kept apart: a deletion mark that is no number still hides the
// canvas from the live list, but gives no time, so clean-up leaves it alone. The sort time falls
// back to the creation time when there is no update time.
CanvasStore::Summary CanvasStore::summarize(const Json& doc, std::size_t node_count, const Signature& signature) {
  Summary s;
  s.signature = signature;
  s.readable = true;
  s.record = record_of(doc, node_count);
  s.trashed = is_set(doc, "deleted_at");
  s.deleted_at = canvas_time(value::get(doc, "deleted_at"));
  const Json* updated = value::get(doc, "updated_at");
  s.sort_time = canvas_time(value::is_empty(updated) ? value::get(doc, "created_at") : updated).value_or(0);
  return s;
}

// Call with the lock held. Works in three steps: stamp every canvas file, read those whose summary
// can't be reused, then build new tables and swap them in. The old tables stay whole until the
// reads are over. Files that have vanished drop out because they were not listed.
void CanvasStore::refresh_locked() {
  struct Listed {
    std::string name;
    fs::path path;
    Signature signature;
    std::int64_t began;  // when its reading began, for the settling rule
    bool known;
  };
  std::vector<Listed> listed;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(".json")) continue;
    const std::int64_t began = files::now_ns();  // before the stamp
    const std::optional<Signature> found = signature_of(entry.path());
    if (!found) continue;
    auto known = summaries_.find(name);
    // A summary stands on the stamp alone once that was settled; else the file is read again.
    const bool same = known != summaries_.end() && known->second.settled && known->second.signature == *found;
    listed.push_back({std::move(name), entry.path(), *found, began, same});
  }
  // The changed files are read on the machine's cores (a first listing reads them all). A read
  // the storage fails escapes, and nothing is remembered: the canvas is no unreadable one, and
  // the next listing reads it again.
  std::vector<std::size_t> to_read;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (!listed[i].known) to_read.push_back(i);
  }
  std::vector<Summary> read(to_read.size());
  // The threads need no lock: the results are sized beforehand and each index writes only its own
  // slot, while the list and the old summaries are not changed.
  parallel::for_each_index(to_read.size(), parallel::kFilesPerThread, [&](std::size_t r) {
    const Listed& file = listed[to_read[r]];
    const std::optional<std::string> bytes = read_canvas_file(file.path);
    Summary s;
    try {
      if (!bytes) throw std::runtime_error("no regular file");
      // Only the head is built: a summary reads no node.
      files::read_store_text(*bytes, [&](const json::View& doc) {
        if (!doc.is_object()) return;
        const CanvasHead head = canvas_head(doc);
        s = summarize(head.members, head.node_count, file.signature);
      });
    } catch (const std::exception&) {
      // unreadable: passed over by the lists and the clean-up, and left in place
    }
    // Set for unreadable files too, so that a broken file is not parsed again at every listing
    // once its stamp has settled.
    s.signature = file.signature;
    s.settled = files::settled(file.signature, file.began);
    read[r] = std::move(s);
  });
  std::unordered_map<std::string, Summary> next;
  std::vector<std::string> names;
  names.reserve(listed.size());
  std::size_t r = 0;
  // The results were collected in listing order, so one counter is enough. With a known, b and c
  // changed, to_read is {1, 2}, and b takes read[0] and c takes read[1].
  for (Listed& file : listed) {
    if (file.known) {
      next.emplace(file.name, std::move(summaries_.find(file.name)->second));
    } else {
      next.emplace(file.name, std::move(read[r++]));
    }
    names.push_back(std::move(file.name));
  }
  summaries_ = std::move(next);
  order_ = std::move(names);
}

// Call right after refresh_locked under the same lock: it decides on the summaries alone and does
// not open the files again.
void CanvasStore::cleanup_locked() {
  const std::int64_t cutoff = clock_() - CANVAS_TRASH_RETENTION_MS;
  std::vector<std::string> kept;
  kept.reserve(order_.size());
  for (std::string& name : order_) {
    const Summary& s = summaries_.at(name);
    // The comparison is strict: with a cutoff of 1000, a canvas deleted at 999 goes and one
    // deleted at 1000 stays. Unreadable files and marks without a usable time are kept.
    if (s.readable && s.deleted_at && *s.deleted_at != 0 && *s.deleted_at < cutoff) {
      std::error_code ec;
      // When the removal fails, the name and summary stay and the next listing tries again.
      if (fs::remove(dir_ / name, ec)) {
        summaries_.erase(name);
        continue;
      }
    }
    kept.push_back(std::move(name));
  }
  order_ = std::move(kept);
}

void CanvasStore::cleanup_expired_canvas_trash() {
  std::lock_guard guard(lock_);
  refresh_locked();
  cleanup_locked();
}

Json CanvasStore::records(bool trashed) {
  struct Row {
    std::int64_t rank;
    std::int64_t time;
    Json record;
  };
  std::vector<Row> rows;
  {
    // The records are copied out under the lock; sorting and building the reply need it no longer.
    std::lock_guard guard(lock_);
    refresh_locked();
    cleanup_locked();
    for (const std::string& name : order_) {
      const Summary& s = summaries_.at(name);
      if (!s.readable || s.trashed != trashed) continue;
      if (trashed) {
        rows.push_back({0, canvas_time(&s.record.at("deleted_at")).value_or(0), s.record});
      } else {
        // Pinned canvases get rank 0 and so come before the rest, whatever their times. In the
        // trash every row has rank 0, and only the deletion time counts.
        rows.push_back({s.record.at("pinned").get<bool>() ? 0 : 1, s.sort_time, s.record});
      }
    }
  }
  // Newest first within a rank. The sort is stable, so canvases with equal times keep the order in
  // which the folder was listed.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.time > b.time;
  });
  Json out = Json::array();
  for (Row& row : rows) out.push_back(std::move(row.record));
  return out;
}

// The result holds trashed and unreadable files as well as live ones, so the caller has to sort
// them out. The stamps let it tell which files have changed since its last look.
std::vector<CanvasStore::ListedFile> CanvasStore::files_after_cleanup() {
  std::lock_guard guard(lock_);
  refresh_locked();
  cleanup_locked();
  std::vector<ListedFile> out;
  out.reserve(order_.size());
  for (const std::string& name : order_) out.push_back({name, summaries_.at(name).signature});
  return out;
}

Json CanvasStore::list_canvases() { return records(false); }
Json CanvasStore::list_deleted_canvases() { return records(true); }

}  // namespace morvat::documents
