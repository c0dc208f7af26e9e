#include "http/deferred_work.hpp"

#include <exception>
#include <memory>
#include <utility>

namespace morvat::http {

namespace {

// Goes with the job's last copy. A job that ran has answered by then, and a later answer is
// ignored, so this answers only for a job that never ran: refused, or dropped from the queue.
struct RefusalUnlessRun {
  RefusalUnlessRun(const Responder& r, const OutsideCallExecutor& e) : responder(r), executor(e) {}
  RefusalUnlessRun(const RefusalUnlessRun&) = delete;
  RefusalUnlessRun& operator=(const RefusalUnlessRun&) = delete;
  ~RefusalUnlessRun() {
    try {
      responder.fail(std::make_exception_ptr(executor.refusal()));
    } catch (...) {
      // Out of memory: the Responder's own last resort, the generic 500, answers instead.
    }
  }
  Responder responder;
  const OutsideCallExecutor& executor;
};

}  // namespace

void answer_on(OutsideCallExecutor& executor, const Responder& responder, std::function<Response()> work) {
  auto unrun = std::make_shared<RefusalUnlessRun>(responder, executor);
  // Refused, the job is gone when submit returns and `unrun` answers as it goes below.
  executor.submit([unrun, work = std::move(work)] {
    try {
      unrun->responder.send(work());
    } catch (...) {
      unrun->responder.fail(std::current_exception());
    }
  });
}

}  // namespace morvat::http
