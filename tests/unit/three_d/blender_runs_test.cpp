/*
 * Checks how Blender is found and run, with small shell scripts standing in for the program. The
 * discovery tests hand detect_blender an environment built by env_with, whose PATH and
 * BLENDER_EXECUTABLE lead to scripts made by fake. The BlenderRuns tests create a job folder, run
 * a script through run_blender or run_blender_with_blend, and compare the result and the log files
 * left behind. Where a stop or a cancellation must hit a program under way, a second thread waits
 * for a sign that it has started.
 */
#include "three_d/blender.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <thread>

#include "core/text.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace morvat::three_d {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A fake program: a shell script made executable.
fs::path fake(const test::TempDir& dir, const std::string& rel, const std::string& body) {
  // Writing to the same rel again replaces the program, and the tests below use that to change
  // what one path does between two runs.
  const fs::path p = dir.write(rel, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

Environment env_with(std::initializer_list<std::pair<const char*, std::string>> vars) {
  Environment::Variables v;
  for (const auto& [k, val] : vars) v[k] = val;
  return Environment(v);
}

TEST(BlenderDiscovery, CandidatesInOrder) {
  test::TempDir dir;
  // Installed versions are expected in descending text order, not numeric order: "Blender 4.2"
  // comes before "Blender 4.10" because '2' sorts above '1', and "Blender 4.10" before its own
  // prefix "Blender 4.1". "Other 9" must not appear, nor must the lowercase "blender 3.6" folder
  // below.
  for (const char* v : {"Blender 4.1", "Blender 4.2", "Blender 4.10", "Other 9"}) {
    fake(dir, std::string("pf/Blender Foundation/") + v + "/blender.exe", "exit 0");
  }
  fake(dir, "pf86/Blender Foundation/blender 3.6/blender.exe", "exit 0");
  const auto got = blender_candidates(env_with({{"BLENDER_EXECUTABLE", "  /opt/b/blender \t"},
                                                {"PROGRAMFILES", (dir / "pf").string()},
                                                {"PROGRAMFILES(X86)", (dir / "pf86").string()}}));
  const std::string f = (dir / "pf/Blender Foundation/").string();
  EXPECT_EQ(got, (std::vector<std::string>{"/opt/b/blender", f + "Blender 4.2/blender.exe",
                                           f + "Blender 4.10/blender.exe", f + "Blender 4.1/blender.exe",
                                           "blender.exe", "blender"}));
  EXPECT_EQ(blender_candidates(env_with({{"BLENDER_EXECUTABLE", "  "}})),
            (std::vector<std::string>{"blender.exe", "blender"}));
}

TEST(BlenderDiscovery, ProbesCandidatesUntilOneAnswers) {
  test::TempDir dir;
  const std::string bin = (dir / "bin").string();
  fake(dir, "bin/blender.exe", "echo 'Blender 9' ; exit 1");                       // started, refused
  // Standard output is blank here, so the version must come from the first line of standard error,
  // trimmed: "Blender 3.4.1".
  fake(dir, "bin/blender", "echo '  ' ; printf ' Blender 3.4.1 \\nError: no GPU\\n' >&2");
  fake(dir, "conf/blender", "printf 'Blender 4.0\\nError: x\\n'");
  fake(dir, "silent/blender", "exit 0");
  fake(dir, "hang/blender", "/usr/bin/sleep 30");
  // grep -c prints 0 but exits with 1 when nothing matches, so the closing exit 0 is what keeps
  // this candidate from being passed over as a refusal.
  fake(dir, "env/blender", "/usr/bin/env | /usr/bin/grep -c -e SECRET -e DISPLAY; exit 0");

  BlenderInfo info = detect_blender(env_with({{"BLENDER_EXECUTABLE", " " + (dir / "conf/blender").string() + " "},
                                              {"PATH", bin}}));
  EXPECT_EQ(json::dump(info.to_json()),
            "{\"available\": true, \"path\": \"" + (dir / "conf/blender").string() + "\", \"version\": \"Blender 4.0\"}");

  // The configured path does not exist and bin/blender.exe exits with 1, so the search goes on to
  // the last candidate. The reported path is the bare name that was tried, not the file PATH led
  // to.
  info = detect_blender(env_with({{"BLENDER_EXECUTABLE", (dir / "missing").string()}, {"PATH", bin}}));
  EXPECT_EQ(info.path, "blender");
  EXPECT_EQ(info.version, "Blender 3.4.1");  // standard error when standard output is blank

  info = detect_blender(env_with({{"PATH", (dir / "silent").string()}}));
  EXPECT_EQ(info.version, "Blender");

  info = detect_blender(env_with({{"PATH", (dir / "env").string()}, {"SECRET_API_KEY", "k"}, {"DISPLAY", ":0"}}));
  EXPECT_EQ(info.version, "0");  // neither reached the child

  DetectOptions quick;
  // A probe that outlasts its limit is given up and the search goes on. The 5 s bound below can
  // hold only if the 30 s sleep was cut short.
  quick.probe_timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  info = detect_blender(env_with({{"BLENDER_EXECUTABLE", (dir / "hang/blender").string()}, {"PATH", bin}}), quick);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(info.path, "blender");

  info = detect_blender(env_with({{"PATH", (dir / "nothing").string()}}));
  EXPECT_EQ(json::dump(info.to_json()),
            R"({"available": false, "path": "", "version": "", "code": "BLENDER_NOT_FOUND"})");
}

// While the program stops, a probe is refused or ended by the stop's signals: discovery answers
// the stop, never a missing Blender. Real absence still reads as not found, and once the stop is
// over the same candidate answers again.
TEST(BlenderDiscovery, TheStopIsNoMissingBlender) {
  test::TempDir dir;
  fake(dir, "bin/blender", "echo 'Blender 3.4.1'");
  fake(dir, "slow/blender", "/usr/bin/sleep 30");
  const Environment answers = env_with({{"PATH", (dir / "bin").string()}});
  {
    // The stop lasts as long as this object, so the end of the block lifts it and the next call
    // finds Blender again.
    const platform::ChildrenStopped stopping = platform::end_children(0ms, 0ms);
    EXPECT_THROW(detect_blender(answers), platform::ProgramStopping);
  }
  EXPECT_TRUE(detect_blender(answers).available);

  // The last candidate is under way when the stop begins and is ended by it.
  std::optional<platform::ChildrenStopped> stopping;
  // Waiting for a running child makes sure the stop ends a probe already under way; begun earlier,
  // it would merely refuse the start, the case tested above. The result goes to the outer optional
  // so that the stop outlives this thread.
  std::thread stopper([&] {
    test::eventually([] { return platform::running_children() > 0; });
    stopping = platform::end_children(0ms, 30s);
  });
  EXPECT_THROW(detect_blender(env_with({{"PATH", (dir / "slow").string()}})), platform::ProgramStopping);
  stopper.join();
  stopping.reset();
  EXPECT_EQ(detect_blender(env_with({{"PATH", (dir / "nothing").string()}})).code, "BLENDER_NOT_FOUND");
}

// A Blender that was found and started is never a missing one, whatever became of its probe.
// One that had answered is found however late its answer was read (the program paused past the
// probe's limit); one ended by a signal (an abort for want of threads, a crash, a kill) is a
// failed run, and no later candidate stands in for it.
TEST(BlenderDiscovery, AStartedBlenderIsNeverAMissingOne) {
  test::TempDir dir;
  const fs::path go = dir / "go";
  fake(dir, "late/blender", "while [ ! -e '" + go.string() + "' ]; do /usr/bin/sleep 0.01; done; echo 'Blender 3.4.1'");
  // This one would answer 4.0, so a search that wrongly moved on would show up in the path and
  // version below.
  fake(dir, "bin/blender", "echo 'Blender 4.0'");
  DetectOptions short_limit;
  short_limit.probe_timeout = 2s;
  {
    const test::PausedWatch paused(go, short_limit.probe_timeout);
    const BlenderInfo info =
        detect_blender(env_with({{"BLENDER_EXECUTABLE", (dir / "late/blender").string()}, {"PATH", (dir / "bin").string()}}),
                       short_limit);
    EXPECT_EQ(info.path, (dir / "late/blender").string());
    EXPECT_EQ(info.version, "Blender 3.4.1");
  }
  // $$ is the script's own process id, so the started program itself dies by the signal instead of
  // exiting with a code.
  for (const char* death : {"kill -ABRT $$", "kill -KILL $$"}) {
    SCOPED_TRACE(death);
    const fs::path dying = fake(dir, "dying/blender", death);
    try {
      detect_blender(env_with({{"BLENDER_EXECUTABLE", dying.string()}, {"PATH", (dir / "bin").string()}}));
      ADD_FAILURE() << "no failure";
    } catch (const BlenderProbeFailed& e) {
      EXPECT_EQ(e.status(), 502);
      EXPECT_NE(std::string(e.what()).find("信号"), std::string::npos) << e.what();
    }
  }
}

class BlenderRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    paths = job_paths(dir.path(), *TaskId::parse("3d-00000000000000000000000000000001"));
    create_job_folders(paths);
    script = dir.write("data/3d_jobs/3d-00000000000000000000000000000001/scripts/build.py", "pass\n");
  }
  std::string log(const char* name) { return dir.read(fs::relative(paths.logs / name, dir.path())); }

  test::TempDir dir;
  ThreeDJobPaths paths;
  fs::path script;
};

