/*
 * Runs the tool as a child process and turns each way it can end into a JSON reply or an HTTP
 * error. prepare_launch settles the executable, environment and argv; run_jimeng_cli starts that
 * command, checks how it ended, decodes both streams and only then looks for the reply. Start
 * failures go through throw_tool_start_failure, and the version probe is built on the same run.
 * Callers tell a refused run from a failed one by its 503 status.
 */
#include "jimeng/runner.hpp"

#include <algorithm>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "http/outside_calls.hpp"
#include "http/upstream_failure.hpp"
#include "jimeng/result.hpp"
#include "platform/child_env.hpp"
#include "platform/process.hpp"

namespace morvat::jimeng {

namespace {

// 16 << 20 is 16,777,216 bytes (16 MiB), the output limit given to run_process for a tool run; the
// distribution listing gets 1 MiB.
constexpr std::size_t kStreamCap = 16u << 20;

std::string missing_tool_hint() {
  return std::string("未找到 dreamina CLI。请先安装：curl -fsSL ") + kInstallScriptUrl + " | bash，并完成 dreamina login。";
}

// The listing is best effort: a throw, a time-out or a cancellation leaves the names empty, and
// the choice is then made from the JIMENG_WSL_DISTRO setting and an empty list.
std::vector<std::string> distro_args(const RunnerContext& ctx, const std::string& exe, const std::vector<std::string>& env) {
  std::vector<std::string> names;
  try {
    platform::ProcessOptions list;
    list.argv = {exe, "-l", "-q"};
    list.env = env;
    list.working_dir = ctx.config->locations().base_dir;
    list.timeout = ctx.waits.distro_list;
    list.max_output_bytes = 1u << 20;
    list.cancel = ctx.cancel;
    const platform::ProcessResult r = platform::run_process(list);
    if (r.end() == platform::RunEnd::Exited) names = parse_wsl_distributions(r.out);
  } catch (const std::exception&) {
    names.clear();
  }
  DistroChoice choice = choose_wsl_distribution(jimeng_env_value(*ctx.config, "JIMENG_WSL_DISTRO"), names);
  if (!choice.console_line.empty() && ctx.console) ctx.console(choice.console_line);
  // A member of a local object is not moved implicitly on return, so the explicit move saves a
  // copy.
  return std::move(choice.args);
}

}  // namespace

std::vector<std::string> jimeng_child_env(const Config& config) {
  const Environment& env = config.env();
  platform::MinimalEnvironment spec;
  spec.path = env.get_or("PATH", "/usr/local/bin:/usr/bin:/bin");
  spec.home = env.value("HOME");
  spec.temp = env.get_or("TMPDIR", "/tmp");
  // Programs differ in which spelling they read, so both cases are forwarded, and a variable that
  // is not set is left out.
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                           "ALL_PROXY", "NO_PROXY"}) {
    if (auto v = env.get(name)) spec.extra.emplace_back(name, *v);
  }
  return platform::minimal_environment(spec);
}

// The arguments are checked before the tool is looked for, so a bad argument gets its own error
// even when no tool is installed.
Launch prepare_launch(const RunnerContext& ctx, const std::vector<std::string>& args) {
  std::vector<std::string> clean;
  for (const std::string& a : args) {
    // The system takes arguments as NUL-terminated strings, so an embedded NUL would silently cut
    // the argument short.
    if (a.find('\0') != std::string::npos) throw Error(400, "即梦 CLI 参数不能包含 NUL 字符");
    if (!a.empty()) clean.push_back(a);
  }
  Launch launch;
  launch.executable = jimeng_cli_executable(*ctx.config);
  if (launch.executable.empty()) throw Error(400, missing_tool_hint());
  launch.env = jimeng_child_env(*ctx.config);
  launch.wsl = jimeng_use_wsl(*ctx.config);
  // The distributions are listed only in WSL mode. That child has its own wait (distro_list),
  // which comes on top of the time-out of the run itself.
  launch.argv = jimeng_command(clean, launch.executable, launch.wsl,
                               launch.wsl ? distro_args(ctx, launch.executable, launch.env) : std::vector<std::string>{});
  return launch;
}

