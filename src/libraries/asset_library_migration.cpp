#include "libraries/asset_library_migration.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/common.hpp"
#include "libraries/asset_library.hpp"
#include "libraries/asset_library_items.hpp"
#include "media/store.hpp"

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

// A name for `file_name` that is free in `folder`: "<stem>_2<ext>", "<stem>_3<ext>", ...
std::string free_name(const fs::path& folder, const std::string& file_name) {
  const fs::path name(file_name);
  const std::string stem = name.stem().string();
  const std::string ext = name.extension().string();
  for (int n = 2; n < 10000; ++n) {
    const std::string candidate = stem + "_" + std::to_string(n) + ext;
    if (!exists_here(folder / candidate)) return candidate;
  }
  throw std::system_error(EEXIST, std::generic_category(), "no free name for " + file_name);
}

const Regex& direct_url() {
  static const Regex direct("^/assets/library/([^/]+)$");
  return direct;
}

bool image_category(const Json& category) {
  if (!category.is_object()) return false;
  const std::string type = value::get_string(category, "type");
  return type.empty() || type == "image";
}

// The file name an item's URL names directly in the library folder, or "".
std::string direct_file_name(const Json& item) {
  if (!item.is_object()) return {};
  std::string url = value::get_string(item, "url");
  url = text::percent_decode(url.substr(0, url.find('?')));
  const auto m = direct_url().fullmatch(url);
  return m ? std::string(m->group(1)) : std::string();
}

// The category's folder, created when missing; nullopt (said on the console) when it cannot be
// made, or when its `dir` names none.
std::optional<fs::path> category_folder(const Locations& loc, const Json& category, const diagnostics::LineSink& console,
                                        std::string* folder_name) {
  const Json* dir = value::get(category, "dir");
  *folder_name = std::string(text::trim(text::trim_chars(dir != nullptr ? helpers::value_text(*dir) : "", "/")));
  if (folder_name->empty()) return std::nullopt;
  const auto folder = asset_category_folder(loc, *folder_name);
  try {
    if (!folder) throw std::runtime_error("非法路径 " + *folder_name);
    fs::create_directories(*folder);
  } catch (const std::exception& e) {
    console(std::string("资产库分组整理：建文件夹失败 ") + e.what());
    return std::nullopt;
  }
  return folder;
}

// The folders of the document's image categories that exist (none is made).
std::vector<fs::path> image_category_folders(const Json& doc, const Locations& loc) {
  std::vector<fs::path> out;
  const Json* libraries = value::get(doc, "libraries");
  if (libraries == nullptr || !libraries->is_array()) return out;
  for (const Json& library : *libraries) {
    const Json* categories = value::get(library, "categories");
    if (categories == nullptr || !categories->is_array()) continue;
    for (const Json& category : *categories) {
      if (!image_category(category)) continue;
      const std::string folder_name(text::trim(text::trim_chars(helpers::member_text(category, "dir"), "/")));
      if (folder_name.empty()) continue;
      if (const auto folder = asset_category_folder(loc, folder_name); folder && exists_here(*folder)) {
        out.push_back(*folder);
      }
    }
  }
  return out;
}

// Where a file that items name directly lies in a category folder (an item that named it too took
// it there), or nullopt.
std::optional<fs::path> in_a_category_folder(const std::vector<fs::path>& folders, const std::string& file_name) {
  for (const fs::path& folder : folders) {
    if (is_regular(folder / file_name)) return folder / file_name;
  }
  return std::nullopt;
}

