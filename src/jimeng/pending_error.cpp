/*
 * Carries an unfinished task from the point where the error is thrown to the HTTP reply: the
 * constructor settles the defaults, pending_message words the state for the user, and
 * pending_payload joins that text with the stored fields for jimeng_pending_reply.
 */
#include "jimeng/pending_error.hpp"

#include <utility>

#include "core/value.hpp"

namespace morvat::jimeng {

// The base class is initialised first, so the what() text is built before `submit_id` is moved
// from.
JimengPendingError::JimengPendingError(std::string submit_id, std::string kind, Json queue_info,
                                       Json raw)
    : std::runtime_error("jimeng pending submit_id=" + submit_id),
      submit_id_(std::move(submit_id)),
      kind_(kind.empty() ? std::string("image") : std::move(kind)),
      queue_info_(queue_info.is_object() ? std::move(queue_info) : Json::object()),
      raw_(std::move(raw)) {}

std::string pending_message(const JimengPendingError& error) {
  const Json* idx = value::get(error.queue_info(), "queue_idx");
  const Json* length = value::get(error.queue_info(), "queue_length");
  // Only a missing or null value rules out the queue text, so an index of 0 is still shown; 3 and
  // 10 give "第 3/10 位".
  if (idx != nullptr && !idx->is_null() && length != nullptr && !length->is_null()) {
    return "即梦云端排队中（第 " + value::text_form(*idx) + "/" + value::text_form(*length) +
           " 位），任务未丢失，可继续等待或手动查询。submit_id=" + error.submit_id();
  }
  return "即梦任务仍在生成中，任务未丢失。submit_id=" + error.submit_id();
}

Json pending_payload(const JimengPendingError& error) {
  Json payload = Json::object();
  payload["jimeng_pending"] = true;
  payload["submit_id"] = error.submit_id();
  payload["kind"] = error.kind();
  payload["queue_info"] = error.queue_info();
  payload["message"] = pending_message(error);
  return payload;
}

http::Response jimeng_pending_reply(const JimengPendingError& error) {
  return http::Response::json(pending_payload(error), 202);
}

}  // namespace morvat::jimeng
