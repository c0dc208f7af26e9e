/*
 * Carries one image task from submit to answer, with a ModelScopeProfile choosing the behaviour at
 * each point where routes differ. Exchange::run() submits if the profile says so, then poll()
 * waits and asks for the status until succeed(), fail() or time_out() ends it. Success stores the
 * picture, writes the history record and only then tells browsers. An Exchange serves one call;
 * what tasks share, such as the history file, its lock and the hub, comes in through
 * ModelScopeServices. Failures inside the steps travel as exceptions to run(), which decides what
 * the route sees.
 */
#include "generation/modelscope_task.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/scrubber.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/value.hpp"
#include "diagnostics/live_updates.hpp"
#include "generation/history.hpp"
#include "generation/image_saver.hpp"
#include "http/answer_document.hpp"
#include "http/client.hpp"
#include "http/outside_calls.hpp"
#include "http/upstream_failure.hpp"
#include "http/url.hpp"
#include "media/store.hpp"

namespace morvat::generation {

namespace {

constexpr std::string_view kNoKey = "未提供 ModelScope API Key";
// The text half of the progress total; poll() also sends it as the number 300. Both must match
// `polls` of the profiles with notices on, which is 300 in the two angle rows.
constexpr std::string_view kProgressTotal = "300";

}  // namespace

// The route table: one row per route, every difference between them here.
const ModelScopeProfile kAngleGenerateProfile{
    .missing_key_detail = kNoKey, .async_header = MsAsyncHeader::Everywhere, .submits = true,
    .polls = 300, .wait_seconds = 2, .status_must_be_2xx = true, .compare = MsStatusCompare::Normalised,
    .poll_errors = MsPollErrors::EndRequest, .notices = true, .poll_line_every = 0, .poll_line_head = "",
    .poll_line_mid = "", .poll_line_sep = "", .submit_line = "Angle Task submitted, ID: ",
    .submit_line_names_model = false, .resumed_prompt = false, .record_type = "angle", .record_model = false,
    .broadcast = MsBroadcast::HandOff, .answer = MsAnswer::UrlAndTaskId, .failure = MsFailureDetail::WholeAnswer,
    .timeout = MsTimeout::PendingObject, .guard_prefix = "Angle generation error: ", .download_error_line = false};

// Picks up a task that an earlier request submitted, so `submit_line` announces a resumption and
// the record has no prompt of its own to show.
const ModelScopeProfile kAnglePollProfile{
    .missing_key_detail = kNoKey, .async_header = MsAsyncHeader::Everywhere, .submits = false,
    .polls = 300, .wait_seconds = 2, .status_must_be_2xx = true, .compare = MsStatusCompare::Normalised,
    .poll_errors = MsPollErrors::EndRequest, .notices = true, .poll_line_every = 0, .poll_line_head = "",
    .poll_line_mid = "", .poll_line_sep = "", .submit_line = "Resuming polling for Angle Task: ",
    .submit_line_names_model = false, .resumed_prompt = true, .record_type = "angle", .record_model = false,
    .broadcast = MsBroadcast::None, .answer = MsAnswer::Url, .failure = MsFailureDetail::WholeAnswer,
    .timeout = MsTimeout::PendingObject, .guard_prefix = "Angle polling error: ", .download_error_line = false};

// 200 polls of 3 seconds wait as long as the 300 polls of 2 seconds in the other rows: 600
// seconds, request time not counted.
const ModelScopeProfile kZImageProfile{
    .missing_key_detail = kNoKey, .async_header = MsAsyncHeader::SubmitOnly, .submits = true,
    .polls = 200, .wait_seconds = 3, .status_must_be_2xx = true, .compare = MsStatusCompare::Normalised,
    .poll_errors = MsPollErrors::EndRequest, .notices = false, .poll_line_every = 5, .poll_line_head = "Task ",
    .poll_line_mid = " status check ", .poll_line_sep = ": ", .submit_line = "Z-Image Task submitted, ID: ",
    .submit_line_names_model = false, .resumed_prompt = false, .record_type = "cloud", .record_model = false,
    .broadcast = MsBroadcast::Await, .answer = MsAnswer::Url, .failure = MsFailureDetail::WholeAnswer,
    .timeout = MsTimeout::GuardError, .guard_prefix = "Cloud generation error: ", .download_error_line = true};

// The tolerant row: a status answer outside 2xx is still read, and a poll that fails is written to
// the console and followed by the next one.
const ModelScopeProfile kMsGenerateProfile{
    .missing_key_detail = "未配置 ModelScope API Key，请在 API 设置中填写，或重新保存 ModelScope Token。",
    .async_header = MsAsyncHeader::Everywhere, .submits = true, .polls = 300, .wait_seconds = 2,
    .status_must_be_2xx = false, .compare = MsStatusCompare::Raw, .poll_errors = MsPollErrors::LogAndGoOn,
    .notices = false, .poll_line_every = 1, .poll_line_head = "MS Task ", .poll_line_mid = " poll ",
    .poll_line_sep = ": status=", .submit_line = "MS Generate Task submitted (", .submit_line_names_model = true,
    .resumed_prompt = false, .record_type = "klein", .record_model = true, .broadcast = MsBroadcast::HandOff,
    .answer = MsAnswer::UrlAndTaskId, .failure = MsFailureDetail::Reason, .timeout = MsTimeout::GatewayTimeout,
    .guard_prefix = "MS generate error: ", .download_error_line = false};

namespace {

constexpr std::string_view kSuccessWord = "SUCCEED";
constexpr std::string_view kFailureWords[] = {"FAILED", "REVOKED", "CANCELLED", "CANCELED", "ERROR", "TIMEOUT", "FAIL"};

// Whole words, case-sensitive. Normalised statuses arrive upper-cased; under Raw, "failed" is no
// match and polling goes on, as it does for any word not listed.
bool is_failure_word(std::string_view status) {
  for (std::string_view word : kFailureWords) {
    if (status == word) return true;
  }
  return false;
}

// The failures of the steps themselves that the guard words for the browser.
struct StepError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The id may come from the browser: one escaped path segment, so it cannot name another endpoint
// ("." and ".." escaped too, since URL parsers remove such segments).
std::string task_segment(const std::string& id) {
  if (id == "." || id == "..") return id == "." ? "%2E" : "%2E%2E";
  return text::percent_encode(id, "");
}

// Without a cancel signal nothing can cancel the task, so null passes.
void throw_if_cancelled(const ModelScopeServices& s) {
  if (s.cancel != nullptr && s.cancel->cancelled()) throw providers::ImageTaskCancelled();
}

// Keeps references to the profile, the services and the task, so all three must outlive it. run()
// is meant to be called once, as submit() overwrites the task id.
class Exchange {
 public:
  Exchange(const ModelScopeProfile& p, const ModelScopeServices& s, const ModelScopeTask& t)
      : p_(p), s_(s), t_(t), task_id_(t.task_id), sent_(keys::Scrubber().add(t.key)) {}