// Whether the document is in the current layout already: every image category has its folder
// name, and no item names a file that lies, or should lie, directly in the library folder, or
// that another item took into its category's folder. Read only, so the store keeps its document
// when there is nothing to do.
bool layout_current(const Json& doc, const Locations& loc) {
  const Json* libraries = value::get(doc, "libraries");
  if (libraries == nullptr || !libraries->is_array()) return true;
  std::optional<std::vector<fs::path>> folders;  // read once, when an item needs them
  for (const Json& library : *libraries) {
    const Json* categories = value::get(library, "categories");
    if (categories == nullptr || !categories->is_array()) continue;
    for (const Json& category : *categories) {
      if (!image_category(category)) continue;
      if (value::is_empty(value::get(category, "dir"))) return false;
      const std::string folder_name(text::trim(text::trim_chars(helpers::value_text(*value::get(category, "dir")), "/")));
      const Json* items = value::get(category, "items");
      if (folder_name.empty() || items == nullptr || !items->is_array()) continue;
      const auto folder = asset_category_folder(loc, folder_name);
      for (const Json& item : *items) {
        const std::string file_name = direct_file_name(item);
        if (file_name.empty()) continue;
        if (is_regular(loc.asset_library_dir / file_name) || (folder && is_regular(*folder / file_name))) return false;
        if (!folders) folders = image_category_folders(doc, loc);
        if (in_a_category_folder(*folders, file_name)) return false;
      }
    }
  }
  return true;
}

}  // namespace

