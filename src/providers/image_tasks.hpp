#pragma once
// Asynchronous image tasks: some services (the APIMart gateway among them) answer an image request
// with a task id and produce the image in the background. These functions build a task's status
// URL, read its status word and failure reason, ask once for its state, and wait for its end.
//
// Waiting blocks the calling thread: run it on a worker or background thread, never on an I/O
// thread. Time comes from a WaitClock (tests pass a fake one); a CancelSignal ends a wait promptly
// from another thread, its sleep and its poll in flight included.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace morvat {
class Config;
struct Settings;
}  // namespace morvat

namespace morvat::http {
class Client;
struct Timeouts;
}

namespace morvat::providers {

class CancelSignal {
 public:
  void cancel();
  bool cancelled() const { return flag_.load(); }
  // Sleeps up to `seconds`; returns as soon as the signal is cancelled.
  void sleep_for(double seconds) const;
  // For the HTTP client's cancel flag, so a request in flight is aborted too.
  const std::atomic<bool>* flag() const { return &flag_; }

 private:
  std::atomic<bool> flag_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
};

// A wait that ended because its CancelSignal was cancelled.
struct ImageTaskCancelled : std::runtime_error {
  ImageTaskCancelled() : std::runtime_error("image task wait cancelled") {}
};

// How a wait reads and passes time, in seconds of a monotonic clock.
struct WaitClock {
  std::function<double()> now;
  std::function<void(double seconds)> sleep;
};
// The steady clock; its sleeps end early when `cancel` is cancelled.
WaitClock steady_wait_clock(const CancelSignal* cancel = nullptr);

// The timing of one wait, in seconds: APIMart tasks wait APIMART_IMAGE_INITIAL_POLL_DELAY before
// the first poll, then poll every APIMART_IMAGE_POLL_INTERVAL up to APIMART_IMAGE_TASK_TIMEOUT;
// other tasks poll at once, then every IMAGE_POLL_INTERVAL up to IMAGE_TASK_TIMEOUT.
struct ImageTaskTiming {
  double initial_delay = 0;
  double interval = 0;
  double timeout = 0;
};
ImageTaskTiming image_task_timing(const Settings& settings, const Json& provider);

// <base>/v1/tasks/<id> for APIMart, <base>/v1/images/tasks/<id> for the others (no second "/v1"
// when the base ends in it); the base is the entry's, else AI_BASE_URL. The id is not escaped.
std::string image_task_url_for_provider(const Settings& settings, const Json& provider,
                                        std::string_view task_id);

// The task's "status" (else "task_status") trimmed and upper-cased; "" when none.
std::string image_task_status(const Json& payload);
// fail_reason, message, error.message, the answer's message, else "生图任务失败".
std::string image_task_fail_reason(const Json& payload);

// One GET of the status URL with the entry's headers. Throws http::ClientError for a failed
// request or a status outside 2xx, or a body that is not JSON; http::Error 400 without a key.
// `timeouts` replaces the client's defaults when given.
Json fetch_image_task_payload(http::Client& client, const Config& config, std::string_view task_id,
                              const Json& provider = Json(), const CancelSignal* cancel = nullptr,
                              const http::Timeouts* timeouts = nullptr);

// Polls until the task succeeds (returns the last answer), fails (http::Error 502
// "生图任务失败：<reason>") or the deadline passes (http::Error 504 "生图任务超时（已等待 N 秒），
// task_id=<id>" and the last answer's first 800 characters). A failed poll ends the wait at once
// with its own error; a cancelled signal with ImageTaskCancelled.
Json wait_for_image_task(http::Client& client, const Config& config, std::string_view task_id,
                         const Json& provider, const WaitClock& clock,
                         const CancelSignal* cancel = nullptr);

}  // namespace morvat::providers
