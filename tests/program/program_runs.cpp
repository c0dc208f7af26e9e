/*
 * Runs the program under test in a private network namespace, its own or a SharedNetwork's, and
 * lets tests watch, reach and stop it. start_program forks a child that execs its way to the
 * program and returns a Launch; decided or serving then polls for the marker file, and stop_run or
 * kill_run ends the run. These rely on Launch::ended, which collects the exit status. Sockets
 * inside the namespace come from a helper child that passes the descriptor back, or a thread moves
 * in with join_network_of.
 */
#include "program_runs.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/files.hpp"
#include "core/json.hpp"
#include "support/eventually.hpp"

namespace morvat::test {

namespace fs = std::filesystem;

// Collects the child without blocking and keeps its status. A collected pid cannot be waited for
// again, so later calls answer from the stored value.
bool Launch::ended() {
  if (status) return true;
  int s = 0;
  if (::waitpid(pid, &s, WNOHANG) == pid) status = s;
  return status.has_value();
}

bool private_network_available() {
  // Tries the steps start_program depends on, a new namespace with its loopback up, once per
  // process; later calls reuse the answer.
  static const bool available = std::system("unshare -rn sh -c 'ip link set lo up' >/dev/null 2>&1") == 0;
  return available;
}

ProgramFolder::ProgramFolder() {
  dir_.write("program/static/img2img-lite.html", "<!doctype html><title>start</title>");
  fs::create_directories(home());
}

// A file that cannot be opened reads as empty text.
std::string text_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string ProgramFolder::output_text() const { return text_of(output()); }

SharedNetwork::SharedNetwork() {
  // The ready file appears only after both ip commands succeeded. The shell then execs sleep, so
  // the forked pid stays the one that holds the namespace open.
  const fs::path ready = dir_ / "ready";
  const std::string setup = std::string("ip link set lo up && ip addr add ") + kLanAddress +
                            "/24 dev lo && : > '" + ready.string() + "' && exec sleep 100000";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null_fd, fd);
    ::execlp("unshare", "unshare", "-rn", "sh", "-c", setup.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid <= 0) return;
  holder_ = pid;
  bool ended = false;
  // The wait also stops when the child ends, and that check collects it. holder_ is then cleared,
  // so the destructor does not signal a pid that may have been reused.
  eventually([&] { return fs::exists(ready) || (ended = ::waitpid(pid, nullptr, WNOHANG) == pid); }, kDecide);
  ready_ = !ended && fs::exists(ready);
  if (ended) holder_ = 0;
}

SharedNetwork::~SharedNetwork() {
  if (holder_ <= 0) return;
  ::kill(holder_, SIGKILL);
  ::waitpid(holder_, nullptr, 0);
}

int SharedNetwork::socket(int type) const { return socket_in_namespace(holder_, type); }

Launch start_program(const ProgramFolder& folder, const StartOptions& options, const RunPlace& place) {
  // The environment is built from scratch: apart from PATH, a variable of the test process reaches
  // the program only if it is passed in options.env.
  std::vector<std::string> env = {
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
      "HOME=" + folder.home().string(),
      "LANG=C.UTF-8",
      // The preload module comes before the sanitizer's runtime, which then only has to allow it.
      "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0:abort_on_error=1",
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1",
      std::string("MORVAT_PRELOAD=") + MORVAT_THREAD_FAILURES +
          (options.allocation_failures ? std::string(" ") + MORVAT_ALLOCATION_FAILURES : std::string()) +
          (options.file_faults ? std::string(" ") + MORVAT_FILE_FAULTS : std::string()),
  };
  env.insert(env.end(), options.env.begin(), options.env.end());
  // env sets LD_PRELOAD for the program alone, not for the shell or the namespace tools before it.
  // "$0" is the argument after the script, MORVAT_PROGRAM. Each step execs the next, so the forked
  // pid becomes the program's own, which serving relies on.
  const std::string run = "exec env LD_PRELOAD=\"$MORVAT_PRELOAD\" \"$0\"";
  const std::vector<std::string> args =
      place.network
          ? std::vector<std::string>{"nsenter", "-t", std::to_string(place.network->holder()), "-U", "-n",
                                     "--preserve-credentials", "sh", "-c", run, MORVAT_PROGRAM}
          : std::vector<std::string>{"unshare", "-rn", "sh", "-c", "ip link set lo up && " + run, MORVAT_PROGRAM};
  // These pointers refer into args and env, which must not change from here on. They are built
  // before the fork so that the child need not allocate.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  fs::create_directories(folder.home());
  const fs::path output = place.output.empty() ? folder.output() : place.output;
  // Each start empties the output file, so a restart in the same folder keeps no text of the run
  // before unless place.output differs.
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    const int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, STDIN_FILENO);
    // The exit codes tell the failures apart in describe: 126 for the folder, 125 for the
    // descriptor limit, 127 for a failed exec.
    if (::chdir(folder.program().c_str()) != 0) ::_exit(126);
    // Inherited through unshare, sh and env by the program.
    if (options.open_files && ::setrlimit(RLIMIT_NOFILE, &*options.open_files) != 0) ::_exit(125);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  return Launch{pid, std::nullopt};
}

