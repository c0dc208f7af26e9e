#pragma once
// A Jimeng task that is still queued or still generating when the command-line tool stops
// waiting. Any handler may let it escape; the application's exception handler answers it with
// HTTP 202 and a payload that tells the client which task to ask about again.
#include <stdexcept>
#include <string>

#include "core/json.hpp"
#include "http/response.hpp"

namespace morvat::jimeng {

class JimengPendingError : public std::runtime_error {
 public:
  // An empty `kind` is "image"; `queue_info` that is not a JSON object is kept as an empty
  // object; `raw` is the tool's own answer, carried along for logs and callers that want it.
  explicit JimengPendingError(std::string submit_id = {}, std::string kind = "image",
                              Json queue_info = Json::object(), Json raw = nullptr);

  const std::string& submit_id() const noexcept { return submit_id_; }
  const std::string& kind() const noexcept { return kind_; }
  const Json& queue_info() const noexcept { return queue_info_; }
  const Json& raw() const noexcept { return raw_; }

 private:
  std::string submit_id_;
  std::string kind_;
  Json queue_info_;
  Json raw_;
};

// The user-facing text: with both `queue_idx` and `queue_length` in the queue information
// (present and not null) it names the place in the queue, otherwise it says the task is still
// being generated. Both forms end with "submit_id=" and the id.
std::string pending_message(const JimengPendingError& error);

// {"jimeng_pending": true, "submit_id", "kind", "queue_info", "message"}.
Json pending_payload(const JimengPendingError& error);

// The 202 reply of the exception handler (the payload above as JSON).
http::Response jimeng_pending_reply(const JimengPendingError& error);

}  // namespace morvat::jimeng
