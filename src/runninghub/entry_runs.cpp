#include "runninghub/entry_runs.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "core/value.hpp"
#include "http/answer_document.hpp"
#include "http/error.hpp"
#include "runninghub/classic.hpp"
#include "runninghub/entry_fields.hpp"
#include "runninghub/fields.hpp"
#include "runninghub/tasks.hpp"
#include "runninghub/uploads.hpp"
#include "runninghub/values.hpp"

namespace morvat::runninghub {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxReferences = 10;
constexpr double kPollSeconds = 2.5;
constexpr double kDeadlineSeconds = 1800;

bool is_true(const Json& field, std::string_view key) {
  const Json* v = value::get(field, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

bool usable_output(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://") || url.starts_with("/output/") ||
         url.starts_with("/assets/");
}

// A run's exchange: the reply decoded whatever its status (the body decides). `may_repeat`: a task
// query, which may use a kept connection (a submit never does). `answer_bytes`, `answer_values`: the
// reply's bounds.
Json exchange(const ClassicCall& call, std::string_view path, const Json& body, const http::Timeouts& timeouts,
              bool may_repeat = false, std::uint64_t answer_bytes = http::kControlAnswerBytes,
              std::size_t answer_values = http::kControlAnswerValues) {
  http::RequestOptions options;
  options.method = "POST";
  options.url = call.url(path);
  options.body = json::dump_compact(body);
  options.timeouts = timeouts;
  options.may_repeat = may_repeat;
  options.max_response_bytes = answer_bytes;
  options.follow_redirects = false;  // the body carries the key
  return call.masked(http::parse_answer(call.send(std::move(options)), answer_values));
}

}  // namespace

Json runninghub_entry_node_info_list(const Json& fields, const std::vector<std::string>& uploaded,
                                     std::string_view prompt, const Json& workflow_params, RandomSource& random) {
  Json enabled = Json::array();
  if (fields.is_array()) {
    for (const Json& f : fields) {
      if (f.is_object() && is_true(f, "enabled")) enabled.push_back(f);
    }
  }
  const Json sorted = rh_sort_fields(enabled);
  const MediaIndexes indexes = rh_field_indexes(sorted);
  Json items = Json::array();
  for (const Json& field : sorted) {
    const std::string node_id(text::trim(detail::member_text(field, "nodeId")));
    const std::string name(text::trim(detail::member_text(field, "fieldName")));
    if (node_id.empty() || name.empty()) continue;
    const std::string kind = rh_field_kind(field);
    Json item = Json::object();
    item["nodeId"] = node_id;
    item["fieldName"] = name;
    if (kind == "video" || kind == "audio") continue;
    if (kind == "image") {
      const auto at = indexes.find({node_id, name});
      const std::size_t index = at == indexes.end() ? 0 : at->second;
      if (index < uploaded.size()) {
        item["fieldValue"] = uploaded[index];
      } else {
        const std::string fallback = rh_default_value(field);
        if (!is_true(field, "required") || fallback.empty()) continue;
        item["fieldValue"] = fallback;
      }
    } else if (std::optional<Json> chosen = runninghub_workflow_param_value(field, workflow_params)) {
      item["fieldValue"] = std::move(*chosen);
    } else if (rh_field_role(field) == "prompt") {
      item["fieldValue"] = prompt.empty() ? rh_default_value(field) : std::string(prompt);
    } else if (kind == "number" && is_true(field, "random_enabled")) {
      item["fieldValue"] = rh_random_field_value(field, random);
    } else {
      item["fieldValue"] = rh_default_value(field);
    }
    items.push_back(std::move(item));
  }
  // A seed default or override outside 0..4294967295 would be refused by RunningHub: folded.
  return sanitize_runninghub_node_info_list(items);
}

generation::ImageAnswer generate_runninghub_entry_image(const Context& ctx, const RunServices& run,
                                                        std::string_view prompt, const Json& reference_images,
                                                        const Json& provider, const Json& entry,
                                                        const Json& workflow_params) {
  const http::Timeouts timeouts{.connect = 20s, .read = 1800s, .write = 240s};
  std::vector<std::string> uploaded;
  if (reference_images.is_array()) {
    for (std::size_t i = 0; i < reference_images.size() && i < kMaxReferences; ++i) {
      const Json& ref = reference_images[i];
      const Json address = ref.is_object() ? (value::get(ref, "url") ? *value::get(ref, "url") : Json()) : ref;
      if (detail::text_if_set(address).empty()) continue;
      std::string name = runninghub_upload_local_to_filename(ctx, provider, address, false, timeouts);
      if (!name.empty()) uploaded.push_back(std::move(name));
    }
  }
  RandomSource fallback_random;
  const Json* fields = value::get(entry, "fields");
  const Json items = runninghub_entry_node_info_list(fields != nullptr ? *fields : Json(), uploaded,
                                                     text::trim(prompt), workflow_params,
                                                     run.random != nullptr ? *run.random : fallback_random);

  const ClassicCall call(ctx, provider, false);
  const std::string entry_id = detail::text_of(value::get(entry, "id"));
  Json body = Json::object();
  body["apiKey"] = call.api_key();
  std::string path;
  if (detail::text_of(value::get(entry, "kind")) == "workflow") {
    path = "/task/openapi/create";
    body["workflowId"] = entry_id;
    body["addMetadata"] = true;
    if (!items.empty()) body["nodeInfoList"] = items;
  } else {
    path = "/task/openapi/ai-app/run";
    body["webappId"] = entry_id;
    body["nodeInfoList"] = items;
  }
  const Json created = exchange(call, path, body, timeouts);
  if (!runninghub_classic_ok(created)) {
    throw http::Error(502, runninghub_refusal_text(created, "RunningHub 提交失败：" + runninghub_reply_text(created)));
  }
  const Json* data = detail::object_member(created, "data");
  const std::string task_id = data != nullptr ? detail::member_text(*data, "taskId") : std::string();
  if (task_id.empty()) throw http::Error(502, "RunningHub 未返回 taskId：" + runninghub_reply_text(created));

  const Json query = {{"apiKey", call.api_key()}, {"taskId", task_id}};
  const double deadline = run.clock.now() + kDeadlineSeconds;
  Json last;
  while (run.clock.now() < deadline) {
    run.pause(kPollSeconds);
    last = exchange(call, "/task/openapi/outputs", query, timeouts, true, http::kResultDocumentBytes,
                    http::kResultDocumentValues);
    const std::string state = runninghub_task_state(last);
    if (state == "SUCCESS") {
      const Json* outputs = value::get(last, "data");
      for (const std::string& url : runninghub_extract_outputs(outputs != nullptr ? *outputs : Json())) {
        if (usable_output(url)) return {Json{{"type", "url"}, {"value", url}}, last};
      }
      throw http::Error(502, "RunningHub 任务无图片输出：" + runninghub_reply_text(last));
    }
    if (state == "FAILED") {
      const std::string reason = runninghub_fail_reason(last);
      throw http::Error(502, "RunningHub 任务失败：" + (reason.empty() ? runninghub_reply_text(last) : reason));
    }
  }
  throw http::Error(504, "RunningHub 任务超时：" + runninghub_reply_text(last));
}

}  // namespace morvat::runninghub
