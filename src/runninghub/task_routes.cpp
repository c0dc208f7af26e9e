/*
 * Answers the HTTP routes that start RunningHub tasks, ask for their results and read app or
 * workflow descriptions. A handler binds its input, refuses an empty id with 400, and only then
 * makes a ClassicCall, whose api_key() goes into the outgoing request. Both submissions end in
 * submit and both workflow readers go through read_workflow, with a constant of texts telling the
 * callers apart. Failures leave as exceptions: 400 for bad input or a refusal by RunningHub, 502
 * for an answer that cannot be used. What succeeds is wrapped as success and data.
 */
#include "runninghub/task_routes.hpp"

#include <chrono>
#include <string>

#include "core/text.hpp"
#include "core/value.hpp"
#include "http/answer_document.hpp"
#include "http/binding.hpp"
#include "http/error.hpp"
#include "models/cloud.hpp"
#include "models/schema.hpp"
#include "runninghub/classic.hpp"
#include "runninghub/fields.hpp"
#include "runninghub/outputs.hpp"
#include "runninghub/seeds.hpp"
#include "runninghub/tasks.hpp"
#include "runninghub/values.hpp"
#include "runninghub/workflow_store.hpp"

namespace morvat::runninghub {

namespace {

using namespace std::chrono_literals;

template <class R>
R body_of(http::Request& request) {
  http::Binder binder(request);
  std::optional<R> body = binder.body<R>(models::validator<R>(models::Limits{}));
  // The optional is dereferenced below without a test, so this relies on finish() throwing when
  // the body did not bind.
  binder.finish();
  return std::move(*body);
}

// The texts of one submission route.
struct SubmitTexts {
  const char* path;
  const char* transport;    // a failed exchange, 502
  const char* no_task_id;   // code 0 without a task id, 502
  const char* rejected;     // any other reply without msg, 400
};

// The initialisers go by position and the members share one type, so reordering SubmitTexts would
// swap the texts without a compile error.
constexpr SubmitTexts kApp{"/task/openapi/ai-app/run", "提交 RunningHub 任务失败：", "RunningHub 未返回 taskId：",
                           "RunningHub 提交失败："};
constexpr SubmitTexts kWorkflow{"/task/openapi/create", "提交 RunningHub 工作流失败：",
                                "RunningHub 工作流未返回 taskId：", "RunningHub 工作流提交失败："};

// Submissions follow no redirect: the key in the body must not travel on.
http::Response submit(const ClassicCall& call, const Json& body, const SubmitTexts& texts) {
  const http::Timeouts timeouts{.connect = 20s, .read = 180s, .write = 120s};
  const Json reply = call.post(texts.path, body, timeouts, false, {.transport_prefix = texts.transport});
  // An accepting code is not enough: without a task id the client could never query the task, so
  // that case becomes a 502, while a refusing code goes on to the 400 at the end.
  if (runninghub_classic_ok(reply)) {
    const Json* data = detail::object_member(reply, "data");
    const Json* task_id = data != nullptr ? value::get(*data, "taskId") : nullptr;
    // A missing data object or taskId arrives here as a null pointer and is treated like an empty
    // id. The dereference in the answer below depends on this check.
    if (value::is_empty(task_id)) throw http::Error(502, texts.no_task_id + runninghub_reply_text(reply));
    return http::Response::json(
        Json{{"success", true}, {"data", {{"taskId", *task_id}, {"raw", http::echoed_answer(reply)}}}});
  }
  throw http::Error(400, runninghub_refusal_text(reply, texts.rejected + runninghub_reply_text(reply)));
}

// The texts of one workflow-reading route.
struct ReadTexts {
  const char* transport;  // 502
  const char* envelope;   // 400, without msg
  const char* parse;      // 502, a prompt text that is no JSON
};

constexpr ReadTexts kInfo{"拉取 RunningHub 工作流参数失败：", "RunningHub 工作流参数拉取失败：",
                          "RunningHub 工作流 JSON 解析失败："};
constexpr ReadTexts kFetch{"Failed to fetch RunningHub workflow parameters: ", "RunningHub workflow fetch failed: ",
                           "Failed to parse RunningHub workflow JSON: "};

// What read_workflow hands back: the workflow to work on and the whole answer to echo. The two are
// separate values, so a caller may move either one without harming the other.
struct WorkflowRead {
  Json workflow = Json::object();  // the API form: any JSON value, {} when the answer held none
  Json raw;
};

// The workflow in API form as RunningHub answers it for `workflow_id` (the main key, never the
// wallet's).
WorkflowRead read_workflow(const Context& ctx, const std::string& workflow_id, const ReadTexts& texts) {
  const ClassicCall call(ctx, false);
  Json body = Json::object();
  body["apiKey"] = call.api_key();
  body["workflowId"] = workflow_id;
  const http::Timeouts timeouts{.connect = 20s, .read = 180s, .write = 60s};
  WorkflowRead out;
  // The limits on bytes and values are the larger ones for result documents, since a whole
  // workflow comes back in this answer.
  out.raw = call.post("/api/openapi/getJsonApiFormat", body, timeouts, true,
                      {.transport_prefix = texts.transport,
                       .answer_bytes = http::kResultDocumentBytes,
                       .answer_values = http::kResultDocumentValues,
                       .document = "工作流"});
  // The code is checked before data is looked at, so a refusal is reported with RunningHub's own
  // message instead of passing for an empty workflow.
  if (!runninghub_classic_ok(out.raw)) {
    throw http::Error(400, runninghub_refusal_text(out.raw, texts.envelope + runninghub_reply_text(out.raw)));
  }
  const Json* data = detail::object_member(out.raw, "data");
  const Json* prompt = data != nullptr ? value::get(*data, "prompt") : nullptr;
  // The prompt may be a JSON text, which is parsed, or an object, which is taken as it is. A
  // missing or blank prompt, or one of another type, is no error and leaves the workflow at {}.
  if (prompt != nullptr && prompt->is_string() && !text::trim(prompt->get_ref<const std::string&>()).empty()) {
    try {
      // A text of its own inside the answer: counted as the answer was.
      out.workflow = http::parse_answer(prompt->get_ref<const std::string&>(), call.url("/api/openapi/getJsonApiFormat"),
                                        http::kResultDocumentValues);
    } catch (const http::TooManyValues& e) {
      // This handler has to stay ahead of the general one, so that an oversized workflow is
      // reported with the bound it passed and not as a parse failure.
      throw http::Error(502, "RunningHub 返回的工作流过大：超过 " + http::passed_bound(e, http::kResultDocumentBytes));
    } catch (const std::exception& e) {
      // The parser's message may repeat pieces of the answer, so it passes through call.quote
      // before it goes into the error.
      throw http::Error(502, texts.parse + call.quote(e.what()));
    }
  } else if (prompt != nullptr && prompt->is_object()) {
    // Copied rather than moved, because prompt points into out.raw, which is returned whole.
    out.workflow = *prompt;
  }
  return out;
}

}  // namespace

http::Response runninghub_app_info(http::Request& request, const Context& ctx) {
  http::Binder binder(request);
  const std::string raw_id = binder.query_str("webappId", "");
  binder.finish();
  const std::string app_id(text::trim(raw_id));
  if (app_id.empty()) throw http::Error(400, "webappId 必填");
  const ClassicCall call(ctx, false);
  // Both values are percent-encoded so that a character such as "&" in the id stays part of it:
  // "a&b" is sent as "a%26b" and does not begin a new parameter.
  const std::string url = call.url("/api/webapp/apiCallDemo") + "?apiKey=" + text::percent_encode(call.api_key()) +
                          "&webappId=" + text::percent_encode(app_id);
  const http::Timeouts timeouts{.connect = 20s, .read = 120s, .write = 30s};
  const Json reply = call.get(url, timeouts, {.transport_prefix = "请求 RunningHub 应用信息失败：",
                                              .answer_bytes = http::kResultDocumentBytes,
                                              .answer_values = http::kResultDocumentValues,
                                              .document = "应用信息"});
  // Only an object with a code other than null, 0 and "0" is a refusal here.
  if (const Json* code = value::get(reply, "code"); reply.is_object() && code != nullptr && !code->is_null() &&
                                                     !runninghub_classic_ok(reply)) {
    // RunningHub's own message is preferred; the text with the code stands in when there is none.
    throw http::Error(400, runninghub_refusal_text(reply, "RunningHub 查询失败 code=" + runninghub_reply_text(*code)));
  }
  // A reply that is no object, or whose data is missing or empty, still counts as success and
  // gives the client {}.
  const Json* data = reply.is_object() ? value::get(reply, "data") : nullptr;
  return http::Response::json(Json{{"success", true}, {"data", value::is_empty(data) ? Json::object() : *data}});
}

http::Response runninghub_workflow_info(http::Request& request, const Context& ctx) {
  http::Binder binder(request);
  const std::string raw_id = binder.query_str("workflowId", "");
  binder.finish();
  const std::string workflow_id(text::trim(raw_id));
  if (workflow_id.empty()) throw http::Error(400, "workflowId 必填");
  // Not const, so that the raw answer can be moved out below without copying a large document.
  WorkflowRead read = read_workflow(ctx, workflow_id, kInfo);
  Json data = Json::object();
  data["workflowId"] = workflow_id;
  data["nodeInfoList"] = runninghub_workflow_node_info_list(read.workflow);
  data["raw"] = http::echoed_answer(std::move(read.raw));
  return http::Response::json(Json{{"success", true}, {"data", std::move(data)}});
}

http::Response fetch_runninghub_workflow(http::Request& request, const Context& ctx) {
  const models::RunningHubWorkflowConfig req = body_of<models::RunningHubWorkflowConfig>(request);
  // The id goes through the workflow store's key function instead of a plain trim, so the request
  // and the returned workflowId both use the form in which the library keys its entries.
  const std::string workflow_id = runninghub_workflow_store_key(Json(req.workflowId));
  if (workflow_id.empty()) throw http::Error(400, "workflowId 必填");
  WorkflowRead read = read_workflow(ctx, workflow_id, kFetch);
  Json data = Json::object();
  data["workflowId"] = workflow_id;
  // An untitled workflow is shown under its id, so the title is not left empty.
  data["title"] = req.title.empty() ? workflow_id : req.title;
  data["description"] = req.description;
  // The fields have to be collected before the next statement, which moves the workflow away.
  data["fields"] = runninghub_collect_workflow_fields(read.workflow);
  data["workflowJson"] = std::move(read.workflow);
  data["raw"] = http::echoed_answer(std::move(read.raw));
  return http::Response::json(Json{{"success", true}, {"data", std::move(data)}});
}

http::Response runninghub_submit(http::Request& request, const Context& ctx) {
  const models::RunningHubSubmitRequest req = body_of<models::RunningHubSubmitRequest>(request);
  const Json fields = models::to_json(req);
  const std::string app_id(text::trim(req.webappId));
  if (app_id.empty()) throw http::Error(400, "webappId 必填");
  // useWallet decides which key the call carries, so it has to be known before api_key() is read
  // into the body.
  const ClassicCall call(ctx, req.useWallet);
  Json body = Json::object();
  body["apiKey"] = call.api_key();
  body["webappId"] = app_id;
  // Seeds are folded and items that are no objects dropped on the way out. The list is sent even
  // when it is empty, unlike in runninghub_workflow_submit. The lookup in the const fields cannot
  // add a missing member, so to_json has to write nodeInfoList.
  body["nodeInfoList"] = sanitize_runninghub_node_info_list(fields["nodeInfoList"]);
  const std::string instance(text::trim(req.instanceType));
  // A blank instanceType is left out of the body instead of being sent as "".
  if (!instance.empty()) body["instanceType"] = instance;
  return submit(call, body, kApp);
}

http::Response runninghub_workflow_submit(http::Request& request, const Context& ctx) {
  const models::RunningHubWorkflowSubmitRequest req = body_of<models::RunningHubWorkflowSubmitRequest>(request);
  const Json fields = models::to_json(req);
  const std::string workflow_id(text::trim(req.workflowId));
  if (workflow_id.empty()) throw http::Error(400, "workflowId 必填");
  const ClassicCall call(ctx, req.useWallet);
  Json body = Json::object();
  body["apiKey"] = call.api_key();
  body["workflowId"] = workflow_id;
  body["addMetadata"] = true;
  const Json& items = fields["nodeInfoList"];
  // An empty list is left out. The test looks at the list as it was received, so one holding only
  // items that are no objects is still sent, as [].
  if (!items.empty()) body["nodeInfoList"] = sanitize_runninghub_node_info_list(items);
  const Json& workflow = fields["workflow"];
  // The workflow is optional, and an empty one leaves the member out. For an object or a list,
  // seeds are folded before the dump, because the resulting text is not opened again here.
  if (!value::is_empty(workflow)) {
    // An object or a list goes as one JSON text; a text as it is, unparsed.
    body["workflow"] = workflow.is_structured() ? json::dump(sanitize_seed_like_workflow_values(workflow))
                                                : detail::text_of(workflow);
  }
  return submit(call, body, kWorkflow);
}

http::Response runninghub_query(http::Request& request, const Context& ctx) {
  http::Binder binder(request);
  const std::string raw_id = binder.query_str("taskId", "");
  binder.finish();
  const std::string task_id(text::trim(raw_id));
  if (task_id.empty()) throw http::Error(400, "taskId 必填");
  const ClassicCall call(ctx, false);
  Json body = Json::object();
  body["apiKey"] = call.api_key();
  body["taskId"] = task_id;
  // One set of time-outs for the outputs call and every download; no redirect carries the key on.
  const http::Timeouts timeouts{.connect = 20s, .read = 240s, .write = 30s};
  Json reply = call.post("/task/openapi/outputs", body, timeouts, false,
                         {.transport_prefix = "查询 RunningHub 任务失败：",
                          .answer_bytes = http::kResultDocumentBytes,
                          .answer_values = http::kResultDocumentValues,
                          .document = "任务结果"});
  // The state decides whether outputs are fetched at all: with any state but SUCCESS urls stays
  // [], and no download is started.
  const std::string status = runninghub_task_state(reply);
  Json urls = Json::array();
  if (status == "SUCCESS") {
    const Json* data = value::get(reply, "data");
    // The extracted list owns its strings, so the loop does not depend on the temporary Json that
    // stands in for missing data. The urls keep the order in which RunningHub lists the outputs.
    for (const std::string& url : runninghub_extract_outputs(data != nullptr ? *data : Json())) {
      // An output that cannot be stored is handed on under its RunningHub URL; the others still are.
      try {
        urls.push_back(runninghub_store_remote_output(ctx, url, timeouts));
      } catch (const http::ClientError& e) {
        // A cancellation has to go on upwards: handled like a failed download, it would let the
        // loop start on the remaining outputs.
        if (e.kind() == http::ClientError::Kind::Cancelled) throw;
        urls.push_back(url);
      } catch (const std::exception&) {
        urls.push_back(url);
      }
    }
  }
  // The pointer leads into reply, so the code is copied into data, and the failure reason read,
  // before reply is moved into the echo at the end.
  const Json* code = reply.is_object() ? value::get(reply, "code") : nullptr;
  Json data = Json::object();
  data["status"] = status;
  data["urls"] = std::move(urls);
  data["failReason"] = runninghub_fail_reason(reply);
  // A missing code becomes null, so the member is present in every answer.
  data["code"] = code != nullptr ? *code : Json();
  // The whole answer only within the echo's bound: outputs of tens of megabytes stay here.
  data["raw"] = http::echoed_answer(std::move(reply));
  return http::Response::json(Json{{"success", true}, {"data", std::move(data)}});
}

}  // namespace morvat::runninghub
