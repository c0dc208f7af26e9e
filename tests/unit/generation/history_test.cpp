// The generation history file as the image routes append to it: the head, the cap, the
// timestamp rule, the layout, unusable and foreign files, and writers on several threads.
#include "generation/history.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/file_faults.hpp"
#include "support/temp_dir.hpp"

namespace morvat::generation {
namespace {

struct HistoryFile : ::testing::Test {
  test::TempDir dir;
  fs::path file = dir / "history.json";
  std::mutex lock;

  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with("history.json.bak-")) out.push_back(e.path());
    }
    return out;
  }
};

TEST_F(HistoryFile, NewestFirstWithTheCallersTimestamp) {
  Json first = {{"prompt", "北欧沙发"}, {"images", {"/assets/output/a.png"}}};
  save_to_history(file, lock, first, 100.25);
  EXPECT_EQ(first["timestamp"], 100.25);  // the caller's record carries it too

  Json older = {{"prompt", "b"}, {"timestamp", 3}};
  save_to_history(file, lock, older, 200.5);
  EXPECT_EQ(older["timestamp"], 3);  // kept, though older than the stored head

  const std::string text = dir.read("history.json");
  EXPECT_TRUE(text.starts_with("[\n    {\n        \"prompt\": \"b\",\n        \"timestamp\": 3\n    },\n    {\n"
                               "        \"prompt\": \"北欧沙发\",\n        \"images\": [\n            \"/assets/output/a.png\"\n"
                               "        ],\n        \"timestamp\": 100.25\n    }\n]"))
      << text;
  EXPECT_TRUE(backups().empty());
}

TEST_F(HistoryFile, TheCapDropsTheOldest) {
  Json many = Json::array();
  for (int i = 0; i < 5000; ++i) many.push_back(Json{{"n", i}});
  write_history(file, many);
  save_to_history(file, lock, Json{{"n", "new"}}, 1.0);
  const Json after = read_history(file);
  ASSERT_EQ(after.size(), 5000u);
  EXPECT_EQ(after.front()["n"], "new");
  EXPECT_EQ(after[1]["n"], 0);
  EXPECT_EQ(after.back()["n"], 4998);
}

// A file with a byte-order mark (copied from Windows) is the user's history on every path: the
// list, a delete and a save read it alike, nothing is set aside, and the save writes no mark.
TEST_F(HistoryFile, AByteOrderMarkIsReadOnEveryPath) {
  const std::string stored = R"([{"n": 2, "timestamp": 2}, {"n": 1, "timestamp": 1}])";
  for (const bool listed_first : {false, true}) {
    SCOPED_TRACE(listed_first ? "listed first" : "saved first");
    dir.write("history.json", "\xEF\xBB\xBF" + stored);
    if (listed_first) {
      const auto records = history_records(file);
      ASSERT_TRUE(records);
      EXPECT_EQ(records->records.size(), 2u);
    }
    save_to_history(file, lock, Json{{"n", 3}, {"timestamp", 3}}, 9.0);
    EXPECT_EQ(read_history(file), Json::parse(R"([{"n": 3, "timestamp": 3}, {"n": 2, "timestamp": 2}, {"n": 1, "timestamp": 1}])"));
    EXPECT_FALSE(dir.read("history.json").starts_with("\xEF\xBB\xBF"));
    EXPECT_TRUE(backups().empty());
  }
}

TEST_F(HistoryFile, UnusableContentIsKeptAsideAndReplaced) {
  const std::string cases[] = {"{broken", "\xEF\xBB\xBF\xEF\xBB\xBF[]", std::string("[\"\xff\"]"), ""};
  for (const std::string& bad : cases) {
    for (const auto& b : backups()) fs::remove(b);
    dir.write("history.json", bad);
    save_to_history(file, lock, Json{{"n", 1}, {"timestamp", 5}}, 9.0);
    EXPECT_EQ(read_history(file), Json::parse(R"([{"n": 1, "timestamp": 5}])"));
    const auto kept = backups();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(dir.read(kept[0].filename()), bad);  // byte for byte
  }
  // A second save on the same second never overwrites the first copy.
  dir.write("history.json", "{also broken");
  save_to_history(file, lock, Json{{"n", 2}}, 9.0);
  EXPECT_EQ(backups().size(), 2u);
}

TEST_F(HistoryFile, JsonThatIsNotAListFailsAndStays) {
  for (const char* foreign : {R"({"records": []})", "7", "null"}) {
    dir.write("history.json", foreign);
    Json record = {{"n", 1}};
    EXPECT_THROW(save_to_history(file, lock, record, 1.0), HistoryNotAList);
    EXPECT_EQ(dir.read("history.json"), foreign);
    EXPECT_TRUE(backups().empty());
  }
}

