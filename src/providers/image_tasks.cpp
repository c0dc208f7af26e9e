/*
 * Follows a background image task by asking its status URL until it ends. The wait loop fetches an
 * answer, reads its status word and looks that word up in the success and failure tables, sleeping
 * through the supplied clock between polls. A cancel signal is shared with other threads: its flag
 * aborts a request in flight and its condition variable ends a sleep. Either way the wait leaves
 * with ImageTaskCancelled.
 */
#include "providers/image_tasks.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "core/config.hpp"
#include "core/settings.hpp"
#include "core/tables.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/provider_answers.hpp"
#include "http/client.hpp"
#include "http/error.hpp"
#include "http/upstream_failure.hpp"
#include "http/url.hpp"
#include "providers/answers.hpp"
#include "providers/protocols.hpp"
#include "providers/values.hpp"

namespace morvat::providers {

namespace {

void check(const CancelSignal* cancel) {
  // A null signal means the wait cannot be cancelled.
  if (cancel != nullptr && cancel->cancelled()) throw ImageTaskCancelled();
}

}  // namespace

void CancelSignal::cancel() {
  {
    // The flag changes under the mutex so that a sleeper cannot miss it. Without the lock, the
    // change and the notify could both fall between the sleeper's test of the flag and its
    // blocking, and it would sleep its full time.
    std::lock_guard<std::mutex> guard(mutex_);
    flag_.store(true);
  }
  cv_.notify_all();
}

void CancelSignal::sleep_for(double seconds) const {
  // Written as a negated comparison so that NaN returns at once too, along with zero and negative
  // values.
  if (!(seconds > 0)) return;
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate ignores spurious wake-ups and returns immediately when the signal was cancelled
  // before the sleep began.
  cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return flag_.load(); });
}

