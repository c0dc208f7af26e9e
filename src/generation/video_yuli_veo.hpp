#pragma once
// The Yuli gateway's veo 3.1 models: one multipart POST to /v1/videos carrying the request as
// text fields and at most one reference picture as a file, then the task polled like any other
// video task. Blocks its thread.
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/locations.hpp"
#include "helpers/remote_download.hpp"

namespace morvat::http {
class Client;
}

namespace morvat::generation {

// The model name trimmed, lower-cased, without "_", "." and "-" (inner blanks stay).
std::string yuli_model_norm(const Json& model);
// True for the veo 3.1 names ("veo31", "veo31fast" once normalised).
bool yuli_is_veo_openai_model(const Json& model);
// "veo_3_1-fast" for the fast model, else "veo_3_1".
std::string yuli_openai_model_name(const Json& model);
// "9x16" for exactly "9:16" (trimmed), else "16x9".
std::string yuli_openai_size(const Json& aspect_ratio);
// Whole seconds as decimal text: fractions cut, text must be a whole number; unreadable, zero or
// less give "8". No upper bound.
std::string yuli_video_seconds(const Json& duration);

struct ReferenceFile {
  std::string name;
  std::string content;
  std::string mime;
};

// The picture to send: a data URL decoded, a stored file read ("/output/..." or "/assets/..."),
// or an http(s) URL (exact case) fetched once through `fetch` (its guard and byte cap; redirects
// are never followed). nullopt for anything else and for every failure, including a file or
// download over the byte cap.
std::optional<ReferenceFile> yuli_fetch_reference_bytes(http::Client& client, const Locations& loc,
                                                        helpers::RemoteFetchOptions fetch, const Json& ref_url);

}  // namespace morvat::generation