// A file the storage fails to give is no unusable one: the save fails and writes nothing.
TEST_F(HistoryFile, AReadTheStorageFailsLeavesTheFile) {
  const std::string stored = R"([{"n": 1, "timestamp": 5}])";
  dir.write("history.json", stored);
  for (const test::FileFault& fault : {test::FileFault{.call = test::FileCall::Open, .path_part = "/history.json", .error = EMFILE},
                                       test::FileFault{.call = test::FileCall::Read, .path_part = "/history.json", .error = EIO}}) {
    {
      test::FailingFileCalls failing(fault);
      try {
        save_to_history(file, lock, Json{{"n", 2}}, 9.0);
        ADD_FAILURE() << "saved";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), fault.error);
      }
      EXPECT_THROW(read_history(file), std::system_error);
    }
    EXPECT_EQ(dir.read("history.json"), stored);
    EXPECT_TRUE(backups().empty());
  }
  save_to_history(file, lock, Json{{"n", 2}}, 9.0);
  EXPECT_EQ(read_history(file).size(), 2u);
}

TEST_F(HistoryFile, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 6, kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) save_to_history(file, lock, Json{{"t", t}, {"i", i}}, t * 100.0 + i);
    });
  }
  for (auto& th : threads) th.join();
  const Json all = read_history(file);
  ASSERT_EQ(all.size(), std::size_t{kThreads * kEach});
  // Each writer's own records stay in its order (newest first).
  std::vector<int> last(kThreads, kEach);
  for (const auto& r : all) {
    const int t = r["t"].get<int>();
    EXPECT_EQ(r["i"].get<int>(), last[t] - 1);
    last[t] = r["i"].get<int>();
  }
}

TEST_F(HistoryFile, StoreBindsFileLockAndClock) {
  HistoryStore store{file, lock, [] { return 42.5; }};
  Json record = {{"type", "online"}};
  store.save(record);
  EXPECT_EQ(record["timestamp"], 42.5);
  EXPECT_EQ(read_history(file), Json::parse(R"([{"type": "online", "timestamp": 42.5}])"));
}

// The kept records are what the file holds, in the file's own layout, after every change: the
// program's saves and removals (spliced, never written anew), a file written by another program
// in another layout, and a rewrite in place within one clock tick (same size, same time).
TEST_F(HistoryFile, KeptRecordsAreWhatTheFileHolds) {
  dir.write("history.json", R"([{"prompt": "北欧\n沙发 \"引号\"", "images": [], "e": {}, "t": true,
      "n": [1.5, -0.0, 1e-7, 12345678901234567890123]}, 7, "text", null, [], {"timestamp": "12.0", "type": 3}])");
  const auto remove_at = [&](std::size_t index) {
    std::lock_guard guard(lock);
    const auto records = history_records(file);
    remove_history_record(file, *records, index == 0 ? 0 : records->records.size() - index);
  };
  const struct {
    const char* change;
    std::function<void()> apply;
  } cases[] = {
      {"nothing", [] {}},
      {"a save", [&] { save_to_history(file, lock, Json{{"prompt", "椅子"}, {"images", {"/a.png"}}}, 1.5); }},
      {"a save after a save", [&] { save_to_history(file, lock, Json::array({1, 2}), 2.0); }},
      {"a record in the middle removed", [&] { remove_at(3); }},
      {"the head removed", [&] { remove_at(0); }},
      {"the last removed", [&] { remove_at(1); }},
      {"a save after a removal", [&] { save_to_history(file, lock, Json{{"n", 3}}, 3.0); }},
      {"written by another program", [&] { dir.write("history.json", R"([{"n":1,"timestamp":5},{"n":2}])"); }},
      {"its time a minute ahead", [&] { test::begin_tick(file); }},
      {"rewritten within that tick", [&] { test::rewrite_in_tick(file, R"([{"n":9,"timestamp":5},{"n":8}])"); }},
      {"every record removed", [&] {
         remove_at(0);
         remove_at(0);
       }},
  };
  for (const auto& c : cases) {
    c.apply();
    const auto kept = history_records(file);
    const Json stored = read_history(file);
    ASSERT_NE(kept, nullptr) << c.change;
    EXPECT_EQ(kept->text, json::dump_pretty(stored, 4)) << c.change;
    if (kept->text_is_file) {
      EXPECT_EQ(dir.read("history.json"), kept->text) << c.change;
    }
    ASSERT_EQ(kept->records.size(), stored.size()) << c.change;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      std::string compact;
      append_compact(compact, kept->text_of(kept->records[i]));
      EXPECT_EQ(compact, json::dump_compact(stored[i])) << c.change << " " << i;
    }
  }
}

}  // namespace
}  // namespace morvat::generation
