#pragma once
// ComfyUI: the two requests local generation makes of a server (input images present? the
// history of a prompt) and the readers of one node's output object.
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace morvat::http {
class Client;
}

namespace morvat::helpers {

// True when every named image answers 200 on "http://<addr>/view?filename=<name>&type=input"
// (asked one at a time, stopping at the first miss; image bytes are never downloaded). Any
// failure, a refused connection or the 0.5 s time-out, is false. An empty list is true.
bool check_images_exist(http::Client& client, std::string_view backend_addr,
                        const std::vector<std::string>& images,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

// The parsed answer of "http://<addr>/history/<prompt_id>"; {} on any failure (refused, error
// status, not JSON, or no answer within `timeout`, so a hung server cannot hold a thread), but
// one: an answer past the bounds of a result document (http::kResultDocumentBytes, and
// kResultDocumentValues counted before it is parsed) throws ComfyHistoryTooLarge ("ComfyUI 的历史记录
// 过大：超过 64 MiB" or "…超过 1000000 个值"), since every later poll would meet the same answer and read it again.
struct ComfyHistoryTooLarge : std::runtime_error {
  using std::runtime_error::runtime_error;
};
Json get_comfy_history(http::Client& client, std::string_view comfy_address, std::string_view prompt_id,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

// (output key, file item) of every item with a non-empty "filename", in stored order; text keys
// are skipped.
struct ComfyFileEntry {
  std::string key;
  Json item;
};
std::vector<ComfyFileEntry> collect_comfy_file_items(const Json& node_output);

// (text, file name) of every non-blank text under the text keys, in the keys' fixed order.
struct ComfyTextValue {
  std::string text;
  std::string filename;
};
std::vector<ComfyTextValue> comfy_text_values_from_output(const Json& node_output);

// The lower-case extension (with dot) for an output file: a known extension of its filename, else
// one from its "format", else its own unknown extension, else ".bin".
std::string comfy_output_extension(const Json& item);

}  // namespace morvat::helpers
