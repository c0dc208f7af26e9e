/*
 * Maps file names to media types and back through one constant table. guess_content_type cuts the
 * extension off a name and looks it up, and guess_extension searches the same table by type.
 * content_type_for_name adds a fallback for unknown names, and with_text_charset completes a type
 * for use in a header. Only the caller's text is lowered before comparing, so table entries must
 * be in lower case to be found.
 */
#include "http/mime.hpp"

#include <array>
#include <utility>

#include "core/text.hpp"

namespace morvat::http {
namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Extension (lower case, dot included) to media type: the usual platform table, plus the 3D
// formats this program hands around.
constexpr std::array kTypes = {
    // text
    Entry{".html", "text/html"}, Entry{".htm", "text/html"}, Entry{".css", "text/css"},
    Entry{".js", "text/javascript"}, Entry{".mjs", "text/javascript"},
    Entry{".txt", "text/plain"}, Entry{".text", "text/plain"}, Entry{".log", "text/plain"},
    Entry{".bat", "text/plain"}, Entry{".c", "text/plain"}, Entry{".h", "text/plain"},
    Entry{".ksh", "text/plain"}, Entry{".pl", "text/plain"}, Entry{".srt", "text/plain"},
    Entry{".md", "text/markdown"}, Entry{".markdown", "text/markdown"},
    Entry{".csv", "text/csv"}, Entry{".tsv", "text/tab-separated-values"},
    Entry{".vtt", "text/vtt"}, Entry{".xml", "text/xml"}, Entry{".py", "text/x-python"},
    Entry{".rst", "text/x-rst"}, Entry{".rtx", "text/richtext"}, Entry{".n3", "text/n3"},
    Entry{".sgm", "text/x-sgml"}, Entry{".sgml", "text/x-sgml"}, Entry{".vcf", "text/x-vcard"},
    Entry{".etx", "text/x-setext"},
    // application
    Entry{".json", "application/json"}, Entry{".map", "application/json"},
    Entry{".webmanifest", "application/manifest+json"},
    Entry{".xhtml", "application/xhtml+xml"}, Entry{".xht", "application/xhtml+xml"},
    Entry{".xsl", "application/xml"}, Entry{".xslt", "application/xml"},
    Entry{".rdf", "application/xml"}, Entry{".wsdl", "application/xml"},
    Entry{".xpdl", "application/xml"},
    Entry{".pdf", "application/pdf"}, Entry{".rtf", "application/rtf"},
    Entry{".zip", "application/zip"}, Entry{".gz", "application/gzip"},
    Entry{".tgz", "application/gzip"}, Entry{".bz2", "application/x-bzip2"},
    Entry{".xz", "application/x-xz"}, Entry{".7z", "application/x-7z-compressed"},
    Entry{".rar", "application/vnd.rar"}, Entry{".tar", "application/x-tar"},
    Entry{".wasm", "application/wasm"}, Entry{".bin", "application/octet-stream"},
    Entry{".exe", "application/octet-stream"}, Entry{".dll", "application/octet-stream"},
    Entry{".so", "application/octet-stream"}, Entry{".o", "application/octet-stream"},
    Entry{".a", "application/octet-stream"}, Entry{".blend", "application/octet-stream"},
    Entry{".fbx", "application/octet-stream"},
    Entry{".doc", "application/msword"}, Entry{".dot", "application/msword"},
    Entry{".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    Entry{".xls", "application/vnd.ms-excel"},
    Entry{".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    Entry{".ppt", "application/vnd.ms-powerpoint"},
    Entry{".pptx",
          "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    Entry{".odt", "application/vnd.oasis.opendocument.text"},
    Entry{".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    Entry{".odp", "application/vnd.oasis.opendocument.presentation"},
    Entry{".odg", "application/vnd.oasis.opendocument.graphics"},
    Entry{".ps", "application/postscript"}, Entry{".eps", "application/postscript"},
    Entry{".ai", "application/postscript"}, Entry{".sh", "application/x-sh"},
    Entry{".csh", "application/x-csh"}, Entry{".tcl", "application/x-tcl"},
    Entry{".tex", "application/x-tex"}, Entry{".latex", "application/x-latex"},
    Entry{".php", "application/x-httpd-php"}, Entry{".pem", "application/x-pem-file"},
    Entry{".p12", "application/x-pkcs12"}, Entry{".pfx", "application/x-pkcs12"},
    Entry{".swf", "application/x-shockwave-flash"}, Entry{".h5", "application/x-hdf5"},
    Entry{".deb", "application/x-debian-package"}, Entry{".ogx", "application/ogg"},
    Entry{".m3u", "application/vnd.apple.mpegurl"},
    Entry{".m3u8", "application/vnd.apple.mpegurl"},
    // images
    Entry{".png", "image/png"}, Entry{".apng", "image/apng"}, Entry{".jpg", "image/jpeg"},
    Entry{".jpeg", "image/jpeg"}, Entry{".jpe", "image/jpeg"}, Entry{".jfif", "image/jpeg"},
    Entry{".gif", "image/gif"}, Entry{".webp", "image/webp"}, Entry{".avif", "image/avif"},
    Entry{".bmp", "image/bmp"}, Entry{".svg", "image/svg+xml"},
    Entry{".svgz", "image/svg+xml"}, Entry{".ico", "image/vnd.microsoft.icon"},
    Entry{".tif", "image/tiff"}, Entry{".tiff", "image/tiff"}, Entry{".heic", "image/heic"},
    Entry{".heif", "image/heif"}, Entry{".jp2", "image/jp2"}, Entry{".emf", "image/emf"},
    Entry{".wmf", "image/wmf"}, Entry{".psd", "image/vnd.adobe.photoshop"},
    Entry{".pbm", "image/x-portable-bitmap"}, Entry{".pgm", "image/x-portable-graymap"},
    Entry{".ppm", "image/x-portable-pixmap"}, Entry{".pnm", "image/x-portable-anymap"},
    Entry{".xbm", "image/x-xbitmap"}, Entry{".xpm", "image/x-xpixmap"},
    // audio
    Entry{".mp3", "audio/mpeg"}, Entry{".mp2", "audio/mpeg"}, Entry{".wav", "audio/x-wav"},
    Entry{".m4a", "audio/mp4"}, Entry{".aac", "audio/aac"}, Entry{".ogg", "audio/ogg"},
    Entry{".oga", "audio/ogg"}, Entry{".opus", "audio/ogg"}, Entry{".flac", "audio/flac"},
    Entry{".weba", "audio/webm"}, Entry{".mka", "audio/x-matroska"},
    Entry{".mid", "audio/midi"}, Entry{".midi", "audio/midi"},
    Entry{".aif", "audio/x-aiff"}, Entry{".aiff", "audio/x-aiff"},
    Entry{".au", "audio/basic"}, Entry{".snd", "audio/basic"},
    Entry{".3gp", "audio/3gpp"}, Entry{".3g2", "audio/3gpp2"},
    // video
    Entry{".mp4", "video/mp4"}, Entry{".m4v", "video/mp4"}, Entry{".webm", "video/webm"},
    Entry{".mov", "video/quicktime"}, Entry{".qt", "video/quicktime"},
    Entry{".avi", "video/x-msvideo"}, Entry{".mkv", "video/x-matroska"},
    Entry{".ogv", "video/ogg"}, Entry{".mpeg", "video/mpeg"}, Entry{".mpg", "video/mpeg"},
    Entry{".mpe", "video/mpeg"}, Entry{".m1v", "video/mpeg"},
    Entry{".flv", "video/x-flv"}, Entry{".wmv", "video/x-ms-wmv"},
    // fonts
    Entry{".woff", "font/woff"}, Entry{".woff2", "font/woff2"}, Entry{".ttf", "font/ttf"},
    Entry{".otf", "font/otf"},
    // 3D models
    Entry{".glb", "model/gltf-binary"}, Entry{".gltf", "model/gltf+json"},
    Entry{".obj", "model/obj"}, Entry{".mtl", "model/mtl"}, Entry{".stl", "model/stl"},
    Entry{".usdz", "model/vnd.usdz+zip"},
    // mail
    Entry{".eml", "message/rfc822"}, Entry{".mht", "message/rfc822"},
    Entry{".mhtml", "message/rfc822"},
};

// The extension of the last path segment, dot included; empty for none or a leading dot only.
std::string_view extension_of(std::string_view name) {
  // Directories are cut off first, with either kind of slash, so a dot in a folder name is not
  // mistaken for an extension: "dir.v2/readme" has none.
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // Finds where the name proper starts after any leading dots. An empty last segment, as in
  // "dir/", and names made only of dots, such as "..", end here.
  const auto first = name.find_first_not_of('.');
  if (first == std::string_view::npos) return {};
  const auto dot = name.rfind('.');
  // A last dot before that start is one of the leading dots, so ".bashrc" has no extension, while
  // ".config.json" gives ".json".
  if (dot == std::string_view::npos || dot < first) return {};
  // Only the last extension is returned: "scene.tar.gz" gives ".gz".
  return name.substr(dot);
}

}  // namespace

// Returns an empty view for an unknown extension, which lets callers try another source. A found
// type points into the constant table, so it stays valid after the name is gone.
std::string_view guess_content_type(std::string_view name) {
  const std::string_view ext = extension_of(name);
  // A name ending in a dot yields just ".", which is no extension to look up.
  if (ext.size() < 2) return {};
  // Lowering makes "Scene.GLB" find the ".glb" entry.
  const std::string lowered = text::ascii_lower(ext);
  for (const auto& [key, type] : kTypes) {
    if (key == lowered) return type;
  }
  return {};
}

// Several extensions can share a type, and the first one listed wins: "text/html" gives ".html"
// rather than ".htm", and "image/jpeg" gives ".jpg". Reordering the table therefore changes the
// answers here.
std::string_view guess_extension(std::string_view type) {
  const std::string lowered = text::ascii_lower(type);
  for (const auto& [key, known] : kTypes) {
    // The whole text has to match, so a type with parameters, such as "text/html; charset=utf-8",
    // finds nothing and gives an empty view.
    if (known == lowered) return key;
  }
  return {};
}

// Unlike guess_content_type, this never returns an empty type, so plan_file_reply can use it as
// its last resort. It returns a string of its own rather than a view.
std::string content_type_for_name(std::string_view name) {
  const std::string_view guessed = guess_content_type(name);
  return guessed.empty() ? std::string("text/plain") : std::string(guessed);
}

// Types outside text/ pass through unchanged, and so does an empty one. Applying it twice adds
// nothing more, since the second pass finds the charset already there.
std::string with_text_charset(std::string_view type) {
  std::string out(type);
  // The lowered copy serves only for the tests; the result keeps the caller's spelling, so
  // "Text/HTML" becomes "Text/HTML; charset=utf-8".
  const std::string lowered = text::ascii_lower(type);
  // A charset that is already named is kept, whatever its value or letter case: "text/html;
  // Charset=gbk" stays as it is.
  if (text::starts_with(lowered, "text/") && lowered.find("charset=") == std::string::npos) {
    out += "; charset=utf-8";
  }
  return out;
}

}  // namespace morvat::http
