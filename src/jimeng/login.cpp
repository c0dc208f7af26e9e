#include "jimeng/login.hpp"

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/error.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "http/outside_calls.hpp"

namespace morvat::jimeng {

namespace {

constexpr std::size_t kTextCap = 1u << 20;

void append_capped(std::string& to, std::string_view piece) {
  const std::size_t room = to.size() < kTextCap ? kTextCap - to.size() : 0;
  if (piece.size() > room) {
    std::size_t n = room;
    while (n > 0 && (static_cast<unsigned char>(piece[n]) & 0xC0) == 0x80) --n;  // whole characters only
    piece = piece.substr(0, n);
  }
  to.append(piece);
}

// Sleeps `d` in short slices; false when the program stops meanwhile.
bool pause(std::chrono::milliseconds d, const std::atomic<bool>* cancel) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (cancel != nullptr && cancel->load()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
  }
  return true;
}

// The reader of a new login's output, started before anything else: without a thread for it
// the start is refused as any work without one, and the running login is left as it was.
platform::RunningProcess::Reader login_reader(const RunnerContext& ctx) {
  try {
    return platform::RunningProcess::Reader();
  } catch (const std::system_error&) {
    throw http::work_refusal(ctx.cancel != nullptr && ctx.cancel->load());
  }
}

}  // namespace

std::string jimeng_login_qr_from_text(std::string_view text_in) {
  static const Regex web("https?://[^\\s\"'<>]+");
  static const Regex tool("dreamina://[^\\s\"'<>]+");
  static const Regex data("data:image/[^\\s\"'<>]+");
  std::vector<std::string> candidates;
  for (const Regex* pattern : {&web, &tool, &data}) {
    for (const auto& m : pattern->find_all(text_in)) candidates.emplace_back(m.group());
  }
  for (const std::string& c : candidates) {
    const std::string low = text::lower(c);
    if (low.find("login") != std::string::npos || low.find("qr") != std::string::npos ||
        text::starts_with(c, "data:image") || text::starts_with(c, "dreamina://")) {
      return c;
    }
  }
  return candidates.empty() ? std::string() : candidates.front();
}

// Made with the App: a start that cannot have the watchdog ends, naming it.
LoginSession::LoginSession(const http::ThreadStart& start_thread)
    : watchdog_(http::start_named_thread(start_thread, "jimeng-login-watchdog", [this] { watch(); })) {}

LoginSession::~LoginSession() {
  std::unique_ptr<platform::RunningProcess> last;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    last = std::move(proc_);
  }
  changed_.notify_all();
  watchdog_.join();
  last.reset();  // outside the lock: its reader may still be waiting for it
}

void LoginSession::watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (proc_ && std::chrono::steady_clock::now() >= deadline_) {
      proc_->terminate();
      deadline_ = std::chrono::steady_clock::time_point::max();
      continue;
    }
    if (deadline_ == std::chrono::steady_clock::time_point::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, deadline_);
    }
  }
}

std::string LoginSession::login_text() const {
  std::string out;
  for (const std::string* part : {&stdout_, &stderr_}) {
    const std::string_view t = text::trim(*part);
    if (t.empty()) continue;
    if (!out.empty()) out += '\n';
    out += t;
  }
  return std::string(text::trim(out));
}

void LoginSession::launch(const RunnerContext& ctx, const std::string& executable, const char* mode,
                          platform::RunningProcess::Reader reader) {
  const Launch how = prepare_launch(ctx, {"login", mode});
  std::unique_ptr<platform::RunningProcess> old;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    old = std::move(proc_);
    stdout_.clear();
    stderr_.clear();
    started_at_ = timeutil::now_seconds();
    deadline_ = std::chrono::steady_clock::time_point::max();
    generation = ++generation_;
  }
  old.reset();  // ended already; its reader finishes outside the lock

  const Config* config = ctx.config;
  auto on_line = [this, config, generation](std::string_view line, bool from_stderr) {
    std::string piece = decode_cli_line(line, jimeng_use_wsl(*config), from_stderr);
    if (piece.empty()) return;
    // Each standard-error line keeps a line break, so a link there ends where its line ends.
    if (from_stderr) piece += '\n';
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;  // a replaced login's late lines
    append_capped(from_stderr ? stderr_ : stdout_, piece);
  };
  platform::ProcessOptions run;
  run.argv = how.argv;
  run.env = how.env;
  run.working_dir = config->locations().base_dir;
  run.max_output_bytes = kTextCap;
  std::unique_ptr<platform::RunningProcess> child;
  try {
    child = std::make_unique<platform::RunningProcess>(run, on_line, std::move(reader));
  } catch (const std::exception&) {
    throw_tool_start_failure(executable);
  }
  {
    std::lock_guard lock(mutex_);
    proc_ = std::move(child);
    deadline_ = std::chrono::steady_clock::now() + ctx.waits.login_lifetime;
  }
  changed_.notify_all();
}

void LoginSession::end_cut_login() {
  {
    std::lock_guard lock(mutex_);
    if (proc_) proc_->terminate();
  }
  throw http::work_refusal(true);
}

Json LoginSession::start(const RunnerContext& ctx) {
  std::lock_guard serial(start_mutex_);
  // Both readers (the second for a retry with --debug) are taken before the running login is
  // touched, so a start refused for want of a thread leaves that login as it was; one unused ends
  // with the start.
  platform::RunningProcess::Reader reader = login_reader(ctx);
  platform::RunningProcess::Reader retry_reader = login_reader(ctx);
  {
    std::lock_guard lock(mutex_);
    if (proc_) proc_->terminate();
  }
  const std::string executable = jimeng_cli_executable(*ctx.config);
  if (executable.empty()) throw Error(400, "未找到 dreamina CLI");

  launch(ctx, executable, "--headless", std::move(reader));
  if (!pause(ctx.waits.login_settle, ctx.cancel)) end_cut_login();
  bool refused_option = false;
  {
    std::lock_guard lock(mutex_);
    const std::optional<int> code = proc_ ? proc_->exit_code() : std::nullopt;
    const std::string low = text::lower(login_text());
    refused_option = code && *code != 0 &&
                     (low.find("unknown") != std::string::npos || low.find("no such option") != std::string::npos);
  }
  if (refused_option) {
    launch(ctx, executable, "--debug", std::move(retry_reader));
    if (!pause(ctx.waits.login_settle, ctx.cancel)) end_cut_login();
  }

  std::lock_guard lock(mutex_);
  const std::string text = login_text();
  return Json{{"success", true},
              {"running", proc_ != nullptr && proc_->running()},
              {"text", text},
              {"qr_url", jimeng_login_qr_from_text(text)},
              {"started_at", started_at_}};
}

bool LoginSession::running() const {
  std::lock_guard lock(mutex_);
  return proc_ != nullptr && proc_->running();
}

Json LoginSession::status(const RunnerContext& ctx) {
  bool running = false;
  std::string text;
  {
    std::lock_guard lock(mutex_);
    running = proc_ != nullptr && proc_->running();
    text = login_text();
  }
  bool logged_in = false;
  Json raw = nullptr;
  if (!running) {
    try {
      raw = run_jimeng_cli(ctx, {"user_credit"}, ctx.waits.login_check);
      logged_in = true;
    } catch (const Error&) {
      // A check the stop cut or refused says nothing of the login.
      http::refuse_if_stopping(ctx.cancel);
      raw = nullptr;
    }
  }
  return Json{{"success", true}, {"running", running},          {"logged_in", logged_in},
              {"text", text},    {"qr_url", jimeng_login_qr_from_text(text)}, {"raw", std::move(raw)}};
}

}  // namespace morvat::jimeng
