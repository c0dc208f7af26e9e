#include "generation/canvas_image_tasks.hpp"

#include <exception>
#include <system_error>
#include <mutex>
#include <utility>

#include "core/error.hpp"
#include "core/shared_state.hpp"
#include "core/storage_errors.hpp"
#include "core/value.hpp"
#include "generation/image_generation.hpp"
#include "helpers/provider_answers.hpp"
#include "jimeng/pending_error.hpp"

namespace morvat::generation {

namespace {

// The stored form of a record: its compact JSON text, the reply itself. A record holding a
// number JSON cannot write (NaN, infinity) is kept as the empty text; reading it then fails as
// writing the reply would have.
std::shared_ptr<const std::string> pack(const Json& record) {
  try {
    std::string text = json::dump_compact(record);
    text.shrink_to_fit();  // the writer grows its buffer by doubling; the record stays for good
    return std::make_shared<const std::string>(std::move(text));
  } catch (const json::NotFiniteError&) {
    return std::make_shared<const std::string>();
  }
}

// Stores a new record made from the current one by `change`; an unknown id changes nothing.
// Only the small records of unfinished tasks are read back here.
void transition(SharedState& shared, const std::string& task_id, const std::function<void(Json&)>& change) {
  std::shared_ptr<const std::string> current;
  {
    std::lock_guard lock(shared.canvas_task_lock);
    auto it = shared.canvas_tasks.find(task_id);
    if (it == shared.canvas_tasks.end() || it->second->empty()) return;
    current = it->second;
  }
  // Each task's transitions come from its one runner, one after another: nothing else can
  // store a record for this id between the read above and the write below.
  Json next = json::parse(*current);
  change(next);
  auto packed = pack(next);
  std::lock_guard lock(shared.canvas_task_lock);
  auto it = shared.canvas_tasks.find(task_id);
  if (it != shared.canvas_tasks.end()) it->second = std::move(packed);
}

struct Failure {
  std::string detail;
  int status_code = 500;
  std::string upstream_task_id;
};

Failure describe_failure(const std::exception& e) {
  // A failure of the storage is recorded as a route answers it: what failed, no paths.
  if (const auto* system = dynamic_cast<const std::system_error*>(&e); system && files::is_storage_failure(system->code())) {
    return describe_failure(files::storage_error(system->code(), files::StorageUse::Write));
  }
  Failure f;
  std::string own_task_id;
  if (const auto* error = dynamic_cast<const Error*>(&e)) {
    f.status_code = error->status();
    if (!value::is_empty(error->detail())) f.detail = value::text_form(error->detail());
    if (const auto* task_error = dynamic_cast<const UpstreamTaskError*>(&e)) own_task_id = task_error->upstream_task_id();
  }
  if (f.detail.empty()) f.detail = e.what();
  f.upstream_task_id = own_task_id.empty() ? helpers::extract_task_id_from_text(f.detail) : own_task_id;
  return f;
}

}  // namespace

std::string create_canvas_image_task(SharedState& shared, const models::OnlineImageRequest& payload,
                                     const std::string& hex_id, const std::function<double()>& clock) {
  std::string id = "canvas_img_" + hex_id;
  const double created_at = clock();
  const double updated_at = clock();
  auto record = pack(Json{{"id", id},
                           {"type", "online-image"},
                           {"status", "queued"},
                           {"created_at", created_at},
                           {"updated_at", updated_at},
                           {"result", nullptr},
                           {"error", ""},
                           {"provider_id", payload.provider_id},
                           {"model", payload.model}});
  std::lock_guard lock(shared.canvas_task_lock);
  shared.canvas_tasks[id] = std::move(record);
  return id;
}

void withdraw_canvas_image_task(SharedState& shared, const std::string& task_id) {
  std::lock_guard lock(shared.canvas_task_lock);
  shared.canvas_tasks.erase(task_id);
}

void run_canvas_image_task(SharedState& shared, const std::string& task_id, const std::function<Json()>& batch,
                           const std::function<double()>& clock, const std::function<bool()>& cancelled) {
  transition(shared, task_id, [&](Json& r) {
    r["status"] = "running";
    r["updated_at"] = clock();
  });
  try {
    Json result = batch();
    transition(shared, task_id, [&](Json& r) {
      r["status"] = "succeeded";
      r["result"] = std::move(result);
      r["error"] = "";
      r["updated_at"] = clock();
    });
  } catch (const jimeng::JimengPendingError& e) {
    const Json payload = jimeng::pending_payload(e);
    transition(shared, task_id, [&](Json& r) {
      r["status"] = "jimeng_pending";
      r["jimeng_pending"] = true;
      r["submit_id"] = e.submit_id();
      r["kind"] = e.kind();
      r["queue_info"] = e.queue_info();
      r["message"] = payload.value("message", "");
      r["error"] = "";
      r["updated_at"] = clock();
    });
  } catch (const std::exception& e) {
    if (cancelled && cancelled()) return;  // the program is stopping: the task stays "running"
    const Failure f = describe_failure(e);
    transition(shared, task_id, [&](Json& r) {
      r["status"] = "failed";
      r["error"] = f.detail;
      r["status_code"] = f.status_code;
      r["upstream_task_id"] = f.upstream_task_id;
      r["updated_at"] = clock();
    });
  } catch (...) {
    if (cancelled && cancelled()) return;
    transition(shared, task_id, [&](Json& r) {
      r["status"] = "failed";
      r["error"] = "unknown error";
      r["status_code"] = 500;
      r["upstream_task_id"] = "";
      r["updated_at"] = clock();
    });
  }
}

std::shared_ptr<const std::string> canvas_image_task(SharedState& shared, const std::string& task_id) {
  std::shared_ptr<const std::string> text;
  {
    std::lock_guard lock(shared.canvas_task_lock);
    auto it = shared.canvas_tasks.find(task_id);
    if (it == shared.canvas_tasks.end()) return nullptr;
    text = it->second;
  }
  if (text->empty()) throw json::NotFiniteError("the task record holds a number JSON cannot write");
  return text;
}

}  // namespace morvat::generation
