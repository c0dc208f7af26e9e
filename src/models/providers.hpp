#pragma once
// Provider settings bodies: the entries of the provider list and the connection test.
#include "models/schema.hpp"

namespace morvat::models {

// One platform of PUT /api/providers (the body is a JSON array of these). The four key fields and
// the four clearing flags only decide what is written to API/.env; none of them is stored with
// the provider entry.
#define MORVAT_FIELDS_ApiProviderPayload(X)                                  \
  X(id, Text, "")                                                            \
  X(name, Text, "")                                                          \
  X(base_url, Text, "")                                                      \
  X(protocol, Text, "openai")                                                \
  X(image_request_mode, Text, "openai")                                      \
  X(image_generation_endpoint, Text, "")                                     \
  X(image_edit_endpoint, Text, "")                                           \
  X(enabled, Bool, true)                                                     \
  X(primary, Bool, false)                                                    \
  X(image_models, TextList, Empty{})                                         \
  X(chat_models, TextList, Empty{})                                          \
  X(video_models, TextList, Empty{})                                         \
  X(model_protocols, TextMap, Empty{})                                       \
  X(ms_loras, ObjectList, Empty{})                                           \
  X(ms_defaults_version, Int, 0)                                             \
  X(rh_apps, ObjectList, Empty{})                                            \
  X(rh_workflows, ObjectList, Empty{})                                       \
  X(volcengine_project_name, Text, VOLCENGINE_DEFAULT_PROJECT_NAME)          \
  X(volcengine_region, Text, VOLCENGINE_DEFAULT_REGION)                      \
  X(vertex_project_id, Text, "")                                             \
  X(vertex_location, Text, "us-central1")                                    \
  X(vertex_publisher, Text, "google")                                        \
  X(volcengine_access_key_id, Nullable<Text>, nullptr)                       \
  X(volcengine_secret_access_key, Nullable<Text>, nullptr)                   \
  X(api_key, Nullable<Text>, nullptr)                                        \
  X(wallet_api_key, Nullable<Text>, nullptr)                                 \
  X(clear_key, Bool, false)                                                  \
  X(clear_wallet_key, Bool, false)                                           \
  X(clear_volcengine_access_key_id, Bool, false)                             \
  X(clear_volcengine_secret_access_key, Bool, false)
MORVAT_RECORD(ApiProviderPayload)

// POST /api/providers/test-connection, /probe-async and /fetch-models: the platform being edited.
#define MORVAT_FIELDS_TestConnectionPayload(X) \
  X(base_url, Text, "")                        \
  X(api_key, Text, "")                         \
  X(provider_id, Text, "")                     \
  X(protocol, Text, "openai")                  \
  X(image_request_mode, Text, "openai")        \
  X(vertex_project_id, Text, "")               \
  X(vertex_location, Text, "us-central1")      \
  X(vertex_publisher, Text, "google")
MORVAT_RECORD(TestConnectionPayload)

}  // namespace morvat::models
