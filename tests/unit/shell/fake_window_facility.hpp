#pragma once
// A window facility for tests: windows are records, the GUI loop runs a scenario the test
// supplies (fire events, call bridges, close windows) while the loop's start callback runs on
// its own thread, as the real facility does it.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_facility.hpp"

namespace morvat::test {

class FakeWindow final : public platform::Window {
 public:
  explicit FakeWindow(std::string uid, platform::WindowOptions options)
      : uid_(std::move(uid)), options_(std::move(options)) {}

  std::string uid() const override { return uid_; }
  int width() const override { return options_.width; }
  int height() const override { return options_.height; }
  int x() const override { return options_.position ? options_.position->x : 0; }
  int y() const override { return options_.position ? options_.position->y : 0; }
  void show() override { ++shows; }
  void restore() override { ++restores; }
  void destroy() override { ++destroys; }
  void set_events(platform::WindowEvents events) override { events_ = std::move(events); }

  const platform::WindowOptions& options() const { return options_; }
  const platform::WindowEvents& events() const { return events_; }

  // The events as the facility would deliver them.
  void fire_loaded() { if (events_.loaded) events_.loaded(*this); }
  void fire_closing() { if (events_.closing) events_.closing(*this); }
  void fire_closed() { if (events_.closed) events_.closed(*this); }
  // What the user's close does: closing, then closed.
  void user_close() {
    fire_closing();
    fire_closed();
  }

  std::atomic<int> shows{0};
  std::atomic<int> restores{0};
  std::atomic<int> destroys{0};

 private:
  std::string uid_;
  platform::WindowOptions options_;
  platform::WindowEvents events_;
};

class FakeWindowFacility final : public platform::WindowFacility {
 public:
  // One scenario per run() call, in order; it receives the windows created for that loop.
  using Scenario = std::function<void(std::vector<std::shared_ptr<FakeWindow>>& windows)>;

  std::optional<std::string> unavailable = std::nullopt;
  bool fail_create = false;
  std::vector<Scenario> scenarios;

  std::optional<std::string> unavailable_reason() override { return unavailable; }
  void set_app_id(std::string_view id) override { app_id = std::string(id); }
  platform::DisplayMetrics& display() override { return display_; }
  std::shared_ptr<platform::Window> create_window(const platform::WindowOptions& options) override;
  void run(const platform::LoopOptions& options) override;
  void invoke(std::function<void()> task) override { task(); }

  // Every window ever created, and the options of every loop, in order.
  std::vector<std::shared_ptr<FakeWindow>> windows() const;
  std::vector<platform::LoopOptions> loops() const;
  std::string app_id;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeWindow>> all_;
  std::vector<std::shared_ptr<FakeWindow>> pending_;
  std::vector<platform::LoopOptions> loops_;
  std::size_t next_scenario_ = 0;
  platform::NoDisplayMetrics display_;
};

}  // namespace morvat::test
