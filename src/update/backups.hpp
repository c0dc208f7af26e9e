#pragma once
// The backups the updates left (data/update_backups/<stamp>), and the rollback to one of them.
#include <filesystem>

#include "core/json.hpp"
#include "models/update.hpp"

namespace morvat::update {

class Updater;

// [{"name", "file_count", "created_at"}...], newest name first; [] without a backups folder.
// Throws when the backups folder itself cannot be listed.
Json list_update_backups(const std::filesystem::path& data_dir);

// The answer (RollbackResult); http::Error 400 (no name, a name leading out), 409 (busy), 404
// (no such backup) or 500 ("回滚失败：…", with the program as before the rollback: it is one
// change, update/changeover.hpp).
Json rollback_update(Updater& u, const models::RollbackRequest& request);

}  // namespace morvat::update
