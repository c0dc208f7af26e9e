/*
 * Writes a shell script and its payload files into a new temporary folder and later reads back
 * what each run left there. The test and the script meet only through files: a run leaves an
 * argument file and an environment file in calls/, sources one file from scenarios/, and copies
 * payloads out of data/. Scenario steps are lines appended to such a file, so they affect runs
 * that start later. The destructor deletes the folder, so paths and Scenario objects are of use
 * only while their FakeDreamina lives.
 */
#include "support/fake_dreamina.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace morvat::test {

namespace {

// Closes the quotes around each single quote and reopens them: it's becomes 'it'"'"'s', which the
// shell reads back unchanged.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return out + "'";
}

// The scenario file name of a key: every character other than ASCII letters and digits as "_",
// as the script's own `tr` does.
std::string key_name(std::string_view key) {
  std::string out;
  for (char c : key) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += keep ? c : '_';
  }
  // Matches the script's key1 fallback, so the key "" answers a call whose first argument is
  // missing or empty.
  return out.empty() ? "_empty" : out;
}

void write_file(const fs::path& p, std::string_view data, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  f.close();
  // The mode is set after closing, because Linux refuses to execute a file that is still open for
  // writing.
  if (executable) ::chmod(p.c_str(), 0755);
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The arguments end in NUL bytes, so spaces and newlines survive, and their file gets its final
// name last: calls() looks for ".argv" and finds neither half-written arguments nor a call without
// its environment. With "login --debug", key2 is "login___debug" and key1 "login". The scenario is
// sourced, so it sees the script's variables and its own exit ends the script; otherwise the code
// is 0.
constexpr const char* kScript = R"(#!/bin/sh
fake_dir=__DIR__
rec="$fake_dir/calls/$(date +%s%N)-$$"
if [ $# -gt 0 ]; then printf '%s\0' "$@"; fi > "$rec.argv.tmp"
env > "$rec.env"
mv "$rec.argv.tmp" "$rec.argv"
download_dir=
for a in "$@"; do
  case "$a" in --download_dir=*) download_dir=${a#--download_dir=} ;; esac
done
key2=$(printf '%s %s' "$1" "$2" | tr -c 'A-Za-z0-9' '_')
key1=$(printf '%s' "$1" | tr -c 'A-Za-z0-9' '_')
[ -n "$key1" ] || key1=_empty
for k in "$key2" "$key1" default; do
  if [ -f "$fake_dir/scenarios/$k.sh" ]; then
    . "$fake_dir/scenarios/$k.sh"
    exit 0
  fi
done
echo "fake dreamina: no scenario for: $*" >&2
exit 99
)";

}  // namespace

FakeDreamina::FakeDreamina() {
  std::string tmpl = (fs::temp_directory_path() / "fake-dreamina-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable string.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  fs::create_directories(dir_ / "calls");
  fs::create_directories(dir_ / "scenarios");
  fs::create_directories(dir_ / "data");
  tool_ = dir_ / "bin" / "dreamina";
  std::string script = kScript;
  script.replace(script.find("__DIR__"), 7, quoted(dir_.string()));
  write_file(tool_, script, true);
}

FakeDreamina::~FakeDreamina() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

FakeDreamina::Scenario FakeDreamina::on(std::string_view key) {
  const fs::path file = dir_ / "scenarios" / (key_name(key) + ".sh");
  // Empties the file, so a second on() for the same key drops the earlier steps. Left empty, the
  // scenario prints nothing and exits 0.
  write_file(file, "");
  return Scenario(this, file);
}

fs::path FakeDreamina::add_program(std::string_view name, std::string_view script) {
  const fs::path p = dir_ / "bin" / std::string(name);
  write_file(p, script, true);
  return p;
}

std::vector<FakeDreamina::Call> FakeDreamina::calls() const {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir_ / "calls")) {
    if (e.path().extension() == ".argv") files.push_back(e.path());
  }
  // Names start with the nanosecond time, so sorting them as text gives the start order.
  std::sort(files.begin(), files.end());
  std::vector<Call> out;
  for (const fs::path& f : files) {
    Call call;
    const std::string argv = read_file(f);
    std::size_t start = 0;
    for (std::size_t i = 0; i < argv.size(); ++i) {
      // Cuts at each terminator, which keeps empty arguments: in "login\0--debug\0" the first NUL
      // is at 5, giving "login", and the next argument starts at 6.
      if (argv[i] == '\0') {
        call.args.push_back(argv.substr(start, i - start));
        start = i + 1;
      }
    }
    fs::path env_file = f;
    env_file.replace_extension(".env");
    std::istringstream env(read_file(env_file));
    for (std::string line; std::getline(env, line);) {
      // Only the first "=" separates, since a value may contain more of them.
      const auto eq = line.find('=');
      if (eq != std::string::npos) call.env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    out.push_back(std::move(call));
  }
  return out;
}

FakeDreamina::Scenario& FakeDreamina::Scenario::append(const std::string& line) {
  std::ofstream f(file_, std::ios::app);
  f << line << "\n";
  return *this;
}

fs::path FakeDreamina::Scenario::data_file(std::string_view bytes) {
  // The counter belongs to the owner, so payloads of different scenarios never share a file.
  const fs::path p = owner_->dir_ / "data" / std::to_string(owner_->data_count_++);
  write_file(p, bytes);
  return p;
}

FakeDreamina::Scenario& FakeDreamina::Scenario::out(std::string_view bytes) {
  return append("cat " + quoted(data_file(bytes).string()));
}

FakeDreamina::Scenario& FakeDreamina::Scenario::err(std::string_view bytes) {
  return append("cat " + quoted(data_file(bytes).string()) + " >&2");
}

FakeDreamina::Scenario& FakeDreamina::Scenario::out_line(std::string_view shell_text) {
  return append("printf '%s\\n' \"" + std::string(shell_text) + "\"");
}

FakeDreamina::Scenario& FakeDreamina::Scenario::utf16_out(std::u16string_view text) {
  std::string bytes;
  // Low byte first and no byte order mark: U+4E2D becomes 2D 4E.
  for (char16_t u : text) {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  return out(bytes);
}

FakeDreamina::Scenario& FakeDreamina::Scenario::sleep(double seconds) {
  std::ostringstream s;
  s << "sleep " << seconds;
  return append(s.str());
}

// Steps appended after this one do not run.
FakeDreamina::Scenario& FakeDreamina::Scenario::exit(int code) { return append("exit " + std::to_string(code)); }

FakeDreamina::Scenario& FakeDreamina::Scenario::grandchild(const fs::path& pid_file) {
  // The exec lets sleep take over the pid just written. The helper also inherits the tool's stdout
  // and stderr, so a pipe on them stays open after the tool itself has ended.
  return append("sh -c 'echo $$ > " + quoted(pid_file.string()) + "; exec sleep 600' &");
}

FakeDreamina::Scenario& FakeDreamina::Scenario::download(std::string_view name, std::string_view bytes) {
  // The folder is expanded when the tool runs while the name stays literal; cp does not create the
  // folder.
  return append("cp " + quoted(data_file(bytes).string()) + " \"$download_dir\"/" + quoted(std::string(name)));
}

FakeDreamina::Scenario& FakeDreamina::Scenario::shell(std::string_view commands) {
  return append(std::string(commands));
}

}  // namespace morvat::test
