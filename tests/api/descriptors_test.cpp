// Descriptors at their limit: a crowd of connections from the network at the usual soft limit of
// 1024 leaves the stores and this machine served, and accepts that fail at the limit pause and
// are logged a line per run, not a line per try.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "http/server.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/http_test_client.hpp"
#include "support/resource_faults.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace morvat {
namespace {

// The soft limit of open files lowered for the test (the hard one stays).
class SoftFileLimit {
 public:
  explicit SoftFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(soft, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~SoftFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  SoftFileLimit(const SoftFileLimit&) = delete;
  SoftFileLimit& operator=(const SoftFileLimit&) = delete;

 private:
  rlimit saved_{};
};

// Machines of the network, played by loopback addresses other than 127.0.0.1 from a child
// process of their own (as real clients hold their descriptors elsewhere), each opening as many
// connections as it may and holding them. The child makes system calls only: this process has
// threads.
class Crowd {
 public:
  Crowd(std::uint16_t port, int machines, int each) {
    int ready[2], asks[2], answers[2];
    if (::pipe(ready) != 0 || ::pipe(asks) != 0 || ::pipe(answers) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      // Its ends only, so it sees the test's end of the asking pipe close.
      ::close(ready[0]);
      ::close(asks[1]);
      ::close(answers[0]);
      rlimit all{};
      ::getrlimit(RLIMIT_NOFILE, &all);
      all.rlim_cur = all.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &all);
      static int sockets[4096];
      int n = 0;
      for (int m = 0; m < machines; ++m) {
        for (int k = 0; k < each && n < 4096; ++k) {
          const int s = ::socket(AF_INET, SOCK_STREAM, 0);
          if (s < 0) ::_exit(2);
          sockaddr_in from{};
          from.sin_family = AF_INET;
          from.sin_addr.s_addr = htonl(0x7f000002u + static_cast<std::uint32_t>(m));  // 127.0.0.2, .3, ...
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_port = htons(port);
          to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
              ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::_exit(3);
          }
          sockets[n++] = s;
        }
      }
      const char one = 1;
      if (::write(ready[1], &one, 1) != 1) ::_exit(4);
      // Each byte asks how many connections the server still holds open.
      char ask = 0;
      while (::read(asks[0], &ask, 1) == 1) {
        std::int32_t open = 0;
        for (int i = 0; i < n; ++i) {
          pollfd p{sockets[i], POLLIN | POLLRDHUP, 0};
          if (::poll(&p, 1, 0) == 0) ++open;
        }
        if (::write(answers[1], &open, sizeof open) != sizeof open) ::_exit(5);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(asks[0]);
    ::close(answers[1]);
    ask_ = asks[1];
    answer_ = answers[0];
    char byte = 0;
    pollfd p{ready[0], POLLIN, 0};
    connected_ = ::poll(&p, 1, 30000) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~Crowd() {
    ::close(ask_);
    ::close(answer_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  bool connected() const { return connected_; }
  // Connections of the crowd the server has kept open (the others it closed as it took them).
  int held() {
    const char ask = 1;
    std::int32_t open = -1;
    if (::write(ask_, &ask, 1) != 1 || ::read(answer_, &open, sizeof open) != sizeof open) return -1;
    return open;
  }

 private:
  pid_t pid_ = -1;
  int ask_ = -1;
  int answer_ = -1;
  bool connected_ = false;
};

TEST(DescriptorLimit, ACrowdAtTheConnectionBoundLeavesTheStoresAndThisMachineServed) {
  constexpr rlim_t kUsualSoftLimit = 1024;
  SoftFileLimit limit(kUsualSoftLimit);
  test::AppFixture f;
  const http::ServerLimits fitted = http::fit_to_descriptors(http::ServerLimits{}, kUsualSoftLimit);
  // Fifteen machines of the network, each at its share: the whole usual bound without the fit.
  Crowd crowd(f.port(), 15, static_cast<int>(http::ServerLimits{}.max_per_peer));
  ASSERT_TRUE(crowd.connected());
  // Taken in order, so the crowd is in (or closed) by the time this machine's request is.
  ASSERT_EQ(f.get("/api/prompt-libraries").status, 200);
  EXPECT_EQ(crowd.held(), static_cast<int>(fitted.max_connections - fitted.loopback_reserve));

  struct Call {
    const char* method;
    const char* target;
    const char* body;
  };
  const Call calls[] = {
      {"GET", "/api/prompt-libraries", ""},       {"POST", "/api/prompt-libraries", R"({"name": "mine"})"},
      {"GET", "/api/asset-library", ""},          {"POST", "/api/asset-library/libraries", R"({"name": "mine"})"},
      {"GET", "/api/canvases", ""},               {"POST", "/api/canvases", "{}"},
      {"GET", "/api/providers", ""},              {"PUT", "/api/user-preferences", R"({"theme": "studio-gray"})"},
      {"GET", "/api/user-preferences", ""},
  };
  for (const Call& c : calls) {
    const auto reply = f.request(c.method, c.target, {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(reply.status, 200) << c.method << " " << c.target << ": " << reply.body;
  }
  EXPECT_EQ(json::parse(f.get("/api/user-preferences").body)["theme"], "studio-gray");
  bool kept = false;
  const Json stored = json::parse(f.get("/api/prompt-libraries").body);
  for (const Json& library : stored["library"]["libraries"]) kept = kept || library.value("name", "") == "mine";
  EXPECT_TRUE(kept);
}

// Standard error into a file while it lives.
class CapturedStderr {
 public:
  explicit CapturedStderr(const std::filesystem::path& file) : file_(file) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() { restore(); }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // The lines written so far that hold `part`, once it is back on its own.
  std::vector<std::string> lines_with(std::string_view part) {
    restore();
    std::vector<std::string> out;
    const std::string text = files::read(file_).value_or("");
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      if (line.find(part) != std::string::npos) out.push_back(line);
      start = end + 1;
    }
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::filesystem::path file_;
  int saved_ = -1;
};

TEST(DescriptorLimit, AcceptsThatFailPauseAndAreLoggedOncePerRun) {
  http::Router router;
  router.get("/ping", [](http::Request&) { return http::Response::json(Json{{"ok", true}}); });
  test::TestServer server(std::move(router));
  test::TempDir dir;
  CapturedStderr log(dir / "stderr.txt");
  std::optional<test::HttpConnection> client;
  int failed = 0;
  {
    // In place before the connection exists: the server's thread cannot take it first.
    test::FailingResourceCalls no_descriptor({.call = test::ResourceCall::Accept, .error = EMFILE});
    client.emplace(server.port());
    ASSERT_TRUE(client->send_raw(test::build_request(server.port(), "GET", "/ping")));
    // Tried again and again while the limit lasts, each time after a longer pause.
    ASSERT_TRUE(test::eventually([&] { return no_descriptor.failed() >= 5; }));
    failed = no_descriptor.failed();
  }
  // The waiting connection is taken once a descriptor is free again.
  const auto reply = client->read_reply();
  EXPECT_EQ(reply.status, 200);
  const auto failures = log.lines_with("accept failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("Too many open files"), std::string::npos) << failures[0];
  const auto again = log.lines_with("accepting again after");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_GE(std::stoi(again[0].substr(again[0].find("after ") + 6)), failed) << again[0];
}

}  // namespace
}  // namespace morvat
