/*
 * Makes JPEG copies beside stored pictures and derives the names of preview cache files. A
 * conversion resolves the local URL to a file, decodes it, removes transparency, encodes it,
 * writes it under an unused name and turns the new path back into a URL. The preview part only
 * stats the file and hashes a key text.
 */
#include "media/conversion.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "media/image.hpp"
#include "media/store.hpp"

namespace morvat::media {

namespace fs = std::filesystem;

namespace {

// Valid UTF-8 only: a path's undecodable bytes are dropped.
std::string utf8_only(std::string_view s) {
  std::string out;
  for (std::size_t pos = 0; pos < s.size();) {
    const text::Decoded d = text::decode_one(s, pos);
    if (d.valid) out.append(s.substr(pos, d.length));
    // Invalid bytes are stepped over by their reported length, which must be above zero or the
    // loop would not end.
    pos += d.length;
  }
  return out;
}

std::string url_of(const Locations& loc, const fs::path& target) {
  const fs::path assets = fs::absolute(loc.assets_dir).lexically_normal();
  // A target outside the assets folder is taken to lie under the output folder, so only files of
  // these two may be passed.
  const bool in_assets = files::is_within(assets, target);
  const fs::path base = in_assets ? assets : fs::absolute(loc.output_dir).lexically_normal();
  std::string rel = target.lexically_relative(base).generic_string();
  return (in_assets ? "/assets/" : "/output/") + url_path_of(rel);
}

}  // namespace

std::string convert_output_to_jpg(const Locations& loc, std::string_view url, int quality,
                                  const diagnostics::LineSink& console) {
  const auto source = output_file_from_url(loc, url);
  if (!source) return std::string(url);
  const std::string ext = text::lower(source->extension().string());
  if (ext == ".jpg" || ext == ".jpeg") return std::string(url);
  try {
    Image image = open(*source);
    // A palette picture counts as transparent only when its info says so.
    const bool alpha = image.mode == "RGBA" || image.mode == "LA" || (image.mode == "P" && image.info.transparency);
    image = alpha ? flatten(image, {255, 255, 255}) : convert(std::move(image), "RGB");
    const std::string jpeg = encode_jpeg(image, {.quality = quality, .optimize = true});
    const std::string stem = source->stem().string() + ".jpg";
    bool first = true;
    const std::string name = files::write_new(source->parent_path(), [&] {
      // The first name offered is <stem>.jpg, so cat.png becomes cat.jpg; if that is taken, the
      // next call offers a generated name.
      if (first) {
        first = false;
        return stem;
      }
      return compact_media_filename_in(source->parent_path(), "MV", ".jpg");
    }, jpeg);
    return url_of(loc, source->parent_path() / name);
  } catch (const std::exception& e) {
    // A shortage of the image library too: the output is already made, so it is kept unconverted.
    console(std::string("转换 JPG 失败: ") + e.what());
    return std::string(url);
  }
}

std::pair<fs::path, fs::path> media_preview_cache_paths(const Locations& loc, const fs::path& path, int width) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw fs::filesystem_error("cannot inspect", path, std::error_code(errno, std::generic_category()));
  }
  const long long mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
  // With mtime 2 s and 5 ns, size 10 and width 256, "/m/a.png" gives "/m/a.png|2000000005|10|256".
  // A changed time, size or width changes the key, so a preview of the former content is not found
  // again.
  const std::string key_text = utf8_only(fs::absolute(path).lexically_normal().string()) + "|" +
                               std::to_string(mtime_ns) + "|" + std::to_string(st.st_size) + "|" +
                               std::to_string(width);
  const std::string key = crypto::sha1_hex(key_text);
  return {loc.media_preview_dir / (key + ".webp"), loc.media_preview_dir / (key + ".png")};
}

}  // namespace morvat::media
