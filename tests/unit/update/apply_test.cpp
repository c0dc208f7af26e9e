// Applying a signed release, refusing a bad one, and putting everything back when a step fails.
#include "update/apply.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.hpp"
#include "core/time.hpp"
#include "fixture.hpp"
#include "http/answer_bounds.hpp"
#include "http/error.hpp"

namespace morvat::update {
namespace {

using test_support::failure;
using test_support::Rig;

// The installed program: version 1.0.0 with a front end of two files.
void install(Rig& rig, bool with_version = true) {
  // Tests that need VERSION to be a newly added file pass false.
  if (with_version) rig.dir.write(rig.program() / "VERSION", "1.0.0\n");
  rig.dir.write(rig.program() / "main", "old main");
  rig.dir.write(rig.program() / "static" / "app.js", "old app");
  rig.dir.write(rig.program() / "static" / "old.js", "only in the old release");
}

// A missing file yields a marker text, so a comparison fails with a readable message instead of an
// exception.
std::string read(const fs::path& p) { return files::read(p).value_or("<missing>"); }

// A folder that was never created counts as empty.
bool empty_folder(const fs::path& p) { return !fs::exists(p) || fs::is_empty(p); }

TEST(Apply, ASignedReleaseReplacesTheProgramFiles) {
  Rig rig;
  install(rig);
  // Thirty hours back, so a backup that took the time of copying could not pass by chance.
  const auto old_time = fs::last_write_time(rig.program() / "static" / "old.js") - std::chrono::hours(30);
  fs::last_write_time(rig.program() / "static" / "old.js", old_time);
  rig.release.github.files = test::release_files("2.0.0");
  rig.release.github.files["static/update-notes.json"] = R"({"version": "2.0.0", "items": ["更快"]})";

  models::UpdateRequest request;
  request.auto_restart = true;
  // Shorter than the updater accepts; the plan checked below has a delay of three seconds.
  request.restart_delay = 0;
  const Json r = update_from_github(*rig.updater, request);
  EXPECT_EQ(r["source"], "github");
  EXPECT_EQ(r["source_label"], "GitHub");
  EXPECT_EQ(r["fallback_used"], false);
  // The front end is listed before the files of the program folder, and the notes added above make
  // the count five.
  EXPECT_EQ(r["download_errors"], Json::array());
  EXPECT_EQ(r["updated"], Json::array({"static/app.js", "static/css/site.css",
                                       "static/update-notes.json", "VERSION", "main"}));
  EXPECT_EQ(r["count"], 5);
  EXPECT_EQ(r["version"], "2.0.0");
  EXPECT_EQ(r["update_notes"]["items"][0]["text"], "更快");
  EXPECT_EQ(r["restart_scheduled"], true);

  // The new files are in place; main can run; the old front end is gone from the live folder.
  EXPECT_EQ(read(rig.program() / "VERSION"), "2.0.0\n");
  EXPECT_EQ(read(rig.program() / "static" / "app.js"), "console.log('2.0.0');\n");
  // The static folder is exchanged as a whole, not merged, so a file absent from the release
  // disappears.
  EXPECT_FALSE(fs::exists(rig.program() / "static" / "old.js"));
  struct stat st {};
  ASSERT_EQ(::stat((rig.program() / "main").c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions: main must be executable, while
  // the front end's files are not.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((rig.program() / "static" / "app.js").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The backup holds what was replaced, with its times.
  const fs::path backup = r["backup_dir"].get<std::string>();
  EXPECT_EQ(backup.parent_path(), rig.data() / "update_backups");
  EXPECT_EQ(read(backup / "VERSION"), "1.0.0\n");
  EXPECT_EQ(read(backup / "main"), "old main");
  EXPECT_EQ(read(backup / "static" / "old.js"), "only in the old release");
  // The backup keeps modification times, not just contents.
  EXPECT_EQ(fs::last_write_time(backup / "static" / "old.js"), old_time);

  // Nothing of the run is left behind; the restart goes to main with this process's arguments.
  EXPECT_TRUE(empty_folder(rig.data() / "update_staging"));
  // Folders used during the exchange have names starting with "static.update" and must be gone
  // after a successful run.
  for (const auto& e : fs::directory_iterator(rig.program()))
    EXPECT_FALSE(e.path().filename().string().starts_with("static.update")) << e.path();
  // Asserted, because the next line takes the first plan.
  ASSERT_EQ(rig.restarter->plans.size(), 1u);
  const auto& plan = rig.restarter->plans[0];
  EXPECT_EQ(plan.program, rig.program() / "main");
  // The first argument is the path of the program, as is usual for argv, followed by the arguments
  // of the running process.
  EXPECT_EQ(plan.argv, (std::vector<std::string>{(rig.program() / "main").string(), "--flag", "value"}));
  EXPECT_EQ(plan.delay, std::chrono::seconds(3));
  EXPECT_NE(read(rig.program() / "_self_restart.log").find("] restart scheduled\n"), std::string::npos);
  // rfind with position 0 can match only at the start, so this is a prefix test. The [1/2] shows
  // that a second source stands ready.
  EXPECT_EQ(rig.out.front().rfind("[update] 尝试下载源 [1/2] GitHub（github）→ ", 0), 0u);

  // The lock was released: a second run works, and its backup gets a name of its own.
  const Json again = update_from_github(*rig.updater, {});
  EXPECT_NE(again["backup_dir"], r["backup_dir"]);
}

TEST(Apply, AReleaseThatDoesNotMatchItsSignedManifestReplacesNothing) {
  // Each case starts from a good 2.0.0 release and spoils one thing about it. The error is the
  // part of the message after the source's name.
  struct Case {
    const char* what;
    std::function<void(test::ReleaseTree&)> spoil;
    std::string error;
  } cases[] = {
      {"tampered file", [](auto& t) { t.served["static/app.js"] = "console.log('evil');\n"; },
       "更新文件校验失败：static/app.js"},
      {"longer file", [](auto& t) { t.served["main"] = std::string(5000, 'x'); },
       "更新文件校验失败：main"},
      {"bad signature", [](auto& t) { t.bad_signature = true; }, "更新签名无效，已取消更新"},
      {"unsigned file", [](auto& t) { t.unsigned_files.insert("static/extra.js"); },
       "更新文件不在签名清单中：static/extra.js"},
      {"missing file", [](auto& t) { t.unlisted_files.insert("static/css/site.css"); },
       "更新文件缺失：static/css/site.css"},
      {"version mismatch", [](auto& t) { t.manifest_version = "2.0.1"; },
       "更新清单版本与 VERSION 不一致"},
      {"downgrade", [](auto& t) { t.files = test::release_files("0.9.0"); }, "拒绝降级：1.0.0 → 0.9.0"},
      {"truncated listing", [](auto& t) { t.truncated = true; }, "GitHub 更新列表不完整，已取消更新"},
      // Counted before it is read: a list of millions of values within its bytes builds nothing.
      {"listing of too many values", [](auto& t) { t.padding_values = http::kCatalogueAnswerValues; },
       "GitHub 更新列表过大：超过 1000000 个值"},
      {"no manifest", [](auto& t) { t.status = 404; }, "HTTP Error 404: Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    install(rig);
    rig.release.github.files = test::release_files("2.0.0");
    // Runs after the good files are set, because the downgrade case replaces them completely.
    c.spoil(rig.release.github);
    models::UpdateRequest request;
    // With one source only, the message holds a single reason and can be compared whole.
    request.fallback = false;
    const auto [status, detail] = failure([&] { update_from_github(*rig.updater, request); });
    EXPECT_EQ(status, 502);
    EXPECT_EQ(detail, "所有下载源均失败 → GitHub：" + c.error);
    EXPECT_EQ(read(rig.program() / "VERSION"), "1.0.0\n");
    EXPECT_EQ(read(rig.program() / "static" / "app.js"), "old app");
    // The backup folder is not even created, so the refusal comes before anything in the program
    // folder is touched.
    EXPECT_FALSE(fs::exists(rig.data() / "update_backups"));
    EXPECT_TRUE(empty_folder(rig.data() / "update_staging"));
  }
}

TEST(Apply, AModelScopeListingOfTooManyValuesIsRefused) {
  Rig rig;
  install(rig);
  // GitHub has to fail first for ModelScope to be asked.
  rig.release.github.status = 404;
  rig.release.modelscope.files = test::release_files("2.0.0");
  // The padding alone reaches the limit, and the values of the listing itself push the total over
  // it.
  rig.release.modelscope.padding_values = http::kCatalogueAnswerValues;
  EXPECT_EQ(failure([&] { update_from_github(*rig.updater, {}); }).second,
            "所有下载源均失败 → GitHub：HTTP Error 404: Not Found；ModelScope：ModelScope 文件列表过大：超过 1000000 个值");
  EXPECT_EQ(read(rig.program() / "VERSION"), "1.0.0\n");
  // One hundred values fewer leave room for the listing's own entries.
  rig.release.modelscope.padding_values = http::kCatalogueAnswerValues - 100;  // within: the update goes on
  EXPECT_EQ(update_from_github(*rig.updater, {})["source"], "modelscope");
}

TEST(Apply, TheOtherSourceIsTriedAndDowngradesOnlyWhenAsked) {
  Rig rig;
  install(rig);
  rig.release.github.status = 404;
  rig.release.modelscope.files = test::release_files("0.9.0");

  models::UpdateRequest request;
  // The version check applies to the fallback source too. The message lists both failures in the
  // order they were tried.
  EXPECT_EQ(failure([&] { update_from_github(*rig.updater, request); }).second,
            "所有下载源均失败 → GitHub：HTTP Error 404: Not Found；ModelScope：拒绝降级：1.0.0 → 0.9.0");
  request.allow_downgrade = true;
  const Json r = update_from_github(*rig.updater, request);
  EXPECT_EQ(r["source"], "modelscope");
  // The source that was asked for and the one that delivered are reported separately, and the
  // first source's error is kept although the update succeeded.
  EXPECT_EQ(r["requested_source"], "github");
  EXPECT_EQ(r["fallback_used"], true);
  EXPECT_EQ(r["download_errors"], Json::array({"GitHub：HTTP Error 404: Not Found"}));
  // Without auto_restart in the request, nothing is scheduled.
  EXPECT_EQ(r["restart_scheduled"], false);
  EXPECT_EQ(read(rig.program() / "VERSION"), "0.9.0\n");

  // "ms" asks ModelScope first; without fallback there is one attempt.
  request.source = " MS ";
  request.fallback = false;
  // GitHub still answers 404, so success without fallback shows that ModelScope was asked first.
  EXPECT_EQ(update_from_github(*rig.updater, request)["requested_source"], "modelscope");
}

TEST(Apply, NoKeyOrABusyLockIsRefusedAtOnce) {
  // The options are changed before the updater is built, so this one never has a key.
  Rig keyless([](UpdateOptions& o) { o.public_keys.clear(); });
  EXPECT_EQ(failure([&] { update_from_github(*keyless.updater, {}); }),
            std::make_pair(503, std::string("未配置更新签名公钥，无法应用更新")));
  Rig rig;
  // Held until the end of the test, as a running update would hold it. The second caller gets 409
  // instead of waiting.
  std::lock_guard held(rig.update_lock);
  EXPECT_EQ(failure([&] { update_from_github(*rig.updater, {}); }),
            std::make_pair(409, std::string("正在更新中，请稍后再试")));
  // The lock is tried before any download, so the servers see no request.
  EXPECT_EQ(rig.fake.request_count(), 0u);
}

TEST(Apply, AFailureOnTheWayPutsEverythingBack) {
  // Each name is a step of the installation where the run is made to fail, once at the front end
  // and once at the file main.
  for (const char* step : {"static", "root:main"}) {
    SCOPED_TRACE(step);
    Rig rig([step](UpdateOptions& o) {
      // The hook is given the name of each step, and an exception from it stands for a failing
      // disk. The comparison is by text, since one side is a string_view.
      o.fault = [step](std::string_view at) {
        if (at == step) throw std::runtime_error("disk full");
      };
    });
    install(rig, /*with_version=*/false);  // VERSION is new with this release
    rig.release.github.files = test::release_files("2.0.0");
    const auto [status, detail] = failure([&] { update_from_github(*rig.updater, {}); });
    // 500 and not 502: the download went well and the failure came while installing. The other
    // source is not named in the message.
    EXPECT_EQ(status, 500);
    EXPECT_EQ(detail, "更新失败：disk full");
    EXPECT_EQ(read(rig.program() / "main"), "old main");
    EXPECT_FALSE(fs::exists(rig.program() / "VERSION"));  // it did not exist before the run
    // The temporary copy beside main must not survive either.
    EXPECT_FALSE(fs::exists(rig.program() / "main.update_tmp"));
    EXPECT_EQ(read(rig.program() / "static" / "app.js"), "old app");
    EXPECT_EQ(read(rig.program() / "static" / "old.js"), "only in the old release");
    for (const auto& e : fs::directory_iterator(rig.program()))
      EXPECT_FALSE(e.path().filename().string().starts_with("static.update")) << e.path();
    EXPECT_TRUE(empty_folder(rig.data() / "update_staging"));
    // The lock is free again.
    EXPECT_TRUE(rig.update_lock.try_lock());
    // The successful try_lock above took the lock, so it is given back before the rig is
    // destroyed.
    rig.update_lock.unlock();
  }
}

TEST(Apply, BackupsOfTheSameSecondDoNotOverwriteEachOther) {
  Rig rig;
  install(rig);
  rig.release.github.files = test::release_files("2.0.0");
  // Every name of the next seconds is taken already.
  const auto now = std::chrono::system_clock::now();
  // Five seconds are covered because the run may reach its backup a little after now was read.
  for (int s = 0; s < 5; ++s) {
    // The stamp has the form the updater uses for backup names: 8 digits, a hyphen and 6 digits,
    // 15 characters in all.
    const auto stamp = timeutil::format_local(now + std::chrono::seconds(s), "%Y%m%d-%H%M%S");
    rig.dir.write(rig.data() / "update_backups" / stamp / "VERSION", "earlier");
  }
  const fs::path backup = update_from_github(*rig.updater, {})["backup_dir"].get<std::string>();
  // A taken name gets the suffix "-2" and the earlier folder is not reused.
  EXPECT_TRUE(backup.filename().string().ends_with("-2")) << backup;
  EXPECT_EQ(read(backup / "VERSION"), "1.0.0\n");
  // The first 15 characters drop the suffix and lead to the folder that was there before, whose
  // file must be unchanged.
  EXPECT_EQ(read(backup.parent_path() / backup.filename().string().substr(0, 15) / "VERSION"), "earlier");
}

}  // namespace
}  // namespace morvat::update
