// The program itself, started as a user starts it (headless, a fresh program folder), and the
// signals a user's machine sends it. A stop signal (TERM, INT, HUP when the terminal it was
// started in closes, QUIT) ends it as the user's close does, idle or in the middle of work: the
// work it cuts is answered 503 "服务正在关闭", every child and what the child started has ended,
// the runtime marker is gone, exit 0. The others (USR1, USR2, PIPE) change nothing: the work goes
// on and the program serves. Each run has a network namespace of its own; the test reaches it
// through sockets made inside it.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "program_runs.hpp"
#include "support/eventually.hpp"
#include "support/http_test_client.hpp"
#include "support/processes.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;
using namespace test;

struct SignalRow {
  int signal;
  bool busy;      // sent while a child runs and an outside call waits, else while idle
  int times = 1;  // a closing terminal hangs up more than once
};

bool stops(int sig) { return sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT; }

void PrintTo(const SignalRow& row, std::ostream* os) {
  *os << "SIG" << sigabbrev_np(row.signal) << (row.busy ? " while busy" : " while idle") << " x" << row.times;
}

// The work a busy program is in: a Jimeng tool run whose tool has started a helper of its own,
// and a connection test on a model list that never answers.
struct Work {
  int tool = 0;
  int helper = 0;
  int upstream = -1;  // the program's connection to the silent model list
  std::unique_ptr<HttpConnection> tool_call;
  std::unique_ptr<HttpConnection> outside_call;

  ~Work() {
    if (upstream >= 0) ::close(upstream);
  }
};

std::unique_ptr<HttpConnection> connection_to(const Launch& run) {
  return std::make_unique<HttpConnection>(MadeSocket{socket_in_namespace(run.pid)}, 3000);
}

std::string post_json(std::string_view target, const Json& body) {
  return build_request(3000, "POST", target, {{"Content-Type", "application/json"}}, body.dump());
}

void start_work(const Launch& run, const fs::path& tools, Work& work) {
  const int listener = socket_in_run(run, 0, true);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string base_url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1";

  work.tool_call = connection_to(run);
  work.outside_call = connection_to(run);
  ASSERT_TRUE(work.tool_call->connected() && work.outside_call->connected());
  ASSERT_TRUE(work.tool_call->send_raw(build_request(3000, "GET", "/api/jimeng/credit")));
  ASSERT_TRUE(work.outside_call->send_raw(post_json(
      "/api/providers/test-connection", Json{{"protocol", "openai"}, {"base_url", base_url}, {"api_key", "sk-typed"}})));
  pollfd asked{listener, POLLIN, 0};
  if (::poll(&asked, 1, static_cast<int>(std::chrono::milliseconds(kDecide).count())) == 1) {
    work.upstream = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ::close(listener);
  ASSERT_GE(work.upstream, 0) << "the connection test never called its model list";
  work.tool = read_pid_file(tools / "tool.pid");
  work.helper = read_pid_file(tools / "helper.pid");
  ASSERT_GT(work.tool, 0);
  ASSERT_GT(work.helper, 0);
}

void expect_cut(HttpConnection& call, std::string_view what) {
  const HttpReply reply = call.read_reply();
  EXPECT_EQ(reply.status, 503) << what << ": " << reply.body;
  EXPECT_EQ(reply.body, R"({"detail":"服务正在关闭"})") << what;
}

class Signals : public ::testing::TestWithParam<SignalRow> {};

TEST_P(Signals, StopTheProgramCleanlyOrChangeNothing) {
  if (!private_network_available()) GTEST_SKIP() << "needs a private network namespace (unshare -rn, ip)";
  const SignalRow row = GetParam();
  ProgramFolder folder;
  TempDir tools;
  const fs::path tool = tools.write("dreamina",
                                    "#!/bin/sh\nsleep 600 &\necho $! > '" + (tools / "helper.pid").string() +
                                        "'\necho $$ > '" + (tools / "tool.pid").string() + "'\nexec sleep 600\n");
  fs::permissions(tool, fs::perms(0755));
  Launch run = start_program(folder, {.env = {"JIMENG_BIN=" + tool.string()}, .open_files = std::nullopt});
  ASSERT_TRUE(decided(run, folder)) << "neither served nor ended\n" << folder.output_text();
  ASSERT_FALSE(run.ended()) << describe(run) << "\n" << folder.output_text();

  Work work;
  if (row.busy) start_work(run, tools.path(), work);
  if (HasFatalFailure()) return kill_run(run);
  for (int i = 0; i < row.times; ++i) ::kill(run.pid, row.signal);

  if (!stops(row.signal)) {
    // Nothing changed: it serves, and the work goes on until a stop cuts it.
    const std::unique_ptr<HttpConnection> asked = connection_to(run);
    ASSERT_TRUE(asked->send_raw(build_request(3000, "GET", "/api/app-info")));
    EXPECT_EQ(asked->read_reply().status, 200) << folder.output_text();
    EXPECT_FALSE(run.ended()) << describe(run);
    if (row.busy) {
      EXPECT_FALSE(process_gone(work.tool));
      EXPECT_FALSE(process_gone(work.helper));
    }
    ::kill(run.pid, SIGTERM);
  }
  const bool ended = eventually([&] { return run.ended(); }, kStop);
  if (!ended) kill_run(run);
  ASSERT_TRUE(ended) << "it did not stop\n" << folder.output_text();
  EXPECT_EQ(describe(run), "exit 0") << folder.output_text();
  EXPECT_FALSE(fs::exists(folder.marker()));
  if (row.busy) {
    expect_cut(*work.tool_call, "the Jimeng run");
    expect_cut(*work.outside_call, "the connection test");
    EXPECT_TRUE(process_gone_within(work.tool));
    EXPECT_TRUE(process_gone_within(work.helper)) << "the tool's own helper outlived the stop";
  }
}

std::vector<SignalRow> signal_rows() {
  std::vector<SignalRow> rows;
  for (int sig : {SIGHUP, SIGQUIT, SIGTERM, SIGINT}) {
    rows.push_back({sig, false});
    rows.push_back({sig, true});
  }
  rows.push_back({SIGHUP, true, 2});
  for (int sig : {SIGUSR1, SIGUSR2, SIGPIPE}) rows.push_back({sig, true});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Each, Signals, ::testing::ValuesIn(signal_rows()),
                         [](const ::testing::TestParamInfo<SignalRow>& info) {
                           return std::string(sigabbrev_np(info.param.signal)) + (info.param.busy ? "_Busy" : "_Idle") +
                                  (info.param.times > 1 ? "_Twice" : "");
                         });

}  // namespace
}  // namespace morvat
