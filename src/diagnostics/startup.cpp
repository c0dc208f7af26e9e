#include "diagnostics/startup.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/last_resort.hpp"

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

// Runs a step, its failure said on the console with `prefix`. Never throws: the start's other
// steps (and a thread beside them, joined after them) go on whatever one of them met, a shortage
// of memory in saying its failure included.
void run_step(const std::function<void()>& step, const std::string& prefix, const LineSink& console) noexcept {
  if (!step) return;
  try {
    step();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    last_resort::run("[start] a step's failure", [&] {
      if (console) console(prefix + message_of(error));
    });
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
  // The tidy-ups, one after the other on a worker thread, while the server already answers: a
  // large library costs the start nothing (the library's routes wait for that tidy-up meanwhile). A
  // pool that cannot take them has them run right here, before the first connection.
  auto tidy_ups = [library = steps.migrate_asset_library_into_dirs, uploads = steps.migrate_double_extension_uploads,
                   beside = steps.beside_tidy_ups, done = steps.tidied_up, settled = steps.settled, console] {
    std::thread beside_thread;
    if (beside) {
      try {
        beside_thread = std::thread([&beside, &console] {
          last_resort::run("[start] a first read beside the tidy-ups", [&] { run_step(beside, "", console); });
        });
      } catch (...) {
        run_step(beside, "", console);  // no thread to be had (or no memory for one): in turn, first
      }
    }
    run_step(library, "资产库分组整理失败: ", console);
    run_step(uploads, "修复双重扩展名素材失败: ", console);
    run_step(done, "", console);
    if (beside_thread.joinable()) beside_thread.join();
    run_step(settled, "", console);
  };
  if (!server.submit(tidy_ups)) tidy_ups();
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
