/*
 * Locates output-folder variables and "/tmp" literals in a build script and rewrites the latter.
 * The parser's line and column positions are first turned into byte offsets, giving a tree that
 * belongs to exactly the text it was parsed from. Bindings and edits are read from that tree;
 * edits are plain byte ranges that are applied to the text in one pass. The tree can be carried
 * over to the edited text with the same edits, which spares a second parse.
 */
#include "three_d/script_paths.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "core/text.hpp"

namespace morvat::three_d {
namespace {

constexpr std::array<std::string_view, 17> kOutputPathNames{
    "out",        "OUT",         "out_dir",          "OUT_DIR",           "outdir", "output",
    "OUTPUT",     "output_dir",  "OUTPUT_DIR",       "output_path",       "OUTPUT_PATH",
    "MODEL_OUTPUT_DIR", "MODEL_OUTPUT_PATH", "root", "ROOT", "base", "BASE"};
// Fragments are matched against a lowered value, so they must be lower case here; an entry with
// capitals would not match.
constexpr std::array<std::string_view, 14> kOutputPathHints{
    "output", "__file__", "os.path", "pathlib", "path(", "dirname", "abspath",
    "join(",  "cwd(",     "render.filepath", "output_dir", "output_path", "out_dir", "outdir"};
// These override the path hints. In `output = nodes.new('ShaderNodeOutputMaterial')` the value
// contains "output", yet it holds a node and not a path.
constexpr std::array<std::string_view, 5> kOutputForbiddenHints{"nodes.new", "node_tree", "shadernode", "bpy.data",
                                                                ".new("};

// The length of this prefix is also the position of the new literal inside the replacement, which
// map_tree uses to list that literal.
constexpr std::string_view kJoinPrefix = "_mv_os.path.join(OUTPUT_DIR, ";

bool contains_any(std::string_view haystack, const auto& fragments) {
  for (std::string_view f : fragments) {
    if (haystack.find(f) != std::string_view::npos) return true;
  }
  return false;
}

// Lines count from 1 and columns are bytes from 0. A negative column counts as 0, and a line
// outside the text or a column beyond it yields the text's size, so the result can be used as a
// substring position.
std::size_t byte_of(std::string_view text, const std::vector<std::size_t>& starts, std::int64_t line, std::int64_t col) {
  if (line < 1 || static_cast<std::size_t>(line) > starts.size()) return text.size();
  const std::size_t at = starts[static_cast<std::size_t>(line - 1)] + static_cast<std::size_t>(std::max<std::int64_t>(col, 0));
  return std::min(at, text.size());
}

// A literal's source begins with its prefix letters and a quote; anything else means the
// reported span is not where the literal stands, and the literal is left alone.
bool looks_like_literal(std::string_view text, std::size_t start, std::size_t end) {
  // Only raw and unicode prefixes are skipped, so a span starting with an f or b prefix fails the
  // quote test.
  std::size_t i = start;
  while (i < end && std::string_view("rRuU").find(text[i]) != std::string_view::npos) ++i;
  return i < end && (text[i] == '\'' || text[i] == '"');
}

// The file name a literal value ends in ("model.blend"), or "" when its last path component is
// no name with an extension.
std::string file_name_of(std::u32string_view value) {
  const std::size_t slash = value.find_last_of(U"/\\");
  const std::u32string_view name = slash == std::u32string_view::npos ? value : value.substr(slash + 1);
  const std::size_t dot = name.rfind(U'.');
  // The extension needs 1 to 10 characters and the dot may not come first: "D:/out/model.blend"
  // gives "model.blend", while ".blend" and "model." give "".
  if (dot == std::u32string_view::npos || dot == 0 || name.size() - dot - 1 < 1 || name.size() - dot - 1 > 10) return "";
  for (char32_t c : name.substr(dot + 1)) {
    if (!((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9'))) return "";
  }
  for (char32_t c : name) {
    if (c < 0x20 || c == 0x7f) return "";
  }
  return text::to_utf8(name);
}

// The file name a binding's value ends in: its last literal, followed only by closing brackets,
// commas and white space, names a file with an extension.
std::string bound_file_name(std::string_view text, const ScriptTree& tree, const ScriptStatement& st) {
  const ScriptLiteral* last = nullptr;
  for (const ScriptLiteral& lit : tree.literals) {
    // Only literals wholly inside the value count, and the one that ends furthest right is kept.
    if (lit.start >= st.value_start && lit.end <= st.value_end && (last == nullptr || lit.end > last->end)) last = &lit;
  }
  if (last == nullptr) return "";
  for (char c : text.substr(last->end, st.value_end - last->end)) {
    // In `os.path.join(base, "model.blend")` only ")" follows the literal, so the value names that
    // file. In `os.path.dirname("model.blend") + x` the "+" shows that the value goes on, and no
    // name is returned. The backslash admits a line continuation.
    if (c != ')' && c != ']' && c != ',' && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\\') return "";
  }
  return file_name_of(last->value);
}

void hex_escape(std::string& out, const char* format, unsigned value) {
  // The longest escape, "\U" with eight digits, takes 10 characters plus the terminator, so 16
  // bytes suffice.
  char buf[16];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

}  // namespace

std::vector<std::size_t> line_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  if (text.empty()) return starts;
  starts.push_back(0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Stepping onto the "\n" makes a "\r\n" pair count as one break: "a\r\nb" has the starts 0 and
    // 3.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    // A break at the very end opens no further line, so "a\n" has a single start.
    if ((text[i] == '\n' || text[i] == '\r') && i + 1 < text.size()) starts.push_back(i + 1);
  }
  return starts;
}

std::size_t line_end_byte(std::string_view text, const std::vector<std::size_t>& starts, std::int64_t line_number) {
  if (line_number <= 0) return 0;
  if (static_cast<std::size_t>(line_number) >= starts.size()) return text.size();
  // The 1-based number used as a zero-based index picks the following line's start, which is the
  // end of this line with its break included.
  return starts[static_cast<std::size_t>(line_number)];
}

std::int64_t line_of_byte(const std::vector<std::size_t>& starts, std::size_t offset) {
  return std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin();
}

std::size_t _source_line_end(std::string_view script_text, std::int64_t line_number) {
  const auto starts = line_starts(script_text);
  return text::cp_length(script_text.substr(0, line_end_byte(script_text, starts, line_number)));
}

std::size_t _ast_char_offset(std::string_view script_text, std::int64_t line_number, std::int64_t byte_column) {
  const auto starts = line_starts(script_text);
  const std::size_t base = line_end_byte(script_text, starts, line_number - 1);
  std::size_t chars = text::cp_length(script_text.substr(0, base));
  if (line_number >= 1 && static_cast<std::size_t>(line_number) <= starts.size() && byte_column > 0) {
    const std::size_t line_end = line_end_byte(script_text, starts, line_number);
    // The column is cut at the line's end so that it cannot run into the next line. It counts
    // bytes while the result counts characters: column 3 in "é = 1" adds 2, since "é" takes two
    // bytes.
    const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(byte_column), line_end - base);
    chars += text::cp_length(script_text.substr(base, take));
  }
  return chars;
}

// The name must match exactly, case included. An empty value, as an annotation without an
// assignment has, is never a binding.
bool _is_output_binding(std::string_view name, std::string_view value_source) {
  if (std::find(kOutputPathNames.begin(), kOutputPathNames.end(), name) == kOutputPathNames.end()) return false;
  const std::string value = text::lower(text::collapse_ws(value_source));
  if (value.empty() || contains_any(value, kOutputForbiddenHints)) return false;
  return contains_any(value, kOutputPathHints);
}

std::string python_text_literal(std::u32string_view value) {
  // Double quotes are used only for a text with an apostrophe and no double quote, as Python's
  // repr() does. A text holding both gets single quotes, with its apostrophes escaped.
  const bool double_quotes = value.find(U'\'') != std::u32string_view::npos && value.find(U'"') == std::u32string_view::npos;
  const char quote = double_quotes ? '"' : '\'';
  std::string out(1, quote);
  for (char32_t c : value) {
    if (c == static_cast<char32_t>(quote) || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      hex_escape(out, "\\x%02x", c);
    } else if (c < 0x7f || text::is_printable(c)) {
      text::append_utf8(out, c);
    } else if (c <= 0xff) {
      hex_escape(out, "\\x%02x", c);
    } else if (c <= 0xffff) {
      hex_escape(out, "\\u%04x", c);
    } else {
      hex_escape(out, "\\U%08x", c);
    }
  }
  out += quote;
  return out;
}

ScriptTree parse_script_tree(std::string_view script_text, PythonSyntax& syntax) {
  // A pointer, because the parser's result must be assigned inside the try block and read after
  // it.
  const ParseOutcome* outcome = nullptr;
  try {
    outcome = &syntax.parse(script_text);
  } catch (const ScriptSourceError& e) {
    throw PrepareScriptInjectionError(std::string("PREPARE_SCRIPT_INJECTION_ERROR: source parse failed: ") + e.what());
  }
  if (const auto* error = std::get_if<PySyntaxError>(outcome)) {
    throw PrepareScriptInjectionError("PREPARE_SCRIPT_INJECTION_ERROR: source parse failed: " + error->description);
  }
  const PyModule& module = std::get<PyModule>(*outcome);
  const auto starts = line_starts(script_text);
  auto at = [&](std::int64_t line, std::int64_t col) { return byte_of(script_text, starts, line, col); };
  ScriptTree tree;
  for (const PyStatement& s : module.statements) {
    ScriptStatement st;
    st.kind = s.kind;
    st.start = at(s.span.line, s.span.col);
    // An end before its start is raised to the start, since later code subtracts the two as
    // unsigned numbers and would wrap.
    st.end = std::max(st.start, at(s.span.end_line, s.span.end_col));
    st.targets = s.targets;
    if (s.value) {
      st.has_value = true;
      st.value_start = at(s.value->line, s.value->col);
      st.value_end = std::max(st.value_start, at(s.value->end_line, s.value->end_col));
    }
    tree.statements.push_back(std::move(st));
  }
  for (const PyStringLiteral& l : module.literals) {
    const std::size_t start = at(l.span.line, l.span.col), end = at(l.span.end_line, l.span.end_col);
    if (end <= start || !looks_like_literal(script_text, start, end)) continue;
    tree.literals.push_back(ScriptLiteral{start, end, l.value});
  }
  // Ordering by start and then end puts equal spans side by side, as the duplicate removal below
  // requires. A span listed twice would otherwise produce two edits of the same bytes. The text
  // order is also what apply_edits relies on.
  std::sort(tree.literals.begin(), tree.literals.end(),
            [](const ScriptLiteral& a, const ScriptLiteral& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
  tree.literals.erase(std::unique(tree.literals.begin(), tree.literals.end(),
                                  [](const ScriptLiteral& a, const ScriptLiteral& b) { return a.start == b.start && a.end == b.end; }),
                      tree.literals.end());
  return tree;
}

// The tree must come from this same text, because its offsets are used to cut the values out of
// it.
OutputBindings output_bindings_of(std::string_view script_text, ScriptTree tree) {
  OutputBindings result;
  const auto starts = line_starts(script_text);
  for (const ScriptStatement& st : tree.statements) {
    if (st.kind != PyStatement::Kind::Assignment) continue;
    const std::string_view value =
        st.has_value ? script_text.substr(st.value_start, st.value_end - st.value_start) : std::string_view();
    for (const std::string& name : st.targets) {
      if (!_is_output_binding(name, value)) continue;
      auto it = std::find(result.names.begin(), result.names.end(), name);
      const std::string file = bound_file_name(script_text, tree, st);
      if (it == result.names.end()) {
        result.names.push_back(name);
        result.file_names.push_back(file);
      } else {
        // A rebinding keeps the name's place but replaces its file name, even with "". After `out
        // = os.getcwd()` and then `out = os.path.join(out, "m.blend")`, "out" is listed once with
        // "m.blend".
        result.file_names[static_cast<std::size_t>(it - result.names.begin())] = file;
      }
      // The end is exclusive, so the statement's last byte is one before it. A binding spread over
      // several lines thus counts up to its closing line.
      const std::size_t last_byte = st.end > st.start ? st.end - 1 : st.start;
      result.last_line = std::max(result.last_line, line_of_byte(starts, last_byte));
    }
  }
  // Moved only after the loop, which still reads the statements and literals.
  result.tree = std::move(tree);
  return result;
}

OutputBindings _top_level_output_bindings(std::string_view script_text, PythonSyntax& syntax) {
  return output_bindings_of(script_text, parse_script_tree(script_text, syntax));
}

std::vector<TextEdit> tmp_path_edits(std::string_view script_text, const ScriptTree& tree) {
  (void)script_text;
  std::vector<TextEdit> edits;
  for (const ScriptLiteral& lit : tree.literals) {
    // Separators are unified on a copy of the decoded value, so "\tmp\a" is handled like "/tmp/a";
    // the edit itself still covers the literal's source bytes.
    std::u32string normalized = lit.value;
    std::replace(normalized.begin(), normalized.end(), U'\\', U'/');
    std::u32string_view trimmed = normalized;
    while (!trimmed.empty() && trimmed.back() == U'/') trimmed.remove_suffix(1);
    // Comparing without trailing separators sends "/tmp//" here, so the branch below is left with
    // values that have a real remainder. "/tmpfiles" matches neither test and stays.
    if (trimmed == U"/tmp") {
      edits.push_back(TextEdit{lit.start, lit.end, "OUTPUT_DIR", std::string::npos, {}});
    } else if (normalized.starts_with(U"/tmp/")) {
      // Leading separators of the rest would make the join an absolute path outside the folder.
      std::u32string_view rest = std::u32string_view(normalized).substr(5);
      while (!rest.empty() && rest.front() == U'/') rest.remove_prefix(1);
      // For '/tmp/a/b.blend' this writes _mv_os.path.join(OUTPUT_DIR, 'a/b.blend'). The script
      // must have both names defined before such a line runs.
      TextEdit edit{lit.start, lit.end, std::string(kJoinPrefix) + python_text_literal(rest) + ")", kJoinPrefix.size(),
                    std::u32string(rest)};
      edits.push_back(std::move(edit));
    }
  }
  return edits;
}

// Edits must be in text order and must not overlap. Otherwise the gap length below, an unsigned
// difference, would wrap.
std::string apply_edits(std::string_view text, const std::vector<TextEdit>& edits) {
  std::string out;
  out.reserve(text.size() + 64 * edits.size());
  std::size_t at = 0;
  for (const TextEdit& e : edits) {
    out.append(text.substr(at, e.start - at));
    out.append(e.replacement);
    at = e.end;
  }
  out.append(text.substr(at));
  return out;
}

std::vector<TextEdit> replace_edits(std::string_view text, std::string_view from, std::string_view to) {
  std::vector<TextEdit> edits;
  // The search resumes behind each match, so "aa" in "aaa" gives one edit. `from` must not be
  // empty, or the position would never advance.
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, at + from.size())) {
    edits.push_back(TextEdit{at, at + from.size(), std::string(to), std::string::npos, {}});
  }
  return edits;
}

ScriptTree map_tree(const ScriptTree& tree, const std::vector<TextEdit>& edits, bool literal_edits,
                    std::string_view from, std::string_view to) {
  if (edits.empty()) return tree;
  // Where an old offset lands: past every edit that ends at or before it; inside an edit, at the
  // replacement's start (a start) or end (an end).
  auto map = [&edits](std::size_t p, bool is_end) {
    std::ptrdiff_t delta = 0;
    for (const TextEdit& e : edits) {
      if (e.end <= p) {
        delta += static_cast<std::ptrdiff_t>(e.replacement.size()) - static_cast<std::ptrdiff_t>(e.end - e.start);
      } else if (e.start < p) {
        const std::size_t new_start = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(e.start) + delta);
        return is_end ? new_start + e.replacement.size() : new_start;
      } else {
        // Edits are in text order, so none after this one can lie before the offset.
        break;
      }
    }
    return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(p) + delta);
  };
  auto touches = [&edits](std::size_t start, std::size_t end) {
    for (const TextEdit& e : edits) {
      if (e.start >= start && e.end <= end) return true;
    }
    return false;
  };

  ScriptTree out;
  for (const ScriptStatement& s : tree.statements) {
    ScriptStatement m = s;
    m.start = map(s.start, false);
    m.end = map(s.end, true);
    if (s.has_value) {
      m.value_start = map(s.value_start, false);
      m.value_end = map(s.value_end, true);
    }
    // A docstring that was just "/tmp" is now the expression OUTPUT_DIR, so it must no longer pass
    // for a text expression.
    if (literal_edits && s.kind == PyStatement::Kind::TextExpression && touches(s.start, s.end)) {
      m.kind = PyStatement::Kind::Other;
    }
    out.statements.push_back(std::move(m));
  }
  for (const ScriptLiteral& lit : tree.literals) {
    if (literal_edits) {
      // A replaced literal is dropped here. If its replacement contains a new one, the loop over
      // the edits below adds it; a bare OUTPUT_DIR adds none.
      const bool replaced = std::any_of(edits.begin(), edits.end(),
                                        [&lit](const TextEdit& e) { return e.start == lit.start && e.end == lit.end; });
      if (replaced) continue;
    }
    ScriptLiteral m{map(lit.start, false), map(lit.end, true), lit.value};
    if (!literal_edits && touches(lit.start, lit.end)) {
      // The source bytes of this literal were edited, so the same replacement is made in its
      // decoded value to keep both in step.
      m.value = text::to_u32(text::replace_all(text::to_utf8(lit.value), from, to));
    }
    out.literals.push_back(std::move(m));
  }
  for (const TextEdit& e : edits) {
    if (e.literal_at == std::string::npos) continue;
    const std::size_t start = map(e.start, false) + e.literal_at;
    // The final 1 leaves out the closing bracket. For '/tmp/a.png' the replacement has 37 bytes
    // and the literal begins at 29, so its length is 7, the size of 'a.png' with quotes.
    out.literals.push_back(ScriptLiteral{start, start + e.replacement.size() - e.literal_at - 1, e.literal_value});
  }
  // New literals were appended behind the moved ones, so text order has to be restored.
  std::sort(out.literals.begin(), out.literals.end(),
            [](const ScriptLiteral& a, const ScriptLiteral& b) { return a.start < b.start; });
  return out;
}

std::string _rewrite_tmp_output_paths(std::string_view script_text, PythonSyntax& syntax) {
  const ScriptTree tree = parse_script_tree(script_text, syntax);
  return apply_edits(script_text, tmp_path_edits(script_text, tree));
}

}  // namespace morvat::three_d