  // Every failure leaves with the key masked: the submit refusal and the failed task quote the
  // service's answers (also 2xx ones).
  Json run() {
    // The order of the handlers matters. An Error already carries its status and keeps it; a
    // cancellation must leave as ImageTaskCancelled; what remains becomes the guard's 400. With
    // std::exception first, a program stop would be reported as a failed task.
    try {
      if (p_.submits) submit();
      write_submit_line();
      return poll();
    } catch (const Error& e) {
      // No masked copy means the original can go on as it is.
      if (std::optional<Error> masked = sent_.scrubbed(e)) throw *masked;
      throw;
    } catch (const providers::ImageTaskCancelled&) {
      throw;
    } catch (const http::ClientError& e) {
      if (e.kind() == http::ClientError::Kind::Cancelled) throw providers::ImageTaskCancelled();
      http::refuse_if_stopping(stop_flag());
      guard_failure(e.what());
    } catch (const std::exception& e) {
      // Any failure once the program stops is the stop's cut, not the task's.
      http::refuse_if_stopping(stop_flag());
      guard_failure(e.what());
    }
  }

 private:
  const std::atomic<bool>* stop_flag() const { return s_.cancel != nullptr ? s_.cancel->flag() : nullptr; }

  // The console line has the profile's prefix, the 400 detail does not. It is thrown from inside a
  // handler of run(), whose other handlers do not see it, so the text has to be masked here.
  [[noreturn]] void guard_failure(const std::string& failure) {
    const std::string text = http::quote_outside(failure, sent_);
    s_.console(std::string(p_.guard_prefix) + text);
    throw Error(400, text);
  }

  HeaderList base_headers(bool submit) const {
    HeaderList h{{"Authorization", "Bearer " + t_.key}, {"Content-Type", "application/json"}};
    if (submit || p_.async_header == MsAsyncHeader::Everywhere) h.emplace_back("X-ModelScope-Async-Mode", "true");
    return h;
  }

