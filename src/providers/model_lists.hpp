#pragma once
// Model lists as outside services answer them (OpenAI-compatible gateways, the Gemini API, Ark
// and others), turned into one catalog of image, chat and video model ids. Pure functions.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "helpers/protocols.hpp"
#include "http/answer_bounds.hpp"

namespace morvat::providers {

// Four lists of model ids, each sorted by code point and free of repeats; `all` is the union of
// the other three and every id stands in exactly one of them.
struct UpstreamModelCatalog {
  std::vector<std::string> image;
  std::vector<std::string> chat;
  std::vector<std::string> video;
  std::vector<std::string> all;
};

// The bounds of one model list, over which the catalog is refused whole. A catalogue of models is
// small: the largest public ones (OpenRouter's, a few hundred models with descriptions, prices and
// parameters; aggregating gateways with a few thousand bare ids) are 1-2 MB. 16 MiB and 50,000
// models leave ten times that and more, and still keep what one list may cost to read (its
// document, the catalog and the reply) to a few hundred megabytes at worst, instead of gigabytes
// for a list of millions.
// A list's tree is bounded too: a catalogue at the other two bounds holds a few hundred thousand
// values (50,000 models with an id, a kind and a description), a real one a few ten thousand.
// An answer of more values (millions of small ones fit in 16 MiB and cost their size many times
// over as a document) is refused before it is parsed.
inline constexpr std::uint64_t kModelListMaxBytes = http::kCatalogueAnswerBytes;  // 16 MiB
inline constexpr std::size_t kModelListMaxModels = 50'000;
inline constexpr std::size_t kModelListMaxValues = 1'000'000;

enum class ModelListExcess { Bytes, Models, Values };
// The refusal: `subject` ("上游 /v1/models") + " 返回的模型列表过大：超过 16 MiB" (or "50000 个模型",
// "1000000 个值").
std::string model_list_refusal(std::string_view subject, ModelListExcess excess);

// A model list's answer read within the bounds: the decoded document, unscrubbed (for reading
// its ids, not for quoting), or the bound it passes (values before anything is built, models
// once decoded); neither when it is not JSON.
struct ModelListAnswer {
  std::optional<Json> data;
  std::optional<ModelListExcess> excess;
};
ModelListAnswer read_model_list_answer(std::string_view body);

// The number of items of the list parse_upstream_models reads (0 when it reads none).
std::size_t listed_model_count(const Json& body);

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
