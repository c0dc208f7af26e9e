// A minimal server for bench/load.sh: the real HTTP engine with one small JSON route, bound to
// 127.0.0.1 on an ephemeral port. Kept out of the Google Benchmark binary (it has its own main);
// load.sh compiles it against the Release libraries.
//   load_server PORT_FILE [FILE]   writes the bound port to PORT_FILE, serves until SIGINT/SIGTERM;
//                                  FILE (optional) is served at /bench/file
#include <csignal>
#include <cstdio>
#include <fstream>

#include "http/server.hpp"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fputs("usage: load_server PORT_FILE [FILE]\n", stderr);
    return 2;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  using namespace morvat;
  http::Router router;
  const Json payload = {{"ok", true}, {"items", {1, 2, 3}}, {"text", "你好"}};
  router.get("/bench/json", [&](http::Request&) { return http::Response::json(payload); },
             {http::RunOn::Quick});
  router.get("/bench/json-pool", [&](http::Request&) { return http::Response::json(payload); });
  const std::string file = argc == 3 ? argv[2] : "";
  router.get("/bench/file", [&](http::Request&) { return http::Response::file(file); },
             {http::RunOn::Quick});
  http::ServerConfig config;
  config.address = "127.0.0.1";
  http::Server server(std::move(router), config);
  server.start();
  std::ofstream(argv[1]) << server.port() << "\n";
  int signal = 0;
  sigwait(&stop_signals, &signal);
  server.stop();
  return 0;
}