TEST_F(BlenderRuns, CommandFolderAndEnvironment) {
  // Prints arguments, working folder and environment, so the log shows what the child was given.
  // PWD, SHLVL and _ are filtered out because the shell sets them itself; \377 is a byte that is
  // not valid UTF-8, and the log must hold U+FFFD (EF BF BD) in its place.
  const fs::path blender = fake(dir, "bin/blender",
                                "for a in \"$@\"; do echo \"arg:$a\"; done; pwd; "
                                "env | grep -v -e '^PWD=' -e '^SHLVL=' -e '^_=' | sort; printf 'bad \\377' >&2");
  RunControls controls;
  controls.search_path = "/usr/bin:/bin";
  // A relative script path is resolved against this process's folder, not the job root.
  const fs::path relative_script = fs::relative(script, fs::current_path());
  BlenderRunResult r = run_blender_with_blend(blender.string(), paths.output / "model.blend", relative_script,
                                              paths, 900, "preview_render", controls);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.stdout_log, paths.logs / "preview_render_stdout.log");
  const fs::path priv = paths.root / ".blender";
  EXPECT_EQ(log("preview_render_stdout.log"),
            "arg:--background\narg:" + (paths.output / "model.blend").string() + "\narg:--python\narg:" +
                script.string() + "\n" + paths.root.string() + "\n" + "BLENDER_USER_CONFIG=" +
                (priv / "config").string() + "\nBLENDER_USER_SCRIPTS=" + (priv / "scripts").string() +
                "\nHOME=" + (priv / "home").string() + "\nLANG=C.UTF-8\nPATH=/usr/bin:/bin\nTMPDIR=" +
                (priv / "temp").string() + "\n");
  EXPECT_EQ(log("preview_render_stderr.log"), "bad \xef\xbf\xbd");
  const Json j = r.to_json();
  // Thirty characters end just before the duration, which differs from run to run.
  EXPECT_EQ(json::dump(j).substr(0, 30), "{\"exit_code\": 0, \"duration_ms\"");

  fake(dir, "bin/blender", "exit 0");
  r = run_blender(blender.string(), script, paths, 900, controls);
  EXPECT_EQ(log("blender_stdout.log"), "");
  EXPECT_EQ(log("blender_stderr.log"), "");
  EXPECT_FALSE(log("preview_render_stdout.log").empty()) << "other prefixes are left alone";
}

