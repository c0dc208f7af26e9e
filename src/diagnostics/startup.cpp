#include "diagnostics/startup.hpp"

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace morvat::diagnostics {

namespace {

std::string message_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Runs `step` on a worker thread and waits for it; the failure's message, or nullopt on success.
// The I/O thread may wait here: no connection is accepted before the hook returns, and the
// broadcasts a tidy-up hands over simply queue behind the hook. A step the pool refuses (no
// thread could be started for it) runs right here instead: nothing waits for work that was
// never taken, and the hook would wait for it anyway.
std::optional<std::string> run_on_worker(const StartupServer& server,
                                         const std::function<void()>& step) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  auto run = [done, &step] {
    try {
      step();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  };
  if (!server.submit(run)) run();
  try {
    finished.get();
    return std::nullopt;
  } catch (...) {
    return message_of(std::current_exception());
  }
}

}  // namespace

void startup_event(const StartupServer& server, EventLoopHandle& global_loop,
                   const StartupSteps& steps, const LineSink& console) {
  auto say = [&console](const std::string& line) {
    if (console) console(line);
  };
  global_loop.set(server.post);

  if (steps.sync_static_html_versions) {
    try {
      steps.sync_static_html_versions();
    } catch (...) {
      // It reports its own failures; a throw here must still not stop the server.
      say("静态页面版本同步失败: " + message_of(std::current_exception()));
    }
  }
  if (steps.migrate_asset_library_into_dirs) {
    if (auto error = run_on_worker(server, steps.migrate_asset_library_into_dirs))
      say("资产库分组整理失败: " + *error);
  }
  if (steps.migrate_double_extension_uploads) {
    if (auto error = run_on_worker(server, steps.migrate_double_extension_uploads))
      say("修复双重扩展名素材失败: " + *error);
  }
}

void install_startup_hook(http::Server& server, EventLoopHandle& global_loop, StartupSteps steps,
                          LineSink console) {
  server.on_startup([&server, &global_loop, steps = std::move(steps),
                     console = std::move(console)] {
    const StartupServer hooks{
        [&server](std::function<void()> task) { server.post(std::move(task)); },
        [&server](std::function<void()> task) { return server.submit(std::move(task)); }};
    startup_event(hooks, global_loop, steps, console);
  });
}

}  // namespace morvat::diagnostics
