/*
 * Computes where windows open and keeps their last size and place in a small JSON file. The
 * geometry functions work on plain rectangles, and the two that probe the screen turn an exception
 * into a log line and a fallback. The store picks its folder on first use; restore reads and
 * checks the file there, and persist merges new values over a record kept per window before
 * writing. One mutex guards the folder choice, the records and the file access, so
 * state_path_locked must be called with it held.
 */
#include "shell/window_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"

namespace morvat::shell {

namespace {

// The order matches the fields of WindowStateRecord, because parse_window_state fills the record
// by position from these keys.
constexpr std::string_view kMembers[] = {"width", "height", "x", "y"};

// Half of the room left over, which centres a window along one axis. A window larger than the area
// gives 0, so it starts at the left or top edge; 1920 with a size of 1612 gives 154.
int half_spare(std::int64_t area, std::int64_t size) {
  return static_cast<int>(std::max<std::int64_t>(0, (area - size) / 2));
}

void log_line(const LogFn& log, std::string_view line) {
  if (log) log(line);
}

std::string error_text(const std::exception& e) { return e.what(); }

// A stored member as an int: a finite number cut toward zero, or a text holding a whole
// decimal number. Anything else, or a value outside the int range, is refused.
int member_to_int(const Json& value, std::string_view key) {
  // Always throws; the int return type only lets the branches below write "return refuse(...)".
  auto refuse = [&](const std::string& why) -> int {
    throw std::runtime_error("invalid value for '" + std::string(key) + "': " + why);
  };
  // The range is compared before the cast, since converting a floating value that does not fit an
  // int is undefined behaviour.
  auto in_range = [&](long double v) -> int {
    if (v < static_cast<long double>(std::numeric_limits<int>::min()) ||
        v > static_cast<long double>(std::numeric_limits<int>::max())) {
      return refuse("out of range");
    }
    return static_cast<int>(v);
  };
  switch (value.type()) {
    case Json::value_t::number_integer:
      return in_range(static_cast<long double>(value.get<std::int64_t>()));
    case Json::value_t::number_unsigned:
      return in_range(static_cast<long double>(value.get<std::uint64_t>()));
    case Json::value_t::number_float: {
      double d = value.get<double>();
      // NaN would pass both comparisons in in_range, so it has to be turned away first.
      if (!std::isfinite(d)) return refuse("not a finite number");
      // The fraction is cut before the range check, so 2147483647.9 is still accepted as
      // 2147483647.
      return in_range(std::trunc(static_cast<long double>(d)));
    }
    case Json::value_t::string: {
      std::optional<std::int64_t> n = num::parse_int(value.get_ref<const std::string&>());
      if (!n) return refuse("not a whole number");
      return in_range(static_cast<long double>(*n));
    }
    default:
      return refuse(std::string("not a number (") + value.type_name() + ")");
  }
}

// Creates the folder and proves it writable with a synced probe file that is removed again.
void probe_folder(const fs::path& dir) {
  fs::create_directories(dir);
  if (!fs::is_directory(dir)) {
    throw std::system_error(std::make_error_code(std::errc::not_a_directory), dir.string());
  }
  const fs::path probe = dir / ".write-test";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), probe.string());
  int err = 0;
  // A short write may leave errno at zero; EIO then keeps err non-zero so that the failure is not
  // lost.
  if (::write(fd, "ok", 2) != 2) err = errno ? errno : EIO;
  // Some write errors surface only when the data is forced to the disk.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // The descriptor is closed whether or not the write worked, and a close error counts only when
  // nothing failed earlier, so the first cause is the one reported.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) throw std::system_error(err, std::generic_category(), probe.string());
  fs::remove(probe);
}

}  // namespace

// ---- geometry ----

WindowGeometry default_geometry(const WorkArea& area) {
  const std::int64_t ww = area.width, wh = area.height;
  const auto scaled = [](std::int64_t v, double f) {
    return static_cast<std::int64_t>(std::trunc(static_cast<double>(v) * f));
  };
  // Takes 84 % of the width but at least 1280, then caps it at 80 less than the area. The cap
  // itself stays at or above the minimum width, so on a very small area the window is larger than
  // the area. 1920 gives 1612; 1280 gives min(1280, 1200) = 1200.
  const std::int64_t width =
      std::min(std::max<std::int64_t>(1280, scaled(ww, 0.84)),
               std::max<std::int64_t>(kMainMinWidth, ww - 80));
  // The same rule with 88 %, 860 and a gap of 112: 1040 gives 915, while 800 gives min(860, 760) =
  // 760.
  const std::int64_t height =
      std::min(std::max<std::int64_t>(860, scaled(wh, 0.88)),
               std::max<std::int64_t>(kMainMinHeight, wh - 112));
  WindowGeometry g;
  g.width = static_cast<int>(width);
  g.height = static_cast<int>(height);
  g.position = WindowPosition{area.left + half_spare(ww, width), area.top + half_spare(wh, height)};
  return g;
}