WaitClock steady_wait_clock(const CancelSignal* cancel) {
  WaitClock clock;
  clock.now = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  // The lambda keeps the raw pointer, so the signal must outlive the clock and its copies.
  clock.sleep = [cancel](double seconds) {
    if (cancel != nullptr) {
      cancel->sleep_for(seconds);
    } else if (seconds > 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
  };
  return clock;
}

ImageTaskTiming image_task_timing(const Settings& settings, const Json& provider) {
  if (is_apimart_provider(provider)) {
    return {settings.apimart_image_initial_poll_delay, settings.apimart_image_poll_interval,
            settings.apimart_image_task_timeout};
  }
  return {0, settings.image_poll_interval, settings.image_task_timeout};
}

std::string image_task_url_for_provider(const Settings& settings, const Json& provider,
                                        std::string_view task_id) {
  // Trailing slashes go first so that the "/v1" test sees the real ending: "host/v1/" with id "42"
  // gives "host/v1/images/tasks/42", or "host/v1/tasks/42" for APIMart.
  const std::string base = detail::rstrip_slashes(
      value::is_empty(provider) ? settings.ai_base_url : detail::member_of(provider, "base_url"));
  const bool has_v1 = text::ends_with(base, "/v1");
  const std::string id(task_id);
  if (is_apimart_provider(provider)) return base + (has_v1 ? "/tasks/" : "/v1/tasks/") + id;
  return base + (has_v1 ? "/images/tasks/" : "/v1/images/tasks/") + id;
}

std::string image_task_status(const Json& payload) {
  const Json task = helpers::image_task_data(payload);
  const Json* status = detail::first_non_empty(task, {"status", "task_status"});
  // Trimmed before comparing: "SUCCEEDED " is a finished task, not one to wait 30 minutes for.
  return text::upper(text::trim(detail::text_of(status)));
}

std::string image_task_fail_reason(const Json& payload) {
  const Json task = helpers::image_task_data(payload);
  const Json* reason = detail::first_non_empty(task, {"fail_reason", "message"});
  if (reason == nullptr) {
    // An "error" that is not an object is passed over, and the search goes on to the message of
    // the whole answer.
    if (const Json* error = value::get(task, "error"); error != nullptr && error->is_object()) {
      reason = detail::first_non_empty(*error, {"message"});
    }
  }
  if (reason == nullptr) reason = detail::first_non_empty(payload, {"message"});
  return reason == nullptr ? std::string("生图任务失败") : detail::text_of(reason);
}

Json fetch_image_task_payload(http::Client& client, const Config& config, std::string_view task_id,
                              const Json& provider, const CancelSignal* cancel, const http::Timeouts* timeouts) {
  const std::string url = image_task_url_for_provider(*config.settings(), provider, task_id);
  http::RequestOptions request = http::RequestOptions::get(url);
  if (timeouts != nullptr) request.timeouts = *timeouts;
  request.headers = api_headers(config, true, provider);
  if (cancel != nullptr) request.cancel = cancel->flag();
  request.max_response_bytes = http::kImageAnswerBytes;  // a finished task may carry its pictures
  const http::ClientResponse response = client.request(request);
  if (response.status < 200 || response.status >= 300) {
    http::raise_for_status(response);
    // Reached when raise_for_status returns without throwing, so a status outside 2xx cannot fall
    // through to the JSON parsing. The URL is redacted and the body cut to 4096 bytes.
    throw http::ClientError(http::ClientError::Kind::Status, http::redact_url(url),
                            "unexpected status " + std::to_string(response.status), response.status,
                            response.body.substr(0, 4096));
  }
  return response.json();
}

Json wait_for_image_task(http::Client& client, const Config& config, std::string_view task_id,
                         const Json& provider, const WaitClock& clock, const CancelSignal* cancel) {
  const ImageTaskTiming timing = image_task_timing(*config.settings(), provider);
  // Fixed once, so the initial delay and the time spent in requests count against the timeout as
  // well.
  const double deadline = clock.now() + timing.timeout;
  auto sleep_at_most = [&](double seconds) {
    // Cuts a sleep to the time left: with an interval of 5 and 2 seconds remaining it sleeps 2.
    // The clock does not say why it returned, so the signal is checked straight afterwards.
    clock.sleep(std::max(0.0, std::min(seconds, deadline - clock.now())));
    check(cancel);
  };

  // Failure reasons and the last answer are quoted from 2xx answers: the key sent stays masked.
  const keys::Scrubber sent = provider_secrets(config, provider);
  Json last = Json::object();
  double first_delay = timing.initial_delay;
  while (clock.now() < deadline) {
    if (first_delay > 0) {
      sleep_at_most(first_delay);
      // Cleared so that the delay applies before the first poll only.
      first_delay = 0;
      // When the initial delay uses up the whole timeout, no poll is made and the wait ends in the
      // 504 below.
      if (clock.now() >= deadline) break;
    }
    check(cancel);
    try {
      last = fetch_image_task_payload(client, config, task_id, provider, cancel);
    } catch (const http::ClientError& e) {
      // An aborted request is turned into the same exception as an interrupted sleep, so callers
      // handle one type for cancellation. Other client errors end the wait without a retry.
      if (e.kind() == http::ClientError::Kind::Cancelled) throw ImageTaskCancelled();
      throw;
    }
    const std::string status = image_task_status(last);
    // An answer without a status may already be the finished image. extract_image serves as a
    // probe and its result is dropped: if it succeeds, the answer is returned; a 502 is taken as
    // no image yet and polling continues; other errors pass through.
    if (status.empty()) {
      try {
        extract_image(last);
        return last;
      } catch (const http::Error& e) {
        if (e.status() != 502) throw;
      }
    }
    if (tables::contains(tables::IMAGE_TASK_SUCCESS_STATUSES, status)) return last;
    if (tables::contains(tables::IMAGE_TASK_FAILED_STATUSES, status)) {
      throw http::Error(502, "生图任务失败：" + http::quote_outside(image_task_fail_reason(last), sent));
    }
    // A status in neither table counts as still running.
    sleep_at_most(timing.interval);
  }

  // Fractions are dropped, so a timeout of 90.7 is reported as 90.
  std::string detail = "生图任务超时（已等待 " + std::to_string(static_cast<long long>(std::trunc(timing.timeout))) +
                       " 秒），task_id=" + http::quote_outside(task_id, sent);
  if (!value::is_empty(last)) detail += "，最后响应：" + http::quote_outside(json::dump(last), sent);
  throw http::Error(504, detail);
}

}  // namespace morvat::providers
