#include "libraries/shared_folders.hpp"

#include <optional>
#include <system_error>

#include "core/files.hpp"
#include "core/text.hpp"
#include "http/error.hpp"

namespace morvat::libraries {

namespace fs = std::filesystem;

namespace {

// Absolute, lexically normal, without a final separator (the root "/" stays).
fs::path normalised(const fs::path& p) {
  std::string s = fs::absolute(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// True when the components of `base` lead those of `candidate` (exact comparison).
bool leads(const fs::path& base, const fs::path& candidate) {
  auto c = candidate.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++c) {
    if (c == candidate.end() || *b != *c) return false;
  }
  return true;
}

}  // namespace

Json shared_folders_load(const Locations& loc) {
  Json folders = Json::array();
  // A folder in the file's place is an unusable registry: no folders, and the register route
  // keeps it aside before saving. A read the storage fails (no descriptor, an I/O error, no
  // permission) escapes: that is no empty registry.
  const files::StoreFile read = files::read_store_file(loc.shared_folders_file);
  if (read.found == files::StoreFile::Found::Bytes) {
    const std::string& bytes = read.bytes;
    if (!text::is_valid_utf8(bytes)) {
      throw std::runtime_error("'utf-8' codec can't decode " + loc.shared_folders_file.string());
    }
    Json doc;
    try {
      doc = files::parse_store_text(bytes);
    } catch (const json::ParseError&) {
      doc = Json::object();
    }
    if (doc.is_object() && doc.contains("folders") && doc["folders"].is_array()) {
      for (Json& record : doc["folders"]) {
        if (record.is_object()) folders.push_back(std::move(record));
      }
    }
  }
  return Json{{"folders", std::move(folders)}};
}

void shared_folders_save(const Locations& loc, const Json& registry) {
  fs::create_directories(loc.data_dir);
  files::write_atomic(loc.shared_folders_file, json::dump_pretty(registry, 2));
}

std::optional<Json> shared_folder_by_id(const Locations& loc, std::string_view folder_id) {
  Json registry = shared_folders_load(loc);
  for (Json& record : registry["folders"]) {
    if (record.contains("id") && record["id"].is_string() && record["id"].get_ref<const std::string&>() == folder_id) {
      return std::move(record);
    }
  }
  return std::nullopt;
}

fs::path shared_folder_abs(const Locations& loc, const Json* record) {
  std::string rel;
  if (record && record->is_object() && record->contains("rel") && (*record)["rel"].is_string()) {
    rel = (*record)["rel"].get<std::string>();
  }
  return normalised(rel.empty() ? loc.base_dir : loc.base_dir / rel);
}

SharedFolderCandidate shared_resolve_register(const Locations& loc, std::string_view input) {
  std::string_view raw = text::trim(input);
  raw = text::trim_chars(raw, "\"");
  raw = text::trim_chars(raw, "'");
  if (raw.empty()) throw http::Error(400, "请提供文件夹路径");
  const fs::path typed{std::string(raw)};
  const fs::path candidate = normalised(typed.is_absolute() ? typed : loc.base_dir / typed);
  const fs::path base = normalised(loc.base_dir);
  if (!leads(base, candidate)) throw http::Error(400, "只允许登记项目目录内的文件夹");
  if (candidate == base) throw http::Error(400, "不能直接登记项目根目录，请选择子文件夹");
  std::error_code ec;
  if (!fs::is_directory(candidate, ec)) throw http::Error(400, "文件夹不存在");
  return {candidate, candidate.lexically_relative(base).string()};
}

}  // namespace morvat::libraries
