/*
 * Checks how a window's size and position are computed, parsed, saved and restored, using scripted
 * work areas and fake windows instead of a real display. The pure functions run against tables of
 * input and expected output. The store tests work in a temporary folder: persist, on_resized or
 * on_moved goes in, and the test then looks at the JSON file, the captured log lines or the number
 * of live reads. The store remembers a record per window uid, so calls within one test build on
 * each other and their order matters.
 */
#include "shell/window_state.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace morvat::shell {
namespace {

using test::TempDir;

// Log sink that keeps lines in arrival order, so a test can check the newest with back() or count
// those with a given prefix.
struct LogLines {
  std::mutex mutex;
  std::vector<std::string> lines;
  // The returned function captures this, so the LogLines object must outlive the store that holds
  // it.
  LogFn fn() {
    return [this](std::string_view line) {
      // The two threads of the last store test share one sink, and unguarded emplace_back calls on
      // the same vector would be a data race.
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
  }
  int count_starting(std::string_view prefix) {
    std::lock_guard lock(mutex);
    int n = 0;
    // With start position 0, rfind can match at index 0 only, which makes it a starts-with test.
    // The bool adds 1 or 0.
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};

// The lambda owns a copy of live, but reads is a raw pointer, so the counter must outlive the
// WindowRef. One member asked for is one read, which lets a test show whether a value came from
// the window or from the store's memory.
WindowRef live_window(std::string uid, WindowStateRecord live, int* reads = nullptr) {
  return {std::move(uid), [live, reads](WindowMember m) {
            if (reads) ++*reads;
            switch (m) {
              case WindowMember::Width: return live.width;
              case WindowMember::Height: return live.height;
              case WindowMember::X: return live.x;
              case WindowMember::Y: return live.y;
            }
            // Reached only by a value outside the four cases, where the lambda would otherwise end
            // without returning an int.
            return 0;
          }};
}

TEST(WindowGeometry, DefaultForWorkAreas) {
  struct Row {
    WorkArea area;
    WindowGeometry expected;
  };
  // The first row fits 84% of the width and 88% of the height, cut to whole pixels: 1612.8 gives
  // 1612 and 915.2 gives 915, then (1920 - 1612) / 2 = 154. Smaller areas show the limits: 1280
  // wide leaves 1200, 900 high leaves 788, and the size does not drop below 1180x760 even when the
  // area is smaller. A position is offset by the area's own origin: 62 + (1858 - 1560) / 2 = 211.
  const Row rows[] = {
      {{0, 0, 1920, 1040}, {1612, 915, WindowPosition{154, 62}}},
      {{0, 0, 1920, 1032}, {1612, 908, WindowPosition{154, 62}}},
      {{62, 0, 1858, 1080}, {1560, 950, WindowPosition{211, 65}}},
      {{0, 0, 2560, 1400}, {2150, 1232, WindowPosition{205, 84}}},
      {{0, 0, 1536, 816}, {1290, 760, WindowPosition{123, 28}}},
      {{0, 0, 1500, 980}, {1280, 862, WindowPosition{110, 59}}},
      {{0, 0, 1400, 900}, {1280, 788, WindowPosition{60, 56}}},
      {{0, 0, 1366, 728}, {1280, 760, WindowPosition{43, 0}}},
      {{0, 0, 1280, 680}, {1200, 760, WindowPosition{40, 0}}},
      {{0, 0, 1024, 728}, {1180, 760, WindowPosition{0, 0}}},
      {{0, 0, 0, 0}, {1180, 760, WindowPosition{0, 0}}},
      // The whole screen when the work area cannot be asked.
      {{0, 0, 1920, 1080}, {1612, 950, WindowPosition{154, 65}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.area.left) + "," + std::to_string(row.area.width) + "x" +
                 std::to_string(row.area.height));
    EXPECT_EQ(default_geometry(row.area), row.expected);
  }
}

TEST(WindowGeometry, SplashCentringAndFallbacks) {
  // (1920 - 640) / 2 = 640 and (1040 - 420) / 2 = 310.
  EXPECT_EQ(centered_in({0, 0, 1920, 1040}, 640, 420), (WindowGeometry{640, 420, WindowPosition{640, 310}}));
  // The area is smaller than the splash both ways, so centring would give a start left of and
  // above it. The area's top-left corner is used instead.
  EXPECT_EQ(centered_in({30, 40, 600, 400}, 640, 420), (WindowGeometry{640, 420, WindowPosition{30, 40}}));

  LogLines log;
  WorkAreaProbe broken = []() -> WorkArea { throw std::runtime_error("no display"); };
  // A throwing probe must not escape. The caller gets a fixed size with no position, and the
  // exception text goes to the log.
  EXPECT_EQ(window_geometry(broken, log.fn()), (WindowGeometry{1280, 860, std::nullopt}));
  EXPECT_EQ(centered_geometry(broken, 640, 420, log.fn()), (WindowGeometry{640, 420, std::nullopt}));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"window geometry failed: no display",
                                                 "centered geometry failed: no display"}));
  EXPECT_EQ(window_geometry([] { return WorkArea{0, 0, 1920, 1040}; }, log.fn()).width, 1612);
}

