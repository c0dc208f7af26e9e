#include "runninghub/classic.hpp"

#include "core/keys.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "http/answer_document.hpp"
#include "http/error.hpp"
#include "http/upstream_failure.hpp"
#include "providers/protocols.hpp"
#include "runninghub/credentials.hpp"
#include "runninghub/values.hpp"

namespace morvat::runninghub {

namespace {

bool code_is(const Json* code, std::int64_t n) {
  if (code == nullptr) return false;
  if (code->is_number_integer() || code->is_number_unsigned()) return code->get<std::int64_t>() == n;
  if (code->is_number_float()) return code->get<double>() == static_cast<double>(n);
  return code->is_string() && code->get_ref<const std::string&>() == std::to_string(n);
}

}  // namespace

ClassicCall::ClassicCall(const Context& ctx, bool use_wallet)
    : ctx_(ctx), use_wallet_(use_wallet), provider_(runninghub_provider(ctx)),
      key_(runninghub_api_key(ctx, provider_, use_wallet)), scrubber_(keys::Scrubber().add(key_)) {}

ClassicCall::ClassicCall(const Context& ctx, Json provider, bool use_wallet)
    : ctx_(ctx), use_wallet_(use_wallet), provider_(std::move(provider)),
      key_(runninghub_api_key(ctx, provider_, use_wallet)), scrubber_(keys::Scrubber().add(key_)) {}

std::string ClassicCall::url(std::string_view path) const {
  return providers::runninghub_endpoint_url(ctx_.store.options(), provider_, path);
}

std::string ClassicCall::quote(std::string_view text) const { return http::quote_outside(text, scrubber_); }

Json ClassicCall::masked(const Json& value) const { return scrubber_.scrub_json(value); }

Json ClassicCall::post(std::string_view path, const Json& body, const http::Timeouts& timeouts, bool follow_redirects,
                       const ClassicReading& reading) const {
  http::RequestOptions options;
  options.method = "POST";
  options.url = url(path);
  options.body = json::dump_compact(body);
  options.timeouts = timeouts;
  options.follow_redirects = follow_redirects;
  options.max_response_bytes = reading.answer_bytes;
  return read(options, reading);
}

Json ClassicCall::get(const std::string& target, const http::Timeouts& timeouts, const ClassicReading& reading) const {
  http::RequestOptions options = http::RequestOptions::get(target);
  options.timeouts = timeouts;
  options.max_response_bytes = reading.answer_bytes;
  return read(options, reading);
}

Json ClassicCall::post_form(std::string_view path, std::vector<http::MultipartPart> parts,
                            const http::Timeouts& timeouts, const ClassicReading& reading) const {
  http::RequestOptions options;
  options.method = "POST";
  options.url = url(path);
  options.multipart = std::move(parts);
  options.timeouts = timeouts;
  // The form carries the key: it is never sent on to wherever a redirect points.
  options.follow_redirects = false;
  options.max_response_bytes = reading.answer_bytes;
  return read(options, reading);
}

http::ClientResponse ClassicCall::send(http::RequestOptions options) const {
  options.cancel = ctx_.cancel;
  options.headers = runninghub_app_headers(ctx_, options.method != "GET" && options.multipart.empty(), use_wallet_);
  options.secrets.push_back(key_);  // also carried as `apiKey` in bodies and forms
  return ctx_.client.request(options);
}

Json ClassicCall::read(const http::RequestOptions& options, const ClassicReading& reading) const {
  Json reply;
  int status = 0;
  try {
    const http::ClientResponse r = send(options);
    status = r.status;
    reply = http::parse_answer(r, reading.answer_values);
  } catch (const http::Error&) {
    throw;  // the entry went missing meanwhile
  } catch (const http::ClientError& e) {
    if (e.kind() == http::ClientError::Kind::Cancelled) throw;
    if (e.kind() == http::ClientError::Kind::TooLarge) {
      throw http::Error(502, "RunningHub 返回的" + reading.document + "过大：超过 " +
                                 http::passed_bound(e, reading.answer_bytes));
    }
    throw http::Error(502, reading.transport_prefix + quote(e.what()));
  } catch (const std::exception& e) {
    throw http::Error(502, reading.transport_prefix + quote(e.what()));
  }
  // A redirect not followed or a code past 599 is no answer of the call either.
  if (status < 200 || status > 299) throw http::upstream_failure(status, "", json::dump(reply), scrubber_);
  return masked(reply);
}

bool runninghub_classic_ok(const Json& reply) {
  return reply.is_object() && code_is(value::get(reply, "code"), 0);
}

std::string runninghub_task_state(const Json& reply) {
  if (!reply.is_object()) return "UNKNOWN";
  const Json* code = value::get(reply, "code");
  if (code_is(code, 0)) return "SUCCESS";
  if (code_is(code, 804)) return "RUNNING";
  if (code_is(code, 813)) return "QUEUED";
  if (code_is(code, 805)) return "FAILED";
  return "UNKNOWN";
}

std::string runninghub_reply_text(const Json& reply) {
  return http::quote_outside(detail::text_of(reply), keys::Scrubber());
}

std::string runninghub_refusal_text(const Json& reply, std::string fallback) {
  const std::string msg = reply.is_object() ? detail::member_text(reply, "msg") : std::string();
  return msg.empty() ? fallback : http::quote_outside(msg, keys::Scrubber());
}

}  // namespace morvat::runninghub
