#pragma once
// A deferred reply whose blocking work runs on an executor: the reply is the work's, or its
// failure. Work the executor refuses (no thread for it, or the program stopping) or drops unrun
// (its cancel() or stop(): the program's stop) is answered with the executor's refusal, 503
// kNoThreadForWork or kStopping, never with the generic 500 of a reply that was never sent.
//
//   http::answer_on(app.outside_calls(), responder, [responder] { return work(responder.request()); });
#include <functional>

#include "http/outside_calls.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace morvat::http {

void answer_on(OutsideCallExecutor& executor, const Responder& responder, std::function<Response()> work);

}  // namespace morvat::http
