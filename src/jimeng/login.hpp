#pragma once
// The interactive login of the Jimeng tool: one login child at a time, whose output lines are
// collected while it runs so that the start and status routes can show the tool's text and the
// QR link in it. The App owns one LoginSession. Lines of a replaced child are dropped (each start
// takes a new generation number); each text is capped at 1 MiB; a login child lives at most
// `JimengWaits::login_lifetime`. Never logged: the texts hold the account's QR link.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/json.hpp"
#include "http/outside_calls.hpp"
#include "jimeng/runner.hpp"
#include "platform/process.hpp"

namespace morvat::jimeng {

// The QR link in a text: web links first, then dreamina:// links, then data:image/ links (exact
// case, up to white space, quotes or angle brackets); the first that mentions login or qr (any
// case) or is a tool or data link, else the first link, else "".
std::string jimeng_login_qr_from_text(std::string_view text);

class LoginSession {
 public:
  // The watchdog thread starts here, through `start_thread` (std::thread when empty); throws
  // http::ThreadStartError, naming it, when it cannot.
  explicit LoginSession(const http::ThreadStart& start_thread = {});
  ~LoginSession();  // ends a running login child
  LoginSession(const LoginSession&) = delete;
  LoginSession& operator=(const LoginSession&) = delete;

  // POST /api/jimeng/login/start: ends a running login, starts "login --headless", lets it talk
  // for waits.login_settle (once more with "login --debug" when it quit at once refusing an
  // option) and answers {success, running, text, qr_url, started_at}. 400 "未找到 dreamina CLI"
  // without a tool, 400 "未找到即梦 CLI：<exe>" when the program does not exist; 503
  // (http::work_refusal) when no thread can be started for the new login's output or for a retry's,
  // before the running login is touched; 503 "服务正在关闭" when the program's stop cuts the wait (the new
  // login is ended then, so it reads as not running). Starts are serialised; the record's lock
  // is never held across the waits.
  Json start(const RunnerContext& ctx);
  // GET /api/jimeng/login/status: {success, running, logged_in, text, qr_url, raw}; when no login
  // runs, user_credit (waits.login_check) decides logged_in. Once the program stops (ctx.cancel
  // up), a check that fails answers 503 "服务正在关闭", never "logged out".
  Json status(const RunnerContext& ctx);
  // Whether a login child runs now.
  bool running() const;

 private:
  void launch(const RunnerContext& ctx, const std::string& executable, const char* mode,
              platform::RunningProcess::Reader reader);
  std::string login_text() const;  // under mutex_
  // The stop cut a start's settle wait: its login ends and the start answers the stop.
  [[noreturn]] void end_cut_login();
  void watch();                    // ends a login child past its lifetime

  std::mutex start_mutex_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<platform::RunningProcess> proc_;
  std::string stdout_;
  std::string stderr_;
  double started_at_ = 0.0;
  std::uint64_t generation_ = 0;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool stopping_ = false;
  std::thread watchdog_;
};

}  // namespace morvat::jimeng
