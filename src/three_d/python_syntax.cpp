/*
 * Checks and parses Python source by running a fixed program in a child interpreter, and remembers
 * the answers. compile() and parse() look the text up in a map of their own and, on a miss, hand a
 * single request to prefetch(), which is the place that starts the child. prefetch() sends the
 * unanswered texts on standard input, reads back one JSON result per text in the same order and
 * stores each one. A failure tied to a text is stored too and thrown again at each lookup, while
 * trouble with the child throws out of prefetch() and stores nothing for the text concerned.
 */
#include "three_d/python_syntax.hpp"

#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/child_env.hpp"
#include "platform/process.hpp"

namespace morvat::three_d {
namespace {

// The program the interpreter runs. Standard input: one line of JSON naming the requests
// ([["c"|"p", byte count], ...]), then the texts back to back. Standard output: one JSON list
// with a result per request. Nothing of a script is ever executed: compile() and ast.parse() only.
constexpr std::string_view kProgram = R"py(
import ast, json, sys

LABEL = "generated_modeling_script.py"

def syntax_error(e):
    return {"r": "syntax", "line": e.lineno or 0, "msg": e.msg or "", "text": e.text, "str": str(e)}

def other_error(e):
    return {"r": "error", "msg": str(e) or type(e).__name__}

def nul():
    return {"r": "error", "msg": "source code string cannot contain null bytes"}

def check(src):
    if "\0" in src:
        return nul()
    try:
        compile(src, LABEL, "exec", dont_inherit=True)
    except SyntaxError as e:
        return syntax_error(e)
    except Exception as e:
        return other_error(e)
    return {"r": "ok"}

def span(n):
    end_line = n.end_lineno if n.end_lineno is not None else n.lineno
    end_col = n.end_col_offset if n.end_col_offset is not None else n.col_offset
    return [n.lineno, n.col_offset, end_line, end_col]

def text_value(v):
    try:
        v.encode("utf-8")
        return v
    except UnicodeEncodeError:
        return [ord(c) for c in v]

def tree(src):
    if "\0" in src:
        return nul()
    try:
        module = ast.parse(src, LABEL)
    except SyntaxError as e:
        return syntax_error(e)
    except Exception as e:
        return other_error(e)
    statements = []
    for s in module.body:
        kind, targets, value = "o", [], None
        if isinstance(s, ast.Assign):
            kind, value = "a", s.value
            targets = [t.id for t in s.targets if isinstance(t, ast.Name)]
        elif isinstance(s, ast.AnnAssign):
            kind, value = "a", s.value
            targets = [s.target.id] if isinstance(s.target, ast.Name) else []
        elif isinstance(s, (ast.Import, ast.ImportFrom)):
            kind = "i"
        elif isinstance(s, ast.Expr) and isinstance(s.value, ast.Constant) and isinstance(s.value.value, str):
            kind = "t"
        statements.append([kind, span(s), targets, span(value) if value is not None else None])
    inside_fstrings = set()
    for n in ast.walk(module):
        if isinstance(n, ast.JoinedStr):
            for m in ast.walk(n):
                if m is not n:
                    inside_fstrings.add(id(m))
    literals = []
    for n in ast.walk(module):
        if isinstance(n, ast.Constant) and isinstance(n.value, str) and id(n) not in inside_fstrings:
            literals.append([span(n), text_value(n.value)])
    return {"r": "tree", "statements": statements, "literals": literals}

def main():
    data = sys.stdin.buffer.read()
    head, _, body = data.partition(b"\n")
    results, at = [], 0
    for mode, size in json.loads(head):
        chunk = body[at:at + size]
        at += size
        try:
            src = chunk.decode("utf-8")
        except UnicodeDecodeError as e:
            results.append(other_error(e))
            continue
        results.append(check(src) if mode == "c" else tree(src))
    sys.stdout.buffer.write(json.dumps(results, ensure_ascii=False).encode("utf-8", "replace"))

main()
)py";

// The letters are a contract with main() in kProgram, which runs check() for "c" and tree() for
// anything else.
const char* mode_code(PythonSyntax::Mode mode) { return mode == PythonSyntax::Mode::Compile ? "c" : "p"; }

// The order is that of span() in kProgram: line, column, end line, end column. That function fills
// a missing end with the start, so four numbers are expected even then.
PySpan read_span(const Json& v) {
  if (!v.is_array() || v.size() != 4) throw PythonSyntaxUnavailable("unreadable span");
  return PySpan{v[0].get<std::int64_t>(), v[1].get<std::int64_t>(), v[2].get<std::int64_t>(), v[3].get<std::int64_t>()};
}

// The keys are those of syntax_error() in kProgram. A missing line number arrives there as 0, and
// a missing source text as null, which leaves `text` unset.
PySyntaxError read_syntax_error(const Json& r) {
  PySyntaxError e;
  e.line = r.at("line").get<std::int64_t>();
  e.message = r.at("msg").get<std::string>();
  if (r.at("text").is_string()) e.text = r.at("text").get<std::string>();
  e.description = r.at("str").get<std::string>();
  return e;
}

// Statements and literals arrive as positional lists, [kind, span, targets, value span] and [span,
// value], so a change to the lists built by tree() in kProgram needs the same change here.
PyModule read_module(const Json& r) {
  PyModule module;
  for (const Json& s : r.at("statements")) {
    PyStatement st;
    const std::string kind = s.at(0).get<std::string>();
    // "o" and any unknown letter become Other. A definition such as "def f(): ..." arrives as "o",
    // and a bare string such as a docstring as "t".
    st.kind = kind == "a"   ? PyStatement::Kind::Assignment
              : kind == "i" ? PyStatement::Kind::Import
              : kind == "t" ? PyStatement::Kind::TextExpression
                            : PyStatement::Kind::Other;
    st.span = read_span(s.at(1));
    st.line = st.span.line;
    st.end_line = st.span.end_line;
    // Targets that are not plain names were dropped by the program: "a = b.c = 1" gives just "a",
    // and "x, y = p" gives an empty list although the statement is an Assignment.
    for (const Json& t : s.at(2)) st.targets.push_back(t.get<std::string>());
    // Null for statements that are not assignments, and also for a bare annotation such as "x:
    // int", which is an Assignment without a value.
    if (!s.at(3).is_null()) st.value = read_span(s.at(3));
    module.statements.push_back(std::move(st));
  }
  for (const Json& l : r.at("literals")) {
    PyStringLiteral lit;
    lit.span = read_span(l.at(0));
    const Json& v = l.at(1);
    if (v.is_string()) {
      lit.value = text::to_u32(v.get_ref<const std::string&>());
    } else {
      for (const Json& cp : v) lit.value.push_back(static_cast<char32_t>(cp.get<std::uint32_t>()));
    }
    module.literals.push_back(std::move(lit));
  }
  return module;
}

}  // namespace

