#pragma once
// Readable text of a chat message's attachments: plain text files and Word documents.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/locations.hpp"
#include "diagnostics/console.hpp"

namespace morvat::media {

// At most this much of a Word document's main part is read; a larger one gives no text.
inline constexpr std::uint64_t kMaxDocxXmlBytes = 64ull << 20;

// The text of one stored file, trimmed and cut to `limit` characters: a text file (by one of the
// text extensions, any case) from its first limit*4 bytes, as strict UTF-8 (a BOM dropped), else
// strict GB18030, else UTF-8 with replacements; a ".docx" from the runs and paragraphs of
// "word/document.xml", HTML character references decoded. "" for a missing file or another kind;
// a failure prints "[chat] failed to read attachment text <path>: <error>" and gives "".
std::string read_text_attachment(const std::filesystem::path& path, std::int64_t limit = 12000,
                                 const diagnostics::LineSink& console = diagnostics::stdout_lines());

// "附件：<name>\n<text>" for each of the first 4 references that is no image and whose "url"
// names a stored file with text.
std::vector<std::string> attachment_text_blocks(const Locations& loc, const Json& refs, std::int64_t limit_each = 12000,
                                                const diagnostics::LineSink& console = diagnostics::stdout_lines());

}  // namespace morvat::media
