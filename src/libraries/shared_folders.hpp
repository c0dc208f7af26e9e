#pragma once
// The registry of shared folders (data/shared_folders.json): sub-folders of the program folder
// that the user registered for browsing and import. Every call reads or writes the file anew;
// the registration and removal routes hold SharedState::shared_folders_lock around their
// read-change-write, these functions take no lock.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/locations.hpp"

namespace morvat::libraries {

// {"folders": [...]} with the records that are objects, in file order. A missing file, text that
// is not JSON (files::parse_store_text), a wrong shape or a folder in the file's place reads
// as an empty registry, which the register route keeps aside before its save; text that is not
// UTF-8, and a read the storage fails (std::system_error), throw: the request fails rather than
// losing records.
Json shared_folders_load(const Locations& loc);

// Writes the registry atomically: two-space JSON, UTF-8 kept, no final line feed. The data folder
// is created when missing. Throws std::system_error / std::filesystem_error.
void shared_folders_save(const Locations& loc, const Json& registry);

// The first record with exactly this id, from a fresh load; nullopt when none.
std::optional<Json> shared_folder_by_id(const Locations& loc, std::string_view folder_id);

// The program folder joined with the record's `rel` (a missing or empty `rel`: the program folder
// itself), normalised. Tests neither existence nor containment.
std::filesystem::path shared_folder_abs(const Locations& loc, const Json* record);

// A typed folder path checked for registration: quotes and blanks around it removed, relative to
// the program folder, normalised, strictly inside it and an existing folder. Throws http::Error
// 400 "请提供文件夹路径", "只允许登记项目目录内的文件夹", "不能直接登记项目根目录，请选择子文件夹" or
// "文件夹不存在".
struct SharedFolderCandidate {
  std::filesystem::path abs;
  std::string rel;
};
SharedFolderCandidate shared_resolve_register(const Locations& loc, std::string_view input);

}  // namespace morvat::libraries
