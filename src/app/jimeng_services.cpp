/*
 * Lends the App's settings, client, tool runner and port to Jimeng work; the callbacks refer to
 * the App, which must outlive them.
 */
#include "app/jimeng_services.hpp"

#include "app/app.hpp"
#include "jimeng/runner.hpp"

namespace morvat::app {

jimeng::JimengServices jimeng_services(App& a) {
  return jimeng::JimengServices{
      .config = a.config(),
      .client = a.http_client(),
      .run =
          [&a](const std::vector<std::string>& args, std::chrono::seconds timeout, const std::atomic<bool>* cancel) {
            // A fresh context per run keeps each caller's cancel flag to its own run.
            jimeng::RunnerContext ctx;
            ctx.config = &a.config();
            ctx.cancel = cancel;
            return jimeng::run_jimeng_cli(ctx, args, timeout);
          },
      .server_port = [&a] { return static_cast<int>(a.port()); },
  };
}

}  // namespace morvat::app
