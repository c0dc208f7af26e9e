/*
 * Extracts text from stored chat attachments and labels it with the attachment's name.
 * attachment_text_blocks resolves a reference to a stored path, read_text_attachment picks a
 * reader by extension, and both readers finish in trimmed_cut, so the limit applies alike. The
 * readers report trouble by throwing; read_text_attachment turns that into a console line and
 * empty text, so one unreadable file does not cost the others their blocks.
 */
#include "media/attachments.hpp"

#include <fstream>

#include "core/tables.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "core/xml.hpp"
#include "core/zip.hpp"
#include "helpers/common.hpp"
#include "helpers/media_types.hpp"
#include "media/store.hpp"

namespace morvat::media {

namespace fs = std::filesystem;

namespace {

std::string trimmed_cut(std::string_view text, std::int64_t limit) {
  // Trimming comes before the cut, so leading blanks do not use up the limit. A negative limit
  // counts as 0, as the cast to an unsigned size would otherwise make it huge.
  return text::cp_cut(text::trim(text), static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)));
}

std::string docx_text(const fs::path& path, std::int64_t limit) {
  const zip::Archive archive = zip::Archive::open(path);
  const auto document = archive.read("word/document.xml", kMaxDocxXmlBytes);
  if (!document) throw std::runtime_error("no word/document.xml in the archive");
  std::string text;
  xml::walk(*document, [&](const xml::Element& e) {
    // Tags carry their namespace before the "}", so this matches the local name "t" whatever the
    // namespace, and not longer names that merely end in t.
    if (e.tag.ends_with("}t") && !e.text.empty()) {
      text += e.text;
    } else if (e.tag.ends_with("}p")) {
      text += '\n';
    }
  });
  // The XML parser has decoded references once; a run whose characters spell a reference is
  // decoded again, as the documents' readers have always done.
  return trimmed_cut(text::html_unescape(text), limit);
}

std::string plain_text(const fs::path& path, std::int64_t limit) {
  const std::uintmax_t size = fs::file_size(path);
  // A character takes at most four bytes in UTF-8 and GB18030, so a limit of 12000 reads no more
  // than 48000 bytes however large the file is.
  const std::uintmax_t want = std::min<std::uintmax_t>(size, static_cast<std::uintmax_t>(std::max<std::int64_t>(limit, 0)) * 4);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open the file");
  std::string bytes(static_cast<std::size_t>(want), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(want));
  if (in.bad()) throw std::runtime_error("cannot read the file");
  // The file may have shrunk since its size was taken; without this the unread rest would stay in
  // the text as NUL bytes.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  std::string_view utf8 = bytes;
  if (utf8.starts_with("\xEF\xBB\xBF")) utf8.remove_prefix(3);
  // UTF-8 is tested first because much UTF-8 text would also decode as GB18030, but into the wrong
  // characters.
  if (text::is_valid_utf8(utf8)) return trimmed_cut(utf8, limit);
  if (auto gb = text::decode_gb18030(bytes)) return trimmed_cut(*gb, limit);
  return trimmed_cut(text::sanitize_utf8(bytes), limit);
}

}  // namespace

std::string read_text_attachment(const fs::path& path, std::int64_t limit, const diagnostics::LineSink& console) {
  const std::string ext = helpers::file_extension(path.filename().string());
  std::error_code ec;
  if (path.empty() || !fs::is_regular_file(path, ec)) return "";
  const bool docx = ext == ".docx";
  if (!docx && !tables::contains(tables::TEXT_ATTACHMENT_EXTS, ext)) return "";
  try {
    return docx ? docx_text(path, limit) : plain_text(path, limit);
  } catch (const std::exception& e) {
    console("[chat] failed to read attachment text " + path.string() + ": " + e.what());
    return "";
  }
}

std::vector<std::string> attachment_text_blocks(const Locations& loc, const Json& refs, std::int64_t limit_each,
                                                const diagnostics::LineSink& console) {
  std::vector<std::string> blocks;
  if (!refs.is_array()) return blocks;
  std::size_t looked = 0;
  for (const Json& ref : refs) {
    // The count rises before the image test, so skipped references use up places too: with four
    // images in front, a text file in fifth place gives no block.
    if (looked++ == 4) break;
    if (!ref.is_object() || helpers::is_image_reference(ref)) continue;
    const auto path = output_file_from_url(loc, value::get_string(ref, "url"));
    const std::string text = path ? read_text_attachment(*path, limit_each, console) : "";
    if (text.empty()) continue;
    std::string name = value::get_string(ref, "name");
    // `path` holds a value here, since a reference without one has given empty text and been
    // skipped.
    if (name.empty()) name = path->filename().string();
    blocks.push_back("附件：" + name + "\n" + text);
  }
  return blocks;
}

}  // namespace morvat::media
