#pragma once
// The asset-library document data/asset_library.json: its default form, the repairs every load
// and save applies, the library lookup, and the folding of the results folder into the active
// library. AssetLibraryStore is the file's only reader and writer: one mutex is held from each
// load through its changes to the save, and saves replace the file atomically.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/file_stamp.hpp"
#include "core/json.hpp"
#include "core/locations.hpp"
#include "diagnostics/console.hpp"

namespace morvat::diagnostics {
class ConnectionManager;
}  // namespace morvat::diagnostics

namespace morvat::http {
class Response;
}  // namespace morvat::http

namespace morvat::libraries {

// A new document of a first start: the library "default" with its four categories.
Json default_asset_library();

// Repairs `lib` in place and returns it: the single-library form and any non-object become the
// default library, ids and names are cleaned, the default library regains its video and workflow
// categories, old avatar fields fold into `registrations`, the active library and its category
// mirror are set, `updated_at` is an integer, items are newest first. Stored shapes that break the
// document (a library, category or item that is no object, an `items` that is no list, an
// `updated_at` without an integer) are repaired: the member dropped, `[]`, the current time; each
// repair is described in `repairs` when given.
Json& normalize_asset_library(Json& lib, std::vector<std::string>* repairs = nullptr);

// Moves an item's old flat avatar fields into `registrations[platform]` and removes them.
void migrate_asset_item_registrations(Json& item);

// The library with this id (trimmed; empty: the active one), else the first library. `lib` is a
// loaded (normalised) document; one without a list of libraries is normalised first. The result
// points into `lib`: do not keep it across an insertion into `libraries` or a reload.
Json* find_asset_library(Json& lib, std::string_view library_id = {});
// The same in a document that is only read: one without a list of libraries has none (nullptr).
const Json* find_asset_library(const Json& lib, std::string_view library_id = {});

// The first category with this id in the library that find_asset_library chooses, or nullptr.
Json* find_asset_category_in_library(Json& lib, std::string_view category_id, std::string_view library_id = {});

// The first category with this id in any library (only those whose id is `library_id`, trimmed,
// when that is not empty; no fallback), with its library; {nullptr, nullptr} when none.
struct AssetCategoryRef {
  Json* library = nullptr;
  Json* category = nullptr;
};
AssetCategoryRef find_asset_category_with_library(Json& lib, std::string_view category_id,
                                                  std::string_view library_id = {});

// The id the results fold gives the entry of a results-folder URL: "legacy_output_" and the first
// 16 hex digits of the URL's SHA-1, so one file has one id in every library.
std::string output_item_id(std::string_view url);

// True for an entry that the results fold made: its URL points into the results folder at a
// picture or video, its id and `source` are the fold's, and it sits in `library`'s generated
// category of its kind (the one the fold fills), so nobody placed it there. Such an entry only
// indexes its file; an item the user moved elsewhere holds it. `category` must be an element of
// `library`'s `categories` (it is compared by address).
bool is_folded_output_entry(const Json& library, const Json& category, const Json& item);

// The categories that the top-level "categories" copies: the active library's (the library whose
// id is the active one, else the first), or nullptr for a document without libraries.
const Json* active_asset_categories(const Json& doc);

// {"library": <library>, then `members` (",\"key\":value"...)}, application/json: the answer of
// the routes around the document's kept text, sent from that text itself. The writers answered by
// one save and the readers of one text all send that one text, none a copy of it (each copy would
// be the size of the document's whole reply).
http::Response asset_library_response(std::shared_ptr<const std::string> library, std::string members = {});

// The document's two texts: the file's (two-space layout, UTF-8 kept) and the reply's (compact),
// with the top-level "categories" written as a copy of the active library's categories, whatever
// the document holds there. The sizes are those the texts are likely to take (the last ones).
struct AssetLibraryTexts {
  std::string file;
  std::string reply;
};
// Takes the file's text in pieces, in order, as they are made (on the thread that makes them; an
// exception it throws goes on), so a save writes the file while the rest of it and the reply are
// made. A piece stays as it is once handed over.
using AssetLibraryFilePieces = std::function<void(std::shared_ptr<const std::string>)>;
// With `file_pieces` the file's text goes there and `file` stays empty.
AssetLibraryTexts asset_library_texts(const Json& doc, bool with_file = true, std::size_t file_size = 0,
                                      std::size_t reply_size = 0, const AssetLibraryFilePieces& file_pieces = {});

class AssetLibraryStore {
 public:
  // `live_updates` (may be null) hears "asset_library_updated" after every save and every fold
  // whose save waits.
  AssetLibraryStore(const Locations& loc, diagnostics::ConnectionManager* live_updates,
                    diagnostics::LineSink console = diagnostics::stdout_lines());
  ~AssetLibraryStore();  // finish()
  AssetLibraryStore(const AssetLibraryStore&) = delete;
  AssetLibraryStore& operator=(const AssetLibraryStore&) = delete;

