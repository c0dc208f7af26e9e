// One run of the Jimeng tool against the fake "dreamina": arguments, environment, errors,
// time-out, reply picking, version probe and the WSL road.
#include "jimeng/runner.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "core/config.hpp"
#include "core/error.hpp"
#include "platform/process.hpp"
#include "support/fake_dreamina.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace morvat::jimeng {
namespace {

using namespace std::chrono_literals;

struct Runner {
  test::TempDir dir;
  test::FakeDreamina tool;
  std::unique_ptr<Config> config;
  std::vector<std::string> console;
  RunnerContext ctx;

  explicit Runner(Environment::Variables extra = {}) {
    // The key in this file and OPENAI_API_KEY below are there to be withheld: the exact comparison
    // of the child's environment fails if either gets through.
    dir.write("user/API/.env", "COMFLY_API_KEY=file-secret\nJIMENG_WSL_DISTRO=\n");
    Environment::Variables vars{{"JIMENG_BIN", tool.path().string()}, {"PATH", "/usr/bin:/bin"},
                                {"HOME", (dir / "home").string()}, {"OPENAI_API_KEY", "env-secret"},
                                {"https_proxy", "http://127.0.0.1:9"}};
    for (auto& [k, v] : extra) vars[k] = v;
    config = std::make_unique<Config>(Locations::under(dir / "program", dir / "user"), Environment(vars));
    std::filesystem::create_directories(dir / "program");
    ctx.config = config.get();
    ctx.console = [this](std::string_view line) { console.emplace_back(line); };
  }
};

// The status and detail of the HTTP error a run raises.
std::pair<int, std::string> failure(const std::function<void()>& run) {
  // An error of another type is not caught here and fails the test; a run that raises nothing
  // gives (0, ""), which matches no expected error.
  try {
    run();
  } catch (const Error& e) {
    return {e.status(), e.detail().get<std::string>()};
  }
  return {0, ""};
}

TEST(JimengRunner, PassesCleanArgumentsAndAMinimalEnvironment) {
  Runner r;
  r.tool.on("user_credit").out("log line\n{\"total_credit\": 12}\nbye").err("  warn  \n");
  const Json reply = run_jimeng_cli(r.ctx, {"user_credit", "", "--x=a b"}, 10s);
  EXPECT_EQ(reply, (Json{{"total_credit", 12}, {"_stdout", "log line\n{\"total_credit\": 12}\nbye"}, {"_stderr", "warn"}}));
  const auto calls = r.tool.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"user_credit", "--x=a b"}));
  std::map<std::string, std::string> env = calls[0].env;
  env.erase("PWD");  // the shell's own
  // LANG and TMPDIR are not among the configured variables, so the run adds them itself; the proxy
  // setting is passed on.
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"},
                                                     {"HOME", (r.dir / "home").string()}, {"TMPDIR", "/tmp"},
                                                     {"https_proxy", "http://127.0.0.1:9"}}));

  // The reply's own _stdout stays; an array carries nothing extra; raw text is both texts.
  r.tool.on("a").out("{\"_stdout\": \"mine\", \"data\": 1}");
  EXPECT_EQ(run_jimeng_cli(r.ctx, {"a"}, 10s)["_stdout"], "mine");
  r.tool.on("b").out("[1, 2]");
  EXPECT_EQ(run_jimeng_cli(r.ctx, {"b"}, 10s), Json::array({1, 2}));
  r.tool.on("c").out("");
  // Empty output still gives a _stdout key, while _stderr is left out when nothing was written
  // there.
  EXPECT_EQ(run_jimeng_cli(r.ctx, {"c"}, 10s), (Json{{"_stdout", ""}}));
  r.tool.on("d").out("no json here \xFF");
  // The byte FF is not valid UTF-8 and is replaced by U+FFFD, so the reply stays valid text.
  EXPECT_EQ(run_jimeng_cli(r.ctx, {"d"}, 10s)["text"], "no json here \xEF\xBF\xBD");
  r.tool.on("-h").out(" usage \n").err("note");
  // With the last argument true the output is not searched for a reply: only the two trimmed texts
  // come back, without a "text" key.
  EXPECT_EQ(run_jimeng_cli(r.ctx, {"-h"}, 10s, true), (Json{{"_stdout", "usage"}, {"_stderr", "note"}}));
}

