// What the image calls share: request options without redirects, their time-outs, the status
// check, and the adapter rows of the dispatch table.
#include <cmath>
#include <cstdint>

#include "generation/adapters/image_adapters.hpp"
#include "http/url.hpp"
#include "providers/image_tasks.hpp"

namespace morvat::generation {

namespace {

std::chrono::milliseconds milliseconds_of(double seconds) {
  if (!(seconds > 0)) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000)));
}

}  // namespace

http::RequestOptions image_call_options(std::string method, std::string url, const http::Timeouts& timeouts,
                                        const providers::CancelSignal* cancel) {
  http::RequestOptions o;
  o.method = std::move(method);
  o.url = std::move(url);
  o.timeouts = timeouts;
  // A redirect would carry the request (and its key) elsewhere: the URL built here is the only target.
  o.follow_redirects = false;
  o.credential_headers = {"x-goog-api-key"};
  o.cancel = cancel != nullptr ? cancel->flag() : nullptr;
  o.max_response_bytes = http::kImageAnswerBytes;  // the answer may carry its pictures
  return o;
}

http::Timeouts long_image_call_timeouts() {
  return {milliseconds_of(20), milliseconds_of(1800), milliseconds_of(120), std::chrono::milliseconds(0)};
}

http::Timeouts uniform_timeouts(double seconds) {
  const auto t = milliseconds_of(seconds);
  return {t, t, t, std::chrono::milliseconds(0)};
}

void raise_unless_2xx(const http::ClientResponse& response) {
  if (response.status >= 200 && response.status < 300) return;
  throw http::ClientError(http::ClientError::Kind::Status, http::redact_url(response.url),
                          "HTTP status " + std::to_string(response.status), response.status,
                          response.body.substr(0, 4096));
}

void install_image_adapters(ImageAdapters& adapters) {
  adapters.gemini = generate_gemini_provider_image;
  adapters.modelscope = generate_modelscope_provider_image;
  adapters.volcengine = generate_volcengine_provider_image;
}

}  // namespace morvat::generation
