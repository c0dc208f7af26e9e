/*
 * Follows diagnostic records from fields to file and back: runtime_diagnostic_record filters and
 * shortens the fields, runtime_diagnostic_write appends the result as one line of JSON, and
 * runtime_diagnostic_recent parses the lines again. The record tests compare exact bytes at a
 * fixed moment. The file tests run in a temporary folder handed to the log as LOCALAPPDATA, and
 * provoke rotation, moved files, a full disk, parallel writers and a blocked folder. The last test
 * checks the report of host_environment_probe against environments built by hand.
 */
#include "diagnostics/runtime_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "support/file_faults.hpp"
#include "support/temp_dir.hpp"

namespace morvat::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

const timeutil::Clock::time_point kMoment =
    sys_days{year{2024} / 1 / 2} + hours{3} + minutes{4} + seconds{5};
// Has to spell the same instant as kMoment, because the expected records are put together from
// this text.
constexpr const char* kStamp = R"("timestamp":"2024-01-02T03:04:05+00:00")";

// Needed for characters of several bytes such as "画", which std::string's fill constructor can't
// repeat.
std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(RuntimeDiagnosticRecord, ExactBytes) {
  struct Case {
    const char* name;
    std::string section;
    Json fields;
    std::string expected;  // after the timestamp member
  };
  Json twelve = Json::array();
  for (int i = 1; i <= 12; ++i) twelve.push_back(i);
  // Far beyond the 160 code points allowed for other values, to show that top-level strings escape
  // that limit.
  const std::string long_text(10000, 'x');
  // Filtering ignores case and matches parts of names, yet "apiKey" stays because it doesn't
  // contain "api_key". Limits count code points, not bytes. For the 300-letter value, the opening
  // {'k': ' takes 7 of the 160, which leaves 153 letters and cuts off the closing quote and brace.
  // An object whose members are all filtered remains as {}.
  const Case cases[] = {
      {"no fields", "", Json::object(), R"("section":"RUNTIME"})"},
      {"filtered names, any case, as substrings",
       "S",
       {{"prompt_text_length", 5}, {"TOKEN", "t"}, {"has_api_key", true},
        {"image_base64_size", 3}, {"Session_Cookie", "c"}, {"db_password", "p"},
        {"client_secret", "s"}, {"prompt_content", "p"}, {"apiKey", "k"},
        {"authorization", "a"}},
       R"("section":"S","apiKey":"k","authorization":"a"})"},
      {"scalars kept, lists as texts, objects as text",
       "S",
       {{"n", nullptr}, {"f", 1.5}, {"b", false}, {"list", {1, nullptr, true, "x", 1.0}},
        {"obj", {{"k", "画"}}}},
       R"("section":"S","n":null,"f":1.5,"b":false,"list":["1","None","True","x","1.0"],"obj":"{'k': '画'}"})"},
      {"a list keeps its first ten items", "S", {{"l", twelve}},
       R"("section":"S","l":["1","2","3","4","5","6","7","8","9","10"]})"},
      {"list items are cut to 80 code points", "S", {{"l", {repeat("画", 100)}}},
       R"("section":"S","l":[")" + repeat("画", 80) + R"("]})"},
      {"other values are cut to 160 code points", "S", {{"o", {{"k", std::string(300, 'y')}}}},
       R"("section":"S","o":"{'k': ')" + std::string(153, 'y') + R"("})"},
      {"strings are kept whole", "S", {{"s", long_text}},
       R"("section":"S","s":")" + long_text + R"("})"},
      {"a non-finite number is written as its text", "S", {{"v", NAN}},
       R"("section":"S","v":"nan"})"},
      {"filtered names inside objects and list items are dropped too",
       "S",
       {{"ctx", {{"user", "u"}, {"access_token", "t"}, {"auth", {{"Password", "p"}}}}},
        {"l", {Json{{"n", 1}, {"api_key", "k"}}, "x"}}},
       R"("section":"S","ctx":"{'user': 'u', 'auth': {}}","l":["{'n': 1}","x"]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::dump_compact(runtime_diagnostic_record(c.section, c.fields, kMoment)),
              std::string("{") + kStamp + "," + c.expected)
        << c.name;
  }
}

TEST(RuntimeDiagnosticRecord, TimestampAndSectionFieldsReplaceTheirMembers) {
  // "a" comes first here but last in the result: the caller's timestamp and section overwrite the
  // values of members already in place, so those keep their leading positions.
  const Json fields = {{"a", 1}, {"timestamp", "mine"}, {"section", "other"}};
  EXPECT_EQ(json::dump_compact(runtime_diagnostic_record("S", fields, kMoment)),
            R"({"timestamp":"mine","section":"other","a":1})");
}

TEST(RuntimeDiagnosticRecord, FractionOnlyWhenMicrosecondsAreNotZero) {
  // 123 microseconds are padded to six digits, .000123; without the padding they would read as 123
  // milliseconds.
  EXPECT_EQ(runtime_diagnostic_record("", Json::object(), kMoment + microseconds{123})["timestamp"],
            "2024-01-02T03:04:05.000123+00:00");
  EXPECT_EQ(runtime_diagnostic_record("", Json::object(), kMoment)["timestamp"],
            "2024-01-02T03:04:05+00:00");
}

// Members are built in the order written, and the order matters: `env` takes its variable from
// `dir`, and `log` is built from `env`.
struct DiagnosticsLogTest : ::testing::Test {
  test::TempDir dir;
  Environment env{Environment::Variables{{"LOCALAPPDATA", dir.path().string()}}};
  RuntimeDiagnosticsLog log{env};
  fs::path live = dir / "MorvatAI" / "logs" / "runtime-ui-diagnostics.log";

  fs::path older(int n) const {
    fs::path p = live;
    // Appends to the file name, giving runtime-ui-diagnostics.log.1; the / operator would make a
    // folder level instead.
    p += "." + std::to_string(n);
    return p;
  }
  void put(const fs::path& path, const std::string& data) const {
    // A test may place files before the log has created its folder.
    fs::create_directories(path.parent_path());
    files::write_atomic(path, data);
  }
  // Returns only lines that end in a newline. An unfinished tail is left out, and a missing file
  // gives an empty list.
  std::vector<std::string> lines(const fs::path& path) const {
    std::vector<std::string> out;
    std::string text = files::read(path).value_or("");
    std::size_t start = 0;
    for (std::size_t i; (i = text.find('\n', start)) != std::string::npos; start = i + 1)
      out.push_back(text.substr(start, i - start));
    return out;
  }
};

TEST_F(DiagnosticsLogTest, PathLivesInTheApplicationDataFolder) {
  EXPECT_EQ(log.path(), live);
  // No record has been written at this point, so the folder exists without waiting for the first
  // one.
  EXPECT_TRUE(fs::is_directory(live.parent_path()));
}

TEST_F(DiagnosticsLogTest, RotatesAtTheLimitAndNotBelow) {
  struct Case {
    const char* name;
    std::uintmax_t size;
    bool older_files;
    bool rotated;
  };
  // The limit is 5 * 1024 * 1024 = 5242880 bytes, held against the size before the new record is
  // added. A file of 5242879 bytes therefore takes one more record and ends up over the limit.
  const Case cases[] = {
      {"at the limit with two older files", 5242880, true, true},
      {"at the limit alone", 5242880, false, true},
      {"one byte below", 5242879, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so leftovers from the previous case have to go first.
    for (const fs::path& p : {live, older(1), older(2)}) fs::remove(p);
    const std::string big(c.size, 'b');
    put(live, big);
    if (c.older_files) {
      put(older(1), "one\n");
      put(older(2), "two\n");
    }
    runtime_diagnostic_write(log, "NEW", {{"n", 1}});

    if (c.rotated) {
      EXPECT_EQ(files::read(older(1)), big);
      if (c.older_files)
        EXPECT_EQ(files::read(older(2)), "one\n");
      else
        EXPECT_FALSE(fs::exists(older(2)));
      EXPECT_FALSE(fs::exists(older(3)));
      const auto records = runtime_diagnostic_recent(log);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0]["section"], "NEW");
    } else {
      EXPECT_EQ(files::read(older(1)), "one\n");
      EXPECT_GT(fs::file_size(live), c.size);
    }
  }
}

TEST_F(DiagnosticsLogTest, TheOpenFileFollowsTheNameWhenOthersMoveOrDeleteIt) {
  CappedLogFile file;
  const fs::path path = live.parent_path() / "kept-open.log";
  fs::create_directories(path.parent_path());
  EXPECT_TRUE(file.append(path, "a\n"));
  EXPECT_TRUE(file.append(path, "b\n"));
  // An open handle follows the file through a rename. Without a check of the name before each
  // append, "c" would land in the moved file, which is expected to hold only "a" and "b".
  fs::rename(path, older(1));  // another program moved it away
  EXPECT_TRUE(file.append(path, "c\n"));
  fs::remove(path);  // ... or deleted it
  EXPECT_TRUE(file.append(path, "d\n"));
  put(path, "replaced\n");  // ... or replaced it
  EXPECT_TRUE(file.append(path, "e\n"));
  EXPECT_EQ(files::read(older(1)), "a\nb\n");
  // "c" went with the deleted file and "d" with the replaced one, so only "e" follows the new
  // content.
  EXPECT_EQ(files::read(path), "replaced\ne\n");
  EXPECT_TRUE(file.clear(path));
  EXPECT_TRUE(file.append(path, "f\n"));
  EXPECT_EQ(files::read(path), "f\n");
}

TEST_F(DiagnosticsLogTest, ARecordCutByAFullDiskIsNeverGluedToTheNext) {
  // The disk fills in the middle of the second record, stays full for the third, then has room.
  struct Case {
    const char* name;
    bool cut_taken_back;  // false: the truncation fails too, and the half record stays
  } cases[] = {{"the cut record is taken back", true}, {"the cut record cannot be taken back", false}};
  for (const Case& c : cases) {
    fs::remove(live);
    runtime_diagnostic_write(log, "S", {{"n", 1}});
    const std::string first = files::read(live).value();
    {
      // The write fault lets 20 bytes through before it reports a full disk, which leaves the
      // start of a record in the file.
      std::vector<test::FileFault> faults = {
          {.call = test::FileCall::Write, .path_part = "runtime-ui-diagnostics", .error = ENOSPC,
           .bytes_first = 20}};
      if (!c.cut_taken_back)
        faults.push_back({.call = test::FileCall::Truncate, .path_part = "runtime-ui-diagnostics"});
      // The faults last until the end of this block, so the write of 99 after it finds room again.
      test::FailingFileCalls full(faults);
      runtime_diagnostic_write(log, "S", {{"n", 2}});
      runtime_diagnostic_write(log, "S", {{"n", 3}});
    }
    runtime_diagnostic_write(log, "S", {{"n", 99}});

    const std::vector<std::string> written = lines(live);
    // Records 2 and 3 are lost in both cases. What remains is 1 and 99, plus the 20-byte fragment
    // when truncation fails too.
    ASSERT_EQ(written.size(), c.cut_taken_back ? 2u : 3u) << c.name;
    EXPECT_EQ(written.front() + "\n", first) << c.name;
    if (c.cut_taken_back) {
      // Two lines and their newlines account for the whole file, so no stray byte of the cut
      // record remains.
      EXPECT_EQ(fs::file_size(live), first.size() + written.back().size() + 1) << c.name;
    } else {
      EXPECT_EQ(written[1].size(), 20u) << c.name;  // the half record, on a line of its own
    }
    const Json records = runtime_diagnostic_recent(log);
    // The fragment is no valid JSON and is skipped on reading, so both cases give the same two
    // records.
    ASSERT_EQ(records.size(), 2u) << c.name;
    EXPECT_EQ(records[0]["n"], 1) << c.name;
    EXPECT_EQ(records[1]["n"], 99) << c.name;
  }
}

TEST_F(DiagnosticsLogTest, ALineLeftOpenByAnotherWriterIsEndedFirst) {
  put(live, "{\"n\":1}\n{\"n\":");  // a crash in the middle of a record
  runtime_diagnostic_write(log, "S", {{"n", 2}});
  const Json records = runtime_diagnostic_recent(log);
  // Were the new record added straight after the open line, the two would form one line of broken
  // JSON and only the first record would be read back.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["n"], 2);
}

TEST_F(DiagnosticsLogTest, ConcurrentWritersRotateOnceAndLoseNothing) {
  const std::string big(5242880, 'b');
  // Starting at the limit forces a rotation on the first write. If a second thread rotated as
  // well, the big file would move on to .2, which is checked below to be absent.
  put(live, big);
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) runtime_diagnostic_write(log, "W", {{"t", t}, {"i", i}});
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(files::read(older(1)), big);
  EXPECT_FALSE(fs::exists(older(2)));
  const auto written = lines(live);
  // 8 threads with 50 records each make 400. Parsing every line also catches records whose bytes
  // were mixed together.
  ASSERT_EQ(written.size(), 400u);
  for (const auto& line : written) EXPECT_TRUE(json::parse(line).is_object()) << line;
}