TEST(JimengRunner, FailuresBecomeHttpErrors) {
  Runner r;
  r.tool.on("exit3").exit(3);
  // With nothing printed on either stream, the exit code is all the message can give.
  EXPECT_EQ(failure([&] { run_jimeng_cli(r.ctx, {"exit3"}, 10s); }), (std::pair<int, std::string>{502, "即梦 CLI 调用失败：exit=3"}));
  r.tool.on("said").out("out text").err("  登录已失效  \n").exit(1);
  // When both streams hold text, the trimmed stderr is the one quoted.
  EXPECT_EQ(failure([&] { run_jimeng_cli(r.ctx, {"said"}, 10s); }).second, "即梦 CLI 调用失败：登录已失效");
  r.tool.on("long").out(std::string(1500, 'x')).exit(1);
  // With stderr empty the message falls back to stdout, cut here from 1500 to 300 characters.
  EXPECT_EQ(failure([&] { run_jimeng_cli(r.ctx, {"long"}, 10s); }).second, "即梦 CLI 调用失败：" + std::string(300, 'x'));
  // An argument holding NUL is refused before anything runs.
  EXPECT_EQ(failure([&] { run_jimeng_cli(r.ctx, {"said", std::string("a\0b", 3)}, 10s); }).first, 400);
  // The three calls are exit3, said and long.
  EXPECT_EQ(r.tool.calls().size(), 3u);

  Runner missing(Environment::Variables{{"JIMENG_BIN", "/nowhere/dreamina"}});
  EXPECT_EQ(failure([&] { run_jimeng_cli(missing.ctx, {"user_credit"}, 10s); }),
            (std::pair<int, std::string>{400, "未找到即梦 CLI：/nowhere/dreamina"}));
  // An empty JIMENG_BIN leaves the search to PATH, which names a directory that was never created,
  // so a tool installed on the test machine cannot be found by accident.
  Runner none(Environment::Variables{{"JIMENG_BIN", ""}, {"PATH", (missing.dir / "empty").string()}});
  const auto hint = failure([&] { run_jimeng_cli(none.ctx, {"user_credit"}, 10s); });
  EXPECT_EQ(hint.first, 400);
  EXPECT_EQ(hint.second.rfind("未找到 dreamina CLI。请先安装：curl -fsSL ", 0), 0u) << hint.second;
}

TEST(JimengRunner, HangIsKilledWithItsHelpers) {
  Runner r;
  const auto pid_file = r.dir / "grandchild.pid";
  r.tool.on("query_result").grandchild(pid_file).sleep(600);
  // Long enough for the stand-in to have started its helper even on a busy machine.
  const auto f = failure([&] { run_jimeng_cli(r.ctx, {"query_result", "--submit_id=s1", "--download_dir=/x"}, 2s); });
  // The message repeats the command line but leaves out --download_dir, although it was passed.
  EXPECT_EQ(f, (std::pair<int, std::string>{504, "即梦 CLI 执行超时：" + r.tool.path().string() + " query_result --submit_id=s1"}));
  const int grandchild = test::read_pid_file(pid_file);
  // Without a real pid the next check would have no process to look for.
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(test::process_gone_within(grandchild));

  // The program's stop ends a run the same way, and the reply says that it stops: no time-out.
  std::atomic<bool> stop{true};
  r.ctx.cancel = &stop;
  r.tool.on("slow").sleep(600);
  // The flag is already set when the run begins, so the answer is 503 and not the 504 of a run
  // that used up its time.
  EXPECT_EQ(failure([&] { run_jimeng_cli(r.ctx, {"slow"}, 10s); }), (std::pair<int, std::string>{503, "服务正在关闭"}));
  // A run the stop does not let start answers the same.
  stop = false;
  // The flag is cleared first, so this 503 can only come from the refused start. The result is
  // kept in a variable so that the stop still holds during the run below.
  const platform::ChildrenStopped stopping = platform::end_children(0ms, 0ms);
  EXPECT_EQ(failure([&] { run_jimeng_cli(r.ctx, {"slow"}, 10s); }), (std::pair<int, std::string>{503, "服务正在关闭"}));
}

