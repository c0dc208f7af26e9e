#include "helpers/kept_documents.hpp"

#include <exception>
#include <string>

#include "core/files.hpp"
#include "core/json.hpp"

namespace morvat::helpers {

void keep_unless_list_document(const std::filesystem::path& file, std::string_view list_key) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return;
  bool usable = false;
  try {
    const Json stored = json::parse(files::read_or_throw(file));
    const auto list = stored.is_object() ? stored.find(std::string(list_key)) : stored.end();
    usable = stored.is_object() && list != stored.end() && list->is_array();
  } catch (const std::exception&) {
  }
  if (!usable) files::keep_backup(file);
}

}  // namespace morvat::helpers