WindowGeometry centered_in(const WorkArea& area, int width, int height) {
  return {width, height,
          WindowPosition{area.left + half_spare(area.width, width),
                         area.top + half_spare(area.height, height)}};
}

bool meets_any(const WindowGeometry& geometry, const std::vector<WorkArea>& areas) {
  // Without a position the window system does the placing, so there is nothing to be off-screen.
  if (!geometry.position) return true;
  // Edges are summed in 64 bits because a saved position may lie near the int limits.
  const std::int64_t x0 = geometry.position->x, y0 = geometry.position->y;
  const std::int64_t x1 = x0 + geometry.width, y1 = y0 + geometry.height;
  return std::any_of(areas.begin(), areas.end(), [&](const WorkArea& a) {
    const std::int64_t ax1 = std::int64_t{a.left} + a.width, ay1 = std::int64_t{a.top} + a.height;
    // Both axes must overlap, and the strict comparison leaves out rectangles that merely touch: a
    // window at x = 1920 does not meet an area that ends at 1920.
    return std::max<std::int64_t>(x0, a.left) < std::min(x1, ax1) &&
           std::max<std::int64_t>(y0, a.top) < std::min(y1, ay1);
  });
}

WindowGeometry window_geometry(const WorkAreaProbe& probe, const LogFn& log) {
  try {
    // Throwing inside the try sends an empty probe down the same path as a failing one, with a
    // readable reason in the log.
    if (!probe) throw std::runtime_error("no work area source");
    return default_geometry(probe());
  } catch (const std::exception& e) {
    log_line(log, "window geometry failed: " + error_text(e));
    return {kFallbackWidth, kFallbackHeight, std::nullopt};
  }
}

WindowGeometry centered_geometry(const WorkAreaProbe& probe, int width, int height,
                                 const LogFn& log) {
  try {
    if (!probe) throw std::runtime_error("no work area source");
    return centered_in(probe(), width, height);
  } catch (const std::exception& e) {
    log_line(log, "centered geometry failed: " + error_text(e));
    return {width, height, std::nullopt};
  }
}

// ---- the saved record ----

std::string format_window_state(const WindowStateRecord& r) {
  return "{\"width\": " + std::to_string(r.width) + ", \"height\": " + std::to_string(r.height) +
         ", \"x\": " + std::to_string(r.x) + ", \"y\": " + std::to_string(r.y) + "}";
}

std::string describe_window_state(const WindowStateRecord& r) {
  return "{'width': " + std::to_string(r.width) + ", 'height': " + std::to_string(r.height) +
         ", 'x': " + std::to_string(r.x) + ", 'y': " + std::to_string(r.y) + "}";
}

WindowStateRecord parse_window_state(std::string_view text) {
  if (!text::is_valid_utf8(text)) throw std::runtime_error("window state file is not valid UTF-8");
  json::ParseOptions options;
  options.reject_bom = true;
  const Json doc = json::parse(text, options);
  if (!doc.is_object()) throw std::runtime_error("window state is not a JSON object");
  int values[4];
  for (std::size_t i = 0; i < 4; ++i) {
    auto it = doc.find(std::string(kMembers[i]));
    if (it == doc.end()) throw std::runtime_error("missing key '" + std::string(kMembers[i]) + "'");
    values[i] = member_to_int(*it, kMembers[i]);
  }
  WindowStateRecord r{values[0], values[1], values[2], values[3]};
  // Only the size is judged here. A negative or far-off position passes, and restore checks it
  // against the screens.
  if (r.width < kMainMinWidth || r.height < kMainMinHeight) {
    throw std::runtime_error("saved size is below minimum window size");
  }
  return r;
}

// ---- the store ----

WindowStateStore::WindowStateStore(std::vector<fs::path> candidates, LogFn log)
    : candidates_(std::move(candidates)), log_(std::move(log)) {}

std::vector<fs::path> WindowStateStore::state_dirs(const fs::path& app_data_dir,
                                                   const fs::path& base_dir) {
  return {app_data_dir / "state", base_dir / "data" / "window-state"};
}

