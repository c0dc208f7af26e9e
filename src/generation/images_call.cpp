// The OpenAI-compatible images call: the request variants a gateway may need, the answer with an
// image or a task id, and the one fixed second request after a failed first one.
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/json_paths.hpp"
#include "core/memory_return.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "generation/adapters/image_adapters.hpp"
#include "generation/aspect_ratio.hpp"
#include "generation/design_iteration.hpp"
#include "generation/image_generation.hpp"
#include "generation/size_rules.hpp"
#include "helpers/common.hpp"
#include "helpers/image_parsing.hpp"
#include "helpers/provider_answers.hpp"
#include "http/answer_document.hpp"
#include "http/client.hpp"
#include "http/upstream_failure.hpp"
#include "http/url.hpp"
#include "media/references.hpp"
#include "providers/answers.hpp"
#include "providers/image_tasks.hpp"
#include "providers/protocols.hpp"
#include "providers/store.hpp"

namespace morvat::generation {

namespace {

constexpr int kReferenceEdge = 1536;   // longest edge of a reference sent as a data URL
constexpr std::size_t kJsonSources = 15;
constexpr std::size_t kApimartSources = 16;
constexpr std::size_t kEditSources = 4;

struct References {
  std::vector<const Json*> images;  // source pictures, list order
  std::vector<const Json*> masks;
};

References split_references(const Json& reference_images) {
  References refs;
  if (!reference_images.is_array()) return refs;
  for (const Json& ref : reference_images) {
    if (!ref.is_object() || helpers::member_text(ref, "url").empty()) continue;
    (is_mask_reference(ref) ? refs.masks : refs.images).push_back(&ref);
  }
  return refs;
}

class ImagesCall {
 public:
  ImagesCall(const GenerationDeps& deps, const PreparedImageRequest& request)
      : deps_(deps), req_(request), settings_(deps.config.settings()) {}

  ImageAnswer run();

 private:
  // (key, value) pairs of the ratio and quality members every variant ends with.
  void add_ratio(Json& body, bool always_requested = false) const {
    if (!req_.aspect_ratio.empty()) body["aspect_ratio"] = req_.aspect_ratio;
    if (!req_.aspect_ratio.empty() || always_requested) body["requested_aspect_ratio"] = req_.aspect_ratio;
  }
  void add_quality(Json& body) const {
    if (!quality_.empty()) body["quality"] = quality_;
  }
  Json data_urls(const std::vector<const Json*>& refs, std::size_t limit) const;
  Json json_mode_body() const;
  Json apimart_body() const;
  Json generation_body(bool plain) const;
  Json fallback_body() const;

  http::RequestOptions options(std::string url) const;
  http::ClientResponse post_json(const std::string& url, const Json& body) const;
  http::ClientResponse post_openai_edits(std::vector<http::MultipartPart> files = {}) const;
  std::vector<http::MultipartPart> edit_files() const;
  ImageAnswer multipart_edits();
  ImageAnswer handle_answer(http::ClientResponse response) const;

