/*
 * Turns HTTP requests into runs of the tool and wraps the outcome as JSON. The account handlers
 * pass fixed arguments to run_jimeng_cli, and the help handler passes one checked sub-command. The
 * query handler has two stages: asking for the task, whose errors leave the handler unchanged, and
 * storing its media, whose errors become a "pending" or "failed" status in a normal reply.
 */
#include "jimeng/routes.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/text.hpp"
#include "core/value.hpp"
#include "http/binding.hpp"
#include "http/error.hpp"
#include "http/outside_calls.hpp"
#include "jimeng/outputs.hpp"
#include "jimeng/pending_error.hpp"
#include "models/cloud.hpp"
#include "models/schema.hpp"

namespace morvat::jimeng {

namespace {

// The help request can put only these exact words on the command line. The empty entry lets ""
// through, which asks for the general help.
constexpr std::array<std::string_view, 14> kHelpCommands = {
    "",           "login",       "logout",       "user_credit",      "text2image",       "image2image",  "image_upscale",
    "text2video", "image2video", "frames2video", "multiframe2video", "multimodal2video", "query_result", "list_task"};

http::Response success_with(Json raw) {
  return http::Response::json(Json{{"success", true}, {"raw", std::move(raw)}});
}

}  // namespace

http::Response jimeng_credit(const RunnerContext& ctx) {
  return success_with(run_jimeng_cli(ctx, {"user_credit"}, ctx.waits.account));
}

http::Response jimeng_logout(const RunnerContext& ctx) {
  return success_with(run_jimeng_cli(ctx, {"logout"}, ctx.waits.account));
}

http::Response jimeng_help(http::Request& request, const RunnerContext& ctx) {
  http::Binder binder(request);
  const std::optional<models::JimengHelpRequest> body =
      binder.body<models::JimengHelpRequest>(models::validator<models::JimengHelpRequest>(models::Limits{}));
  binder.finish();
  const std::string command(text::trim(body->command));
  if (std::find(kHelpCommands.begin(), kHelpCommands.end(), command) == kHelpCommands.end()) {
    throw http::Error(400, "不支持的帮助命令");
  }
  std::vector<std::string> args;
  if (!command.empty()) args.push_back(command);
  args.emplace_back("-h");
  // Help output is plain text, so the raw mode skips the JSON search and answers just the two
  // streams.
  Json raw = run_jimeng_cli(ctx, args, ctx.waits.account, true);
  std::string help = raw.value("_stdout", "");
  const std::string err = raw.value("_stderr", "");
  // Stdout "A" and stderr "B" give "A\nB". With an empty stdout the trim removes the leading line
  // break; without stderr, stdout stays untrimmed.
  if (!err.empty()) help = std::string(text::trim(help + "\n" + err));
  return http::Response::json(Json{{"success", true}, {"command", command}, {"text", help}, {"raw", std::move(raw)}});
}

http::Response jimeng_query_media(http::Request& request, const JimengCall& call) {
  http::Binder binder(request);
  const std::optional<models::JimengQueryMediaRequest> body =
      binder.body<models::JimengQueryMediaRequest>(models::validator<models::JimengQueryMediaRequest>(models::Limits{}));
  binder.finish();
  const std::string submit_id(text::trim(body->submit_id));
  if (submit_id.empty()) throw http::Error(400, "缺少 submit_id");
  std::string kind = text::lower(text::trim(body->kind.empty() ? std::string("image") : body->kind));
  // " Video " has become "video" by now, while a kind of blanks has become "" and falls back to
  // "image" here.
  if (kind != "image" && kind != "video" && kind != "audio") kind = "image";

  // Kept outside the try block so that a failed query is an HTTP error and not a "failed" task.
  QueriedTask task = jimeng_query_result(call, submit_id, kind);
  Json out{{"status", ""}, {"submit_id", submit_id}, {"kind", kind}};
  try {
    // The right side is evaluated before the key is created, so a throw while storing leaves no
    // "urls" in the reply.
    out["urls"] = jimeng_store_queried(call, task, kind);
    out["status"] = "succeeded";
  } catch (const JimengPendingError& pending) {
    out["status"] = "pending";
    out["queue_info"] = pending.queue_info();
    out["message"] = pending_message(pending);
  } catch (const Error& failure) {
    // Not the task's failure: a download the stop cut, a refused run.
    if (is_run_refusal(failure)) throw;
    http::refuse_if_stopping(call.cancel);
    std::string detail = failure.detail().is_string() ? failure.detail().get<std::string>() : value::text_form(failure.detail());
    out["status"] = "failed";
    out["error"] = detail.empty() ? std::string(failure.what()) : detail;
  }
  return http::Response::json(out);
}

}  // namespace morvat::jimeng