Json run_jimeng_cli(const RunnerContext& ctx, const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout, bool raw_text) {
  const Launch launch = prepare_launch(ctx, args);
  platform::ProcessOptions run;
  run.argv = launch.argv;
  run.env = launch.env;
  run.working_dir = ctx.config->locations().base_dir;
  run.timeout = timeout;
  run.max_output_bytes = kStreamCap;
  run.cancel = ctx.cancel;
  platform::ProcessResult r;
  try {
    r = platform::run_process(run);
  } catch (const std::exception&) {
    // Must be called inside this handler, because it rethrows the exception being handled. It does
    // not return, so r is filled in whenever the code below is reached.
    throw_tool_start_failure(launch.executable);
  }
  // The cancel flag goes up only when the program stops: a run it cut did not time out.
  if (r.end() == platform::RunEnd::Cancelled) throw http::work_refusal(true);
  if (r.end() == platform::RunEnd::TimedOut) {
    // The min keeps the range inside argv when the command has fewer than three items.
    const std::size_t n = std::min<std::size_t>(3, launch.argv.size());
    throw Error(504, "即梦 CLI 执行超时：" +
                         text::join(std::vector<std::string>(launch.argv.begin(), launch.argv.begin() + n), " "));
  }
  // Decoding comes before the exit check because the error detail quotes these texts too.
  auto [out, err] = jimeng_decode_cli_output(std::move(r.out), std::move(r.err), jimeng_use_wsl(*ctx.config));
  if (!r.ok()) {
    // A tool that crashed or was killed ran: its run failed, it is not missing.
    const int code = r.end() == platform::RunEnd::Signalled ? -r.term_signal : r.exit_code;
    std::string detail = http::quote_outside(!err.empty() ? err : out, keys::Scrubber{});
    // Used when neither stream gave any text: exit code 2 reads "exit=2", and an end by signal 9
    // reads "exit=-9".
    if (detail.empty()) detail = "exit=" + std::to_string(code);
    throw Error(502, "即梦 CLI 调用失败：" + detail);
  }
  if (raw_text) return Json{{"_stdout", std::move(out)}, {"_stderr", std::move(err)}};
  // The joined text is built on the output's own buffer and cut back to it afterwards, so a
  // large output is held once.
  const std::size_t out_size = out.size();
  out += '\n';
  out += err;
  Json reply = jimeng_extract_json(out);
  // Five bytes of stdout and three of stderr were joined to nine; cutting back to five keeps the
  // stderr text out of "_stdout".
  out.resize(out_size);
  // An array reply goes back without the streams, since it has no keys to hold them. In an object,
  // a "_stdout" or "_stderr" of the tool's own is kept.
  if (reply.is_object()) {
    if (!reply.contains("_stdout")) reply["_stdout"] = std::move(out);
    if (!err.empty() && !reply.contains("_stderr")) reply["_stderr"] = std::move(err);
  }
  return reply;
}

void throw_tool_start_failure(const std::string& executable) {
  try {
    // A bare throw with no exception being handled ends the program, hence the rule that this is
    // called from a handler. The specific types are caught before std::exception, which would
    // otherwise turn them into a 502.
    throw;
  } catch (const platform::ProgramNotFound&) {
    throw Error(400, "未找到即梦 CLI：" + executable);
  } catch (const platform::ProgramStopping&) {
    throw http::work_refusal(true);
  } catch (const platform::ResourceShortage&) {
    // Not the tool's failure: without the system's wording or the tool's path.
    throw http::work_refusal(false);
  } catch (const std::exception& e) {
    throw Error(502, std::string("即梦 CLI 调用失败：") + e.what());
  }
}

// The status is the only mark of a refusal, so a 503 thrown for another reason would be taken for
// one by the callers.
bool is_run_refusal(const Error& error) { return error.status() == 503; }

// Stops at the first answer that parses as a version. If no flag gives one, the waits add up:
// three times 15 s with the defaults.
VersionProbe jimeng_cli_version(const RunnerContext& ctx) {
  for (const char* flag : {"--version", "-V", "version"}) {
    Json answer;
    try {
      answer = run_jimeng_cli(ctx, {flag}, ctx.waits.version, true);
    } catch (const Error& e) {
      if (is_run_refusal(e)) throw;
      continue;
    }
    std::string text = answer.value("_stdout", "");
    // Stderr is consulted only when stdout is empty, not when stdout holds text without a version.
    if (text.empty()) text = answer.value("_stderr", "");
    if (auto v = jimeng_parse_version(text)) return {v, std::string(text::trim(text))};
  }
  return {};
}

}  // namespace morvat::jimeng
