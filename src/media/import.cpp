/*
 * Copies local pictures into the uploads folder and answers with one record for each. The request
 * handler gathers the paths and passes them one at a time to the importer, which makes its cheap
 * checks (extension, file type, size) before it reads the bytes, verifies that they decode and
 * stores them. A refusal is thrown as an Error, so a partial list is never returned.
 */
#include "media/import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "core/tables.hpp"
#include "core/text.hpp"
#include "helpers/common.hpp"
#include "helpers/media_types.hpp"
#include "http/binding.hpp"
#include "media/image.hpp"
#include "media/inputs.hpp"
#include "media/store.hpp"
#include "models/local_media.hpp"
#include "models/schema.hpp"

namespace morvat::media {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxImportPaths = 20;

// "50" for 52428800 bytes; a limit that is no whole number of MB keeps up to two decimals.
std::string megabytes(std::int64_t bytes) {
  const double mb = static_cast<double>(bytes) / 1048576.0;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", mb);
  // 1572864 bytes give "1.50" and end as "1.5". 52428800 give "50.00": the stripping of zeros
  // stops at the dot, so the zero of 50 stays.
  std::string out = text;
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

// Reads at most `cap` bytes; nullopt when the file cannot be opened.
std::optional<std::string> read_capped(const std::string& path, std::size_t cap, bool& read_failed) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[1 << 16];
  // Set only once the file is open, so the caller tests for nullopt first. After a failed read the
  // bytes gathered so far are still returned, and only this flag tells them from a whole file.
  read_failed = false;
  while (out.size() < cap) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, cap - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_failed = true;
      break;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Json import_local_image_file(const Locations& loc, const std::string& path, std::int64_t max_bytes) {
  const std::string ext = helpers::file_extension(path);
  if (!tables::contains(tables::LOCAL_IMAGE_IMPORT_EXTS, ext)) throw Error(400, "仅支持 PNG、JPG、JPEG、WEBP、GIF 图片");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw Error(404, "本地图片不存在或无法读取");
  const std::string too_large = "本地图片过大，请使用 " + megabytes(max_bytes) + "MB 以内的图片";
  if (st.st_size <= 0) throw Error(400, "本地图片为空");
  if (st.st_size > max_bytes) throw Error(413, too_large);
  // One more byte than allowed tells a file that grew since it was measured.
  bool read_failed = false;
  // With a max_bytes of 10 the cap is 11: a file grown to 15 bytes yields 11 and is refused below.
  const auto bytes = read_capped(path, static_cast<std::size_t>(std::max<std::int64_t>(max_bytes, 0)) + 1, read_failed);
  if (!bytes) throw Error(400, "文件不是可识别的图片");
  if (read_failed) throw Error(500, "导入本地图片失败");
  if (bytes->size() > static_cast<std::size_t>(max_bytes)) throw Error(413, too_large);
  if (bytes->empty()) throw Error(400, "本地图片为空");
  try {
    verify(*bytes);
  } catch (const ImageError&) {
    throw Error(400, "文件不是可识别的图片");
  }
  const StoredInput stored = save_input_upload_content(loc, *bytes, ext);
  // The record shows the source's own file name, while its url follows the stored name, which may
  // belong to an earlier identical upload.
  std::string name(helpers::last_path_segment(path));
  if (name.empty()) name = stored.name;
  Json record = Json::object();
  record["url"] = output_url_for(stored.name, "input");
  record["name"] = name;
  record["kind"] = "image";
  return record;
}

http::Response import_local_ai_reference(http::Request& request, const Locations& loc, std::int64_t max_bytes,
                                         const models::Limits& limits) {
  http::Binder binder(request);
  auto body = binder.body<models::LocalImageImportRequest>(models::validator<models::LocalImageImportRequest>(limits));
  binder.finish();
  std::vector<std::string> wanted;
  if (!body->path.empty()) wanted.push_back(body->path);
  wanted.insert(wanted.end(), body->paths.begin(), body->paths.end());
  std::vector<std::string> kept;
  for (const std::string& entry : wanted) {
    // Counts what was kept, not what was seen, so blank entries use up none of the 20 places. A
    // path given twice is kept twice.
    if (kept.size() == kMaxImportPaths) break;
    if (!text::trim(entry).empty()) kept.push_back(entry);
  }
  if (kept.empty()) throw Error(400, "没有可导入的本地图片");
  Json files = Json::array();
  for (const std::string& entry : kept) {
    files.push_back(import_local_image_file(loc, helpers::normalize_local_image_path(entry), max_bytes));
  }
  Json answer = Json::object();
  answer["files"] = std::move(files);
  return http::Response::json(answer);
}

}  // namespace morvat::media
