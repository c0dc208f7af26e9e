#pragma once
// Asking once for an upstream image task by its id (POST /api/image-task-query). A task that has
// produced an image is stored as a new result, appended to the generation history and announced
// as "new_image"; otherwise the answer says it failed (with the provider's reason) or still runs.
// A stored picture whose record cannot be written (a full disk) is removed: the query fails with
// the history's error and leaves no picture that no record names.
// Blocking: run it on the outside-call executor.
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/scrubber.hpp"
#include "models/generation.hpp"

namespace morvat::generation {

struct ImageTaskQueryServices {
  // get_api_provider; its 400s pass on.
  std::function<Json(std::string_view provider_id)> get_provider;
  // One GET of the task URL (fetch_image_task_payload); the id arrives percent-encoded as one
  // path segment. Throws http::ClientError (status or transport) or the 400 of a missing key.
  std::function<Json(std::string_view encoded_task_id, const Json& provider)> fetch;
  // The keys that fetch sends for `provider`, masked in every text of the answer this route
  // passes on (its reason and "raw"). Empty: nothing masked.
  std::function<keys::Scrubber(const Json& provider)> sent_secrets;
  // Stores the image (save_ai_image_to_output with the prefix "online_") and returns its URL.
  std::function<std::string(Json& image)> save;
  std::function<void(Json& record)> save_history;
  // Removes the picture `save` stored when its record could not be written. Empty: kept.
  std::function<void(std::string_view url)> discard;
  std::function<void(const Json& record)> broadcast;
  std::function<void(std::string_view label, const std::exception_ptr& error)> log_net_error;
  std::function<double()> clock;
};

// {"status": "succeeded" | "failed" | "running", ...} as described above. A blank id is 400
// "任务 ID 不能为空" (nothing sent); an upstream status of 400 or more passes on with
// "查询上游生图任务失败：" and 300 characters of its body; every other failure of the request
// (a lower status, the network, a body that is not JSON) is 502 with that prefix.
Json query_image_task(const ImageTaskQueryServices& services, const models::ImageTaskQueryRequest& payload);

}  // namespace morvat::generation
