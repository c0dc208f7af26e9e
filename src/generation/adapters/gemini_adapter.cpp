// The Gemini image adapter: the two payload variants posted in turn until an answer carries an
// image, every step traced, redacted bodies on the console while GEMINI_NATIVE_DEBUG is on.
#include <cmath>
#include <exception>

#include "core/config.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "diagnostics/generation_trace.hpp"
#include "generation/adapters/gemini_payloads.hpp"
#include "generation/adapters/image_adapters.hpp"
#include "helpers/common.hpp"
#include "http/error.hpp"
#include "http/upstream_failure.hpp"
#include "providers/answers.hpp"
#include "providers/gemini.hpp"
#include "providers/protocols.hpp"

namespace morvat::generation {

namespace {

// Bounds the key list in the trace events; keys past the twentieth are left out without a mark.
constexpr std::size_t kResponseKeys = 20;

// Read at every attempt, from the settings' environment (API/.env included), never getenv.
bool gemini_debug_enabled(const Config& config) {
  // Trimmed and lower-cased first, so " Yes " switches the output on; an unset variable or another
  // word such as "2" leaves it off.
  const std::string value = text::lower(text::trim(config.env().value("GEMINI_NATIVE_DEBUG")));
  return value == "1" || value == "yes" || value == "true" || value == "on";
}

std::string dumped(const Json& value) {
  json::DumpOptions options;
  options.ensure_ascii = false;
  return json::dump(value, options);
}

// The top-level names of an answer, without their values, so no image data gets into the trace. An
// answer that is a list or a plain value gives an empty list.
Json response_keys(const Json& raw) {
  Json keys = Json::array();
  if (!raw.is_object()) return keys;
  for (const auto& item : raw.items()) {
    if (keys.size() == kResponseKeys) break;
    keys.push_back(item.key());
  }
  return keys;
}

// One image request. run() settles the model and the address, then hands the payloads to attempt()
// one by one; last_error_ carries the reason of a failed attempt back to run(). The request and
// the dependencies are held by reference, so both must outlive the object.
class GeminiCall {
 public:
  GeminiCall(const AdapterRequest& request, const GenerationDeps& deps)
      : req_(request), deps_(deps) {
    // empty_ is declared further down but is already built here: member initializers run before
    // the constructor's body. It stands in for a provider entry that is no object.
    const Json& p = request.provider.is_object() ? request.provider : empty_;
    // The label shown in the trace is the entry's name, else its id, else "gemini"; provider_id_
    // stays empty when the entry has no id.
    label_ = helpers::member_text(p, "name");
    if (label_.empty()) label_ = helpers::member_text(p, "id");
    if (label_.empty()) label_ = "gemini";
    provider_id_ = helpers::member_text(p, "id");
  }

  ImageAnswer run();

 private:
  void trace(std::string_view event, Json fields) const {
    diagnostics::generation_trace(deps_.trace_log, deps_.trace_context, event, fields);
  }
  void debug(const std::string& line) const { deps_.console("[gemini-native] " + line); }
  // One attempt: the answer with an image, or nullopt to try the next variant.
  std::optional<ImageAnswer> attempt(int number, const Json& body, bool last);

