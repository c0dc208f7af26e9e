// Saves of two files (files::PairedFile): a kill at any step of one leaves, after the next start,
// the last answered pair, both files of it, and no second name of either; what an older release
// left is settled by the same start.
#include "core/files_paired.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <utility>
#include <optional>
#include <set>
#include <string>

#include "core/files.hpp"
#include "support/eventually.hpp"
#include "support/file_faults.hpp"
#include "support/temp_dir.hpp"

namespace morvat::files {
namespace {

using test::FileCall;
using test::FileFault;

// API/.env and its provider list, each in a folder of its own, as the program keeps them.
struct Pair {
  test::TempDir dir;
  fs::path first = dir / "API" / ".env";
  fs::path second = dir / "data" / "api_providers.json";

  Pair() {
    fs::create_directories(first.parent_path());
    fs::create_directories(second.parent_path());
  }
  std::optional<std::string> read(const fs::path& file) const { return files::read(file); }
  std::set<std::string> names() const {
    std::set<std::string> out = test::entries_below(first.parent_path());
    for (const std::string& name : test::entries_below(second.parent_path())) out.insert("data/" + name);
    return out;
  }
  // The next start: its sweep of temporaries (what a write cut short left), its put-back.
  bool start_again() const {
    remove_stale_temporaries(first.parent_path());
    remove_stale_temporaries(second.parent_path());
    const std::vector<PutBack> done = put_back_unfinished_saves({{first, second}});
    if (done[0].failure) std::rethrow_exception(done[0].failure);
    return done[0].put_back;
  }
};

// The save as its stores make it: the keys, then the list under the list's own lock.
void save(const Pair& pair, std::string_view keys, std::string_view list) {
  PairedFile first(pair.first);
  first.write(keys, fs::perms::owner_read | fs::perms::owner_write,
              [&] { PairedFile::write_partner(pair.second, list); });
}

// The save run in a child process that ends at the call `step` names, as a kill at that step
// would; the exit status it ended with.
int save_ended_at(const Pair& pair, const FileFault& step) {
  const pid_t child = ::fork();
  if (child == 0) {
    test::FailingFileCalls ending(step);
    try {
      save(pair, "K=new\n", "[\"new\"]");
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PairSave, AKillAtAnyStepLeavesTheLastAnsweredPairAfterTheNextStart) {
  struct Step {
    const char* name;
    FileFault with_files;     // where both files were there before the save
    FileFault without_files;  // where neither was
    bool stands;              // the save stands once this step is reached
  } steps[] = {
      {"keeping the first file", {.call = FileCall::Link, .path_part = "/API/"},
       {.call = FileCall::Open, .path_part = ".none-earlier"}, false},
      {"replacing the first file", {.call = FileCall::Rename, .path_part = "/API/"},
       {.call = FileCall::Rename, .path_part = "/API/"}, false},
      {"keeping the second file", {.call = FileCall::Link, .path_part = "/data/"},
       {.call = FileCall::Open, .path_part = ".none-earlier", .skip = 1}, false},
      {"replacing the second file", {.call = FileCall::Rename, .path_part = "/data/"},
       {.call = FileCall::Rename, .path_part = "/data/"}, false},
      {"the first file's second name going", {.call = FileCall::Unlink, .path_part = "/API/"},
       {.call = FileCall::Unlink, .path_part = "/API/"}, false},
      {"the second file's second name going", {.call = FileCall::Unlink, .path_part = "/data/"},
       {.call = FileCall::Unlink, .path_part = "/data/"}, true},
  };
  for (const bool files_before : {true, false}) {
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(step.name) + (files_before ? ", both files there before" : ", neither there before"));
      Pair pair;
      std::optional<std::string> keys, list;
      if (files_before) {
        keys = "K=old\n";
        list = "[\"old\"]";
        save(pair, *keys, *list);  // answered
      }
      FileFault fault = files_before ? step.with_files : step.without_files;
      fault.end_process = true;
      ASSERT_EQ(save_ended_at(pair, fault), test::kEndedAtFileCall);

      pair.start_again();
      if (step.stands) {
        keys = "K=new\n";
        list = "[\"new\"]";
      }
      EXPECT_EQ(pair.read(pair.first), keys);
      EXPECT_EQ(pair.read(pair.second), list);
      std::set<std::string> expected;
      if (keys) expected = {".env", "data/api_providers.json"};
      EXPECT_EQ(pair.names(), expected);
      if (keys) {
        EXPECT_EQ(fs::status(pair.first).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
      }
      EXPECT_FALSE(pair.start_again());
    }
  }
}

// What a save left beside the files, made by hand as a kill, an older release or the user left
// it: the start puts back only what stands for the last answered save, newest first, and removes
// every second name.
TEST(PairSave, TheStartPutsBackOnlyWhatStandsForTheLastAnsweredSave) {
  const auto later = [](const fs::path& file) {
    fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::hours(1));
  };
  const auto keep = [](const fs::path& file, const char* hex) {
    fs::create_hard_link(file, file.parent_path() / ("." + file.filename().string() + "." + hex + ".earlier"));
  };
  // Until the file system's clock has moved on from the last change of `file`: the next save's
  // second name is then the newer one.
  const auto next_tick = [](const fs::path& file) {
    const auto changed = [](const fs::path& p) {
      struct stat st {};
      ::lstat(p.c_str(), &st);
      return std::pair(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    };
    const auto before = changed(file);
    const fs::path probe = file.parent_path() / "probe";
    ASSERT_TRUE(test::eventually([&] {
      write_atomic(probe, "");
      return changed(probe) > before;
    }));
    fs::remove(probe);
  };
  struct Case {
    const char* name;
    std::function<void(Pair&)> leave;
    std::string keys;  // API/.env after the start
    std::string list;  // the list after the start
    bool put_back;
  } cases[] = {
      {"a save killed after its first file",
       [&](Pair& p) {
         keep(p.first, "0123456789ab");
         write_atomic(p.first, "K=refused\n");
       },
       "K=old\n", "[\"old\"]", true},
      {"a save killed after both files",
       [&](Pair& p) {
         keep(p.first, "0123456789ab");
         write_atomic(p.first, "K=refused\n");
         keep(p.second, "0123456789ab");
         write_atomic(p.second, "[\"refused\"]");
       },
       "K=old\n", "[\"old\"]", true},
      {"a save killed before it replaced anything", [&](Pair& p) { keep(p.first, "0123456789ab"); }, "K=old\n",
       "[\"old\"]", false},
      {"a second name older than the file's last write (a save answered since, or the user's edit)",
       [&](Pair& p) {
         keep(p.first, "0123456789ab");
         write_atomic(p.first, "K=answered\n");
         later(p.first);
       },
       "K=answered\n", "[\"old\"]", false},
      {"two unfinished saves with an answered one between them",
       [&](Pair& p) {
         keep(p.first, "00000000000a");
         write_atomic(p.first, "K=refused\n");
         next_tick(p.first.parent_path() / "..env.00000000000a.earlier");
         write_atomic(p.first, "K=answered\n");
         later(p.first);
         keep(p.first, "00000000000b");
         write_atomic(p.first, "K=refused again\n");
       },
       "K=answered\n", "[\"old\"]", true},
      {"an older release's copy beside the file",
       [&](Pair& p) {
         write_atomic(p.first.string() + ".before-unfinished-save", "K=old\n");
         write_atomic(p.first, "K=refused\n");
       },
       "K=old\n", "[\"old\"]", true},
      {"the second file's second name of a save that stood",
       [&](Pair& p) {
         keep(p.second, "0123456789ab");
         write_atomic(p.second, "[\"answered\"]");
       },
       "K=old\n", "[\"answered\"]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    write_atomic(pair.first, "K=old\n");
    write_atomic(pair.second, "[\"old\"]");
    c.leave(pair);
    EXPECT_EQ(pair.start_again(), c.put_back);
    EXPECT_EQ(pair.read(pair.first), c.keys);
    EXPECT_EQ(pair.read(pair.second), c.list);
    EXPECT_EQ(pair.names(), (std::set<std::string>{".env", "data/api_providers.json"}));
  }
}

}  // namespace
}  // namespace morvat::files
