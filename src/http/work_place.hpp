#pragma once
// The place that admitted a piece of work which goes on after its reply: the connection slot of
// the request it answers (Responder::place()) or a task or job place (PeerQuota::Place). The
// rule: that work, and every part of it started on another thread, carries a copy, and the place
// goes back only when the last copy goes. So no part of the work outlives what bounds it: a batch
// that failed still counts while the slots it started on other threads run.
//
//   executor.try_submit(place.carry([run, i] { run->slot(i); }));
#include <functional>
#include <memory>
#include <utility>

namespace morvat::http {

class WorkPlace {
 public:
  WorkPlace() = default;  // holds nothing: work that no place bounds
  template <class Held>
  explicit WorkPlace(Held held) : hold_(std::make_shared<const Held>(std::move(held))) {}

  // `job`, carrying this place until it has run or been dropped unrun.
  std::function<void()> carry(std::function<void()> job) const {
    return [hold = hold_, job = std::move(job)] { job(); };
  }

 private:
  std::shared_ptr<const void> hold_;
};

}  // namespace morvat::http
