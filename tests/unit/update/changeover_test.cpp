// An update or a rollback that fails, or whose process ends, at any step: afterwards the program is
// one version (VERSION, main and the front end all old or all new), nothing of the attempt is left
// but the backup, and the answer names what failed. Failures come from the file calls themselves
// (test::FailingFileCalls), the end of the process from a step hook that throws past every handler.
#include "update/changeover.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "core/files.hpp"
#include "core/json.hpp"
#include "fixture.hpp"
#include "http/error.hpp"
#include "support/file_faults.hpp"
#include "update/apply.hpp"
#include "update/backups.hpp"
#include "update/paths.hpp"

namespace morvat::update {
namespace {

using test_support::Rig;

// Stands for the process ending at a step: no std::exception, so no handler puts anything back.
struct Killed {};

// Ends the process at the `at`-th step it sees (counting from 0; -1: never).
struct Killer {
  int at = -1;
  int seen = 0;
  std::function<void(std::string_view)> hook() {
    return [this](std::string_view) {
      if (seen++ == at) throw Killed{};
    };
  }
};

using Tree = std::map<std::string, std::string>;

const Tree kOld = {{"VERSION", "1.0.0\n"},
                   {"main", "old main"},
                   {"static/app.js", "old app"},
                   {"static/old.js", "only in the old release"}};
Tree new_tree() { return test::release_files("2.0.0"); }

// Every file below the program folder, by relative path.
Tree tree_of(const fs::path& root) {
  Tree out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = files::read(it->path()).value_or("?");
  }
  return out;
}

void install(Rig& rig, const Tree& files) {
  for (const auto& [rel, content] : files) rig.dir.write(rig.program() / rel, content);
}

// "old", "new", or the whole program folder when it is neither (a mix, or something left beside).
std::string version_of(const Rig& rig) {
  const Tree t = tree_of(rig.program());
  if (t == kOld) return "old";
  if (t == new_tree()) return "new";
  std::string all = "mixed:";
  for (const auto& [rel, content] : t) all += " " + rel + "=" + content.substr(0, 12);
  return all;
}

// Nothing of an attempt in the data folder but its backups.
void expect_only_backups(const Rig& rig) {
  EXPECT_FALSE(fs::exists(change_record_path(rig.data())));
  for (const auto& entry : fs::directory_iterator(rig.data())) {
    const std::string name = entry.path().filename().string();
    if (name == "update_staging") {
      EXPECT_TRUE(fs::is_empty(entry.path()));
    } else {
      EXPECT_EQ(name, "update_backups");
    }
  }
}

// What a start does: the record is settled before anything is served.
std::vector<std::string> start(const Rig& rig, std::function<void(std::string_view)> step = {}) {
  return recover_program_files({rig.program(), rig.data(), std::move(step)}, rig.program() / "static");
}

struct Outcome {
  int status = 0;  // 0: answered 200
  std::string detail;
};

Outcome run(const std::function<void()>& call) {
  try {
    call();
  } catch (const http::Error& e) {
    return {e.status(), e.what()};
  }
  return {};
}

struct Fault {
  test::FileCall call;
  int error;
  const char* where;  // "program": the program folder; else a part of the path
};
const Fault kFaults[] = {
    {test::FileCall::Rename, EIO, "program"},     // every exchange and rename of the program files
    {test::FileCall::Rename, EINVAL, "program"},  // a file system that cannot exchange two names
    {test::FileCall::Write, ENOSPC, "program"},   // the copies of the new files beside the live ones
    {test::FileCall::Open, EMFILE, "program"},
    {test::FileCall::Unlink, EIO, "program"},     // the removal of what waited beside
    {test::FileCall::Write, ENOSPC, "update_in_progress"},  // the record
    {test::FileCall::Unlink, EIO, "update_in_progress"},
};

// Runs `change` (an update or a rollback from `before` to `after`) with each fault at each of its
// calls, once and from there on: every run ends as `before` or `after`, with only the backups
// left, and a failure's answer names the fault. What a run could not put back, the next start
// does (with the fault gone).
void fail_at_every_call(const Tree& before, const std::function<void(Rig&)>& prepare,
                        const std::function<void(Rig&)>& change, const char* before_name, const char* after_name) {
  for (const Fault& f : kFaults) {
    for (const int times : {1, -1}) {
      for (int skip = 0;; ++skip) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(f.call) << " errno " << f.error << " at " << f.where
                                          << " skip " << skip << " times " << times);
        Rig rig;
        install(rig, before);
        prepare(rig);
        Outcome outcome;
        int failed = 0;
        {
          const std::string part = std::string_view(f.where) == "program" ? rig.program().string() + "/" : f.where;
          test::FailingFileCalls failing({.call = f.call, .path_part = part, .error = f.error, .skip = skip, .times = times});
          outcome = run([&] { change(rig); });
          failed = failing.failed();
        }
        if (outcome.status != 0) {
          EXPECT_NE(outcome.detail.find(std::strerror(f.error)), std::string::npos) << outcome.detail;
        }
        if (fs::exists(change_record_path(rig.data()))) {
          // Left for the next start: a failure whose putting back did not finish says so.
          if (outcome.status != 0) {
            EXPECT_NE(outcome.detail.find("还原未完成"), std::string::npos) << outcome.detail;
          }
          EXPECT_EQ(start(rig).size(), 1u);
        }
        EXPECT_EQ(version_of(rig), outcome.status == 0 ? after_name : before_name) << outcome.detail;
        expect_only_backups(rig);
        if (failed == 0) break;  // past the last such call: the change went through untouched
      }
    }
  }
}

