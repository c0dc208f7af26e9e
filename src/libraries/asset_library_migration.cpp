#include "libraries/asset_library_migration.hpp"

#include <sys/stat.h>

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/rename.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/common.hpp"
#include "libraries/asset_library.hpp"
#include "libraries/asset_library_items.hpp"

namespace morvat::libraries {

namespace fs = std::filesystem;

namespace {

bool is_regular(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists_here(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

struct Move {
  fs::path from;
  fs::path to;
};

}  // namespace

void migrate_asset_library_into_dirs(AssetLibraryStore& store, const Locations& loc,
                                     const diagnostics::LineSink& console) {
  static const Regex direct("^/assets/library/([^/]+)$");
  // A first start loads like any other: the load writes the default document, whose image
  // categories then get their folders here, before anything is added to them.
  std::optional<AssetLibraryStore::Session> session;
  try {
    session.emplace(store.open());
  } catch (const std::exception& e) {
    console(std::string("资产库分组整理：加载失败 ") + e.what());
    return;
  }
  Json& doc = session->doc();
  bool changed = false;
  std::vector<Move> moves;

  if (doc.contains("libraries") && doc["libraries"].is_array()) {
    for (Json& library : doc["libraries"]) {
      if (!library.is_object() || !library.contains("categories") || !library["categories"].is_array()) continue;
      for (Json& category : library["categories"]) {
        if (!category.is_object()) continue;
        const std::string type = value::get_string(category, "type");
        if (!type.empty() && type != "image") continue;
        if (value::is_empty(value::get(category, "dir"))) {
          const Json* name = value::get(category, "name");
          category["dir"] = unique_asset_category_dir(loc, library, value::is_empty(name) ? Json("分组") : *name);
          changed = true;
        }
        const std::string dir_text = helpers::value_text(category["dir"]);
        const std::string folder_name(text::trim(text::trim_chars(dir_text, "/")));
        if (folder_name.empty()) continue;
        const auto folder = asset_category_folder(loc, folder_name);
        try {
          if (!folder) throw std::runtime_error("非法路径 " + folder_name);
          fs::create_directories(*folder);
        } catch (const std::exception& e) {
          console(std::string("资产库分组整理：建文件夹失败 ") + e.what());
          continue;
        }
        if (!category.contains("items") || !category["items"].is_array()) continue;
        for (Json& item : category["items"]) {
          if (!item.is_object()) continue;
          std::string url = value::get_string(item, "url");
          url = text::percent_decode(url.substr(0, url.find('?')));
          const auto m = direct.fullmatch(url);
          if (!m) continue;
          const std::string file_name(m->group(1));
          const fs::path src = loc.asset_library_dir / file_name;
          const fs::path dest = *folder / file_name;
          // A file already in its folder while the URL still names the library folder: a run cut
          // short before its save. The URL is brought up to date.
          if (!is_regular(src) && !is_regular(dest)) continue;
          try {
            if (is_regular(src) && !exists_here(dest)) {
              files::rename_noreplace(src, dest);
              moves.push_back({src, dest});
            }
            item["url"] = "/assets/library/" + text::percent_encode(folder_name + "/" + file_name, "/");
            changed = true;
          } catch (const std::exception& e) {
            console("资产库分组整理：搬运 " + file_name + " 失败 " + e.what());
          }
        }
      }
    }
  }
  if (!changed) return;
  try {
    session->save();
  } catch (const std::exception& e) {
    console(std::string("资产库分组整理：保存失败 ") + e.what());
    // The stored URLs still name the library folder: the files go back there.
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
      try {
        files::rename_noreplace(it->to, it->from);
      } catch (const std::exception&) {
      }
    }
  }
}

}  // namespace morvat::libraries
