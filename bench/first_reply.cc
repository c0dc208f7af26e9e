// Start-up timer for bench/compare.sh: starts a server program and measures the time from its start
// to the first "200" answer on 127.0.0.1:PORT PATH, asking again every half millisecond.
//   first_reply PORT PATH LOG -- PROGRAM [ARGS...]
// The program's output goes to LOG. Prints "<milliseconds> <pid>" and leaves the program running;
// exits 1 when no 200 came within 20 s (the program is then killed).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// One request; true when the status line says 200.
bool answers_200(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[16] = {};
      std::size_t got = 0;
      while (got < 12) {
        const ssize_t n = ::read(fd, buf + got, 12 - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      ok = got == 12 && std::strncmp(buf + 9, "200", 3) == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || std::strcmp(argv[4], "--") != 0) {
    std::fputs("usage: first_reply PORT PATH LOG -- PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string path = argv[2];
  const double start = now_ms();
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    const int log = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    ::setsid();  // its own group: the caller's Ctrl-C does not reach it twice
    ::execvp(argv[5], argv + 5);
    _exit(127);
  }
  while (now_ms() - start < 20000) {
    if (answers_200(port, path)) {
      std::printf("%.1f %d\n", now_ms() - start, static_cast<int>(pid));
      return 0;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      std::fprintf(stderr, "first_reply: %s ended before answering\n", argv[5]);
      return 1;
    }
    ::usleep(500);
  }
  ::kill(pid, SIGKILL);
  std::fprintf(stderr, "first_reply: no 200 from 127.0.0.1:%d%s within 20 s\n", port, path.c_str());
  return 1;
}
