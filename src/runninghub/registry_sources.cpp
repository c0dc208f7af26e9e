/*
 * Gathers the model registry by trying sources in a fixed order and stopping at the first that
 * yields records, then merges in the chat models of the LLM gateway. Each attempt runs in its own
 * try block: a bad status, an HTML page, an empty list or an exception becomes one text in
 * ErrorTexts and the loop moves on. A program stop is the exception to this and leaves the call at
 * once. The request headers are built before the first request, because they both authenticate the
 * calls and tell the masker what to hide.
 */
#include "runninghub/registry_sources.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/keys.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/provider_answers.hpp"
#include "http/client.hpp"
#include "http/error.hpp"
#include "http/outside_calls.hpp"
#include "providers/model_lists.hpp"
#include "providers/protocols.hpp"
#include "runninghub/credentials.hpp"
#include "runninghub/registry.hpp"

namespace morvat::runninghub {

namespace {

constexpr std::size_t kQuoteChars = 180;

// Texts of one call: each error text is the label, then what went wrong with the key masked.
class ErrorTexts {
 public:
  // The masker learns the secrets from the headers actually sent, so it has to be built from the
  // same list the keyed requests use.
  explicit ErrorTexts(const http::HeaderList& headers) : masker_(http::sent_secrets(headers)) {}

  void http_status(std::string_view label, const http::ClientResponse& r) {
    add(std::string(label) + ": HTTP " + std::to_string(r.status) + " " + masker_.quote(r.body, kQuoteChars));
  }
  void empty(std::string_view label) { texts_.push_back(std::string(label) + ": empty"); }
  void failure(std::string_view label, const std::exception& e) {
    add(std::string(label) + ": " + masker_.quote(e.what(), kQuoteChars));
  }
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  void add(std::string text) { texts_.push_back(std::move(text)); }