void migrate_asset_library_into_dirs(AssetLibraryStore& store, const Locations& loc,
                                     const diagnostics::LineSink& console, const std::vector<fs::path>& pending) {
  // A first start loads like any other: the load writes the default document, whose image
  // categories then get their folders here, before anything is added to them.
  std::optional<AssetLibraryStore::Session> session;
  try {
    session.emplace(store.open_ahead());
  } catch (const std::exception& e) {
    console(std::string("资产库分组整理：加载失败 ") + e.what());
    return;
  }
  // The folder where new copies wait for the save that names them is part of the layout.
  try {
    pending_folder(loc);
  } catch (const std::exception& e) {
    console(std::string("资产库分组整理：建文件夹失败 ") + e.what());
  }
  // Copies that a killed run left pending: put in place or removed against the saved library,
  // before anything here changes it (settling needs no save).
  if (!pending.empty()) {
    if (session->read_whole()) {
      settle_pending_copies(loc, session->view(), pending, console);
    } else {
      console("资产库文件无法完整读取：保留 " + std::to_string(pending.size()) + " 个待定副本");
    }
  }

  if (layout_current(session->view(), loc)) {
    // Nothing to change: the image categories' folders are made, the document stays as loaded.
    const Json* libraries = value::get(session->view(), "libraries");
    for (std::size_t i = 0; libraries != nullptr && libraries->is_array() && i < libraries->size(); ++i) {
      const Json* categories = value::get((*libraries)[i], "categories");
      if (categories == nullptr || !categories->is_array()) continue;
      std::string folder_name;
      for (const Json& category : *categories) {
        if (image_category(category)) category_folder(loc, category, console, &folder_name);
      }
    }
    return;
  }

  Json& doc = session->doc();
  // The folders are chosen and saved before any is made or filled: a run cut after this finds its
  // choice, and one whose save fails has made nothing.
  bool chosen = false;
  for (Json& library : doc["libraries"]) {
    if (!library.is_object() || !library.contains("categories") || !library["categories"].is_array()) continue;
    for (Json& category : library["categories"]) {
      if (!image_category(category) || !value::is_empty(value::get(category, "dir"))) continue;
      const Json* name = value::get(category, "name");
      category["dir"] = unique_asset_category_dir(loc, library, value::is_empty(name) ? Json("分组") : *name);
      chosen = true;
    }
  }
  if (chosen) {
    try {
      session->save();
    } catch (const std::exception& e) {
      console(std::string("资产库分组整理：保存失败 ") + e.what());
      return;
    }
  }

  bool changed = false;
  std::vector<Move> moves;
  std::vector<fs::path> made_folders;
  std::vector<fs::path> leftovers;
  std::vector<fs::path> second_copies;
  // Where each file that items name directly lies once the first of them has it; the others get a
  // picture of their own from there (a second copy), so every item keeps one.
  std::map<std::string, fs::path> taken;
  struct Later {
    Json* item;
    fs::path folder;
    std::string folder_name;
    std::string file_name;
  };
  std::vector<Later> later;
  const auto point = [&](Json& item, const std::string& folder_name, const std::string& stored) {
    item["url"] = media::library_copy_url_for(folder_name + "/" + stored);
    changed = true;
  };
  for (Json& library : doc["libraries"]) {
    if (!library.is_object() || !library.contains("categories") || !library["categories"].is_array()) continue;
    for (Json& category : library["categories"]) {
      if (!image_category(category)) continue;
      std::string folder_name;
      const std::string dir(text::trim(text::trim_chars(helpers::member_text(category, "dir"), "/")));
      const auto planned = dir.empty() ? std::nullopt : asset_category_folder(loc, dir);
      const bool existed = planned && exists_here(*planned);
      const auto folder = category_folder(loc, category, console, &folder_name);
      if (!folder) continue;
      if (!existed) made_folders.push_back(*folder);
      if (!category.contains("items") || !category["items"].is_array()) continue;
      for (Json& item : category["items"]) {
        const std::string file_name = direct_file_name(item);
        if (file_name.empty()) continue;
        const fs::path src = loc.asset_library_dir / file_name;
        const fs::path dest = *folder / file_name;
        if (taken.contains(file_name)) {
          later.push_back({&item, *folder, folder_name, file_name});
          continue;
        }
        try {
          if (is_regular(src) && !exists_here(dest)) {
            move_file_noreplace(src, dest);
            moves.push_back({src, dest});
          } else if (is_regular(src) && is_copy_of(dest, src)) {
            leftovers.push_back(src);  // a move across disks cut before the old name went
          } else if (is_regular(src)) {
            // The folder holds another file of that name: this item's own goes in under a fresh one.
            const std::string fresh = free_name(*folder, file_name);
            move_file_noreplace(src, *folder / fresh);
            moves.push_back({src, *folder / fresh});
            taken[file_name] = *folder / fresh;
            point(item, folder_name, fresh);
            continue;
          } else if (!is_regular(dest)) {
            // Nowhere yet: another item that names it may still bring it (a run cut short).
            later.push_back({&item, *folder, folder_name, file_name});
            continue;
          }
          // A file already in its folder while the URL still names the library folder: a run cut
          // short before its save. The URL is brought up to date.
          taken[file_name] = dest;
          point(item, folder_name, file_name);
        } catch (const std::exception& e) {
          console("资产库分组整理：搬运 " + file_name + " 失败 " + e.what());
        }
      }
    }
  }
  // Items that name a file another item has: a second copy of their own, where the file system
  // allows a link a second name of it.
  const std::vector<fs::path> folders = later.empty() ? std::vector<fs::path>{} : image_category_folders(doc, loc);
  for (const Later& item : later) {
    const auto from = taken.contains(item.file_name) ? std::optional(taken[item.file_name])
                                                      : in_a_category_folder(folders, item.file_name);
    if (!from) continue;  // the file is nowhere: the item stays as it was
    try {
      const std::string stored = exists_here(item.folder / item.file_name) ? free_name(item.folder, item.file_name)
                                                                         : item.file_name;
      place_copy(*from, item.folder / stored);
      second_copies.push_back(item.folder / stored);
      point(*item.item, item.folder_name, stored);
    } catch (const std::exception& e) {
      console("资产库分组整理：复制 " + item.file_name + " 失败 " + e.what());
    }
  }
  if (!changed) return;
  try {
    session->save();
  } catch (const std::exception& e) {
    console(std::string("资产库分组整理：保存失败 ") + e.what());
    // The stored URLs still name the library folder: the second copies go, the files go back
    // there, and the folders this run made go while empty (the next start makes them again).
    // What cannot be undone is said: the next start finds it where it lies.
    for (const fs::path& copy : second_copies) {
      std::error_code ec;
      if (!fs::remove(copy, ec) && ec) console("资产库分组整理：撤回副本 " + copy.filename().string() + " 失败 " + ec.message());
    }
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
      try {
        move_file_noreplace(it->to, it->from);
      } catch (const std::exception& undo) {
        console("资产库分组整理：撤回搬运 " + it->to.filename().string() + " 失败 " + undo.what());
      }
    }
    for (const fs::path& folder : made_folders) {
      std::error_code ec;
      fs::remove(folder, ec);  // only an empty folder goes
    }
    return;
  }
  for (const fs::path& leftover : leftovers) {
    std::error_code ec;
    fs::remove(leftover, ec);
  }
}

}  // namespace morvat::libraries
