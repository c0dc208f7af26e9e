#pragma once
// The image adapters of three vendor protocols: Gemini generateContent (Gemini API or Vertex AI),
// the asynchronous image tasks of the ModelScope inference API, and Volcano Engine Ark (Seedream).
// Each is one blocking call on its caller's worker or background thread, the row of its vendor in
// the dispatch's adapter table. They open no store and keep nothing between calls.
//
// Every request follows no redirect, carries the cancel flag and sends the key only in a header
// to the URL built from its own entry (or the ModelScope root). An upstream status outside
// 200-299 is the HTTP client's status error (http::ClientError, Status) with the answer attached,
// for the caller to word; the adapters' own failures are http::Error.
#include <string>

#include "core/json.hpp"
#include "core/locations.hpp"
#include "diagnostics/console.hpp"
#include "generation/image_generation.hpp"
#include "http/client.hpp"

namespace morvat {
struct Settings;
}

namespace morvat::generation {

// One Gemini or Vertex AI generateContent exchange: the payload with the image configuration,
// then (after a status error or an answer without an image) the one without it. Every step is a
// generation-trace event; GEMINI_NATIVE_DEBUG (1, yes, true, on) prints redacted bodies.
ImageAnswer generate_gemini_provider_image(const AdapterRequest& request, const GenerationDeps& deps);

// One ModelScope image task: submit, then poll every IMAGE_POLL_INTERVAL on the deps' clock until
// it succeeds, fails or passes AI_REQUEST_TIMEOUT. Cancelling ends the wait at once.
ImageAnswer generate_modelscope_provider_image(const AdapterRequest& request, const GenerationDeps& deps);

// One Volcano Engine image request: Seedream sizes, at most ten references, a blue overlay of the
// first mask in place of the raw mask. Calls the request's recorder with the final prompt.
ImageAnswer generate_volcengine_provider_image(const AdapterRequest& request, const GenerationDeps& deps);

// The Ark endpoint of an entry: its "image_generation_endpoint" override, else its base URL +
// "/api/v3/images/generations" (a base ending "/api/v3" not doubled).
std::string volcengine_endpoint_url(const Settings& settings, const Json& provider);

// What one reference is sent as: a stored local picture as a data URL of at most `max_size`
// pixels, any other URL as it is; null when that gives nothing.
Json volcengine_image_payload(const Locations& loc, const Json& ref, int max_size = 1536,
                              const diagnostics::LineSink& console = diagnostics::stdout_lines());

// The three rows above put into the dispatch's table (Jimeng and RunningHub are filled by their
// own features).
void install_image_adapters(ImageAdapters& adapters);

// ---- Shared by the image calls --------------------------------------------------------------

// A request with the given time-outs, no redirect followed and the cancel flag of `cancel`.
http::RequestOptions image_call_options(std::string method, std::string url, const http::Timeouts& timeouts,
                                        const providers::CancelSignal* cancel);

// The fixed time-outs of the Gemini and Volcano Engine calls (and of the gateway images call for
// its slow models): connect 20 s, read 1800 s, write 120 s.
http::Timeouts long_image_call_timeouts();
// One time-out of `seconds` for connect, read and write (the AI_REQUEST_TIMEOUT setting).
http::Timeouts uniform_timeouts(double seconds);

// A status outside 200-299 (redirects included, none is followed) as the client's status error,
// carrying the status and the answer's body.
void raise_unless_2xx(const http::ClientResponse& response);

}  // namespace morvat::generation