TEST_F(BlenderRuns, TimeOutsCrashesAndMissingPrograms) {
  const fs::path pidfile = dir.path() / "grandchild.pid";
  // The background sleep is a grandchild of the test; its pid is saved so the test can check that
  // a timeout ends the whole family, not only the shell.
  const fs::path blender = fake(dir, "bin/blender",
                                "echo partial; echo oops >&2; sleep 30 & echo $! > '" + pidfile.string() + "'; wait");
  RunControls controls;
  controls.min_timeout = 2s;  // the floor: asked 0 s, given 2 s (room for a busy machine to start it)
  auto start = std::chrono::steady_clock::now();
  BlenderRunResult r = run_blender(blender.string(), script, paths, 0, controls);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.to_json()["timed_out"], true);
  EXPECT_EQ(log("blender_stdout.log"), "partial\n");
  EXPECT_EQ(log("blender_stderr.log"), "oops\n");
  const std::string pid(text::trim(dir.read("grandchild.pid")));
  std::string line;
  EXPECT_TRUE(test::eventually([&] {
    std::ifstream stat("/proc/" + pid + "/stat");
    // Needed because getline leaves the string as it was when the file cannot be opened; the old
    // text would hide that the process is gone. A Z after the name in /proc means it is dead but
    // not yet reaped, which also counts.
    line.clear();
    std::getline(stat, line);
    return line.empty() || line.find(") Z ") != std::string::npos;
  })) << "grandchild still running: " << line;

  controls.min_timeout = 100ms;  // asked 3 s, above the floor: the run gets 3 s
  // Half a second is longer than the 100 ms floor, so the run can finish only if the asked 3 s are
  // used.
  fake(dir, "bin/blender", "sleep 0.5; echo finished");
  r = run_blender(blender.string(), script, paths, 3, controls);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(log("blender_stdout.log"), "finished\n");

  fake(dir, "bin/blender", "echo before; kill -SEGV $$");
  r = run_blender(blender.string(), script, paths, 900, controls);
  // A death by signal is reported the way shells do it: SIGSEGV is 11 on Linux, giving 139.
  EXPECT_EQ(r.exit_code, 128 + SIGSEGV);
  EXPECT_FALSE(r.to_json().contains("timed_out"));

  EXPECT_THROW(run_blender((dir / "bin/none").string(), script, paths, 900, controls), platform::ProcessError);
}