std::string describe(const Launch& run) {
  if (!run.status) return "still running";
  if (WIFEXITED(*run.status)) return "exit " + std::to_string(WEXITSTATUS(*run.status));
  if (WIFSIGNALED(*run.status)) return "signal " + std::to_string(WTERMSIG(*run.status));
  return "status " + std::to_string(*run.status);
}

// True as well when the run ended without a marker; unlike serving, it does not check whose marker
// it found.
bool decided(Launch& run, const ProgramFolder& folder) {
  return eventually([&] { return run.ended() || fs::exists(folder.marker()); }, kDecide);
}

bool serving(Launch& run, const ProgramFolder& folder) {
  // A killed run can leave its marker behind, so the pid inside must be this run's. An ended run
  // stops the polling early, and the last check turns that into false.
  return eventually([&] {
    if (run.ended()) return true;
    const auto text = files::try_read(folder.marker());
    try {
      return text && json::parse(*text).value("pid", 0) == run.pid;
    } catch (const json::ParseError&) {
      // Text that does not parse yet counts as not ready and is read again on the next poll.
      return false;
    }
  }, kDecide) && !run.ended();
}

bool join_network_of(int pid) {
  const int ns = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0) return false;
  // Moves only the calling thread, which stays there; callers use a thread made for the purpose.
  const bool joined = ::setns(ns, CLONE_NEWNET) == 0;
  ::close(ns);
  return joined;
}

// True means SIGTERM was enough within kStop; otherwise the run is killed and the answer is false.
bool stop_run(Launch& run) {
  ::kill(run.pid, SIGTERM);
  const bool stopped = eventually([&] { return run.ended(); }, kStop);
  if (!stopped) kill_run(run);
  return stopped;
}

void kill_run(Launch& run) {
  if (run.ended()) return;
  ::kill(run.pid, SIGKILL);
  // The wait also collects the child, so no zombie is left.
  eventually([&] { return run.ended(); }, kStop);
}

namespace {

// One byte with room for one descriptor beside it, as sendmsg and recvmsg take them.
struct DescriptorMessage {
  char data = 0;
  iovec part{&data, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};

  DescriptorMessage() {
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
  }
  // header points at this object's own part and control, so a copy would refer to the original's
  // buffers.
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

}  // namespace

int socket_in_namespace(pid_t member, int type) {
  // A socket belongs to the namespace it was made in: a child joins it (a process of threads
  // cannot), makes the socket and hands it over.
  const std::string net = "/proc/" + std::to_string(member) + "/ns/net";
  // Both paths are made before the fork: allocating in the child could block on a lock that
  // another thread held at that moment.
  const std::string user = "/proc/" + std::to_string(member) + "/ns/user";
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  const pid_t helper = ::fork();
  if (helper == 0) {
    // Only system calls from here: the test's other threads did not come along.
    const int net_fd = ::open(net.c_str(), O_RDONLY | O_CLOEXEC);
    const int user_fd = ::open(user.c_str(), O_RDONLY | O_CLOEXEC);
    // Without rights over every namespace, the member's own user namespace first.
    if (net_fd < 0 || (::setns(net_fd, CLONE_NEWNET) != 0 &&
                       (::setns(user_fd, CLONE_NEWUSER) != 0 || ::setns(net_fd, CLONE_NEWNET) != 0))) {
      ::_exit(1);
    }
    const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s < 0) ::_exit(2);
    DescriptorMessage message;
    cmsghdr* rights = CMSG_FIRSTHDR(&message.header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &s, sizeof s);
    ::_exit(::sendmsg(pair[1], &message.header, 0) == 1 ? 0 : 3);
  }
  ::close(pair[1]);
  // Stays -1 on every failure, which is what the caller gets.
  int received = -1;
  pollfd ready{pair[0], POLLIN, 0};
  // The parent's copy of the other end is closed, so a helper that exits without sending also
  // wakes the poll; recvmsg then returns 0, not 1, and nothing is taken.
  if (helper > 0 && ::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kDecide).count())) == 1) {
    DescriptorMessage message;
    // The received descriptor is a new one in this process, so close-on-exec has to be asked for
    // again.
    if (::recvmsg(pair[0], &message.header, MSG_CMSG_CLOEXEC) == 1) {
      const cmsghdr* rights = CMSG_FIRSTHDR(&message.header);
      if (rights != nullptr && rights->cmsg_type == SCM_RIGHTS) std::memcpy(&received, CMSG_DATA(rights), sizeof received);
    }
  }
  ::close(pair[0]);
  if (helper > 0) ::waitpid(helper, nullptr, 0);
  return received;
}

// Gives a socket bound and listening on the run's loopback, or one connected to it there. The
// caller owns and closes it; on failure it is closed here and the result is -1.
int socket_in_run(const Launch& run, std::uint16_t port, bool listening) {
  const int s = socket_in_namespace(run.pid);
  if (s < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto* where = reinterpret_cast<const sockaddr*>(&address);
  const bool made = listening ? ::bind(s, where, sizeof address) == 0 && ::listen(s, 16) == 0
                              : ::connect(s, where, sizeof address) == 0;
  if (made) return s;
  ::close(s);
  return -1;
}

}  // namespace morvat::test
