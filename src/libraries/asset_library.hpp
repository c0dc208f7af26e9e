#pragma once
// The asset-library document data/asset_library.json: its default form, the repairs every load
// and save applies, the library lookup, and the folding of the results folder into the active
// library. AssetLibraryStore is the file's only reader and writer: one mutex is held from each
// load through its changes to the save, and saves replace the file atomically.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "core/json.hpp"
#include "core/locations.hpp"

namespace morvat::diagnostics {
class ConnectionManager;
}  // namespace morvat::diagnostics

namespace morvat::libraries {

// A new document of a first start: the library "default" with its four categories.
Json default_asset_library();

// Repairs `lib` in place and returns it: the single-library form and any non-object become the
// default library, ids and names are cleaned, the default library regains its video and workflow
// categories, old avatar fields fold into `registrations`, the active library and its category
// mirror are set, `updated_at` is an integer, items are newest first. Throws std::runtime_error for
// shapes it cannot repair (a library or category that is no object, an `items` that is a non-zero
// number or true, an `updated_at` that holds no integer).
Json& normalize_asset_library(Json& lib);

// Moves an item's old flat avatar fields into `registrations[platform]` and removes them.
void migrate_asset_item_registrations(Json& item);

// The library with this id (trimmed; empty: the active one), else the first library. Normalises
// `lib` first; the result points into `lib`.
Json* find_asset_library(Json& lib, std::string_view library_id = {});

class AssetLibraryStore {
 public:
  // `live_updates` (may be null) hears "asset_library_updated" after every save.
  AssetLibraryStore(const Locations& loc, diagnostics::ConnectionManager* live_updates);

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
  // that cannot be read or parsed gives the default document (and is kept as a backup before the
  // next save replaces it); otherwise the normalised document with the results folder folded in.
  Session open();

 private:
  Json load_locked();
  std::int64_t reconcile_locked(Json& lib);
  void save_locked(Json& lib);

  const Locations& loc_;
  diagnostics::ConnectionManager* live_updates_;
  std::mutex mutex_;
  bool last_load_failed_ = false;
};

}  // namespace morvat::libraries
