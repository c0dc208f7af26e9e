#include "shell/shell_state.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <cstdlib>
#include <typeinfo>

#include <string>
#include <utility>

#include "core/time.hpp"

namespace morvat::shell {

namespace {

void name_this_thread(const std::string& name) {
  // Linux keeps 15 characters of a thread name.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

std::string describe_exception(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return std::string(status == 0 && name ? name.get() : mangled) + ": " + e.what();
}

void msgbox(const ShellServices& services, std::string_view text, platform::MessageIcon icon,
            std::string_view title) {
  if (services.message_box.show(text, title, icon)) return;
  try {
    if (services.err) services.err(std::string(title) + ": " + std::string(text));
  } catch (...) {
  }
  services.log.write("message box not shown (no display): " + std::string(text));
}

DaemonThread::~DaemonThread() {
  if (!thread_.joinable()) return;
  // The thread itself may drop the last owner of this object as its closure ends: it cannot
  // join itself, so it is left to finish on its own.
  if (alive() || thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // a daemon: the process does not wait for it
  } else {
    thread_.join();
  }
}

void DaemonThread::start(std::string name, std::function<void()> body, const http::ThreadStart& start) {
  {
    std::lock_guard lock(mutex_);
    started_ = true;
  }
  const std::string shown = name;
  auto run = [this, name = std::move(name), body = std::move(body)] {
    name_this_thread(name);
    try {
      body();
    } catch (...) {
      // The body reports its own failures; nothing may escape a thread.
    }
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    ended_cv_.notify_all();
  };
  try {
    thread_ = http::start_named_thread(start, shown, std::move(run));
  } catch (...) {
    // Marked first so that a thread that starts reads as alive from its first instant; one that
    // never started is no daemon that anyone may wait for.
    {
      std::lock_guard lock(mutex_);
      started_ = false;
    }
    ended_cv_.notify_all();
    throw;
  }
  std::lock_guard lock(mutex_);
  id_ = thread_.get_id();
}

bool DaemonThread::alive() const {
  std::lock_guard lock(mutex_);
  return started_ && !ended_;
}

bool DaemonThread::is_current() const {
  std::lock_guard lock(mutex_);
  return started_ && id_ == std::this_thread::get_id();
}

bool DaemonThread::wait_for(milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return ended_cv_.wait_for(lock, timeout, [this] { return ended_ || !started_; });
}

std::shared_ptr<platform::Window> ShellState::main_window() const {
  std::lock_guard lock(windows_mutex_);
  return main_window_;
}

void ShellState::set_main_window(std::shared_ptr<platform::Window> window) {
  std::lock_guard lock(windows_mutex_);
  main_window_ = std::move(window);
}

std::shared_ptr<platform::Window> ShellState::splash_window() const {
  std::lock_guard lock(windows_mutex_);
  return splash_window_;
}

void ShellState::set_splash_window(std::shared_ptr<platform::Window> window) {
  std::lock_guard lock(windows_mutex_);
  splash_window_ = std::move(window);
}

bool ShellState::backend_alive() const {
  return server_state.thread && server_state.thread->alive();
}

std::string fresh_url(std::uint16_t port, std::string_view path) {
  const auto seconds = timeutil::now_ms() / 1000;
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path) +
         "?fresh=1&t=" + std::to_string(seconds);
}

}  // namespace morvat::shell
