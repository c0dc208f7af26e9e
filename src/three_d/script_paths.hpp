#pragma once
// What the output injection needs to know about a build script, read from its syntax tree: the
// top-level variables that hold its output folder (and the line of the last such binding), the
// conversion of parser positions into text offsets, and the rewriting of literals that name the
// absolute temporary folder "/tmp" into paths inside the job's output folder.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "three_d/python_syntax.hpp"

namespace morvat::three_d {

// A build script cannot be prepared. Every message begins with "PREPARE_SCRIPT_INJECTION_ERROR";
// callers catch it by kind and find it in stored error texts by that prefix.
struct PrepareScriptInjectionError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// A module's top-level statements as byte ranges of the text they were parsed from; a text
// expression is a docstring candidate.
struct ScriptStatement {
  PyStatement::Kind kind = PyStatement::Kind::Other;
  std::size_t start = 0, end = 0;  // byte offsets, end exclusive
  std::vector<std::string> targets;
  bool has_value = false;
  std::size_t value_start = 0, value_end = 0;
};
struct ScriptLiteral {
  std::size_t start = 0, end = 0;
  std::u32string value;
};
struct ScriptTree {
  std::vector<ScriptStatement> statements;
  std::vector<ScriptLiteral> literals;  // text literals (no byte strings, no f-string pieces)
};

// The tree of `script_text`, parsed by `syntax`; PrepareScriptInjectionError
// ("PREPARE_SCRIPT_INJECTION_ERROR: source parse failed: <parser message>") when it does not parse.
ScriptTree parse_script_tree(std::string_view script_text, PythonSyntax& syntax);

struct OutputBindings {
  std::vector<std::string> names;  // first-binding order
  std::int64_t last_line = 0;      // end line of the last output binding, 0 when none
  ScriptTree tree;
  // Per name (same order): the file name when the name's last binding ends in a file-name literal
  // with an extension ("model.blend"), else "" (the binding holds a folder).
  std::vector<std::string> file_names;
};

// The top-level output-path bindings of a script (plain and annotated assignments to plain names).
OutputBindings _top_level_output_bindings(std::string_view script_text, PythonSyntax& syntax);
// The same on a tree already made for `script_text`.
OutputBindings output_bindings_of(std::string_view script_text, ScriptTree tree);

// True when `name` is one of the 17 output-path names and its value, whitespace collapsed and
// lower-cased, holds a path fragment and no node or data-block fragment.
bool _is_output_binding(std::string_view name, std::string_view value_source);

// Character offset just after line `line_number` (lines end at \n, \r\n or a lone \r; 0 or less
// gives 0, past the last line the text's length).
std::size_t _source_line_end(std::string_view script_text, std::int64_t line_number);
// Character offset of a parser position (1-based line, UTF-8 byte column).
std::size_t _ast_char_offset(std::string_view script_text, std::int64_t line_number, std::int64_t byte_column);

// Literals naming "/tmp" (or "\tmp", trailing separators allowed) become `OUTPUT_DIR`; literals
// below it become `_mv_os.path.join(OUTPUT_DIR, '<rest>')`. Byte strings and f-strings stay.
std::string _rewrite_tmp_output_paths(std::string_view script_text, PythonSyntax& syntax);

// Byte-level helpers shared with the preparation.
// Byte offset where each line starts (an empty text has no lines).
std::vector<std::size_t> line_starts(std::string_view text);
// Byte offset just after line `line_number` (same rules as _source_line_end).
std::size_t line_end_byte(std::string_view text, const std::vector<std::size_t>& starts, std::int64_t line_number);
// The 1-based line holding byte `offset`.
std::int64_t line_of_byte(const std::vector<std::size_t>& starts, std::size_t offset);
// A text as a literal in the script language's canonical form (the reference repr()).
std::string python_text_literal(std::u32string_view value);

// One replacement of bytes [start, end) of a text.
struct TextEdit {
  std::size_t start = 0, end = 0;
  std::string replacement;
  // A temporary-folder edit whose replacement holds a new literal: where it starts in the
  // replacement (npos: none) and its value.
  std::size_t literal_at = std::string::npos;
  std::u32string literal_value;
};
// The temporary-folder edits of a tree, in text order, and the edited text.
std::vector<TextEdit> tmp_path_edits(std::string_view script_text, const ScriptTree& tree);
std::string apply_edits(std::string_view text, const std::vector<TextEdit>& edits);
// Every occurrence of `from` as edits (left to right, not overlapping).
std::vector<TextEdit> replace_edits(std::string_view text, std::string_view from, std::string_view to);
// The tree of the edited text, derived from the tree of the original without parsing again:
// positions move with the edits. Literal edits (tmp_path_edits) replace whole literals, so a
// text expression whose literal was replaced is no longer one and the new literal is listed;
// plain replacements (replace_edits of dotted names) change the literals they fall in.
ScriptTree map_tree(const ScriptTree& tree, const std::vector<TextEdit>& edits, bool literal_edits,
                    std::string_view from = {}, std::string_view to = {});

}  // namespace morvat::three_d