TEST(WindowStateFile, ReadingRules) {
  struct Case {
    const char* text;
    std::optional<WindowStateRecord> expected;  // nullopt: unusable
  };
  // Numbers are cut toward zero, so 99.9 becomes 99 and -3.7 becomes -3. Strings may hold a whole
  // number with spaces around it, but "12.5" is refused although the number 12.5 would be cut. The
  // minimum of 1180x760 is itself accepted. A byte order mark, or invalid UTF-8 in a member nobody
  // reads, makes the whole text unusable.
  const Case cases[] = {
      {R"({"width": 1300, "height": 800, "x": -5, "y": 20})", WindowStateRecord{1300, 800, -5, 20}},
      {R"({"width": 1300.9, "height": 800, "x": 99.9, "y": -3.7})", WindowStateRecord{1300, 800, 99, -3}},
      {R"({"width": "1500", "height": " 800 ", "x": "-10", "y": 0})", WindowStateRecord{1500, 800, -10, 0}},
      {R"({"extra": [1], "y": 2, "x": 1, "height": 760, "width": 1180})", WindowStateRecord{1180, 760, 1, 2}},
      {R"({"width": 1179, "height": 800, "x": 0, "y": 0})", std::nullopt},
      {R"({"width": 1300, "height": 759, "x": 0, "y": 0})", std::nullopt},
      {R"({"width": 1300, "height": 800, "x": 0})", std::nullopt},
      {R"({"width": 1300, "height": 800, "x": true, "y": 0})", std::nullopt},
      {R"({"width": 1300, "height": 800, "x": null, "y": 0})", std::nullopt},
      {R"({"width": 1300, "height": 800, "x": [1], "y": 0})", std::nullopt},
      {R"({"width": 1300, "height": 800, "x": "12.5", "y": 0})", std::nullopt},
      {R"({"width": 1300, "height": 800, "x": "left", "y": 0})", std::nullopt},
      {R"({"width": 1e300, "height": 800, "x": 0, "y": 0})", std::nullopt},
      {R"({"width": 1300, "height": 800, "x": 0, "y": NaN})", std::nullopt},
      {R"([1300, 800, 0, 0])", std::nullopt},
      {"\xEF\xBB\xBF{\"width\": 1300, \"height\": 800, \"x\": 0, \"y\": 0}", std::nullopt},
      {"{\"width\": 1300, \"height\": 800, \"x\": 0, \"y\": 0, \"n\": \"\xFF\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.expected) {
      EXPECT_EQ(parse_window_state(c.text), *c.expected);
    } else {
      EXPECT_THROW(parse_window_state(c.text), std::exception);
    }
  }
  try {
    parse_window_state(R"({"width": 1179, "height": 800, "x": 0, "y": 0})");
    ADD_FAILURE() << "a size below the minimum was accepted";
  } catch (const std::exception& e) {
    // The exact text matters because restore appends it to its own log line when it skips a file.
    EXPECT_STREQ(e.what(), "saved size is below minimum window size");
  }
}

TEST(WindowStateFile, FormatsOnOneLine) {
  WindowStateRecord r{1612, 915, -154, 62};
  EXPECT_EQ(format_window_state(r), R"({"width": 1612, "height": 915, "x": -154, "y": 62})");
  // The single-quoted form is the one used in the "window state saved" log line; the file gets the
  // JSON form above.
  EXPECT_EQ(describe_window_state(r), "{'width': 1612, 'height': 915, 'x': -154, 'y': 62}");
  EXPECT_EQ(parse_window_state(format_window_state(r)), r);
}

// Members are built in declaration order and destroyed in reverse. The paths need dir, and the
// store needs the paths and the log, so moving store further up would hand it members that do not
// exist yet.
struct WindowStateStoreTest : ::testing::Test {
  TempDir dir;
  LogLines log;
  fs::path app_state = dir / "app/state";
  fs::path program_state = dir / "program/data/window-state";
  WindowStateStore store{{app_state, program_state}, log.fn()};
  const WindowGeometry defaults{1612, 915, WindowPosition{154, 62}};
  const std::vector<WorkArea> screens{{0, 0, 1920, 1040}};

  // TempDir::read is given a path relative to the temporary folder, hence the conversion from the
  // full path.
  std::string file() const { return dir.read(fs::relative(app_state / "window-state.json", dir.path())); }
};

