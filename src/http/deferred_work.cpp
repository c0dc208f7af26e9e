#include "http/deferred_work.hpp"

#include <exception>
#include <memory>
#include <utility>

namespace morvat::http {

void answer_on(OutsideCallExecutor& executor, const Responder& responder, std::function<Response()> work) {
  // Refused, the job is gone when submit returns, and `unrun` answers the refusal as it goes.
  auto unrun = std::make_shared<UnlessRun>(
      [responder, &executor] { responder.fail(std::make_exception_ptr(executor.refusal())); });
  executor.submit([unrun = std::move(unrun), responder, work = std::move(work)] {
    unrun->ran();
    try {
      responder.send(work());
    } catch (...) {
      responder.fail(std::current_exception());
    }
  });
}

}  // namespace morvat::http
