#pragma once
// Where a video task is submitted and asked about. The flavour comes from the entry each time, in
// this order: Agnes (by its base URL), APIMart, Volcano Engine Ark, Yuli, generic. Pure.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "helpers/protocols.hpp"

namespace morvat::generation {

// The candidates, in order, for an entry and its video root (video_api_root):
//   Agnes     R/v1/videos
//   APIMart   R/videos/generations when R ends in "/v1", else R/v1/videos/generations
//   Ark       R itself when R's path holds more than slashes, else R/api/v3/contents/generations/tasks
//   Yuli      R/v1/video/create
//   generic   R/v1/videos/generations, R/v2/videos/generations
std::vector<std::string> video_submit_url_candidates(const helpers::GatewayHosts& hosts, const Json& provider,
                                                     std::string_view base_url);

// The task URLs, in order; the id is written as text (a number in decimal), escaped only for the
// Agnes flavour (form-encoded in its query, fully percent-encoded in its path):
//   Agnes     R/agnesapi?video_id=<id>, R/v1/videos/<id>
//   APIMart   R/tasks/<id>?language=zh when R ends in "/v1", else R/v1/tasks/<id>?language=zh
//   Ark       R/<id> when R's path holds more than slashes, else R/api/v3/contents/generations/tasks/<id>
//   Yuli      R/v1/videos/<id>, R/v1/video/query?id=<id>
//   generic   V2, V1, T when `submit_url` contains "/v2/videos/generations", else V1, T, V2
//             (V1 R/v1/videos/generations/<id>, T R/v1/tasks/<id>, V2 R/v2/videos/generations/<id>)
std::vector<std::string> video_task_url_candidates(const helpers::GatewayHosts& hosts, const Json& provider,
                                                   std::string_view base_url, const Json& task_id,
                                                   std::string_view submit_url = "");

// The id of a task as it goes into a URL: a text as it is, a number in decimal.
std::string video_task_id_text(const Json& task_id);

// The root's path holds more than slashes (a relay in front of Ark, or Ark's full endpoint); text
// that is no absolute URL is all path.
bool video_root_has_path(std::string_view root);

// The entry as error texts name it: its name, else its id.
std::string video_provider_name(const Json& provider);

}  // namespace morvat::generation
