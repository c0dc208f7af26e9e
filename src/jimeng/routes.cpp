#include "jimeng/routes.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/text.hpp"
#include "http/binding.hpp"
#include "http/error.hpp"
#include "models/cloud.hpp"
#include "models/schema.hpp"

namespace morvat::jimeng {

namespace {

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
  Json raw = run_jimeng_cli(ctx, args, ctx.waits.account, true);
  std::string help = raw.value("_stdout", "");
  const std::string err = raw.value("_stderr", "");
  if (!err.empty()) help = std::string(text::trim(help + "\n" + err));
  return http::Response::json(Json{{"success", true}, {"command", command}, {"text", help}, {"raw", std::move(raw)}});
}

}  // namespace morvat::jimeng
