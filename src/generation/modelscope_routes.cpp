/*
 * Turns a request body into a ModelScopeTask and posts it to the executor together with one of the
 * constant profiles. The order in a handler matters: bind the body, look up the key, build the
 * submit body, then post. A throw in an earlier step leaves the handler before run_on_executor, so
 * no task starts. The submit-body builders work from their arguments alone and reach stored
 * pictures through the converter they are given.
 */
#include "generation/modelscope_routes.hpp"

#include <exception>
#include <utility>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "helpers/protocols.hpp"
#include "http/binding.hpp"
#include "http/deferred_work.hpp"
#include "http/outside_calls.hpp"
#include "http/response.hpp"
#include "media/modelscope_urls.hpp"
#include "models/cloud.hpp"
#include "models/settings.hpp"
#include "providers/lookup.hpp"

namespace morvat::generation {

namespace {

constexpr std::string_view kAngleDefaultModel = "Qwen/Qwen-Image-Edit-2511";
constexpr std::string_view kZImageModel = "Tongyi-MAI/Z-Image-Turbo";
constexpr int kReferenceMaxSize = 1536;

// Validates against default Limits. The bound value is moved out only after finish(), so keep that
// order.
template <class R>
R bind_body(const http::Responder& responder) {
  http::Binder b(responder.request());
  auto body = b.body<R>(models::validator<R>(models::Limits{}));
  b.finish();
  return std::move(*body);
}

// The request's key, else the configured one; none ends the request before anything is sent.
std::string key_or_refuse(const ModelScopeRoutes& routes, const std::string& request_key,
                          const ModelScopeProfile& profile) {
  std::string key = providers::modelscope_api_key(routes.services.config, request_key);
  if (key.empty()) throw Error(400, std::string(profile.missing_key_detail));
  return key;
}

// The converter refers to the Locations inside Config and holds its own copy of the console sink,
// so it may be called only while that Config lives. The handlers use it up before they return.
ReferenceConverter stored_pictures_inline(const ModelScopeRoutes& routes) {
  const Locations& loc = routes.services.config.locations();
  return [&loc, console = routes.services.console](const std::string& url) {
    return media::modelscope_image_url(loc, url, kReferenceMaxSize, console);
  };
}

// One entry per URL in the given order, duplicates included; no URLs give an empty array, not
// null.
Json image_url_list(const std::vector<std::string>& urls, const ReferenceConverter& reference) {
  Json list = Json::array();
  for (const std::string& url : urls) list.push_back(reference(url));
  return list;
}

// For the submit body only: the task keeps the prompt as received for the history record.
std::string trimmed(const std::string& prompt) { return std::string(text::trim(prompt)); }

// Hands the checked task to the executor; the Responder is completed there.
void run_on_executor(http::Responder responder, const ModelScopeRoutes& routes, const ModelScopeProfile& profile,
                     ModelScopeTask task) {
  // The task may run after the handler has returned, so the lambda copies the services and owns
  // the task. The profile is captured by reference and must outlive the call, which the
  // namespace-scope constants do. Copying the services copies their references too: config,
  // client, hub, loop and history lock must still live.
  http::answer_on(routes.executor, responder, [services = routes.services, &profile, task = std::move(task)] {
    return http::Response::json(run_modelscope_task(profile, services, task));
  });
}

}  // namespace

Json angle_submit_body(const std::string& model, const std::string& prompt, const std::string& resolution,
                       const std::vector<std::string>& image_urls, const Json& loras,
                       const ReferenceConverter& reference) {
  Json body{{"model", model}, {"prompt", trimmed(prompt)}};
  // Present even without pictures, as an empty array; ms_submit_body leaves the key out instead.
  body["image_url"] = image_url_list(image_urls, reference);
  if (!resolution.empty()) body["size"] = helpers::modelscope_size(Json(resolution));
  if (!loras.is_null()) body["loras"] = loras;
  return body;
}

Json zimage_submit_body(const std::string& prompt, const std::string& resolution, const Json& loras) {
  Json body{{"model", kZImageModel}, {"prompt", trimmed(prompt)}};
  // Set even for an empty resolution, unlike the angle body, so modelscope_size decides what ""
  // means.
  body["size"] = helpers::modelscope_size(Json(resolution));
  body["n"] = 1;
  if (!loras.is_null()) body["loras"] = loras;
  return body;
}

Json ms_submit_body(const std::string& model, const std::string& prompt, std::int64_t width, std::int64_t height,
                    const std::string& size, const std::vector<std::string>& image_urls, const Json& loras,
                    const ReferenceConverter& reference) {
  Json body{{"model", model}, {"prompt", trimmed(prompt)}};
  // Width and height count only as a pair: 1024 and 0 with an empty size send none of the three
  // keys.
  if (width != 0 && height != 0) {
    body["width"] = width;
    body["height"] = height;
    // A given size wins over the pair for this key: 1024 and 768 with size "" use "1024x768", with
    // size "512x512" they use "512x512" while width and height stay 1024 and 768.
    body["size"] = helpers::modelscope_size(
        Json(!size.empty() ? size : std::to_string(width) + "x" + std::to_string(height)));
  } else if (!size.empty()) {
    body["size"] = helpers::modelscope_size(Json(size));
  }
  if (!image_urls.empty()) body["image_url"] = image_url_list(image_urls, reference);
  if (!loras.is_null()) body["loras"] = loras;
  return body;
}

void generate_angle_cloud(http::Responder responder, const ModelScopeRoutes& routes) {
  const auto req = bind_body<models::CloudGenRequest>(responder);
  const ModelScopeProfile& profile = kAngleGenerateProfile;
  // Initialisers run in member order, so a missing key is refused before the model is checked or a
  // picture converted.
  ModelScopeTask task{.key = key_or_refuse(routes, req.api_key, profile), .prompt = req.prompt,
                      .client_id = req.client_id.value_or("")};
  task.model = helpers::selected_model(Json(req.model), kAngleDefaultModel);
  task.body = angle_submit_body(task.model, req.prompt, req.resolution, req.image_urls, req.loras,
                                stored_pictures_inline(routes));
  run_on_executor(std::move(responder), routes, profile, std::move(task));
}

void poll_angle_cloud(http::Responder responder, const ModelScopeRoutes& routes) {
  const auto req = bind_body<models::CloudPollRequest>(responder);
  const ModelScopeProfile& profile = kAnglePollProfile;
  // No body is built, since this profile does not submit; the id from the request is what gets
  // polled.
  ModelScopeTask task{.key = key_or_refuse(routes, req.api_key, profile), .task_id = req.task_id,
                      .client_id = req.client_id.value_or("")};
  run_on_executor(std::move(responder), routes, profile, std::move(task));
}

void generate_cloud(http::Responder responder, const ModelScopeRoutes& routes) {
  const auto req = bind_body<models::CloudGenRequest>(responder);
  const ModelScopeProfile& profile = kZImageProfile;
  // Shares its request type with the angle route but reads neither model, image_urls nor
  // client_id: the model is fixed and this profile sends no notices.
  ModelScopeTask task{.key = key_or_refuse(routes, req.api_key, profile), .prompt = req.prompt};
  task.body = zimage_submit_body(req.prompt, req.resolution, req.loras);
  run_on_executor(std::move(responder), routes, profile, std::move(task));
}

void ms_generate(http::Responder responder, const ModelScopeRoutes& routes) {
  const auto req = bind_body<models::MsGenerateRequest>(responder);
  const ModelScopeProfile& profile = kMsGenerateProfile;
  // The model goes into the task as well as the body, because this profile names it in the submit
  // line and the record.
  ModelScopeTask task{.key = key_or_refuse(routes, req.api_key, profile), .model = req.model, .prompt = req.prompt};
  task.body = ms_submit_body(req.model, req.prompt, req.width, req.height, req.size, req.image_urls, req.loras,
                             stored_pictures_inline(routes));
  run_on_executor(std::move(responder), routes, profile, std::move(task));
}

}  // namespace morvat::generation