TEST(JimengRunner, VersionProbeTriesThreeQuestions) {
  Runner r;
  // A failed first question does not end the probe: it goes on to -V, whose answer supplies both
  // the numbers and the trimmed text.
  r.tool.on("--version").err("unknown flag").exit(2);
  r.tool.on("-V").out("dreamina v1.4.10\n");
  const VersionProbe probe = jimeng_cli_version(r.ctx);
  EXPECT_EQ(probe.version, (CliVersion{1, 4, 10}));
  EXPECT_EQ(probe.text, "dreamina v1.4.10");

  Runner stderr_only;
  // A version printed on stderr counts as well.
  stderr_only.tool.on("--version").err("version 1.5.0");
  EXPECT_EQ(jimeng_cli_version(stderr_only.ctx).version, (CliVersion{1, 5, 0}));

  Runner none;
  // The default script answers whatever is asked, so all three questions are put and none gives a
  // version.
  none.tool.on("default").out("no numbers");
  const VersionProbe nothing = jimeng_cli_version(none.ctx);
  EXPECT_FALSE(nothing.version);
  EXPECT_EQ(nothing.text, "");
  EXPECT_EQ(none.tool.calls().size(), 3u);
}

TEST(JimengRunner, WslRoadKeepsEveryArgumentIntact) {
  Runner r(Environment::Variables{{"JIMENG_USE_WSL", "1"}});
  // A home inside "WSL" holding the tool where only the prelude's search finds it.
  const auto home = r.dir / "wsl-home";
  std::filesystem::create_directories(home / "apps" / "cli");
  std::filesystem::copy_file(r.tool.path(), home / "apps" / "cli" / "dreamina");
  // dash leaves at once when "." cannot read a profile, as a fresh Ubuntu home has both.
  r.dir.write("wsl-home/.profile", "");
  r.dir.write("wsl-home/.bashrc", "");
  std::string listing;
  // Each character is followed by a zero byte, which makes the listing UTF-16 little-endian, the
  // form in which wsl.exe prints it.
  for (char c : std::string("Debian\r\nUbuntu-22.04\r\n")) listing += std::string{c, '\0'};
  const auto listing_file = r.dir.write("listing", listing);
  // The fake wsl prints the listing for -l. Otherwise it saves its arguments separated by NUL,
  // skips everything up to -e and executes the rest with the prepared home and a bare PATH, so the
  // tool has to be found under apps/cli.
  r.tool.add_program("wsl", "#!/bin/sh\n"
                            "if [ \"$1\" = -l ]; then cat '" + listing_file.string() + "'; exit 0; fi\n"
                            "printf '%s\\0' \"$@\" > '" + (r.dir / "wsl.argv").string() + "'\n"
                            "while [ \"$1\" != -e ]; do shift; done; shift\n"
                            "HOME='" + home.string() + "' PATH=/usr/bin:/bin exec \"$@\"\n");
  r.config->env().set("PATH", (r.tool.dir() / "bin").string() + ":/usr/bin:/bin");
  r.tool.on("text2video").out("{\"submit_id\": \"w1\"}");

  // Quotes, a command substitution, a line break, backticks and $HOME would each be changed by a
  // shell that expanded them; the recorded arguments must equal these exactly.
  const std::vector<std::string> args{"text2video", "--prompt=it's \"$(rm -rf /)\"\n沙发 `id` $HOME", "--ratio=16:9"};
  const Json reply = run_jimeng_cli(r.ctx, args, 20s);
  EXPECT_EQ(reply["submit_id"], "w1");
  const auto calls = r.tool.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, args);
  const std::string wsl_argv = r.dir.read("wsl.argv");
  // Ubuntu-22.04 is chosen although Debian is listed first. The length 22 is needed because the
  // literal holds NULs, at which the plain string constructor would stop: 3 + 13 + 3 + 3 bytes.
  EXPECT_EQ(wsl_argv.substr(0, wsl_argv.find("-lc")), std::string("-d\0Ubuntu-22.04\0-e\0sh\0", 22));
}

}  // namespace
}  // namespace morvat::jimeng