  const GenerationDeps& deps_;
  const PreparedImageRequest& req_;
  std::shared_ptr<const Settings> settings_;
  bool gpt2_ = false;
  bool apimart_ = false;
  std::string quality_;
  std::string size_;
  std::string prompt_;
  std::string gen_url_;
  std::string edit_url_;
  References refs_;
  std::string mode_;
  bool force_json_ = false;
  http::Timeouts timeouts_;
};

Json ImagesCall::data_urls(const std::vector<const Json*>& refs, std::size_t limit) const {
  Json urls = Json::array();
  for (std::size_t i = 0; i < refs.size() && i < limit; ++i) {
    urls.push_back(media::reference_to_data_url(deps_.config.locations(), *refs[i], kReferenceEdge, deps_.console));
  }
  return urls;
}

Json ImagesCall::json_mode_body() const {
  std::vector<const Json*> chosen(refs_.images.begin(),
                                  refs_.images.begin() + static_cast<std::ptrdiff_t>(std::min(kJsonSources, refs_.images.size())));
  if (!refs_.masks.empty()) chosen.push_back(refs_.masks.front());
  Json images = data_urls(chosen, chosen.size());
  Json body = {{"model", req_.model}, {"prompt", prompt_}, {"size", size_}};
  Json extra = {{"response_format", "url"}};
  const bool top_level = force_json_ && !refs_.images.empty();
  Json copies = top_level ? images : Json();
  if (!images.empty()) extra["image"] = std::move(images);
  body["extra_body"] = std::move(extra);
  add_ratio(body);
  if (top_level) {
    body["image"] = copies;
    body["image_urls"] = std::move(copies);
  }
  add_quality(body);
  return body;
}

Json ImagesCall::apimart_body() const {
  const auto [ratio, resolution] = apimart_size_resolution(size_);
  Json body = {{"model", req_.model}, {"prompt", prompt_}, {"n", 1}, {"size", ratio}, {"resolution", resolution},
               {"official_fallback", false}};
  add_ratio(body);
  if (!refs_.images.empty()) body["image_urls"] = data_urls(refs_.images, kApimartSources);
  return body;
}

Json ImagesCall::generation_body(bool plain) const {
  Json body = {{"model", req_.model}, {"prompt", prompt_}, {"size", size_}};
  if (plain) {
    body["response_format"] = "url";
    body["n"] = 1;
  }
  add_ratio(body);
  add_quality(body);
  return body;
}

Json ImagesCall::fallback_body() const {
  Json body = {{"model", req_.model}, {"prompt", prompt_}, {"size", size_}, {"response_format", "url"}, {"n", 1}};
  body["image"] = data_urls(refs_.images, kEditSources);
  add_ratio(body, true);
  add_quality(body);
  return body;
}

http::RequestOptions ImagesCall::options(std::string url) const {
  return image_call_options("POST", std::move(url), timeouts_, deps_.cancel);
}

http::ClientResponse ImagesCall::post_json(const std::string& url, const Json& body) const {
  http::RequestOptions o = options(url);
  o.headers = providers::api_headers(deps_.config, true, req_.provider, req_.model);
  o.body = json::dump_compact(body);
  return deps_.client.request(o);
}

http::ClientResponse ImagesCall::post_openai_edits(std::vector<http::MultipartPart> files) const {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"model", req_.model}, {"prompt", prompt_}, {"size", size_}};
  if (!req_.aspect_ratio.empty()) {
    fields.emplace_back("aspect_ratio", req_.aspect_ratio);
    fields.emplace_back("requested_aspect_ratio", req_.aspect_ratio);
  }
  if (!quality_.empty()) fields.emplace_back("quality", quality_);
  http::RequestOptions o = options(edit_url_);
  o.headers = providers::api_headers(deps_.config, false, req_.provider, req_.model);
  if (files.empty()) {
    // Without files the form goes URL-encoded, as form clients send it.
    std::string body;
    for (const auto& [name, value] : fields) {
      if (!body.empty()) body += '&';
      body += text::replace_all(text::percent_encode(name, ""), "%20", "+") + "=" +
              text::replace_all(text::percent_encode(value, ""), "%20", "+");
    }
    o.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    o.body = std::move(body);
  } else {
    for (auto& [name, value] : fields) o.multipart.push_back({name, std::move(value), "", ""});
    for (http::MultipartPart& file : files) o.multipart.push_back(std::move(file));
  }
  return deps_.client.request(o);
}

std::vector<http::MultipartPart> ImagesCall::edit_files() const {
  std::vector<http::MultipartPart> files;
  auto add = [&](const Json& ref, const char* field, const char* fallback_name) {
    auto got = media::image_ref_bytes(deps_.config.locations(), ref);
    if (!got || got->bytes.empty()) return;
    std::string name = got->name.value_or("");
    files.push_back({field, std::move(got->bytes), name.empty() ? std::string(fallback_name) : std::move(name),
                     got->media_type.empty() ? std::string("image/png") : std::move(got->media_type)});
  };
  for (std::size_t i = 0; i < refs_.images.size() && i < kEditSources; ++i) add(*refs_.images[i], "image", "image.png");
  if (!refs_.masks.empty()) add(*refs_.masks.front(), "mask", "mask.png");
  return files;
}

ImageAnswer ImagesCall::multipart_edits() {
  std::optional<http::ClientResponse> answer;
  int failed_status = 0;
  std::string failed_text;
  try {
    http::ClientResponse r = post_openai_edits(edit_files());
    if (r.status >= 400) {
      failed_status = r.status;
      failed_text = text::cp_cut(r.body, 500);
    } else {
      answer = std::move(r);
    }
  } catch (const http::ClientError& e) {
    if (e.kind() == http::ClientError::Kind::Cancelled) throw;
    failed_status = -1;
    failed_text = e.what();
  }
  if (answer) return handle_answer(std::move(*answer));

  const std::string reason = failed_text.empty() ? std::to_string(failed_status) : http::quote_outside(failed_text, keys::Scrubber());
  if (gpt2_) {
    // The first request may already have been charged: never send a second one.
    throw Error(502, "GPT-Image-2 编辑接口 /images/edits 调用失败：" + reason + "。已停止自动重试，避免上游可能已扣费后再次请求。");
  }
  deps_.console("/images/edits failed (" + std::to_string(failed_status) + "): " + text::cp_cut(failed_text, 200) +
                " → 回退到 /images/generations + image:[] JSON");
  http::ClientResponse fallback = post_json(gen_url_, fallback_body());
  if (fallback.status >= 400 && helpers::images_api_unsupported(fallback.body)) {
    throw Error(502, "编辑接口 /images/edits 调用失败，且该平台不支持 /images/generations：" + reason);
  }
  return handle_answer(std::move(fallback));
}

