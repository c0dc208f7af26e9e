#pragma once
// What every call of the 3D modelling agent knows about the job it works for. The job runner
// makes one per run; calls outside a job (the start-up report, tests of single calls) leave the
// task id, paths, route or sink empty, and then nothing of the job is written.
#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/json.hpp"
#include "three_d/agent_settings.hpp"
#include "three_d/job_files.hpp"

namespace morvat::three_d {

// Receives changes of the job record ({"stage_label": ..., "json_repair_attempts": 1, ...}). The
// job store backs it with its locked update; tests record the changes.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void update(const Json& fields) = 0;
};

// The calls throw this when the job's cancel flag is set; it is never a spent attempt.
struct AgentCancelled : std::runtime_error {
  AgentCancelled() : std::runtime_error("THREE_D_JOB_CANCELLED") {}
};

struct ThreeDJobContext {
  std::string task_id;
  std::optional<ThreeDJobPaths> paths;   // the job's folders or the enhanced attempt's candidate
  std::optional<ThreeDAgentRoute> route; // the job's route; nullopt outside a job run
  const std::atomic<bool>* cancel = nullptr;
  ProgressSink* progress = nullptr;

  const ThreeDAgentRoute* route_ptr() const { return route ? &*route : nullptr; }
  bool cancelled() const { return cancel != nullptr && cancel->load(); }
  void throw_if_cancelled() const {
    if (cancelled()) throw AgentCancelled();
  }
  // Job-record changes go out only when both a task id and paths are known.
  void update(const Json& fields) const {
    if (!task_id.empty() && paths && progress != nullptr) progress->update(fields);
  }
};

}  // namespace morvat::three_d
