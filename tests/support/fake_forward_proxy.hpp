#pragma once
// A forward HTTP proxy on 127.0.0.1 with the policy most offices run: a plain request in absolute
// form ("GET http://host:port/path HTTP/1.1") is sent on to its host, which the proxy resolves
// itself, and the answer relayed; CONNECT is tunnelled only to port 443 and answered 403 for any
// other port.
//   morvat::test::FakeForwardProxy proxy;
//   AppFixture f({.env = {{"http_proxy", proxy.url()}}});
//   ...
//   EXPECT_THAT(proxy.request_lines(), Contains("GET " + host.url("/a.png") + " HTTP/1.1"));
// Each connection is served on a thread of its own (one request per connection: the host is
// asked to close); the destructor ends them all.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvat::test {

class FakeForwardProxy {
 public:
  FakeForwardProxy();
  ~FakeForwardProxy();
  FakeForwardProxy(const FakeForwardProxy&) = delete;
  FakeForwardProxy& operator=(const FakeForwardProxy&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"
  // The request line of every request received, in order ("CONNECT 127.0.0.1:8080 HTTP/1.1").
  std::vector<std::string> request_lines() const;
  // The CONNECT requests among them.
  std::vector<std::string> connects() const;

 private:
  void serve(int client);

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::thread> served_;
  std::thread thread_;
};

}  // namespace morvat::test
