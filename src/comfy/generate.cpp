/*
 * Carries one generation request from its parameters to its answer. The variant contract is
 * applied to the request first; then the run enters the shared queue, reserves a server, syncs its
 * input media there, prepares the workflow and runs it. The queue entry and the reservation are
 * scoped objects, so both are undone on success and failure alike. Exceptions thrown inside the
 * try become a failure answer, while one from the steps before it reaches the caller.
 */
#include "comfy/generate.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "comfy/inputs.hpp"
#include "comfy/prepare.hpp"
#include "core/error.hpp"
#include "core/storage_errors.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "generation/design_iteration.hpp"
#include "http/outside_calls.hpp"

namespace morvat::comfy {

namespace {

// Removes the run's queue entry when the run ends, whatever the path.
class QueueEntry {
 public:
  QueueEntry(SharedState& shared, const std::string& client_id) : shared_(shared) {
    std::lock_guard lock(shared_.queue_lock);
    // Number and entry are made under one lock, so entries join the queue in task id order.
    task_id_ = shared_.next_task_id++;
    shared_.queue.push_back(Json{{"task_id", task_id_}, {"client_id", client_id}});
  }
  ~QueueEntry() {
    std::lock_guard lock(shared_.queue_lock);
    auto& q = shared_.queue;
    // Searched by id, since other runs come and go and positions shift meanwhile.
    const auto it = std::find_if(q.begin(), q.end(), [this](const Json& e) {
      const Json* id = value::get(e, "task_id");
      return id != nullptr && *id == task_id_;
    });
    if (it != q.end()) q.erase(it);
  }
  QueueEntry(const QueueEntry&) = delete;
  QueueEntry& operator=(const QueueEntry&) = delete;
  std::int64_t task_id() const { return task_id_; }

 private:
  SharedState& shared_;
  std::int64_t task_id_ = 0;
};

Json failure(std::string error) {
  return Json{{"success", false}, {"images", Json::array()}, {"error", std::move(error)}};
}

}  // namespace

Json generate(models::GenerateRequest& request, const RunServices& s) {
  auto contract = prepare_local_variant_contract(request.workflow_params);
  request.workflow_params = std::move(contract.params);
  if (!contract.contract.empty()) {
    // The contract goes ahead of the prompt after a blank line; the trim removes that gap again
    // when the prompt is empty.
    request.prompt = std::string(text::trim(contract.contract + "\n\n" + request.prompt));
  }
  const Json* task_type = value::get(request.workflow_params, "task_type");
  if (task_type != nullptr && !value::is_empty(*task_type)) {
    request.prompt = generation::normalize_reference_request(request.prompt);
  }
  const Json base_ref = request.enforce_mask_composite ? request.base_ref : Json(nullptr);
  const Json mask_ref = request.enforce_mask_composite ? request.mask_ref : Json(nullptr);

  // Declared outside the try, so the entry stays in the queue until the answer, a failure
  // included, has been built.
  const QueueEntry entry(s.shared, request.client_id);
  try {
    const auto required = collect_required_comfy_media(request.params);
    // The reservation takes over the count that reserve_best_backend raised. When a later step
    // throws, it is released before the handler below runs.
    const Reservation reservation(s.load, reserve_best_backend(s.client, s.load, s.servers, required, s.console));
    const std::string& server = reservation.address();
    sync_input_media(s.client, s.loc, server, s.servers, required, s.console);
    const auto prepared = prepare_local_workflow(request, server, contract.metadata, s.loc, s.client, s.console);
    return run_local_workflow(request, server, prepared.workflow, prepared.seed, entry.task_id(), contract.metadata,
                              base_ref, mask_ref, s);
  } catch (const Error& e) {
    if (s.pacer.stopped()) return failure(http::kStopping);
    return failure(std::to_string(e.status()) + ": " + e.what());
  } catch (const std::exception& e) {
    // A failure once the program stops is the stop's cut, whatever the step it met.
    if (s.pacer.stopped()) return failure(http::kStopping);
    return failure(files::failure_text(e));
  }
}

}  // namespace morvat::comfy
