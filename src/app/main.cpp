// Entry point: assembles the application in start-up order and serves it until SIGINT or
// SIGTERM. A start-up failure is printed to the error output and ends the process with 1.
//
//   morvat [--port N]      N defaults to 3000 (another port is for development runs)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "core/numbers.hpp"

namespace {

// The port named by "--port N"; 3000 when absent; nullopt when N is not a port number.
std::optional<std::uint16_t> port_argument(int argc, char** argv) {
  std::uint16_t port = 3000;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--port") continue;
    if (i + 1 >= argc) return std::nullopt;
    const auto value = morvat::num::parse_int(argv[++i]);
    if (!value || *value < 0 || *value > 65535) return std::nullopt;
    port = static_cast<std::uint16_t>(*value);
  }
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  // Every thread the program starts inherits this mask, so only the sigwait below sees the
  // signals and the server stops in an orderly way.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const std::optional<std::uint16_t> port = port_argument(argc, argv);
  if (!port) {
    std::fputs("usage: morvat [--port N]\n", stderr);
    return 2;
  }

  std::unique_ptr<morvat::app::App> app;
  try {
    morvat::app::AppConfig config;
    config.environment = morvat::Environment::from_process();
    config.process = morvat::ProcessFacts::of_this_process(argc, argv);
    config.port = *port;
    app = morvat::app::assemble_app(std::move(config));
    app->start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "启动失败: %s\n", e.what());
    return 1;
  }

  std::printf("Morvat AI Studio: http://127.0.0.1:%u/\n", static_cast<unsigned>(app->port()));
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop_signals, &signal);
  app->stop();
  return 0;
}
