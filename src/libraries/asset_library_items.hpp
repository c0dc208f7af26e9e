#pragma once
// The files behind asset-library items: category folders under assets/library, copies of added
// media under new "lib_<12 hex>_<name>" names (never replacing a file; put in place before the
// save that names them and pending until it is done), and the removal of an item's file once no item of the document
// holds it any more.
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/locations.hpp"
#include "diagnostics/console.hpp"
#include "libraries/asset_library.hpp"

namespace morvat::libraries {

// A folder name for a new category of `library`: the cleaned name ("分组" when nothing is left),
// made unique against the library's category folders and the entries of assets/library by "_2",
// "_3", ... Creates nothing.
std::string unique_asset_category_dir(const Locations& loc, const Json& library, const Json& base_name);

// The folder of a category `dir` inside assets/library, or nullopt when the name leads outside it
// (a "..", an absolute path, a link out). An empty `dir` is the library folder itself.
std::optional<std::filesystem::path> asset_category_folder(const Locations& loc, std::string_view dir);

// A copy a request made: the URL its new item records, the file that URL names, and where the
// bytes lie until the save that records the item is done (`pending`; empty for a copy made in
// place). So a copy whose save was cut is known at the next start by its pending name.
struct MadeCopy {
  std::string url;
  std::filesystem::path file;
  std::filesystem::path pending;
};

struct AssetItemFile {
  std::string stored_name;
  Json item;  // the media form: id, name, url, kind, created_at
  MadeCopy copy;
};

// Copies `src` (content and modification time) for the category folder `subdir` (created when
// missing) under a new stored name, free in that folder, and builds the item. The copy lies in the
// pending folder until save_recording puts it in the category folder. Throws http 400 "非法路径"
// for a `subdir` leading outside the library folder (nothing written); file errors pass as
// std::system_error.
AssetItemFile make_asset_library_item(const Locations& loc, const std::filesystem::path& src,
                                      std::string_view name = {}, std::string_view subdir = {});

// The same for content in memory (a crop): `source_name` decides the kind and fallback extension.
AssetItemFile make_asset_library_item_from_data(const Locations& loc, std::string_view data,
                                                std::string_view source_name, std::string_view name,
                                                std::string_view subdir = {});

// Where new files of the library lie, under their stored names, until the library names them:
// assets/library/.pending (created when missing). A stored name is new in its folder and here.
std::filesystem::path pending_folder(const Locations& loc);
// `propose`, asked again while what it proposes is taken in `folder` (at most 100 times): for a
// file claimed in its pending folder that must also be free where it goes.
std::function<std::string()> free_in(const std::filesystem::path& folder, std::function<std::string()> propose);

// The copy behind a new item of this request, from the URL it records (no look at the disk).
MadeCopy made_copy_of(const Locations& loc, const Json& item);

// Removes the copy a request made when the request cannot record it (no checks: the request's own).
void discard_asset_library_copy(const Locations& loc, const Json& item);

// Removes the copies a request made when it cannot record them (no checks: the request's own).
void discard_copies(const std::vector<MadeCopy>& made) noexcept;

// Puts the file `from` at the free place `to`, keeping `from` and replacing nothing: a hard link,
// or where `to` lies on another file system (a second disk) a copy written in its folder and
// claimed under the name, with `from`'s modification time. Throws std::system_error.
void place_copy(const std::filesystem::path& from, const std::filesystem::path& to);
// Whether `placed` is the regular file that place_copy made of `copy`: the same file, or on
// another file system the same bytes.
bool is_copy_of(const std::filesystem::path& placed, const std::filesystem::path& copy);
// files::rename_noreplace, and across file systems (EXDEV) place_copy and then the old name
// removed. Throws std::system_error.
void move_file_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Puts the copies of a request where their URLs say, before the save that names them (a link,
// or a copy where the category folder lies on another file system; never replacing), keeping
// them pending; each one placed is added to `placed`. A failure goes on as std::system_error
// (take_back_copies takes back what was placed).
void put_copies_in_place(const std::vector<MadeCopy>& made, std::vector<const MadeCopy*>& placed);
// Takes back the copies of a request that no library names: the twins it placed (`placed`) go,
// then the pending names (or the copies made in place). A copy whose placed twin cannot be
// removed keeps its pending name for the next start, which removes both (settle_pending_copies:
// a copy that no item names goes with its twin); the console says so. Never throws.
void take_back_copies(const std::vector<MadeCopy>& made, const std::vector<const MadeCopy*>& placed,
                      const diagnostics::LineSink& console = diagnostics::stdout_lines()) noexcept;
// Drops the pending names of copies a saved library names (each lies in place). One that cannot
// be dropped is said on the console; the next start removes it.
void release_pending(const std::vector<MadeCopy>& made,
                     const diagnostics::LineSink& console = diagnostics::stdout_lines()) noexcept;

// Saves the session's document, which records `made`: the copies this request made, put in place
// first, so every item the library lists is served from the moment it is saved. A placing or a
// save that fails takes the copies back (a save that fails has written nothing:
// AssetLibraryStore::Session::save) and the error goes on: a failed request leaves no file that
// no item lists. Then the pending names go.
void save_recording_copies(AssetLibraryStore::Session& session, const Locations& loc, const std::vector<MadeCopy>& made);
// The same for the new items of this request, each with the copy its URL names.
void save_recording(AssetLibraryStore::Session& session, const Locations& loc, const std::vector<Json>& made);

// The files a killed run left in assets/library/.pending (program temporaries aside), listed
// before anything of this run can add there.
std::vector<std::filesystem::path> pending_copies(const Locations& loc);
// Settles them against the document as saved (call only when it was read whole; no save): a copy
// whose stored name an item names in a place that is free goes there; one whose place is taken
// goes (its request was done); one that no item names goes with the twin it placed in the library
// folder or a category's (a save that was cut, so never answered); one that the document names
// where it lies stays. Console lines; never throws.
void settle_pending_copies(const Locations& loc, const Json& doc, const std::vector<std::filesystem::path>& pending,
                           const diagnostics::LineSink& console) noexcept;

// Of `paths`, the files that the items of every library of `doc` hold (resolved local paths). An
// entry that the results fold made (is_folded_output_entry) holds nothing: it only indexes its
// file, and the fold would list a file it kept again in whichever library is active.
std::set<std::filesystem::path> files_held_by(const Locations& loc, const Json& doc,
                                              const std::set<std::filesystem::path>& paths);
// The files of the removed items (resolved local paths).
std::set<std::filesystem::path> files_of(const Locations& loc, const std::vector<Json>& removed);

// Takes out of every library of `doc` the entries that the results fold made for the files of
// `removed` that are not in `held`: those files go, and their index goes with them.
void drop_folded_entries(const Locations& loc, Json& doc, const std::vector<Json>& removed,
                         const std::set<std::filesystem::path>& held);

// Deletes the file that the item's URL names when it is a regular file under /assets or /output
// and not in `held`. Never throws: a failure is the console line "删除资产文件失败: ...".
void remove_asset_library_file(const Locations& loc, const Json& item,
                               const std::set<std::filesystem::path>& held,
                               const diagnostics::LineSink& console);

// Copies a finished video of the results folder into the active library's first video category
// (made when there is none) and saves; the new item, or {} when the URL names no file.
Json persist_generated_video_asset(AssetLibraryStore& store, const Locations& loc, std::string_view url,
                                   std::string_view name = {});

}  // namespace morvat::libraries
