#pragma once
// A stand-in for the Jimeng command-line tool "dreamina": a shell script in a temporary folder
// that records every call (arguments and environment) and plays what the test set up for its
// sub-command.
//
//   morvat::test::FakeDreamina tool;
//   tool.on("user_credit").out("{\"total_credit\": 5}");
//   tool.on("query_result").download("v.mp4", bytes).out_line("{\"file_path\": \"$download_dir/v.mp4\"}");
//   tool.on("login --headless").err("no such option").exit(2);
//   ... JIMENG_BIN=tool.path() ...
//   tool.calls()[0].args == {"user_credit"}
//
// A scenario is chosen by the first two arguments ("login --debug"), else the first ("login"),
// else "default"; a call without one prints an error and exits 99. Scenario steps run in order
// as shell commands; `$download_dir` holds the value of --download_dir=, `$fake_dir` the fake's
// folder.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace morvat::test {

class FakeDreamina {
 public:
  class Scenario {
   public:
    Scenario& out(std::string_view bytes);       // written to stdout as they are
    Scenario& err(std::string_view bytes);       // written to stderr as they are
    Scenario& out_line(std::string_view shell_text);  // printf '%s\n' "<text>" (shell expands $vars)
    Scenario& utf16_out(std::u16string_view text);   // UTF-16LE, as wsl.exe writes
    Scenario& sleep(double seconds);
    Scenario& exit(int code);
    // A helper process left running in the tool's process group; its pid goes to `pid_file`.
    Scenario& grandchild(const std::filesystem::path& pid_file);
    // A file of these bytes placed in the download folder (--download_dir=) under `name`.
    Scenario& download(std::string_view name, std::string_view bytes);
    Scenario& shell(std::string_view commands);

   private:
    friend class FakeDreamina;
    Scenario(FakeDreamina* owner, std::filesystem::path file) : owner_(owner), file_(std::move(file)) {}
    Scenario& append(const std::string& line);
    std::filesystem::path data_file(std::string_view bytes);
    FakeDreamina* owner_;
    std::filesystem::path file_;
  };

  struct Call {
    std::vector<std::string> args;             // without the program
    std::map<std::string, std::string> env;    // the whole environment it got
  };

  FakeDreamina();
  ~FakeDreamina();
  FakeDreamina(const FakeDreamina&) = delete;
  FakeDreamina& operator=(const FakeDreamina&) = delete;

  const std::filesystem::path& path() const { return tool_; }
  const std::filesystem::path& dir() const { return dir_; }
  // Replaces what the sub-command does.
  Scenario on(std::string_view key);
  // Every call so far, in start order.
  std::vector<Call> calls() const;
  // Places another executable script (for example a fake "wsl") in the fake's bin folder.
  std::filesystem::path add_program(std::string_view name, std::string_view script);

 private:
  std::filesystem::path dir_;
  std::filesystem::path tool_;
  int data_count_ = 0;
};


}  // namespace morvat::test
