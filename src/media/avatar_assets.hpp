#pragma once
// Avatar (digital-human) material registered as a private asset with a vendor, and one look at
// the vendor's review each time the user asks: the APIMart private-avatar review, and Volcano
// Engine's asset API (OpenAPI actions signed with the user's access key pair). Failures are
// http errors (morvat::Error) whose details are for the user; transport failures pass unchanged.
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "media/cloud_call.hpp"

namespace morvat::media {

// One review check: {"status": "Active" | "Processing" | "Failed", "asset_uri", "detail"}.
Json avatar_review_status(std::string_view status, std::string_view asset_uri, std::string_view detail);

// Submits a public media URL to the gateway's review; the review task id.
std::string submit_apimart_avatar_asset(const CloudCall& call, const Json& provider, const std::string& public_url,
                                        const std::string& name, const std::string& kind,
                                        const std::string& project_name = "default",
                                        const std::string& group_name = "");
Json check_apimart_avatar_task(const CloudCall& call, const Json& provider, const std::string& task_id);

// One signed asset action; the answer's Result object (or the whole answer object, or {}).
// 400 without both keys (nothing sent); 502 for an answer that is not JSON, an error envelope or
// a status other than 200 and 201.
Json volcengine_ark_asset_call(const CloudCall& call, std::string_view action, const Json& body);
// The id of the project's asset group of that name (default "可信素材"), listed or created. One
// registration at a time per project and group name, so two never create the group twice.
std::string volcengine_ensure_asset_group(const CloudCall& call, const std::string& project_name,
                                          const std::string& group_name);
// Files the URL as an asset of the group; the asset id.
std::string submit_volcengine_avatar_asset(const CloudCall& call, const std::string& public_url,
                                           const std::string& name, const std::string& kind,
                                           const std::string& project_name = "default",
                                           const std::string& group_name = "");
Json check_volcengine_avatar_task(const CloudCall& call, const std::string& asset_id,
                                  const std::string& project_name = "default");

}  // namespace morvat::media