TEST_F(BlenderRuns, CancellationStopsTheRunAndTheWaitForASlot) {
  const fs::path started = dir.path() / "started";
  const fs::path blender = fake(dir, "bin/blender", "echo started; touch '" + started.string() + "'; sleep 30");
  std::atomic<bool> cancel{false};
  RunControls controls;
  controls.cancel = &cancel;
  std::thread canceller([&] {
    test::eventually([&] { return fs::exists(started); });
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(run_blender(blender.string(), script, paths, 900, controls), BlenderRunCancelled);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);  // not the stand-in's 30 s
  EXPECT_EQ(log("blender_stdout.log"), "started\n");

  BlenderSlots slots(1);
  auto held = slots.acquire();
  // The flag is up before the call, so the wait for the taken slot ends by throwing instead of
  // blocking this thread for good.
  std::atomic<bool> give_up{true};
  EXPECT_THROW(slots.acquire(&give_up), BlenderRunCancelled);
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    held.release();
  });
  auto next = slots.acquire();  // waits until the first lease is released
  releaser.join();
  controls.cancel = nullptr;
  // next still holds the only slot, so this run has to wait for one, and the raised flag ends that
  // wait with the same exception.
  controls.slots = &slots;
  give_up = true;
  controls.cancel = &give_up;
  EXPECT_THROW(run_blender(blender.string(), script, paths, 900, controls), BlenderRunCancelled);
}

}  // namespace
}  // namespace morvat::three_d