  // Common to the submit and the status requests, so both carry the key, the timeouts and the stop
  // flag; only the status requests name the task type.
  http::RequestOptions exchange_request(std::string method, std::string url, bool submit) const {
    http::RequestOptions o;
    o.method = std::move(method);
    o.url = std::move(url);
    o.headers = base_headers(submit);
    if (!submit) o.headers.emplace_back("X-ModelScope-Task-Type", "image_generation");
    o.timeouts = {s_.exchange_timeout, s_.exchange_timeout, s_.exchange_timeout, std::chrono::milliseconds(0)};
    // The key travels in a header: never to wherever a redirect points.
    o.follow_redirects = false;
    o.cancel = stop_flag();
    return o;
  }

  // A refusal by the service is an Error and passes run() with its status, while a 200 without a
  // usable id is a StepError and ends as the guard's 400. `task_id_` changes only once the id has
  // passed the checks.
  void submit() {
    http::RequestOptions o = exchange_request("POST", s_.root + "/images/generations", true);
    o.body = json::dump_compact(t_.body);
    const http::ClientResponse r = s_.client.request(o);
    // Only 200 is the submit's success; its refusal is the detail, a short JSON one as a value.
    if (r.status != 200) throw http::upstream_failure(r.status, "", r.body, sent_, http::OutsideDetail::JsonWhenShort);
    const Json answer = http::parse_answer(r, http::kControlAnswerValues);
    if (!answer.is_object()) throw StepError("ModelScope submit answer is not a JSON object");
    const Json* id = value::get(answer, "task_id");
    // An empty id would make the status URL name the task collection itself.
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) {
      throw StepError("ModelScope submit answer has no task_id");
    }
    task_id_ = id->get<std::string>();
  }

  // Runs before the first wait, so the id is on the console even when polling later fails.
  void write_submit_line() const {
    std::string line(p_.submit_line);
    if (p_.submit_line_names_model) line += t_.model + "), ID: ";
    s_.console(line + task_id_);
  }

  // One status answer, decoded. Every failure here is the poll's error.
  Json fetch_status() const {
    const std::string url = s_.root + "/tasks/" + task_segment(task_id_);
    const http::ClientResponse r = s_.client.request(exchange_request("GET", url, false));
    // With the check off, an HTTP 500 whose JSON object says "task_status": "FAILED" reaches
    // fail() and ends as a 502. With it on, the same answer is a StepError and ends as a 400.
    if (p_.status_must_be_2xx && (r.status < 200 || r.status > 299)) {
      throw StepError("ModelScope status request answered HTTP " + std::to_string(r.status) + " for " +
                      http::redact_url(url));
    }
    Json answer = http::parse_answer(r, http::kControlAnswerValues);
    if (!answer.is_object()) throw StepError("ModelScope status answer is not a JSON object");
    return answer;
  }

  // Raw gives "None" for a missing status, which serves the console line. Normalised turns
  // "succeed" into "SUCCEED" and a missing or empty status into "", which matches no word and so
  // keeps the polling going.
  std::string status_of(const Json& answer) const {
    const Json* v = value::get(answer, "task_status");
    if (p_.compare == MsStatusCompare::Raw) {
      return v == nullptr ? "None" : value::text_form(*v);
    }
    return value::is_empty(v) ? std::string() : text::upper(value::text_form(*v));
  }

  // Raw goes back to the JSON value instead of `status`, because `status` is a text form: only a
  // string that equals the word exactly counts.
  bool is_success(const Json& answer, const std::string& status) const {
    if (p_.compare == MsStatusCompare::Raw) {
      const Json* v = value::get(answer, "task_status");
      return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == kSuccessWord;
    }
    return status == kSuccessWord;
  }

  // Same rule as is_success: under Raw a value that is not a string is never a failure.
  bool is_failure(const Json& answer, const std::string& status) const {
    if (p_.compare == MsStatusCompare::Raw) {
      const Json* v = value::get(answer, "task_status");
      return v != nullptr && v->is_string() && is_failure_word(v->get_ref<const std::string&>());
    }
    return is_failure_word(status);
  }

  // The profile and the client id are checked here, so callers notify without asking whether the
  // route sends notices.
  void notify(Json message) const {
    if (!p_.notices || t_.client_id.empty()) return;
    s_.hub.send_personal_message(message, t_.client_id);
  }
  Json notice(std::string_view status) const {
    return Json{{"type", "cloud_status"}, {"status", std::string(status)}, {"task_id", task_id_}};
  }