  // One load, its changes and saves, with the store's lock held throughout. The document is the
  // store's own, kept between sessions while the file is unchanged (no copy per request): read it
  // through view(), change it through doc() and save(). Its top-level "categories" is null: the
  // copy of the active library's categories is written by the save and by text(), never held.
  class Session {
   public:
    Session(Session&& other) noexcept;
    Session& operator=(Session&&) = delete;
    ~Session();

    const Json& view() const { return *doc_; }
    // A session that took the document to change it and ends without a save leaves it to be read
    // from the file again at the next open, unless it is as it was after all.
    Json& doc() {
      touched_ = true;
      return *doc_;
    }
    // Folds the results folder into the active library (saving when anything changed) and returns
    // the number of files added.
    std::int64_t reconcile();
    // Returns once a save that holds this session's changes is on disk; throws only when the file
    // was not replaced (a save that failed wrote nothing). Changes of sessions that came while a
    // save ran go into one next save together, made by the store's saver once no session waits
    // for the lock; the lock is let go while this waits and held again when it returns.
    void save();
    // Whether the document was read whole from the file (or there was none): no repair and no
    // default document in place of an unreadable file, so what it lacks is not in the file.
    bool read_whole() const { return store_->loaded_whole_; }
    // The document as the routes answer it under "library" (compact JSON, the top-level copy of
    // the active library's categories included), kept while the document is unchanged.
    std::shared_ptr<const std::string> text();

   private:
    friend class AssetLibraryStore;
    explicit Session(AssetLibraryStore& store);
    std::unique_lock<std::mutex> lock_;
    AssetLibraryStore* store_;
    Json* doc_;
    bool touched_ = false;
    bool saved_ = false;
  };

  // Locks and loads: a missing file is created with the default document (not folded); a file
  // that is not UTF-8 JSON (or a folder in its place) gives the default document (and is kept as
  // a backup before the next save replaces it); otherwise the normalised document with the
  // results folder folded in. A read the storage fails throws std::system_error; nothing is
  // written then. The parsed document is kept while the file keeps its stamp (a write within the
  // file system's time step that left the stamp as it was is found by the file's content), and
  // the folder listing while the results folder keeps its stamp.
  Session open();

  // The start's tidy-up has the library before any request does, its saves' waits included:
  // once sessions are held back (before the server serves), open() waits and published_text()
  // gives nothing until let_sessions_in (the tidy-up's end, or the stop's should it never run).
  // The tidy-up's own sessions are opened ahead of them.
  void hold_sessions_back();
  Session open_ahead();
  void let_sessions_in() noexcept;

  // The document's reply text as the last session left it, when the file and the results folder
  // are as they were then and a fold would find nothing to do; else nullptr (then open()). For a
  // reader that need not wait for a session at work.
  std::shared_ptr<const std::string> published_text();

  // The store's last step, at the stop: the saver's running round ends, and a fold that waits
  // for its save is written; sessions that save afterwards write in turn. Idempotent.
  void finish() noexcept;

  // Writes a fold of the results folder that waits for its save (see reconcile), now. The saver
  // writes it once no session was opened for `quiet` (and the next change's save holds it anyway).
  void save_pending();
  void set_quiet_save_after(std::chrono::milliseconds quiet);
  // The reply's text is let go once the library was not used (no session, no reader) for
  // `unused`, and kept packed (zstd) instead: at 100x 95 MB become 6 MB, unpacked again for the
  // next reader in some 60 ms, where making it anew from the document takes some 200 ms.
  void set_pack_after(std::chrono::milliseconds unused);

  // The parsed document is the largest thing the program keeps (some 340 MB at 100x, for a 90 MB
  // reply text): once no session opened the store for `unused` it is let go, and the next session
  // builds it again from the packed reply text (some 0.5 s at 100x). The file, the packed text and
  // a fold that waits for its save are kept as they were.
  void set_let_go_after(std::chrono::milliseconds unused);
  // Lets the parsed document go now (the start's tidy-up and first reads need it no more) unless
  // sessions wait for the store or changes wait for their save; true when it was let go.
  bool let_go_document();

  // A read of the file's content for a kept reading's comparison: its digest (the SHA-256 of each
  // 16 MiB block, made on the cores at once) and when it began.
  struct ContentReading {
    std::int64_t started = 0;
    std::string digest;
  };

 private:
  struct Kept;
  struct Listing;
  struct Confirming {
    files::Stamp stamp;
    std::future<ContentReading> reading;
  };

