#pragma once
// What the window geometry needs to know about the screen: the primary monitor's work area (the
// screen less panels and task bars) and, as the fallback, the primary screen's size.
#include <optional>
#include <vector>

namespace morvat::platform {

struct Rect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

struct Size {
  int width = 0;
  int height = 0;
};

class DisplayMetrics {
 public:
  virtual ~DisplayMetrics() = default;
  // The work area; nullopt when the system does not report one (the caller then uses the
  // screen size at origin 0, 0).
  virtual std::optional<Rect> work_area() = 0;
  // The primary screen's size; nullopt when there is no display at all.
  virtual std::optional<Size> screen_size() = 0;
  // The work area of every monitor, the primary one first; empty when unknown.
  virtual std::vector<Rect> all_work_areas() {
    if (auto area = work_area()) return {*area};
    return {};
  }
};

// No display: neither value is known.
class NoDisplayMetrics final : public DisplayMetrics {
 public:
  std::optional<Rect> work_area() override { return std::nullopt; }
  std::optional<Size> screen_size() override { return std::nullopt; }
};

}  // namespace morvat::platform