TEST_F(DiagnosticsLogTest, SummaryKeepsTheLast120ObjectsInFileOrder) {
  for (int i = 0; i < 200; ++i) runtime_diagnostic_write(log, "S", {{"i", i}});
  const Json records = runtime_diagnostic_recent(log);
  ASSERT_EQ(records.size(), 120u);
  // Of 200 records the last 120 are kept, so the first one returned is 200 - 120 = 80.
  EXPECT_EQ(records.front()["i"], 80);
  EXPECT_EQ(records.back()["i"], 199);
}

TEST_F(DiagnosticsLogTest, SummarySkipsDamagedLinesAndRefusesNonUtf8) {
  std::string text;
  // "[1]" and "\"text\"" are valid JSON but not objects, and are passed over like the broken
  // lines.
  const char* damaged[] = {"", "{", "[1]", "not json", "\"text\""};
  // 115 good and 5 damaged lines make 120, which is within the limit, so the result of 115 comes
  // from skipping damage and not from the cut to the last 120.
  for (int i = 0; i < 115; ++i) text += R"({"i":)" + std::to_string(i) + "}\n";
  for (const char* d : damaged) text += std::string(d) + "\n";
  put(live, text);
  EXPECT_EQ(runtime_diagnostic_recent(log).size(), 115u);

  // One invalid byte empties the whole result, unlike a damaged line, which costs only itself.
  put(live, text + "{\"bad\":\"\xff\"}\n");
  EXPECT_EQ(runtime_diagnostic_recent(log), Json::array());
}

