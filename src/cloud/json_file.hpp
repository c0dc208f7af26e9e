#pragma once
// The small JSON files of the bridge (session store, device file): read whole as strict UTF-8
// JSON, written whole, compact and private (mode 0600) through an atomic replace. A file that is
// there but unusable is kept aside as "<name>.corrupt-<local time>" before it is replaced, so a
// damaged file is never silently lost.
#include <filesystem>
#include <optional>

#include "core/json.hpp"

namespace morvat::cloud {

namespace fs = std::filesystem;

// The file's JSON object; nullopt when it is missing, not UTF-8 JSON (a byte-order mark
// included) or not an object. `present` tells a missing file from an unusable one. A read the
// storage fails throws std::system_error: such a file is not kept aside or replaced.
std::optional<Json> read_json_object(const fs::path& file, bool* present = nullptr);

// Moves an unusable regular file aside (best effort: the write that follows replaces it).
void keep_corrupt_copy(const fs::path& file);

// Creates the folder and writes `value` compactly, mode 0600. Throws std::system_error; a failed
// write leaves the old file and no temporary file.
void write_private_json(const fs::path& file, const Json& value);

}  // namespace morvat::cloud
