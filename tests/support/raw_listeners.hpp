#pragma once
// Sockets on 127.0.0.1 that misbehave the way unreachable or broken services do, for tests of
// transport failures:
//   ClosedPort          bound, not listening: connecting is refused
//   FullBacklogListener listening with a full queue and never accepting: connecting hangs
//   HangUpServer        reads each request and closes without a byte of answer
//   ScriptedServer      answers each connection with the next scripted step: a hang-up after
//                       the request, or a reply (status, body); records the request bodies
//   KeptConnectionServer keeps every connection open for more requests and answers each one
//                       as told, or drops it (the connection closes without an answer)
//   SilentStreamServer  answers each request with a streamed head and one piece, then says
//                       nothing more until the other side closes; counts those closes
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morvat::test {

class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

class FullBacklogListener {
 public:
  FullBacklogListener();
  ~FullBacklogListener();
  FullBacklogListener(const FullBacklogListener&) = delete;
  FullBacklogListener& operator=(const FullBacklogListener&) = delete;
  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;

 private:
  int fd_ = -1;
  int port_ = 0;
  int fillers_[4] = {-1, -1, -1, -1};
};

class ScriptedServer {
 public:
  struct Step {
    bool hang_up = false;
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };
  static Step hang_up() { return {true, 0, {}, {}}; }
  static Step reply(int status, std::string body, std::string content_type = "application/json") {
    return {false, status, std::move(body), std::move(content_type)};
  }

  // Steps are used in order; when they run out, the last one repeats.
  explicit ScriptedServer(std::vector<Step> steps);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  // The raw requests (head and body) received so far, in order.
  std::vector<std::string> requests() const;
  // The body of request `i`.
  std::string body(std::size_t i) const;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::deque<Step> steps_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

class KeptConnectionServer {
 public:
  struct Seen {
    std::string method;
    std::string path;     // without the query
    int connection = 0;   // 1 for the first connection accepted, and so on
  };
  // The 200 reply's JSON body for the `index`-th request (1-based, over all connections), or
  // nullopt to drop that request.
  using Answer = std::function<std::optional<std::string>(const Seen& request, std::size_t index)>;

  explicit KeptConnectionServer(Answer answer);
  ~KeptConnectionServer();
  KeptConnectionServer(const KeptConnectionServer&) = delete;
  KeptConnectionServer& operator=(const KeptConnectionServer&) = delete;
  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  std::vector<Seen> requests() const;
  int connections() const;

 private:
  void serve(int c, int connection);

  int fd_ = -1;
  int port_ = 0;
  Answer answer_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Seen> requests_;
  int connections_ = 0;
  std::vector<std::thread> served_;
  std::thread thread_;
};

class SilentStreamServer {
 public:
  // `piece`: the one piece of the chunked body (an event stream's first event, say).
  explicit SilentStreamServer(std::string piece, std::string content_type = "text/event-stream");
  ~SilentStreamServer();
  SilentStreamServer(const SilentStreamServer&) = delete;
  SilentStreamServer& operator=(const SilentStreamServer&) = delete;
  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  // Requests answered (each then left waiting), and connections whose other side has closed.
  int requests() const { return requests_.load(); }
  int closed() const { return closed_.load(); }

 private:
  void serve(int c);

  int fd_ = -1;
  int port_ = 0;
  std::string answer_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> closed_{0};
  std::mutex mutex_;
  std::vector<std::thread> served_;
  std::thread thread_;
};

class HangUpServer : public ScriptedServer {
 public:
  HangUpServer() : ScriptedServer({hang_up()}) {}
  int request_count() const { return static_cast<int>(requests().size()); }
};

}  // namespace morvat::test
