#pragma once
// One run of the Jimeng tool: find it, build its command line, start it in the program folder with
// a minimal environment, wait with a time-out (the whole process group is killed and reaped at the
// deadline, on cancellation and at shutdown), decode its output and pick its JSON reply. Runs
// block the calling thread: call them from a job of the outside-call executor, never from a
// handler thread. Failures are HTTP errors (morvat::Error) with Chinese details.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "diagnostics/console.hpp"
#include "jimeng/launch.hpp"

namespace morvat {
class Config;
class Error;
}

namespace morvat::jimeng {

// The waits of the tool's runs and of the login; tests shorten them.
struct JimengWaits {
  std::chrono::milliseconds version{15'000};       // each version question
  std::chrono::milliseconds account{30'000};       // user_credit, logout, help
  std::chrono::milliseconds login_check{20'000};   // user_credit after a login
  std::chrono::milliseconds login_settle{2'000};   // how long a login start lets the tool talk
  std::chrono::milliseconds distro_list{5'000};    // wsl -l -q
  std::chrono::milliseconds login_lifetime{15 * 60 * 1000};  // a login child is ended after this
};

struct RunnerContext {
  const Config* config = nullptr;
  const std::atomic<bool>* cancel = nullptr;  // set when the program stops
  JimengWaits waits;
  diagnostics::LineSink console = diagnostics::stdout_lines();
};

// The address in the missing-tool hint.
inline constexpr const char* kInstallScriptUrl = "https://jimeng.jianying.com/cli/install.sh";

// Everything needed to start the tool for `args` (empty items already dropped).
struct Launch {
  std::string executable;
  std::vector<std::string> argv;
  std::vector<std::string> env;  // the child's whole environment
  bool wsl = false;
};

// The child's environment: PATH, LANG=C.UTF-8, the user's HOME (the tool keeps its login there),
// TMPDIR and the proxy variables of the overlay; no key of API/.env or of a provider.
std::vector<std::string> jimeng_child_env(const Config& config);

// 400 "即梦 CLI 参数不能包含 NUL 字符" for an argument with NUL; 400 with the installation hint when
// no tool is found. In the WSL mode this lists the distributions (one short child).
Launch prepare_launch(const RunnerContext& ctx, const std::vector<std::string>& args);

// Runs the tool once. raw_text: {"_stdout", "_stderr"}; otherwise the reply of
// jimeng_extract_json, an object also carrying "_stdout" and (non-empty) "_stderr" unless it has
// them. Errors: 400 "未找到即梦 CLI：<exe>" when the program does not exist, 504 "即梦 CLI 执行超时：
// <first three argv items>" at the deadline, 503 "服务正在关闭" when the program's stop cut or
// refused the run, 503 "服务器暂时无法开始新的处理，请稍后再试" when no process, memory or
// descriptor could be had for it, 502 "即梦 CLI 调用失败：<stderr, else stdout, else exit=N>" for a
// non-zero exit and "即梦 CLI 调用失败：<reason>" when it cannot be run.
Json run_jimeng_cli(const RunnerContext& ctx, const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout, bool raw_text = false);

// Inside a handler of what starting the tool threw: throws the error run_jimeng_cli answers for
// it (the 400, the two 503s or the 502 above).
[[noreturn]] void throw_tool_start_failure(const std::string& executable);

// A 503 of run_jimeng_cli: the run was refused (the stop, a shortage), which says nothing of the
// tool or its login.
bool is_run_refusal(const Error& error);

struct VersionProbe {
  std::optional<CliVersion> version;
  std::string text;  // the answer it was read from, trimmed; "" when none
};
// Asks "--version", "-V", "version" in turn (waits.version each); never fails for the tool's own
// failures; a refused run (is_run_refusal) goes on to the caller.
VersionProbe jimeng_cli_version(const RunnerContext& ctx);

}  // namespace morvat::jimeng