TEST(Changeover, AnUpdateWithAFailingFileCallAtAnyStepIsOneVersion) {
  fail_at_every_call(
      kOld, [](Rig& rig) { rig.release.github.files = new_tree(); },
      [](Rig& rig) { update_from_github(*rig.updater, {}); }, "old", "new");
}

TEST(Changeover, ARollbackWithAFailingFileCallAtAnyStepIsOneVersion) {
  fail_at_every_call(
      new_tree(),
      [](Rig& rig) {
        for (const auto& [rel, content] : kOld) rig.dir.write(rig.data() / "update_backups" / "b" / rel, content);
      },
      [](Rig& rig) {
        models::RollbackRequest request;
        request.name = "b";
        rollback_update(*rig.updater, request);
      },
      "new", "old");
}

// The process ends at each step of an update, and then again at each step of the start that
// follows; the start after that finds one version, says what it did, and leaves only the backup.
TEST(Changeover, AnUpdateEndedAtAnyStepIsSettledByTheNextStart) {
  for (int at = 0;; ++at) {
    for (int start_at = -1;; ++start_at) {
      SCOPED_TRACE(::testing::Message() << "update ends at step " << at << ", the first start at " << start_at);
      Killer killer{at};
      Rig rig([&](UpdateOptions& o) { o.fault = killer.hook(); });
      install(rig, kOld);
      rig.release.github.files = new_tree();
      try {
        update_from_github(*rig.updater, {});
        EXPECT_EQ(version_of(rig), "new");  // past its last step
        expect_only_backups(rig);
        return;
      } catch (const Killed&) {
      }
      const bool recorded = fs::exists(change_record_path(rig.data()));
      Killer start_killer{start_at};
      std::vector<std::string> said;
      try {
        said = start(rig, start_killer.hook());
      } catch (const Killed&) {
        said = start(rig);  // the start after the one that ended
      }
      ASSERT_EQ(said.size(), recorded ? 1u : 0u);
      if (recorded) {
        EXPECT_NE(said[0].find("更新"), std::string::npos) << said[0];
      }
      const std::string v = version_of(rig);
      EXPECT_TRUE(v == "old" || v == "new") << v;
      expect_only_backups(rig);
      if (start_killer.seen <= start_at || !recorded) break;  // the first start went through
    }
  }
}

TEST(Changeover, ARollbackEndedAtAnyStepIsSettledByTheNextStart) {
  for (int at = 0;; ++at) {
    SCOPED_TRACE(::testing::Message() << "rollback ends at step " << at);
    Killer killer{at};
    Rig rig([&](UpdateOptions& o) { o.fault = killer.hook(); });
    install(rig, new_tree());
    for (const auto& [rel, content] : kOld) rig.dir.write(rig.data() / "update_backups" / "b" / rel, content);
    models::RollbackRequest request;
    request.name = "b";
    try {
      rollback_update(*rig.updater, request);
      EXPECT_EQ(version_of(rig), "old");
      return;
    } catch (const Killed&) {
    }
    const bool recorded = fs::exists(change_record_path(rig.data()));
    const std::vector<std::string> said = start(rig);
    ASSERT_EQ(said.size(), recorded ? 1u : 0u);
    if (recorded) {
      EXPECT_NE(said[0].find("回滚"), std::string::npos) << said[0];
    }
    const std::string v = version_of(rig);
    EXPECT_TRUE(v == "old" || v == "new") << v;
    expect_only_backups(rig);
  }
}

