#pragma once
// Where the native windows open, and the main window's size and place remembered from one run to
// the next in "window-state.json". Everything here is best effort: no operation fails towards its
// caller; a failure becomes one launch-log line and a fallback value is used.
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvat::shell {

namespace fs = std::filesystem;

// The smallest main window; a saved size below it makes the saved state unusable.
inline constexpr int kMainMinWidth = 1180;
inline constexpr int kMainMinHeight = 760;
// Used when the screens cannot be asked at all.
inline constexpr int kFallbackWidth = 1280;
inline constexpr int kFallbackHeight = 860;

inline constexpr std::string_view kWindowStateFileName = "window-state.json";

// A rectangle of the desktop that windows may use (the screen less panels and task bars).
struct WorkArea {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

struct WindowPosition {
  int x = 0;
  int y = 0;
  bool operator==(const WindowPosition&) const = default;
};

// Size and optional place of a window; no position lets the window system place it.
struct WindowGeometry {
  int width = 0;
  int height = 0;
  std::optional<WindowPosition> position;
  bool operator==(const WindowGeometry&) const = default;
};

// One launch-log line (the logger adds the time stamp). Must not throw.
using LogFn = std::function<void(std::string_view)>;

// The primary monitor's work area; throws when the screens cannot be asked.
using WorkAreaProbe = std::function<WorkArea()>;

// ---- geometry (pure) ----

// The default main window for a work area: about 84 % x 88 % of it, never below the minimum size,
// centred, and never starting left of or above the work area.
WindowGeometry default_geometry(const WorkArea& area);
// A fixed-size window centred in the work area (left/top edge when it does not fit).
WindowGeometry centered_in(const WorkArea& area, int width, int height);
// True when the window rectangle shares at least one pixel with one of the areas.
bool meets_any(const WindowGeometry& geometry, const std::vector<WorkArea>& areas);

// ---- geometry with the launcher's fallbacks ----

// default_geometry of the probed work area; on failure logs "window geometry failed: ..." and
// gives 1280 x 860 without a position.
WindowGeometry window_geometry(const WorkAreaProbe& probe, const LogFn& log);
// centered_in the probed work area; on failure logs "centered geometry failed: ..." and gives the
// size without a position.
WindowGeometry centered_geometry(const WorkAreaProbe& probe, int width, int height,
                                 const LogFn& log);

// ---- the saved record ----

// The remembered size and place of one window, in memory and in the file.
struct WindowStateRecord {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  bool operator==(const WindowStateRecord&) const = default;
};

// `{"width": 1612, "height": 915, "x": 154, "y": 62}`: one line, no line break at the end.
std::string format_window_state(const WindowStateRecord& record);
// `{'width': 1612, 'height': 915, 'x': 154, 'y': 62}`, as the launch log shows a record.
std::string describe_window_state(const WindowStateRecord& record);
// Reads a saved file: a UTF-8 JSON object (no byte-order mark) with the four keys; other keys are
// ignored. A value is a finite number (a fraction is cut toward zero) or a text holding a whole
// decimal number; booleans, null, lists and objects are refused, as is a value outside the int
// range. A size below the minimum is refused with "saved size is below minimum window size".
// Throws std::runtime_error with the reason.
WindowStateRecord parse_window_state(std::string_view text);

// The four members a save may be given; an absent one keeps the remembered value.
struct WindowStateValues {
  std::optional<int> width;
  std::optional<int> height;
  std::optional<int> x;
  std::optional<int> y;
};

enum class WindowMember { Width, Height, X, Y };

// What the saver needs of a window: its identifier and its current size and place. `live` is
// asked only for a member that was neither given nor remembered, and may throw.
struct WindowRef {
  std::string uid;
  std::function<int(WindowMember)> live;
};

// ---- the store ----

// The process's one keeper of "window-state.json": the chosen state folder, the remembered record
// of every window saved in this process, and the lock that serialises merges and file writes.
class WindowStateStore {
 public:
  // `candidates`: state folders in order of preference (see state_dirs). The last one is used,
  // uncreated, when none is writable.
  WindowStateStore(std::vector<fs::path> candidates, LogFn log);

  // The state folders: "state" in the application data folder, then "data/window-state" in the
  // program folder.
  static std::vector<fs::path> state_dirs(const fs::path& app_data_dir, const fs::path& base_dir);

  // The file's path in the first folder that can be created and written (probed once with a
  // ".write-test" file; the choice is kept for the life of the store).
  fs::path state_path();

  // The saved geometry when the file is usable, else `defaults` (one "window state restore
  // skipped: ..." line). A saved position whose rectangle meets none of `work_areas` (the first is
  // the primary monitor's) is replaced by the saved size centred in the primary work area, so a
  // window never opens off-screen after a monitor went away; an empty list keeps it as saved.
  WindowGeometry restore(const WindowGeometry& defaults, const std::vector<WorkArea>& work_areas);

  // Merges the given values over the window's remembered record (live values only for members
  // neither given nor remembered), remembers the result and writes it atomically. Never throws;
  // a failure is one "window state save failed: ..." line and leaves the old file in place.
  void persist(const WindowRef& window, const WindowStateValues& values);

  // Entry points for the window's close handlers and its resized and moved events.
  void save(const WindowRef& window) { persist(window, {}); }
  void on_resized(const WindowRef& window, int width, int height) {
    persist(window, {width, height, std::nullopt, std::nullopt});
  }
  void on_moved(const WindowRef& window, int x, int y) {
    persist(window, {std::nullopt, std::nullopt, x, y});
  }

  // The remembered record of a window, if it was saved in this process.
  std::optional<WindowStateRecord> remembered(const std::string& uid) const;

 private:
  fs::path state_path_locked();

  const std::vector<fs::path> candidates_;
  const LogFn log_;
  mutable std::mutex mutex_;
  std::optional<fs::path> dir_;                          // chosen once
  std::map<std::string, WindowStateRecord> remembered_;  // by window identifier; never shrinks
};

}  // namespace morvat::shell
