#pragma once
// Python syntax facility: compile checks and syntax trees of build scripts, from the Python 3.11
// that Debian's Blender embeds (the grammar and messages of 3.11 are the reference). A fixed
// program kept in this binary runs in `python3 -I -S -c` with an environment built from nothing
// and a time-out; the script goes in on standard input as data and is only compiled or parsed,
// never executed. Results are cached by text for the life of one PythonSyntax (one preparation),
// and several texts can be asked for in one child.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace morvat::three_d {

// The interpreter is missing, failed, hung past its time-out or answered something unreadable.
struct PythonSyntaxUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The compiler failed without a syntax error: a NUL character in the script ("source code
// string cannot contain null bytes"), or nesting too deep for it. Never a compile report.
struct ScriptSourceError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// A syntax error as the compiler reports it.
struct PySyntaxError {
  std::int64_t line = 0;              // 1-based; 0 when the compiler gives none
  std::string message;                // "invalid syntax", "'(' was never closed", ...
  std::optional<std::string> text;    // the offending source text, when given
  std::string description;            // "invalid syntax (generated_modeling_script.py, line 3)"
};

// Positions as the parser reports them: 1-based lines, columns in UTF-8 bytes from 0; the end
// lies just after the node's last character.
struct PySpan {
  std::int64_t line = 0, col = 0, end_line = 0, end_col = 0;
};

// One top-level statement.
struct PyStatement {
  enum class Kind { Assignment, Import, TextExpression, Other };
  Kind kind = Kind::Other;
  std::int64_t line = 0, end_line = 0;
  PySpan span;
  std::vector<std::string> targets;  // plain-name targets of an assignment, in order
  std::optional<PySpan> value;       // the assigned value's expression
};

// A text literal (implicitly joined literals count as one). Byte strings and the pieces of
// f-strings are not listed: they are never rewritten (3.11 gives f-string pieces the whole
// f-string's span).
struct PyStringLiteral {
  PySpan span;
  std::u32string value;
};

struct PyModule {
  std::vector<PyStatement> statements;
  std::vector<PyStringLiteral> literals;
};

// A parse: the module, or the syntax error.
using ParseOutcome = std::variant<PyModule, PySyntaxError>;

struct PythonSyntaxOptions {
  std::filesystem::path interpreter = "/usr/bin/python3";
  std::chrono::milliseconds timeout{10'000};
};

class PythonSyntax {
 public:
  enum class Mode { Compile, Parse };

  explicit PythonSyntax(PythonSyntaxOptions options = {});

  // nullopt when the text compiles (as "generated_modeling_script.py", mode "exec"). Throws
  // ScriptSourceError or PythonSyntaxUnavailable, and platform::ResourceShortage when the
  // interpreter cannot be started for want of resources.
  const std::optional<PySyntaxError>& compile(std::string_view source);
  // The syntax tree or the syntax error. Throws as compile().
  const ParseOutcome& parse(std::string_view source);
  // Answers several requests with one child so that the calls above find them cached.
  void prefetch(const std::vector<std::pair<Mode, std::string>>& requests);

  // Children started so far.
  int calls() const { return calls_; }

 private:
  struct Failure {
    std::string message;
  };
  using CompileEntry = std::variant<std::optional<PySyntaxError>, Failure>;
  using ParseEntry = std::variant<ParseOutcome, Failure>;

  PythonSyntaxOptions options_;
  std::map<std::string, CompileEntry, std::less<>> compiled_;
  std::map<std::string, ParseEntry, std::less<>> parsed_;
  int calls_ = 0;
};

}  // namespace morvat::three_d