PythonSyntax::PythonSyntax(PythonSyntaxOptions options) : options_(std::move(options)) {}

void PythonSyntax::prefetch(const std::vector<std::pair<Mode, std::string>>& requests) {
  // Only what is not cached yet, each text once per mode.
  std::vector<std::pair<Mode, std::string_view>> todo;
  for (const auto& [mode, source] : requests) {
    // A cached Failure counts as an answer too, so a text that failed once is not sent again. The
    // maps are separate, so a text already compiled still needs its own parse request.
    const bool cached = mode == Mode::Compile ? compiled_.contains(source) : parsed_.contains(source);
    bool queued = false;
    for (const auto& [m, s] : todo) queued = queued || (m == mode && s == source);
    if (!cached && !queued) todo.emplace_back(mode, source);
  }
  // Without this return, a call whose texts are all cached would start a child just to answer an
  // empty list.
  if (todo.empty()) return;

  Json head = Json::array();
  std::string input;
  // Sizes are in bytes because the program cuts the raw input before decoding it. Compiling "a=1"
  // and parsing "é" gives [["c",3],["p",2]], followed by a newline and five bytes of text.
  for (const auto& [mode, source] : todo) head.push_back(Json::array({mode_code(mode), source.size()}));
  // The program splits at the first newline only, so the texts may contain newlines of their own.
  input = json::dump_compact(head) + "\n";
  for (const auto& [mode, source] : todo) input.append(source);

  const std::filesystem::path temp = std::filesystem::temp_directory_path();
  platform::ProcessOptions run;
  // -I makes Python ignore PYTHON* variables, the user's site folder and the current folder, and
  // -S skips the site module, so the program's imports cannot be replaced by a stray ast.py or
  // json.py.
  run.argv = {options_.interpreter.string(), "-I", "-S", "-c", std::string(kProgram)};
  run.env = platform::minimal_environment({.path = "/usr/bin:/bin", .home = temp, .temp = temp, .extra = {}});
  run.stdin_data = std::move(input);
  run.timeout = options_.timeout;
  // Counted before the run, so attempts that time out or fail are included.
  ++calls_;
  platform::ProcessResult result;
  try {
    result = platform::run_process(run);
  } catch (const platform::ResourceShortage&) {
    throw;  // not the interpreter's fault: the job answers it as work refused
  } catch (const platform::ProcessError& e) {
    throw PythonSyntaxUnavailable(std::string("Python syntax check unavailable: ") + e.what());
  }
  if (result.end() == platform::RunEnd::TimedOut) throw PythonSyntaxUnavailable("Python syntax check timed out");
  if (!result.ok()) {
    const std::string how = result.end() == platform::RunEnd::Signalled ? "signal " + std::to_string(result.term_signal)
                                                                        : "exit " + std::to_string(result.exit_code);
    throw PythonSyntaxUnavailable("Python syntax check failed (" + how + "): " +
                                  text::cp_cut(text::sanitize_utf8(text::trim(result.err)), 300));
  }
  Json answers;
  // A missing key, a wrong type or malformed JSON all raise inside this block and leave it as
  // PythonSyntaxUnavailable.
  try {
    answers = json::parse(result.out);
    // Results are matched to texts by index alone, so a differing count would attach answers to
    // the wrong script.
    if (!answers.is_array() || answers.size() != todo.size()) throw std::runtime_error("wrong number of results");
    for (std::size_t i = 0; i < todo.size(); ++i) {
      const Json& r = answers[i];
      const std::string kind = r.at("r").get<std::string>();
      // The map owns its keys, while the view belongs to the caller's list, hence the copy.
      const std::string source(todo[i].second);
      // Tested before the mode because both modes can give it: for a NUL character, for bytes that
      // are not UTF-8, and for an exception other than SyntaxError.
      if (kind == "error") {
        Failure failure{r.at("msg").get<std::string>()};
        if (todo[i].first == Mode::Compile) {
          compiled_.insert_or_assign(source, failure);
        } else {
          parsed_.insert_or_assign(source, failure);
        }
      } else if (todo[i].first == Mode::Compile) {
        if (kind == "ok") {
          compiled_.insert_or_assign(source, std::optional<PySyntaxError>());
        } else if (kind == "syntax") {
          compiled_.insert_or_assign(source, std::optional<PySyntaxError>(read_syntax_error(r)));
        } else {
          throw std::runtime_error("unknown result");
        }
      } else if (kind == "syntax") {
        parsed_.insert_or_assign(source, ParseOutcome(read_syntax_error(r)));
      } else if (kind == "tree") {
        parsed_.insert_or_assign(source, ParseOutcome(read_module(r)));
      } else {
        throw std::runtime_error("unknown result");
      }
    }
  } catch (const PythonSyntaxUnavailable&) {
    // read_span() throws this type itself. As it is also a std::exception, the next handler would
    // otherwise wrap it in a second message.
    throw;
  } catch (const std::exception& e) {
    throw PythonSyntaxUnavailable(std::string("Python syntax check gave an unreadable answer: ") + e.what());
  }
}

