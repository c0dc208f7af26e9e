#include "helpers/kept_documents.hpp"

#include <string>

#include "core/files.hpp"
#include "core/json.hpp"

namespace morvat::helpers {

void keep_unless_list_document(const std::filesystem::path& file, std::string_view list_key) {
  // A failure of the storage escapes here: no verdict, nothing kept, and the caller writes nothing.
  const files::StoreFile found = files::read_store_file(file);
  if (found.found == files::StoreFile::Found::Nothing) return;
  bool usable = false;
  if (found.found == files::StoreFile::Found::Bytes) {
    try {
      const Json stored = files::parse_store_text(found.bytes);
      const auto list = stored.is_object() ? stored.find(std::string(list_key)) : stored.end();
      usable = stored.is_object() && list != stored.end() && list->is_array();
    } catch (const json::ParseError&) {
    }
  }
  if (!usable) files::keep_backup(file);
}

}  // namespace morvat::helpers
