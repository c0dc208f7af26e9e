#pragma once
// The small JSON stores ({"<list>": [...]} in one file) read a damaged file as an empty store;
// before such a file is replaced, its bytes are kept aside so a save never loses them.
#include <filesystem>
#include <string_view>

namespace morvat::helpers {

// When `file` is there (a folder in its place included) but is not an object whose `list_key`
// member is a list, it is kept aside with files::keep_backup. Throws std::system_error when it
// cannot be kept, and when the storage fails to give it (then nothing is judged or kept).
void keep_unless_list_document(const std::filesystem::path& file, std::string_view list_key);

}  // namespace morvat::helpers