  Json& load_locked();
  bool confirm_kept_locked(const files::Stamp& stamp);
  void forget_locked() noexcept;
  void changed_locked() noexcept;
  void withdraw_locked() noexcept;
  std::int64_t reconcile_locked(bool may_skip);
  const Listing& listing_locked();
  void save_locked();
  void announce(std::int64_t updated_at) noexcept;
  void publish_after_round_locked() noexcept;
  void hold_published_locked(bool hold) noexcept;
  void keep_own_write_locked(std::size_t file_size, std::string& reply, std::string& digest) noexcept;
  std::shared_ptr<const std::string> text_locked(bool keep);
  void publish_locked(bool folded = true) noexcept;
  bool pack_due_locked();
  void pack_locked() noexcept;
  bool may_let_go_locked() const;
  bool let_go_locked(Json& gone) noexcept;
  bool take_back_locked();
  void end_session_locked(bool touched) noexcept;
  void save_in_turn(std::unique_lock<std::mutex>& lock);
  bool waiting_for_save_locked() const { return requested_ > durable_; }
  bool answers_being_sent_locked() const;
  void saver_loop();

  const Locations& loc_;
  diagnostics::LineSink console_;
  diagnostics::ConnectionManager* live_updates_;
  std::mutex mutex_;
  // The removal of the file a save replaced (its last name, taken before the rename so that the
  // rename frees nothing): 144 MB of blocks cost about 0.1 s to free, which no request waits for.
  // A kill leaves the name to the start's sweep of temporaries.
  std::future<void> retiring_;
  bool last_load_failed_ = false;
  bool loaded_whole_ = false;
  Json doc_;                    // the document of the last load or save
  // doc_ was let go: it is the text kept_ packs (with "categories" null), built again at the next load.
  bool doc_let_go_ = false;
  std::unique_ptr<Kept> kept_;  // set while doc_ is what the file holds
  // The content read of the last save's file (whose stamp is not settled yet), made beside the
  // answers; a later read of the same stamp takes it instead of reading the file itself.
  std::optional<Confirming> confirming_;
  std::future<ContentReading> stale_confirming_;
  std::uint64_t version_ = 0;   // changes with every change of doc_
  std::size_t file_size_ = 0;   // of the last texts: room for the next ones
  std::size_t reply_size_ = 0;
  std::unique_ptr<Listing> listing_;
  struct Published {
    files::Stamp file;
    std::optional<files::Stamp> results;
    std::shared_ptr<const std::string> text;  // null while only the packed one is kept
    std::shared_ptr<const std::string> packed;
    // The store's own save is replacing the file: readers keep the text of the file as it was
    // until the new one is published.
    bool own_write = false;
  };
  std::mutex published_mutex_;  // only for published_, never held with anything else
  std::optional<Published> published_;
  // The document's version and the listing's generation when a fold last found nothing to do and
  // had looked at nothing but the listing: the same fold again would do nothing.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> folded_clean_;

  // Group commit. Each save() takes a ticket; the saver writes every ticket handed out so far in
  // one save and answers them together (durable_: the last ticket a save finished, failed or not).
  // While tickets wait, doc_ is the file and their changes: it is never read again from the file.
  std::uint64_t requested_ = 0;
  std::uint64_t durable_ = 0;
  struct FailedRound {
    std::uint64_t first, last;
    std::exception_ptr error;
  };
  // The last rounds whose save failed, in a ring that never allocates: the saver's bookkeeping
  // after a round must not fail, or the round's writers would never learn how it ended.
  std::array<FailedRound, 16> failed_{};
  std::size_t failed_next_ = 0;
  // Sessions waiting for the lock (open()) and answered sessions not yet holding it again: a
  // round waits for them, so that what they change goes into it.
  std::atomic<int> contenders_{0};
  // The texts handed to the sessions that saved since the last round began, alive while their
  // answers are being sent.
  std::vector<std::weak_ptr<const std::shared_ptr<const std::string>>> answers_;
  std::condition_variable saved_;  // a round finished
  std::condition_variable work_;   // a ticket waits, a session ended, or the store ends
  bool fold_unsaved_ = false;      // doc_ holds a fold the file lacks (rebuilt from the folder at a start)
  bool publish_due_ = false;       // a round saved: readers get its text once its sessions are done
  std::chrono::steady_clock::time_point last_open_{};
  std::atomic<std::chrono::steady_clock::rep> last_read_ns_{0};  // of published_text()
  std::chrono::milliseconds quiet_{std::chrono::seconds(30)};
  std::chrono::milliseconds pack_after_{std::chrono::seconds(1)};
  std::chrono::milliseconds let_go_after_{std::chrono::seconds(30)};
  bool stopping_ = false;
  std::atomic<bool> held_back_{false};  // see hold_sessions_back
  std::thread saver_;
};

}  // namespace morvat::libraries