// Takes the lock for outside callers. Members that already hold it call state_path_locked
// directly, since std::mutex cannot be locked twice by one thread.
fs::path WindowStateStore::state_path() {
  std::lock_guard lock(mutex_);
  return state_path_locked();
}

fs::path WindowStateStore::state_path_locked() {
  // The first choice stands, the fallback below included, so a folder that becomes writable later
  // is not picked up by this store.
  if (dir_) return *dir_ / kWindowStateFileName;
  for (const fs::path& dir : candidates_) {
    // The try sits inside the loop so that one unusable folder only moves the search on to the
    // next.
    try {
      probe_folder(dir);
      dir_ = dir;
      log_line(log_, "window state directory writable: " + dir.string());
      return dir / kWindowStateFileName;
    } catch (const std::exception& e) {
      log_line(log_, "window state directory unavailable: " + dir.string() + ": " + error_text(e));
    }
  }
  // None passed: keep the last candidate anyway; reads and writes there fail and are logged.
  dir_ = candidates_.empty() ? fs::path(".") : candidates_.back();
  return *dir_ / kWindowStateFileName;
}

WindowGeometry WindowStateStore::restore(const WindowGeometry& defaults,
                                         const std::vector<WorkArea>& work_areas) {
  WindowStateRecord saved;
  try {
    std::string text;
    {
      // Held for the folder choice and the read, so neither overlaps a persist of this store;
      // parsing works on the local copy after the lock is released.
      std::lock_guard lock(mutex_);
      text = files::read_or_throw(state_path_locked());
    }
    saved = parse_window_state(text);
  } catch (const std::exception& e) {
    log_line(log_, "window state restore skipped: " + error_text(e));
    return defaults;
  }
  WindowGeometry g{saved.width, saved.height, WindowPosition{saved.x, saved.y}};
  // For example, a 1612 x 915 window saved at x = 2000 on a monitor now gone meets nothing on a
  // single 1920 x 1040 area at 0, 0, and is moved to (154, 62).
  if (!work_areas.empty() && !meets_any(g, work_areas)) {
    g = centered_in(work_areas.front(), saved.width, saved.height);
    log_line(log_, "window state position off-screen; centred at (" +
                       std::to_string(g.position->x) + ", " + std::to_string(g.position->y) + ")");
  }
  return g;
}

void WindowStateStore::persist(const WindowRef& window, const WindowStateValues& values) {
  WindowStateRecord merged;
  try {
    // The lock is released when the try block is left, before the closing log lines. It is held
    // while window.live runs, so that function must not call back into this store.
    std::unique_lock lock(mutex_);
    if (window.uid.empty()) throw std::runtime_error("window has no identifier");
    std::optional<WindowStateRecord> known;
    if (auto it = remembered_.find(window.uid); it != remembered_.end()) known = it->second;

    // Chooses each member in turn: given, then remembered, then live. A record holds all four
    // members, so once a window has one its live values are no longer asked. Moving a window
    // remembered as 1612 x 915 at 154, 62 to 300, 200 stores 1612 x 915 at 300, 200.
    auto pick = [&](const std::optional<int>& given, int WindowStateRecord::*member,
                    WindowMember which) -> int {
      if (given) return *given;
      if (known) return (*known).*member;
      if (!window.live) throw std::runtime_error("window size and position cannot be read");
      return window.live(which);
    };
    merged.width = pick(values.width, &WindowStateRecord::width, WindowMember::Width);
    merged.height = pick(values.height, &WindowStateRecord::height, WindowMember::Height);
    merged.x = pick(values.x, &WindowStateRecord::x, WindowMember::X);
    merged.y = pick(values.y, &WindowStateRecord::y, WindowMember::Y);
    // Remembered before the write, so that after a failed write the next save still starts from
    // the newest values.
    remembered_[window.uid] = merged;

    files::write_atomic(state_path_locked(), format_window_state(merged));
  } catch (const std::exception& e) {
    log_line(log_, "window state save failed: " + error_text(e));
    // Leaves here so that the "saved" line appears only after a successful write.
    return;
  }
  log_line(log_, "window state saved: " + describe_window_state(merged));
}

std::optional<WindowStateRecord> WindowStateStore::remembered(const std::string& uid) const {
  std::lock_guard lock(mutex_);
  if (auto it = remembered_.find(uid); it != remembered_.end()) return it->second;
  return std::nullopt;
}

}  // namespace morvat::shell
