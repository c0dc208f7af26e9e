#pragma once
// A stand-in for an outside service (AI gateway, ComfyUI, RunningHub, a media host) in tests.
//
//   morvat::test::FakeUpstream fake;                        // listening on 127.0.0.1:<ephemeral>
//   fake.post("/v1/images", [](const httplib::Request& req, httplib::Response& res) {
//     res.set_content(R"({"data":[]})", "application/json");
//   });
//   client.request(RequestOptions::post_json(fake.url("/v1/images"), body));
//   EXPECT_EQ(fake.last().header("authorization"), "Bearer k");
//
// - Handlers may be registered at any time, also while requests run. A path pattern is matched
//   against the path without the query: exactly ("/v1/images"), or as a prefix when it ends in
//   "*" ("/view/*"). The newest registration that matches wins, so a test can replace a handler.
// - Every request is recorded before its handler runs (also when no handler matches, which
//   answers 404), so a test can assert on what the code under test sent.
// - A handler that must hold its reply (slow bodies, time-outs) waits with `wait_for_stop(ms)`,
//   which returns early when the fake shuts down, so a test never waits for a sleeping handler.
// - The destructor stops the server and joins its thread.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace morvat::test {

struct RecordedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;                                          // without the query
  std::string target;                                        // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;  // repeats of one name stay in order
  std::string body;
  std::vector<RecordedPart> parts;  // multipart/form-data parts, when the body is one

  // The first value of a header (name without regard to case), or "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  std::vector<std::string> header_values(std::string_view name) const;
  // The first part of that name, or nullptr.
  const RecordedPart* part(std::string_view name) const;
};

class FakeUpstream {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeUpstream();
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  FakeUpstream& get(std::string pattern, Handler handler);  // also answers HEAD
  FakeUpstream& post(std::string pattern, Handler handler);
  FakeUpstream& put(std::string pattern, Handler handler);
  FakeUpstream& patch(std::string pattern, Handler handler);
  FakeUpstream& del(std::string pattern, Handler handler);

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path; `host` swaps the host name (e.g. "localhost", to act as
  // a second host on the same server).
  std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;

  std::vector<RecordedRequest> requests() const;
  RecordedRequest last() const;  // the newest request; fails the test when there is none
  std::size_t request_count() const;
  void clear_requests();

  // For handlers: waits up to `duration`; true when the fake is shutting down instead.
  bool wait_for_stop(std::chrono::milliseconds duration);

 private:
  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
  };

  FakeUpstream& add(std::string method, std::string pattern, Handler handler);
  void dispatch(const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::vector<Route> routes_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace morvat::test
