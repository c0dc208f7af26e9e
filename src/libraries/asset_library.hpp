#pragma once
// The asset-library document data/asset_library.json: its default form, the repairs every load
// and save applies, the library lookup, and the folding of the results folder into the active
// library. AssetLibraryStore is the file's only reader and writer: one mutex is held from each
// load through its changes to the save, and saves replace the file atomically.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_stamp.hpp"
#include "core/json.hpp"
#include "core/locations.hpp"
#include "diagnostics/console.hpp"

namespace morvat::diagnostics {
class ConnectionManager;
}  // namespace morvat::diagnostics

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

class AssetLibraryStore {
 public:
  // `live_updates` (may be null) hears "asset_library_updated" after every save.
  AssetLibraryStore(const Locations& loc, diagnostics::ConnectionManager* live_updates,
                    diagnostics::LineSink console = diagnostics::stdout_lines());

  // One load, its changes and saves, with the store's lock held throughout.
  class Session {
   public:
    Json& doc() { return doc_; }
    // Folds the results folder into the active library (saving when anything changed) and returns
    // the number of files added.
    std::int64_t reconcile();
    void save();

   private:
    friend class AssetLibraryStore;
    explicit Session(AssetLibraryStore& store);
    std::unique_lock<std::mutex> lock_;
    AssetLibraryStore* store_;
    Json doc_;
  };

  // Locks and loads: a missing file is created with the default document (not folded); a file
  // that is not UTF-8 JSON (or a folder in its place) gives the default document (and is kept as
  // a backup before the next save replaces it); otherwise the normalised document with the
  // results folder folded in. A read the storage fails throws std::system_error; nothing is
  // written then.
  Session open();

  // One written version of the file (device, inode, size, modification time in ns).
 private:
  struct Cached {
    files::Stamp stamp;
    Json doc;  // parsed and normalised, before the results folder is folded in
  };

  Json load_locked();
  std::int64_t reconcile_locked(Json& lib);
  void save_locked(Json& lib);

  const Locations& loc_;
  diagnostics::ConnectionManager* live_updates_;
  diagnostics::LineSink console_;
  std::mutex mutex_;
  bool last_load_failed_ = false;
  std::optional<Cached> cached_;
};

}  // namespace morvat::libraries