// The update ends once the front end is in; then the former front end, which waited beside the
// new one, is removed by someone. The next start puts back the backup's copy; without that copy
// it cannot settle, and ends (the program never serves as a mix it cannot settle), as it does for
// a record it cannot read.
TEST(Changeover, TheBackupServesWhenTheOldContentIsGoneAndWithoutItTheStartEnds) {
  for (const bool backup_kept : {true, false}) {
    SCOPED_TRACE(backup_kept);
    bool static_in = false;
    Rig rig([&](UpdateOptions& o) {
      o.fault = [&](std::string_view step) {
        if (static_in) throw Killed{};
        if (step == "put:static") static_in = true;
      };
    });
    install(rig, kOld);
    rig.release.github.files = new_tree();
    EXPECT_THROW(update_from_github(*rig.updater, {}), Killed);
    for (const auto& e : fs::directory_iterator(rig.program())) {
      if (e.path().filename().string().starts_with("static.")) fs::remove_all(e.path());
    }
    if (!backup_kept) {
      for (const auto& b : fs::directory_iterator(rig.data() / "update_backups")) fs::remove_all(b.path() / "static");
      EXPECT_THROW(start(rig), std::runtime_error);
      EXPECT_TRUE(fs::exists(change_record_path(rig.data())));
      continue;
    }
    EXPECT_EQ(start(rig).size(), 1u);
    EXPECT_EQ(version_of(rig), "old");
    expect_only_backups(rig);
  }

  Rig rig;
  install(rig, kOld);
  rig.dir.write(change_record_path(rig.data()), "{not json");
  EXPECT_THROW(start(rig), std::runtime_error);
  EXPECT_EQ(version_of(rig), "old");
}

// An update ends once the front end is in, and the program folder is then moved or renamed: the
// record names a folder that no longer exists, and its items are found here by their identity.
// The next start settles it here, and a rollback is then served. A record of another program
// folder that still exists is left to it, and a change here is refused with a text that names that
// folder and what to do.
TEST(Changeover, ARecordOfAMovedFolderIsSettledHereAndOneOfAnotherFolderIsLeftToIt) {
  struct Case {
    const char* name;
    bool former_exists;
  };
  for (const Case c : {Case{"moved", false}, Case{"another folder", true}}) {
    SCOPED_TRACE(c.name);
    bool armed = true, static_in = false;
    Rig rig([&](UpdateOptions& o) {
      o.fault = [&](std::string_view step) {
        if (!armed) return;
        if (static_in) throw Killed{};
        if (step == "put:static") static_in = true;
      };
    });
    install(rig, kOld);
    rig.release.github.files = new_tree();
    EXPECT_THROW(update_from_github(*rig.updater, {}), Killed);
    armed = false;
    const std::string left_as = version_of(rig);
    const fs::path former = rig.dir / "former-name";
    if (c.former_exists) fs::create_directories(former);
    Json record = json::parse(files::read_or_throw(change_record_path(rig.data())));
    record["program"] = former.string();
    files::write_atomic(change_record_path(rig.data()), record.dump());

    const std::vector<std::string> said = start(rig);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find(former.string()), std::string::npos) << said[0];
    models::RollbackRequest request;
    request.name = fs::directory_iterator(rig.data() / "update_backups")->path().filename().string();
    const Outcome rollback = run([&] { rollback_update(*rig.updater, request); });
    if (c.former_exists) {
      EXPECT_EQ(version_of(rig), left_as);
      EXPECT_TRUE(fs::exists(change_record_path(rig.data())));
      EXPECT_EQ(rollback.status, 409);
      EXPECT_TRUE(rollback.detail.starts_with(kChangeBusy)) << rollback.detail;
      EXPECT_NE(rollback.detail.find(former.string()), std::string::npos) << rollback.detail;
      EXPECT_NE(rollback.detail.find("请从那个文件夹启动程序一次"), std::string::npos) << rollback.detail;
    } else {
      EXPECT_NE(said[0].find("已还原"), std::string::npos) << said[0];
      EXPECT_EQ(rollback.status, 0) << rollback.detail;
      EXPECT_EQ(version_of(rig), "old");
      expect_only_backups(rig);
    }
  }
}

}  // namespace
}  // namespace morvat::update