  const AdapterRequest& req_;
  const GenerationDeps& deps_;
  const Json empty_ = Json::object();
  std::string label_;
  std::string provider_id_;
  // Set by run() before the first attempt; attempt() only reads the model and the address.
  std::string model_name_;
  std::string endpoint_;
  std::string last_error_;
};

ImageAnswer GeminiCall::run() {
  // An invalid model name throws here, before anything is posted. The normalized name then serves
  // the protocol choice, the address and the trace alike.
  model_name_ = gemini_model_name(Json(req_.model));
  const bool is_vertex = providers::effective_protocol(req_.provider, model_name_) == "gemini-vertex";
  const Settings& settings = *deps_.config.settings();
  endpoint_ = is_vertex ? vertex_endpoint_url(settings, req_.provider, Json(model_name_))
                        : gemini_endpoint_url(settings, req_.provider, model_name_);
  // Built once, ahead of the loop, so a second attempt does not read and encode the reference
  // pictures again.
  const Json variants = gemini_generate_content_variants(deps_.config.locations(), req_.prompt, req_.size,
                                                         req_.reference_images, deps_.console);
  // Attempts are numbered from 1 for the trace. With two variants, i = 0 gives attempt 1 and last
  // = false, i = 1 gives attempt 2 and last = true. The first image ends the loop.
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (auto answer = attempt(static_cast<int>(i) + 1, variants[i], i + 1 == variants.size())) return std::move(*answer);
  }
  // Reached when the last variant's answer could not be read as an image. A failed HTTP status on
  // that variant does not get here, since attempt() rethrows it.
  throw http::Error(502, "RESULT_PARSE_FAILED: Gemini Native 返回结果无法解析为图片：" +
                             (last_error_.empty() ? std::string("未知错误") : last_error_));
}

// Returns nullopt in two cases: a status error while another variant is left, and an http::Error
// from extract_image. Other failures leave as exceptions and end the whole call, so a broken
// connection or a timeout is not followed by a second post.
std::optional<ImageAnswer> GeminiCall::attempt(int number, const Json& body, bool last) {
  const bool debug_on = gemini_debug_enabled(deps_.config);
  if (debug_on) {
    debug("attempt=" + std::to_string(number) + " model=" + model_name_ + " endpoint=" + endpoint_);
    debug("request=" + dumped(redact_gemini_payload(body)));
  }
  try {
    trace("PROVIDER_REQUEST_SENT", {{"provider", label_},
                                    {"provider_id", provider_id_},
                                    {"model", model_name_},
                                    {"endpoint", endpoint_},
                                    {"attempt", number}});
    // Taken after the trace line and before the request is put together, so latency_ms covers
    // building the headers and body as well as the exchange. The clock counts seconds: 1.25
    // becomes 1250.
    const double started = deps_.clock.now();
    http::RequestOptions options = image_call_options("POST", endpoint_, long_image_call_timeouts(), deps_.cancel);
    options.headers = providers::api_headers(deps_.config, true, req_.provider);
    // The full body goes out here; the redacted copy above serves the console only.
    options.body = json::dump_compact(body);
    const http::ClientResponse response = deps_.client.request(options);
    trace("PROVIDER_CALL_HTTP_STATUS", {{"provider", label_},
                                        {"model", model_name_},
                                        {"endpoint", endpoint_},
                                        {"http_status", response.status},
                                        {"latency_ms", num::round_to_int((deps_.clock.now() - started) * 1000)}});
    if (debug_on) {
      debug("http_status=" + std::to_string(response.status));
      debug("raw_response_text=" + response.scrubber.quote(response.body, 4000));
    }
    // The variants differ only in the image configuration, so a model that refuses it with a 400
    // may still accept the next one. The status code is not looked at: a 401 or a 500 leads to the
    // next variant in the same way.
    if (response.status < 200 || response.status >= 300) {
      last_error_ = http::quote_outside(response.body, response.scrubber);
      try {
        raise_unless_2xx(response);
      } catch (const http::ClientError& e) {
        trace("PROVIDER_CALL_END", {{"response_received", true},
                                    {"http_status", response.status},
                                    {"exception_type", diagnostics::exception_type_name(e)},
                                    {"exception_message", e.what()}});
        if (debug_on) {
          debug("http_status=" + std::to_string(response.status));
          debug("error_response_text=" + text::cp_cut(response.body, 4000));
        }
        // Rethrows the same exception into the outer ClientError handler, which lets a status
        // error pass without a second PROVIDER_CALL_END event.
        if (last) throw;
        return std::nullopt;
      }
    }
    // If json() throws, the outer handlers trace it and the call ends; the next variant is not
    // tried.
    Json raw = response.json();
    const Json keys = response_keys(raw);
    trace("PROVIDER_RESPONSE_RECEIVED", {{"provider", label_}, {"model", model_name_}, {"response_keys", keys}});
    // For the trace only; extract_image runs whatever the type. "unknown" means no candidates
    // list, "json" a list without inline image data, "inline_data" a list with it.
    std::string response_type = "unknown";
    if (const Json* candidates = value::get(raw, "candidates"); candidates != nullptr && candidates->is_array()) {
      response_type = providers::find_gemini_inline_data(raw) != nullptr ? "inline_data" : "json";
    }
    trace("PROVIDER_RESPONSE_TYPE",
          {{"provider", label_}, {"model", model_name_}, {"response_type", response_type}, {"response_keys", keys}});
    trace("PROVIDER_RESPONSE_PARSED", {{"provider", label_}, {"model", model_name_}, {"response_type", response_type}});
    if (debug_on) debug("response_json=" + response.scrubber.quote(dumped(redact_gemini_response(raw)), 8000));
    Json image;
    try {
      image = providers::extract_image(raw);
    } catch (const http::Error& e) {
      // The error's detail is preferred; what() steps in when the detail is empty or its text form
      // is.
      const std::string detail = value::is_empty(e.detail()) ? std::string(e.what()) : value::text_form(e.detail());
      last_error_ = detail.empty() ? std::string(e.what()) : detail;
      trace("RESULT_PARSE_FAIL",
            {{"exception_type", diagnostics::exception_type_name(e)}, {"exception_message", last_error_}});
      // Returned on the last variant too: run() then leaves its loop and puts last_error_ into the
      // 502.
      return std::nullopt;
    } catch (const std::exception& e) {
      // Not an http::Error, so not the plain "no image here" case: it is traced and ends the call
      // instead of moving on to the next variant.
      last_error_ = e.what();
      trace("RESULT_PARSE_FAIL",
            {{"exception_type", diagnostics::exception_type_name(e)}, {"exception_message", last_error_}});
      throw;
    }
    // The picture's text is measured where it lies: it can be tens of megabytes.
    const Json* value = value::get(image, "value");
    const std::size_t value_length = value != nullptr && value->is_string()
                                         ? text::cp_length(value->get_ref<const std::string&>())
                                         : text::cp_length(helpers::member_text(image, "value"));
    trace("IMAGE_DATA_FOUND", {{"response_type", helpers::member_text(image, "type")},
                               {"mime_type", helpers::member_text(image, "mime_type")},
                               {"value_length", value_length}});
    // The moves come last because the trace above still reads image. The parsed answer travels
    // along with the picture.
    return ImageAnswer{std::move(image), std::move(raw)};
  } catch (const http::ClientError& e) {
    // A status error was traced where it was raised.
    if (e.kind() == http::ClientError::Kind::Status) throw;
    trace("PROVIDER_CALL_END", {{"response_received", false},
                                {"exception_type", diagnostics::exception_type_name(e)},
                                {"exception_message", e.what()}});
    throw;
  } catch (const std::exception& e) {
    trace("PROVIDER_CALL_END", {{"response_received", false},
                                {"exception_type", diagnostics::exception_type_name(e)},
                                {"exception_message", e.what()}});
    throw;
  }
}

}  // namespace

// The temporary GeminiCall lives until run() has returned, and so do the two arguments it refers
// to.
ImageAnswer generate_gemini_provider_image(const AdapterRequest& request, const GenerationDeps& deps) {
  return GeminiCall(request, deps).run();
}

}  // namespace morvat::generation