TEST_F(WindowStateStoreTest, RestoreUsesDefaultsWithoutAUsableFile) {
  EXPECT_EQ(store.restore(defaults, screens), defaults);
  EXPECT_EQ(log.count_starting("window state directory writable: "), 1);
  EXPECT_EQ(log.count_starting("window state restore skipped: "), 1);
  // The probe file used to test whether the folder is writable must be gone after the check.
  EXPECT_FALSE(fs::exists(app_state / ".write-test"));

  dir.write("app/state/window-state.json", R"({"width": 1179, "height": 900, "x": 5, "y": 5})");
  EXPECT_EQ(store.restore(defaults, screens), defaults);
  EXPECT_EQ(log.lines.back(), "window state restore skipped: saved size is below minimum window size");
}

TEST_F(WindowStateStoreTest, RestoreKeepsAnOnScreenPositionAndRecentresAnOffScreenOne) {
  struct Case {
    const char* saved;
    std::vector<WorkArea> areas;
    WindowGeometry expected;
  };
  // The primary work area comes first; it is the one an off-screen window is centred on.
  const std::vector<WorkArea> two{{0, 0, 1920, 1040}, {-1280, 0, 1280, 1024}};
  // Any real overlap keeps the saved position. With x = -200 and width 1300 the window reaches
  // 1100, so it is kept. With x = 1920 it starts where the screen ends, so it is centred: (1920 -
  // 1300) / 2 = 310 and (1040 - 800) / 2 = 120.
  const Case cases[] = {
      // Partly off the left edge still meets the screen.
      {R"({"width": 1300, "height": 800, "x": -200, "y": 10})", screens, {1300, 800, WindowPosition{-200, 10}}},
      // On a second monitor left of the primary one.
      {R"({"width": 1200, "height": 800, "x": -1250, "y": 10})", two, {1200, 800, WindowPosition{-1250, 10}}},
      // That monitor was unplugged: centred on the primary work area, saved size kept.
      {R"({"width": 1200, "height": 800, "x": -1250, "y": 10})", screens, {1200, 800, WindowPosition{360, 120}}},
      {R"({"width": 1300, "height": 800, "x": 5000, "y": 5000})", screens, {1300, 800, WindowPosition{310, 120}}},
      // Touching the edge only is not meeting it.
      {R"({"width": 1300, "height": 800, "x": 1920, "y": 0})", screens, {1300, 800, WindowPosition{310, 120}}},
      // Screens unknown: used as saved.
      {R"({"width": 1300, "height": 800, "x": 5000, "y": 5000})", {}, {1300, 800, WindowPosition{5000, 5000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved);
    dir.write("app/state/window-state.json", c.saved);
    EXPECT_EQ(store.restore(defaults, c.areas), c.expected);
  }
}

TEST_F(WindowStateStoreTest, StateFolderFallsBackAndIsChosenOnce) {
  // A plain file sits where the folder should be, so the first candidate cannot be used. The
  // leftover probe file in the second must neither block the check nor survive it.
  dir.write("app/state", "a file in the way");
  dir.write("program/data/window-state/.write-test", "leftover");
  EXPECT_EQ(store.state_path(), program_state / "window-state.json");
  EXPECT_EQ(log.count_starting("window state directory unavailable: " + app_state.string() + ": "), 1);
  EXPECT_FALSE(fs::exists(program_state / ".write-test"));

  fs::remove(app_state);  // now writable, but the choice stands for the process
  EXPECT_EQ(store.state_path(), program_state / "window-state.json");
  // The prefix matches both the "unavailable" line for the first folder and the line for the
  // chosen one. A third line would mean the second call had probed again.
  EXPECT_EQ(log.count_starting("window state directory"), 2);
}

TEST(WindowStateStore, NoWritableFolderKeepsTheProgramFolderAndLogsEverySave) {
  TempDir dir;
  LogLines log;
  dir.write("app", "file");
  dir.write("program", "file");
  WindowStateStore store{WindowStateStore::state_dirs(dir / "app", dir / "program"), log.fn()};
  // With both candidates blocked, the last one still supplies the path, so later saves have a
  // definite target to fail on.
  EXPECT_EQ(store.state_path(), dir / "program/data/window-state/window-state.json");
  EXPECT_EQ(log.count_starting("window state directory unavailable: "), 2);
  // The empty start geometry makes the store read all four members live. The write then fails, yet
  // the record is remembered.
  store.persist(live_window("w", {1300, 800, 1, 2}), {});
  EXPECT_EQ(log.count_starting("window state save failed: "), 1);
  EXPECT_EQ(store.remembered("w"), (WindowStateRecord{1300, 800, 1, 2}));
}

TEST_F(WindowStateStoreTest, ResizeThenMoveMergeOverTheStartGeometry) {
  int reads = 0;
  // 9999 is a marker: if a live value were used where a remembered one exists, it would show up in
  // the file.
  WindowRef main = live_window("main", {9999, 9999, 9999, 9999}, &reads);
  // The old file holds an extra member, and the next check shows it gone: a save replaces the
  // content and does not merge with it.
  dir.write("app/state/window-state.json", R"({"zoom": 2, "width": 1300, "height": 800, "x": 1, "y": 2})");

  store.persist(main, {1612, 915, 154, 62});
  EXPECT_EQ(file(), R"({"width": 1612, "height": 915, "x": 154, "y": 62})");
  EXPECT_EQ(log.lines.back(), "window state saved: {'width': 1612, 'height': 915, 'x': 154, 'y': 62}");

  store.on_resized(main, 1400, 900);
  EXPECT_EQ(file(), R"({"width": 1400, "height": 900, "x": 154, "y": 62})");
  store.on_moved(main, -8, -31);
  EXPECT_EQ(file(), R"({"width": 1400, "height": 900, "x": -8, "y": -31})");
  store.save(main);  // closing writes the remembered record, not a live reading
  EXPECT_EQ(file(), R"({"width": 1400, "height": 900, "x": -8, "y": -31})");
  EXPECT_EQ(reads, 0);
}

TEST_F(WindowStateStoreTest, ANewWindowReadsMissingMembersLive) {
  store.persist(live_window("first", {1612, 915, 154, 62}), {1612, 915, 154, 62});
  int reads = 0;
  store.on_moved(live_window("again", {1500, 880, 0, 0}, &reads), 40, 50);
  // A move supplies x and y, so width and height are the two reads. The uid is new, so the
  // 1612x915 remembered for "first" is not borrowed.
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(file(), R"({"width": 1500, "height": 880, "x": 40, "y": 50})");
  // Start geometry without a position: x and y are read from the new window.
  store.persist(live_window("third", {1, 1, 77, 88}), {1612, 915, std::nullopt, std::nullopt});
  EXPECT_EQ(file(), R"({"width": 1612, "height": 915, "x": 77, "y": 88})");
}

TEST_F(WindowStateStoreTest, FailedSavesKeepTheOldFile) {
  store.persist(live_window("main", {0, 0, 0, 0}), {1612, 915, 154, 62});
  const std::string before = file();

  // A live read that fails changes neither the memory nor the file.
  WindowRef broken{"other", [](WindowMember) -> int { throw std::runtime_error("window is gone"); }};
  // The resize lacks x and y for this uid, so the store has to ask the window, and that call
  // throws.
  store.on_resized(broken, 1300, 800);
  EXPECT_EQ(log.lines.back(), "window state save failed: window is gone");
  EXPECT_FALSE(store.remembered("other"));
  store.persist(WindowRef{"", {}}, {1, 2, 3, 4});
  EXPECT_EQ(log.count_starting("window state save failed: "), 2);
  EXPECT_EQ(file(), before);

  // A write that fails keeps the merged record in memory for the next successful save.
  fs::rename(app_state, dir / "moved-away");
  dir.write("app/state", "in the way");
  // The live record is all zeros, so a lost memory of "main" would be visible in the file later as
  // a zero size.
  store.on_resized(live_window("main", {}), 1400, 900);
  EXPECT_EQ(log.count_starting("window state save failed: "), 3);
  fs::remove(app_state);
  fs::rename(dir / "moved-away", app_state);
  EXPECT_EQ(file(), before);
  // Only the position is passed here. The 1400x900 in the result comes from the resize whose write
  // failed.
  store.on_moved(live_window("main", {}), 7, 8);
  EXPECT_EQ(file(), R"({"width": 1400, "height": 900, "x": 7, "y": 8})");
  for (const auto& entry : fs::directory_iterator(app_state)) {
    EXPECT_EQ(entry.path().filename(), "window-state.json");  // no temporary file left behind
  }
}

TEST_F(WindowStateStoreTest, SimultaneousResizeAndMoveBothReachTheFile) {
  WindowRef main = live_window("main", {0, 0, 0, 0});
  // Persisting first means both halves are known, so neither thread needs the live zeros.
  store.persist(main, {1612, 915, 154, 62});
  for (int i = 0; i < 20; ++i) {
    // Each thread changes half of the record. If one overwrote the other's half with an older
    // copy, round 3 would not end as 1303x803 at 3,-3. Capturing i by reference works because both
    // threads are joined before it changes.
    std::thread a([&] { store.on_resized(main, 1300 + i, 800 + i); });
    std::thread b([&] { store.on_moved(main, i, -i); });
    a.join();
    b.join();
    EXPECT_EQ(parse_window_state(file()), (WindowStateRecord{1300 + i, 800 + i, i, -i}));
  }
}

}  // namespace
}  // namespace morvat::shell
