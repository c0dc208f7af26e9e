#pragma once
// Model lists as outside services answer them (OpenAI-compatible gateways, the Gemini API, Ark
// and others), turned into one catalog of image, chat and video model ids. Pure functions.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "helpers/protocols.hpp"

namespace morvat::providers {

// Four lists of model ids, each sorted by code point and free of repeats; `all` is the union of
// the other three and every id stands in exactly one of them.
struct UpstreamModelCatalog {
  std::vector<std::string> image;
  std::vector<std::string> chat;
  std::vector<std::string> video;
  std::vector<std::string> all;
};

// The ids of a decoded model-list answer: the first non-empty of its "data", "models" and "list"
// members (only an object is read, and the chosen member must be an array), each item a text or
// an object named by the first non-empty of "id", "name" and "model". Ids are kept as sent;
// under a Gemini-native protocol a leading "models/" goes and Gemini's own description can make
// a model an image model. Never fails.
UpstreamModelCatalog parse_upstream_models(const Json& body, std::string_view protocol = "openai");

// The catalog with the Agnes gateway's default video model added when the base URL (trimmed,
// any case) names that gateway's host; otherwise a copy of it.
UpstreamModelCatalog apply_agnes_model_defaults(std::string_view base_url, const UpstreamModelCatalog& catalog,
                                                const helpers::GatewayHosts& hosts);

// A list as a JSON array of texts.
Json id_list(const std::vector<std::string>& ids);

}  // namespace morvat::providers
