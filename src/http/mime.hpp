#pragma once
// Content types guessed from file names, with the usual platform table.
#include <string>
#include <string_view>

namespace morvat::http {

// The media type for the extension of `name` (the text from the last dot of the last path
// segment; "/" and "\\" both separate segments; letter case ignored). A name that only begins
// with a dot (".png") has no extension. Empty when the extension is unknown.
std::string_view guess_content_type(std::string_view name);

// The usual extension (".pdf") for a media type, compared whole and without letter case, so a
// type with parameters finds none. Empty when the table has none.
std::string_view guess_extension(std::string_view type);

// guess_content_type, else "text/plain" (what a file reply falls back to).
std::string content_type_for_name(std::string_view name);

// Every "text/..." type that names no charset gets "; charset=utf-8"; others stay as they are.
std::string with_text_charset(std::string_view type);

}  // namespace morvat::http