TEST_F(DiagnosticsLogTest, ClearEmptiesOnlyTheLiveFile) {
  runtime_diagnostic_write(log, "S");
  put(older(1), "one\n");
  put(older(2), "two\n");
  EXPECT_TRUE(runtime_diagnostic_clear(log));
  EXPECT_EQ(runtime_diagnostic_recent(log), Json::array());
  // file_size throws for a missing file, so this also shows that clearing empties the live file
  // and does not delete it.
  EXPECT_EQ(fs::file_size(live), 0u);
  EXPECT_TRUE(fs::exists(older(1)));
  EXPECT_TRUE(fs::exists(older(2)));
}

TEST_F(DiagnosticsLogTest, BlockedFolderLosesRecordsQuietly) {
  // A regular file takes the folder's name, so the log can neither create the folder nor open
  // anything in it.
  put(dir / "MorvatAI" / "logs", "a file where the folder should be");
  runtime_diagnostic_write(log, "S");  // must not throw
  EXPECT_FALSE(runtime_diagnostic_clear(log));
  EXPECT_EQ(runtime_diagnostic_recent(log), Json::array());
}

TEST(HostEnvironmentProbe, MembersInOrder) {
  Environment env{Environment::Variables{{"SSH_CONNECTION", "10.0.0.1 22 10.0.0.2 50000"},
                                         {"SESSIONNAME", std::string(50, 's')}}};
  const Json report = host_environment_probe(env);
  // Names are collected in iteration order because the order of the report's members is part of
  // what is checked.
  std::vector<std::string> names;
  for (const auto& [k, v] : report.items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"remote_session", "client_area_animation_supported",
                                             "client_area_animation", "reduce_motion_expected",
                                             "session_name", "windows_build", "cpu_count"}));
  EXPECT_EQ(report["remote_session"], true);
  // The session name of 50 characters is cut to 40.
  EXPECT_EQ(report["session_name"], std::string(40, 's'));
  EXPECT_EQ(report["windows_build"], "");
  EXPECT_FALSE(host_environment_probe(Environment{})["remote_session"].get<bool>());
  EXPECT_EQ(report["client_area_animation_supported"], false);
  // With no animation setting passed in, the value is null and not false, so an unknown setting
  // can be told apart from one that is switched off.
  EXPECT_TRUE(report["client_area_animation"].is_null());

  // The desktop's animation setting as the window toolkit reads it.
  const Json reduced = host_environment_probe(Environment{}, false);
  // Supported means that a setting was given, whatever its value: here it is false, which in turn
  // makes reduced motion expected.
  EXPECT_EQ(reduced["client_area_animation_supported"], true);
  EXPECT_EQ(reduced["client_area_animation"], false);
  EXPECT_EQ(reduced["reduce_motion_expected"], true);
  EXPECT_EQ(host_environment_probe(Environment{}, true)["reduce_motion_expected"], false);
}

}  // namespace
}  // namespace morvat::diagnostics