  keys::Scrubber masker_;
  std::vector<std::string> texts_;
};

// Keeps the newest `n` texts in their original order: with five texts and n = 3 the loop starts at
// index 2. Comparing before subtracting keeps the unsigned difference from wrapping when there are
// fewer.
Json last_texts(const std::vector<std::string>& texts, std::size_t n) {
  Json out = Json::array();
  for (std::size_t i = texts.size() > n ? texts.size() - n : 0; i < texts.size(); ++i) out.push_back(texts[i]);
  return out;
}

// Both fetchers send their requests through here, so the stop signal and the byte cap hold for the
// gateway and the registry alike; only the timeouts are chosen by the caller.
http::ClientResponse get(const Context& ctx, const std::string& url, http::HeaderList headers,
                         const http::Timeouts& timeouts) {
  http::RequestOptions options = http::RequestOptions::get(url);
  options.headers = std::move(headers);
  options.timeouts = timeouts;
  options.cancel = ctx.cancel;
  // Every answer here is a catalogue of models: bounded as every model list is.
  options.max_response_bytes = http::kCatalogueAnswerBytes;
  return ctx.client.request(options);
}

// A catalogue within the model-list bounds, decoded; past them it is refused whole, like an
// answer past its byte bound.
Json read_catalogue(std::string_view label, std::string_view body) {
  // An empty body becomes an empty object, so the caller finds no ids in it and records "empty"
  // instead of a parse error.
  if (body.empty()) return Json::object();
  providers::ModelListAnswer answer = providers::read_model_list_answer(body);
  if (answer.excess) throw std::runtime_error(providers::model_list_refusal(label, *answer.excess));
  if (!answer.data) return json::parse(body);  // its parse error is the source's failure
  return std::move(*answer.data);
}

// An HTML page counts as a failure even with status 200, which catches error or login pages before
// they reach the JSON parser.
bool refused(const http::ClientResponse& r) { return r.status >= 400 || helpers::looks_like_html_response(r.body); }

// `name` does three jobs: it labels error texts, becomes meta "source" when the source wins, and
// as "local" selects reading a file instead of sending a request.
struct Source {
  std::string name;
  std::string location;  // URL, or the file for "local"
  http::HeaderList headers;
};

}  // namespace

LlmModelList fetch_runninghub_llm_models(const Context& ctx, const Json& provider) {
  // Outside the try block on purpose of control flow: a failure to build the headers reaches the
  // caller instead of being noted as a failed URL.
  const http::HeaderList headers = runninghub_api_headers(ctx, provider);
  ErrorTexts errors(headers);
  for (const std::string& url : ctx.config.upstreams().runninghub_llm_models_urls) {
    try {
      const http::ClientResponse r = get(ctx, url, headers, ctx.timeouts.llm);
      if (refused(r)) {
        errors.http_status(url, r);
        continue;
      }
      const Json answer = read_catalogue(url, r.body);
      const std::vector<std::string> ids = providers::parse_upstream_models(answer, "openai").all;
      if (ids.empty()) {
        errors.empty(url);
        continue;
      }
      LlmModelList out;
      // Passing "chat" skips classification by id. A blank id still takes a place in the list as
      // null, so models and meta "count" have the same length.
      for (const std::string& id : ids) out.models.push_back(runninghub_registry_model_from_id(Json(id), "chat"));
      out.meta["source"] = url;
      out.meta["count"] = ids.size();
      return out;
    } catch (const std::exception& e) {
      // Cut by the stop: no verdict on the source, and no fallback list.
      http::refuse_if_stopping(ctx.cancel);
      errors.failure(url, e);
    }
  }
  // Reached when no URL named a model. The result is an empty list with the reasons in meta, not
  // an exception, so the registry call can go on without chat models.
  LlmModelList out;
  out.meta["source"] = "";
  out.meta["count"] = 0;
  out.meta["errors"] = last_texts(errors.texts(), 3);
  return out;
}

Json runninghub_registry_with_chat_models(const Json& records, const Json& chat_models) {
  Json merged = records;
  std::set<std::string> seen;
  for (const Json& record : records) {
    std::string id = runninghub_model_id(record);
    if (!id.empty()) seen.insert(std::move(id));
  }
  for (const Json& entry : chat_models) {
    std::string id = runninghub_model_id(entry);
    // insert reports false for an id seen before, which drops repeats among the chat models as
    // well as those already in the records. Records a, a with chat models a, b, b give a, a, b.
    // The comparison is case-sensitive.
    if (!id.empty() && seen.insert(id).second) merged.push_back(entry);
  }
  return merged;
}

RegistryRead fetch_runninghub_model_registry(const Context& ctx, const Json& provider, bool include_fallback) {
  const providers::ProviderOptions& options = ctx.store.options();
  std::vector<Source> sources;
  sources.push_back({"openapi", providers::runninghub_openapi_url(options, provider, "models"), {}});
  // This request carries an Accept header and nothing else, so the key is not sent to it.
  sources.push_back({"github", ctx.config.upstreams().runninghub_model_registry_url, {{"Accept", "application/json"}}});
  const std::filesystem::path local = ctx.config.locations().static_runninghub_model_registry_file;
  std::error_code ec;
  // The error_code overload does not throw: a path that cannot be checked simply means there is no
  // local source, and no error text is added.
  if (std::filesystem::exists(local, ec)) sources.push_back({"local", local.string(), {}});

  // front() is the "openapi" entry, which must stay first in the list, since whichever source
  // stands there receives the key. Building the headers before the loop lets a missing key fail
  // the call before any request.
  sources.front().headers = runninghub_api_headers(ctx, provider);
  ErrorTexts errors(sources.front().headers);
  Json records = Json::array();
  std::string source_name;
  for (const Source& source : sources) {
    try {
      Json answer;
      if (source.name == "local") {
        answer = json::parse(files::read_or_throw(source.location));
      } else {
        const http::ClientResponse r = get(ctx, source.location, source.headers, ctx.timeouts.registry);
        if (refused(r)) {
          errors.http_status(source.name, r);
          continue;
        }
        // An empty body is turned into an empty array, so it is recorded as "empty" and the next
        // source is tried.
        answer = r.body.empty() ? Json::array() : read_catalogue(source.name, r.body);
      }
      Json items = runninghub_registry_items_from_raw(answer);
      // Counted after the records are picked out, and for the local file too. The throw lands in
      // the catch below, so an oversized list costs this source its turn but does not end the
      // call.
      if (items.size() > providers::kModelListMaxModels) {
        throw std::runtime_error(providers::model_list_refusal(source.name, providers::ModelListExcess::Models));
      }
      if (items.empty()) {
        errors.empty(source.name);
        continue;
      }
      // Lists of different sources are not combined: the first non-empty one is taken whole and
      // the remaining sources are left untried.
      records = std::move(items);
      source_name = source.name;
      break;
    } catch (const std::exception& e) {
      // A request cut off by the stop leaves here rather than being written down as a failed
      // source.
      http::refuse_if_stopping(ctx.cancel);
      errors.failure(source.name, e);
    }
  }

  // Asked even when a registry source has answered, because its chat models are added to those
  // records.
  const LlmModelList llm = fetch_runninghub_llm_models(ctx, provider);
  Json merged = runninghub_registry_with_chat_models(records, llm.models);

  Json error_list = last_texts(errors.texts(), 3);
  // The gateway sets "errors" only when none of its URLs named a model. Its texts follow the
  // registry's, up to three from each side.
  if (const Json* llm_errors = value::get(llm.meta, "errors"); llm_errors != nullptr && llm_errors->is_array()) {
    std::vector<std::string> texts;
    for (const Json& text : *llm_errors) texts.push_back(text.get<std::string>());
    for (Json& text : last_texts(texts, 3)) error_list.push_back(std::move(text));
  }

  RegistryRead out;
  if (!merged.empty()) {
    out.models = std::move(merged);
    // "llm" means the chat models stand alone. openapi_count is the size of the winning list, be
    // it from "openapi", "github" or "local", and llm_count is taken before the merge. With 40
    // records with distinct ids and 12 distinct chat ids, 2 of them already known, the merge holds
    // 50 models while the counts say 40 and 12.
    out.meta["source"] = source_name.empty() ? std::string("llm") : source_name;
    out.meta["openapi_count"] = records.size();
    out.meta["llm_count"] = llm.models.size();
    out.meta["llm_source"] = llm.meta.value("source", "");
  } else if (include_fallback) {
    out.models = runninghub_registry_fallback();
    out.meta["source"] = "fallback";
    out.meta["openapi_count"] = 0;
    out.meta["llm_count"] = 0;
    out.meta["llm_source"] = "";
  } else {
    // The message quotes the registry sources' texts; the gateway's own are not part of it.
    const std::vector<std::string>& texts = errors.texts();
    std::vector<std::string> last(texts.size() > 4 ? texts.end() - 4 : texts.begin(), texts.end());
    throw http::Error(502, "拉取 RunningHub 模型注册表失败：" + (last.empty() ? std::string("unknown error")
                                                                           : text::join(last, "; ")));
  }
  // Set on success too: when "openapi" fails and "github" answers, source is "github" and errors
  // still tells why the first one failed.
  out.meta["errors"] = std::move(error_list);
  return out;
}

}  // namespace morvat::runninghub