// The reference points into the cache. std::map does not move its entries when others are added,
// and prefetch() skips cached texts, so it stays valid for the life of this object.
const std::optional<PySyntaxError>& PythonSyntax::compile(std::string_view source) {
  auto it = compiled_.find(source);
  if (it == compiled_.end()) {
    prefetch({{Mode::Compile, std::string(source)}});
    // prefetch() has either stored an entry for this text or thrown, so this second lookup finds
    // one.
    it = compiled_.find(source);
  }
  if (const auto* failure = std::get_if<Failure>(&it->second)) throw ScriptSourceError(failure->message);
  return std::get<std::optional<PySyntaxError>>(it->second);
}

// Not interchangeable with compile(): a top-level "return 1" parses into a tree, but compiling it
// is a syntax error, because Python makes that check after parsing. The reference lives as long as
// the one from compile().
const ParseOutcome& PythonSyntax::parse(std::string_view source) {
  auto it = parsed_.find(source);
  if (it == parsed_.end()) {
    prefetch({{Mode::Parse, std::string(source)}});
    it = parsed_.find(source);
  }
  if (const auto* failure = std::get_if<Failure>(&it->second)) throw ScriptSourceError(failure->message);
  return std::get<ParseOutcome>(it->second);
}

}  // namespace morvat::three_d