// The answer's JSON, read from the body it takes over (the client's own json() reads a copy): a
// picture the answer carries is held once, as the text that becomes its value.
Json take_answer_json(http::ClientResponse& response) {
  try {
    return http::take_answer(std::move(response), http::kImageAnswerValues);
  } catch (const http::ClientError&) {
    throw;  // past its values: TooLarge, as past its bytes
  } catch (const std::exception& e) {
    throw http::ClientError(http::ClientError::Kind::Protocol, http::redact_url(response.url),
                            response.scrub(std::string("reply is not valid JSON: ") + e.what()), response.status);
  }
}

ImageAnswer ImagesCall::handle_answer(http::ClientResponse response) const {
  raise_unless_2xx(response);
  // What reading a large answer left in the heap goes back to the system when the call ends.
  memory::ReturnAfterLarge return_pages;
  return_pages.saw(response.body.size());
  Json raw = take_answer_json(response);
  // The picture's text moves into the image; the answer keeps the rest of what it said.
  try {
    Json image = providers::take_image(raw);
    return {std::move(image), std::move(raw)};
  } catch (const Error&) {
    std::optional<std::string> task_id = helpers::extract_task_id(raw);
    if (!task_id || task_id->empty()) throw;
    Json task;
    try {
      task = providers::wait_for_image_task(deps_.client, deps_.config, *task_id, req_.provider, deps_.clock, deps_.cancel);
    } catch (const Error& e) {
      throw UpstreamTaskError(e, *task_id);
    }
    Json image = providers::take_image(task);
    return {std::move(image), std::move(task)};
  }
}

ImageAnswer ImagesCall::run() {
  gpt2_ = helpers::is_gpt_image_2_model(req_.model);
  apimart_ = providers::is_apimart_provider(req_.provider);
  const std::string quality = text::lower(text::trim(req_.quality));
  if (quality == "low" || quality == "medium" || quality == "high") quality_ = quality;
  size_ = contract_generation_size(req_.size, quality_, req_.aspect_ratio);
  if (gpt2_) size_ = normalize_gpt_image_2_request_size(size_);

  std::string base = helpers::member_text(req_.provider, "base_url");
  if (base.empty()) base = settings_->ai_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) {
    std::string name = helpers::member_text(req_.provider, "name");
    if (name.empty()) name = helpers::member_text(req_.provider, "id");
    throw Error(400, name + " 未配置 Base URL");
  }
  gen_url_ = providers::provider_endpoint_url(*settings_, req_.provider, "image_generation_endpoint", "/v1/images/generations");
  edit_url_ = providers::provider_endpoint_url(*settings_, req_.provider, "image_edit_endpoint", "/v1/images/edits");
  refs_ = split_references(req_.reference_images);
  mode_ = providers::effective_image_request_mode(deps_.providers.options(), req_.provider, req_.model);
  force_json_ = providers::provider_requires_json_image_generation(req_.provider);

  prompt_ = normalize_reference_bundle(req_.prompt);
  req_.record_debug(prompt_);

  const bool long_wait = gpt2_ || apimart_ || mode_ == "openai-json";
  timeouts_ = long_wait ? long_image_call_timeouts() : uniform_timeouts(settings_->ai_request_timeout);

  if (mode_ == "openai-json" || force_json_) return handle_answer(post_json(gen_url_, json_mode_body()));
  if (apimart_) return handle_answer(post_json(gen_url_, apimart_body()));
  if (!refs_.images.empty()) return multipart_edits();
  // gpt-image-2 without any reference gets its own body; with only a mask, the plain one.
  const bool gpt2_generation = gpt2_ && refs_.masks.empty();
  http::ClientResponse answer = post_json(gen_url_, generation_body(!gpt2_generation));
  if (answer.status >= 400 && helpers::images_api_unsupported(answer.body)) answer = post_openai_edits();
  return handle_answer(std::move(answer));
}

}  // namespace

ImageAnswer openai_images_call(const GenerationDeps& deps, const PreparedImageRequest& request) {
  return ImagesCall(deps, request).run();
}

}  // namespace morvat::generation