  // Waits before asking, so even a finished task takes one interval to answer. A failed poll that
  // is skipped still uses up its turn: under LogAndGoOn, 300 failures in a row end in time_out().
  Json poll() {
    for (int i = 0; i < p_.polls; ++i) {
      s_.clock.sleep(p_.wait_seconds);
      // Asked after the wait, so a stop during the sleep ends the task before another request goes
      // out.
      throw_if_cancelled(s_);
      Json answer;
      std::string status;
      try {
        answer = fetch_status();
        status = status_of(answer);
      } catch (const Error&) {
        // Errors with a status of their own and cancellations are not poll errors: they end the
        // request even under LogAndGoOn.
        throw;
      } catch (const providers::ImageTaskCancelled&) {
        throw;
      } catch (const std::exception& e) {
        // A transfer cut by the program stop is passed on too, and run() turns it into
        // ImageTaskCancelled.
        if (p_.poll_errors == MsPollErrors::EndRequest || cancelled_transfer(e)) throw;
        s_.console(std::string("MS polling error: ") + e.what());
        continue;
      }
      // The test for 0 must come first, or the modulo would divide by zero. An interval of 5
      // prints for polls 0, 5, 10 and so on.
      if (p_.poll_line_every > 0 && i % p_.poll_line_every == 0) {
        s_.console(std::string(p_.poll_line_head) + task_id_ + std::string(p_.poll_line_mid) + std::to_string(i) +
                   std::string(p_.poll_line_sep) + status);
      }
      // The success step runs once: its errors end the request on every route.
      if (is_success(answer, status)) return succeed(answer);
      // fail() does not return, so the code below sees only tasks still under way.
      if (is_failure(answer, status)) fail(answer, status);
      // Every fifth poll: with status "RUNNING" and i = 5 the notice reads "RUNNING (5/300)". The
      // last of 300 polls that reports is 295.
      if (i % 5 == 0) {
        Json progress = notice(status + " (" + std::to_string(i) + "/" + std::string(kProgressTotal) + ")");
        progress["progress"] = i;
        progress["total"] = 300;
        notify(std::move(progress));
      }
    }
    return time_out();
  }

  // poll() and store_image() catch std::exception, so the kind has to be recovered by a cast.
  static bool cancelled_transfer(const std::exception& e) {
    const auto* c = dynamic_cast<const http::ClientError*>(&e);
    return c != nullptr && c->kind() == http::ClientError::Kind::Cancelled;
  }

  // The browser is notified before the throw, as nothing here runs after it.
  [[noreturn]] void fail(const Json& answer, const std::string& status) const {
    notify(notice("FAILED"));
    if (p_.failure == MsFailureDetail::WholeAnswer) {
      throw http::upstream_failure(502, "ModelScope task failed: ", json::dump(answer), sent_);
    }
    std::string reason;
    // The first field that is not empty wins, in this order. A string is quoted without JSON
    // quotes: "message": "bad size" under FAILED gives the reason "bad size" after the prefix "MS
    // task FAILED: ". With no such field the whole answer is the reason.
    for (const char* key : {"error_info", "message", "detail"}) {
      const Json* v = value::get(answer, key);
      if (value::is_empty(v)) continue;
      reason = v->is_string() ? v->get<std::string>() : (v->is_structured() ? json::dump(*v) : value::text_form(*v));
      break;
    }
    if (reason.empty()) reason = json::dump(answer);
    throw http::upstream_failure(502, "MS task " + status + ": ", reason, sent_);
  }

  // Only PendingObject returns an ordinary answer; its task_id is what the poll route needs to
  // resume the task. The StepError becomes the guard's 400 in run(), while the 504 passes through
  // as it is. No case writes a history record.
  Json time_out() const {
    switch (p_.timeout) {
      case MsTimeout::PendingObject:
        notify(notice("TIMEOUT"));
        return Json{{"status", "timeout"}, {"task_id", task_id_}, {"message", "Task still pending"}};
      case MsTimeout::GuardError:
        throw StepError("Cloud generation timeout");
      case MsTimeout::GatewayTimeout:
        break;
    }
    throw Error(504, "MS 生图超时");
  }

  // A failed download does not fail the task: the service's own URL is returned in place of a
  // local one, both for an answer other than 200 and for an exception. Only a cancellation gets
  // out.
  std::string store_image(const std::string& url) const {
    try {
      if (auto local = store_modelscope_image(s_, url)) return *local;
    } catch (const std::exception& e) {
      if (cancelled_transfer(e)) throw providers::ImageTaskCancelled();
      if (p_.download_error_line) s_.console(std::string("Download error: ") + e.what());
    }
    return url;
  }

  Json succeed(const Json& answer) {
    const Json* images = value::get(answer, "output_images");
    // Tested left to right, so [0] is read only from an array that has an element. Further images
    // in the answer are ignored.
    if (images == nullptr || !images->is_array() || images->empty() || !(*images)[0].is_string()) {
      throw StepError("ModelScope task succeeded without output_images");
    }
    const std::string& named = (*images)[0].get_ref<const std::string&>();
    const Locations& loc = s_.config.locations();
    auto pictures = saved_pictures_in(loc);
    UnlessRecorded keep{pictures};  // a history that cannot be written leaves no picture behind
    const std::string url = store_image(named);
    pictures->stored(url, named);

    // One reading of the clock, so the record's timestamp and the time given to save_to_history
    // agree.
    const double now = timeutil::now_seconds();
    Json record{{"timestamp", now},
                {"prompt", p_.resumed_prompt ? "Resumed " + task_id_ : t_.prompt},
                {"images", Json::array({url})},
                {"type", std::string(p_.record_type)}};
    if (p_.record_model) record["model"] = t_.model;
    save_to_history(loc.history_file, s_.history_lock, record, now);
    // Set only after save_to_history has returned; a throw before this leaves it false, and `keep`
    // acts on that when it goes out of scope.
    keep.recorded = true;

    // Sent after the history is written, so a browser told of success can find the record.
    notify(notice("SUCCEED"));
    switch (p_.broadcast) {
      case MsBroadcast::None:
        break;
      // The record is captured by copy because the loop may run this after succeed() has returned.
      case MsBroadcast::HandOff:
        // Before the server has started there is no loop: no broadcast.
        diagnostics::hand_off(s_.loop, s_.hub,
                              [record](diagnostics::ConnectionManager& hub) { hub.broadcast_new_image(record); });
        break;
      case MsBroadcast::Await:
        // Offered to every socket before the answer goes out; a failure never reaches the answer.
        try {
          s_.hub.broadcast_new_image(record);
        } catch (const std::exception&) {
        }
        break;
    }
    Json reply{{"url", url}};
    if (p_.answer == MsAnswer::UrlAndTaskId) reply["task_id"] = task_id_;
    return reply;
  }

  const ModelScopeProfile& p_;
  const ModelScopeServices& s_;
  const ModelScopeTask& t_;
  // Starts as the request's id, empty on submitting routes until submit() fills it in.
  std::string task_id_;
  keys::Scrubber sent_;
};

}  // namespace

Json run_modelscope_task(const ModelScopeProfile& profile, const ModelScopeServices& services,
                         const ModelScopeTask& task) {
  return Exchange(profile, services, task).run();
}

// The bytes stream into an unclaimed file in the target folder, and the name is given last, after
// a 200. A return or throw before claim() therefore leaves nothing under a final name.
std::optional<std::string> store_modelscope_image(const ModelScopeServices& s, const std::string& url) {
  const Locations& loc = s.config.locations();
  const media::Storage storage = media::output_storage(loc, "output");
  files::NewFile file(storage.folder);
  // Built afresh instead of through exchange_request(), which would send the key to the image's
  // host.
  http::RequestOptions request = http::RequestOptions::get(url);
  request.timeouts = {s.download_timeout, s.download_timeout, s.download_timeout, std::chrono::milliseconds(0)};
  // A 302 thus counts as an answer other than 200: the result is nullopt, and store_image() falls
  // back to the service's URL.
  request.follow_redirects = false;
  request.guard = http::UrlGuard{s.server_port};
  request.accept_encoding = false;  // media: stored as sent, bounded as received
  const http::ClientResponse r = s.client.download(
      request, [&file](std::string_view chunk) { file.write(chunk); }, s.max_image_bytes,
      s.cancel != nullptr ? s.cancel->flag() : nullptr);
  // Anything but 200 (a redirect included) leaves no file: the unclaimed file goes with `file`.
  if (r.status != 200) return std::nullopt;
  // ".png" whatever the bytes are: the name is the one the front end and the history expect.
  const std::string name = file.claim([&] { return media::compact_media_filename(loc, "MV", ".png", "output"); });
  return media::output_url_for(name, "output");
}

}  // namespace morvat::generation
