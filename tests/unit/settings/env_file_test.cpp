#include "core/env_file.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/files_paired.hpp"
#include "support/file_faults.hpp"
#include "support/temp_dir.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

struct EnvFileFixture : ::testing::Test {
  test::TempDir dir;
  fs::path path = dir / "API" / ".env";
  EnvFile file{path, dir / "data"};
  Environment env;

  void write(std::string_view content) { dir.write("API/.env", content); }
  std::string content() const { return dir.read("API/.env"); }
};

TEST(EnvFileText, ValueReadingRule) {
  struct Case {
    std::string_view raw;
    std::string_view value;
  };
  const Case cases[] = {
      {"  plain  ", "plain"},
      {R"("a b")", "a b"},
      {R"("a\\b")", R"(a\b)"},
      {R"("say \"hi\"")", R"(say "hi")"},
      {R"("a\nb")", R"(a\nb)"},            // other escapes stay as written
      {R"("")", ""},
      {R"(")", ""},                        // a lone quote is no pair: stripped
      {R"('single')", "single"},           // hand-written single quotes go
      {R"(""double"")", "\"double\""},     // one pair only is dropped
      {R"("'mixed'")", "'mixed'"},
      {R"(a\b)", R"(a\b)"},                // unquoted backslashes stay single
      {"x#y", "x#y"},                      // no comments after "="
      {"a=b", "a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(envfile::read_value(c.raw), c.value) << c.raw;
}

TEST(EnvFileText, LineKinds) {
  using envfile::LineKind;
  EXPECT_EQ(envfile::parse_line("   ").kind, LineKind::Blank);
  EXPECT_EQ(envfile::parse_line("  # KEY=1").kind, LineKind::Comment);
  EXPECT_EQ(envfile::parse_line("export KEY").kind, LineKind::Other);
  const auto setting = envfile::parse_line("\u3000 KEY = a#b ");
  EXPECT_EQ(setting.kind, LineKind::Setting);
  EXPECT_EQ(setting.name, "KEY");
  EXPECT_EQ(setting.value, "a#b");
  EXPECT_EQ(envfile::parse_line("=value").name, "");
}

TEST(EnvFileText, Quoting) {
  EXPECT_EQ(envfile::env_quote(""), R"("")");
  EXPECT_EQ(envfile::env_quote(R"(C:\keys\a)"), R"(C:\keys\a)");
  EXPECT_EQ(envfile::env_quote(R"(a \"b)"), R"("a \\\"b")");
  EXPECT_EQ(envfile::env_quote("no\u00a0break"), "\"no\u00a0break\"");
  EXPECT_EQ(envfile::env_quote("it's"), R"("it's")");
}

TEST(EnvFileText, RewriteKeepsOtherLinesAndAppendsInOrder) {
  const std::string before = envfile::decode(
      "\xEF\xBB\xBF# keys\r\n"
      "A=1\r\n"
      "  stray text  \r\n"
      "\r\n"
      "B=2\r\n"
      "A=3\r\n"
      "C=keep   \r\n"
      "\r\n\r\n");
  // Duplicates stay duplicates; the end of the text loses its blank lines and trailing blanks.
  EXPECT_EQ(envfile::rewrite(before, {{"A", "new"}}),
            "# keys\nA=new\n  stray text  \n\nB=2\nA=new\nC=keep\n");
  // New names come after every existing line, in the order given.
  EXPECT_EQ(envfile::rewrite(before, {{"Z", "last"}, {"A", "x"}, {"Y", ""}, {"Z", "final"}}),
            "# keys\nA=x\n  stray text  \n\nB=2\nA=x\nC=keep   \n\n\nZ=final\nY=\"\"\n");
  EXPECT_EQ(envfile::rewrite("", {}), "\n");
}

TEST(EnvFileText, DecodeRefusesInvalidUtf8) {
  EXPECT_EQ(envfile::decode("\xEF\xBB\xBF" "A=1"), "A=1");
  EXPECT_THROW(envfile::decode("A=\xff"), EnvFileDecodeError);
}

TEST_F(EnvFileFixture, ValuesReadBackUnchangedThroughBothReaders) {
  const std::vector<std::string> values = {
      "plain", "with space", " padded ", "hash#inside", "it's", R"(say "hi")",
      R"(back\slash)", R"(ends with \)", R"(\"mixed\\)", "", "'quoted'", "\"\"",
      "全角　空格", "tab\there", "=starts", "中文值"};
  EnvUpdates updates;
  for (std::size_t i = 0; i < values.size(); ++i) {
    updates.emplace_back("K" + std::to_string(i), values[i]);
  }
  file.update_env_values(updates, env);

  Environment loaded;
  const EnvLoadResult result = file.load_env_file(loaded);
  EXPECT_TRUE(result.messages.empty());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string name = "K" + std::to_string(i);
    EXPECT_EQ(file.read_api_env_value(name), values[i]) << name;
    EXPECT_EQ(loaded.get(name), values[i]) << name;
    EXPECT_EQ(env.get(name), values[i]) << name;
  }
}

TEST_F(EnvFileFixture, RefusedValuesChangeNothing) {
  write("A=1\n");
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"KEY", "one\ntwo"},   {"KEY", "one\rtwo"},      {"KEY", "one\u2028two"},
      {"KEY", "one\u0085two"}, {"KEY", "a\x1c"},       {"KEY", std::string("nul\0", 4)},
      {"1KEY", "v"},         {"KEY NAME", "v"},        {"", "v"},
      {"KEY=X", "v"},        {"ＫＥＹ", "v"}};
  for (const auto& [name, value] : bad) {
    EXPECT_THROW(file.update_env_values({{"GOOD", "ok"}, {name, value}}, env), EnvUpdateRefused)
        << name;
  }
  EXPECT_EQ(content(), "A=1\n");
  EXPECT_FALSE(env.contains("GOOD"));

  try {
    file.update_env_values({{"SECRET_KEY", "sk-123\ninjected=1"}}, env);
    FAIL();
  } catch (const EnvUpdateRefused& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(std::string(e.what()).find("sk-123"), std::string::npos);  // the value is not quoted
  }
}

TEST_F(EnvFileFixture, FailedRewriteLeavesFileAndEnvironmentUnchanged) {
  write("A=\xff\n");
  EXPECT_THROW(file.update_env_values({{"A", "2"}, {"B", "3"}}, env), EnvFileDecodeError);
  EXPECT_EQ(content(), "A=\xff\n");
  EXPECT_FALSE(env.contains("A"));
  EXPECT_FALSE(env.contains("B"));
}

// API/.env in a folder of its own, holding `before` (private to the user), or no file.
struct EnvSave {
  test::TempDir dir;
  fs::path path = dir / "API" / ".env";
  EnvFile file{path, dir / "data"};
  Environment env;

  explicit EnvSave(const std::optional<std::string>& before) {
    fs::create_directories(path.parent_path());
    if (!before) return;
    dir.write("API/.env", *before);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
  std::set<std::string> names() const { return test::entries_below(path.parent_path()); }
};

TEST(EnvFileSave, ALaterStepThatFailsGetsTheEarlierFileBack) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file yet
    bool links = true;                  // false: the file system makes no hard links
  } cases[] = {
      {"a file kept by a second name", "# keys\nA=1\n"},
      {"no file before", std::nullopt},
      {"a file kept by a copy", "A=1\n", false},
  };
  for (const Case& c : cases) {
    EnvSave rig(c.before);
    auto& [dir, path, file, env] = rig;
    const auto names = [&] { return rig.names(); };
    const std::set<std::string> before_names = names();
    {
      std::optional<test::FailingFileCalls> no_links;
      if (!c.links) no_links.emplace(test::FileFault{.call = test::FileCall::Link, .path_part = "/API/", .error = EPERM});
      EXPECT_THROW(file.update_env_values({{"A", "2"}, {"B", "3"}}, env,
                                          [&] {
                                            EXPECT_NE(dir.read("API/.env").find("B=3"), std::string::npos);
                                            throw std::runtime_error("the other file failed");
                                          }),
                   std::runtime_error)
          << c.name;
    }
    EXPECT_EQ(files::read(path), c.before) << c.name;
    if (c.before) {
      EXPECT_EQ(mode_of(path), fs::perms::owner_read | fs::perms::owner_write) << c.name;
    }
    EXPECT_EQ(names(), before_names) << c.name;
    EXPECT_FALSE(env.contains("A") || env.contains("B")) << c.name;

    // The same save whose other step goes through.
    bool ran = false;
    file.update_env_values({{"A", "2"}}, env, [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_NE(dir.read("API/.env").find("A=2"), std::string::npos) << c.name;
    EXPECT_EQ(env.get("A"), "2") << c.name;
    EXPECT_EQ(names(), std::set<std::string>{".env"}) << c.name;
  }
}

TEST_F(EnvFileFixture, RewriteCreatesPrivateFolderAndFile) {
  file.update_env_values({{"COMFLY_API_KEY", "sk-1"}}, env);
  EXPECT_EQ(content(), "COMFLY_API_KEY=sk-1\n");
  EXPECT_EQ(mode_of(path.parent_path()), fs::perms::owner_all);
  EXPECT_EQ(mode_of(path), fs::perms::owner_read | fs::perms::owner_write);

  // The environment takes the new value even when it held one before.
  env.set("COMFLY_API_KEY", "from-shell");
  file.update_env_values({{"COMFLY_API_KEY", ""}}, env);
  EXPECT_EQ(env.get("COMFLY_API_KEY"), "");
  EXPECT_EQ(content(), "COMFLY_API_KEY=\"\"\n");
}

TEST_F(EnvFileFixture, ConcurrentRewritesOfDifferentNamesBothPersist) {
  constexpr int kRounds = 20;
  std::thread a([&] {
    for (int i = 0; i < kRounds; ++i) file.update_env_values({{"A_" + std::to_string(i), "a"}}, env);
  });
  std::thread b([&] {
    for (int i = 0; i < kRounds; ++i) file.update_env_values({{"B_" + std::to_string(i), "b"}}, env);
  });
  a.join();
  b.join();
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(file.read_api_env_value("A_" + std::to_string(i)), "a");
    EXPECT_EQ(file.read_api_env_value("B_" + std::to_string(i)), "b");
  }
}

TEST_F(EnvFileFixture, LoadKeepsExistingVariablesAndFirstLineWins) {
  write("\xEF\xBB\xBF" "SET_EMPTY=file\nDUP=first\nDUP=second\nNEW='quoted'\n");
  env.set("SET_EMPTY", "");
  const EnvLoadResult result = file.load_env_file(env);
  EXPECT_EQ(result.applied, 2u);
  EXPECT_EQ(env.get("SET_EMPTY"), "");
  EXPECT_EQ(env.get("DUP"), "first");
  EXPECT_EQ(env.get("NEW"), "quoted");
  EXPECT_EQ(file.read_api_env_value("DUP"), "first");

  file.update_env_values({{"DUP", "third"}}, env);
  EXPECT_EQ(content(), "SET_EMPTY=file\nDUP=third\nDUP=third\nNEW='quoted'\n");
}

TEST_F(EnvFileFixture, MalformedLineIsSkippedAndReported) {
  write("A=1\n=orphan\nB=2\n");
  const EnvLoadResult result = file.load_env_file(env);
  ASSERT_EQ(result.messages.size(), 1u);
  EXPECT_NE(result.messages[0].find("第 2 行"), std::string::npos);
  EXPECT_EQ(result.messages[0].find("orphan"), std::string::npos);
  EXPECT_EQ(env.get("A"), "1");
  EXPECT_EQ(env.get("B"), "2");
}

TEST_F(EnvFileFixture, UnreadableFileIsReportedNotThrown) {
  write("A=\xff\n");
  const EnvLoadResult result = file.load_env_file(env);
  ASSERT_EQ(result.messages.size(), 1u);
  EXPECT_EQ(result.messages[0].rfind("加载 API/.env 失败: ", 0), 0u);
  EXPECT_FALSE(env.contains("A"));
  EXPECT_EQ(file.read_api_env_value("A"), "");
}

TEST_F(EnvFileFixture, DirectLookup) {
  EXPECT_EQ(file.read_api_env_value("A"), "");  // no file yet
  write("A=1\nMixed=2\n");
  EXPECT_EQ(file.read_api_env_value("  A \t"), "1");
  EXPECT_EQ(file.read_api_env_value("   "), "");
  EXPECT_EQ(file.read_api_env_value("mixed"), "");
  EXPECT_EQ(file.read_api_env_value("Mixed"), "2");
}

TEST_F(EnvFileFixture, EnsureCreatesFoldersAndEmptyFileOnce) {
  EXPECT_TRUE(file.ensure_runtime_config_files().empty());
  EXPECT_TRUE(fs::is_directory(dir / "data"));
  EXPECT_EQ(content(), "");
  EXPECT_EQ(mode_of(path), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode_of(path.parent_path()), fs::perms::owner_all);

  write("KEEP=1\n");
  EXPECT_TRUE(file.ensure_runtime_config_files().empty());
  EXPECT_EQ(content(), "KEEP=1\n");
}

TEST(EnvFileEnsure, FailureIsReported) {
  test::TempDir dir;
  dir.write("blocker", "a file where the folder should be");
  EnvFile file(dir / "blocker" / "API" / ".env", dir / "blocker" / "data");
  const auto messages = file.ensure_runtime_config_files();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("初始化 API 配置目录失败: ", 0), 0u);
}

// The next start, as the program makes it: API/.env with the provider list.
bool start_again(const fs::path& env_path, const fs::path& data_dir) {
  const std::vector<files::PutBack> done =
      files::put_back_unfinished_saves({{env_path, data_dir / "api_providers.json"}});
  if (done[0].failure) std::rethrow_exception(done[0].failure);
  return done[0].put_back;
}

// How putting API/.env back fails in each form of its earlier content: the rename of its second
// name (a hard link, or a copy where links fail: the copy's own write renames first), or the
// removal of the file where there was none. `times` of them fail (negative: every one), from the
// put-back of the save on (`in_the_save`) or from the next one on.
struct PutBackFails {
  const char* name;
  std::optional<std::string> before;  // nullopt: no file yet
  bool links;                         // false: the file system makes no hard links
  test::FileFault fault(int times, bool in_the_save = true) const {
    if (!before) return {.call = test::FileCall::Unlink, .path_part = "/API/.env", .error = EIO, .times = times};
    const int renames_before = in_the_save ? (links ? 1 : 2) : 0;
    return {.call = test::FileCall::Rename, .path_part = "/API/", .error = EIO, .skip = renames_before, .times = times};
  }
  std::vector<test::FileFault> faults(int times) const {
    std::vector<test::FileFault> out = {fault(times)};
    if (!links) out.push_back({.call = test::FileCall::Link, .path_part = "/API/", .error = EPERM});
    return out;
  }
};
const PutBackFails kPutBackFails[] = {
    {"a file kept by a second name", "# keys\nA=1\n", true},
    {"a file kept by a copy", "A=1\n", false},
    {"no file before", std::nullopt, true},
};

// The refused save of these tests: its other step fails, and so does putting API/.env back.
void refused_save(EnvFile& file, Environment& env) {
  const std::string folder = file.path().parent_path().parent_path().string();
  try {
    file.update_env_values({{"A", "2"}, {"B", "3"}}, env, [] { throw std::runtime_error("the other file failed"); });
    ADD_FAILURE() << "the save went through";
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), 500);
    const std::string detail = e.detail().get<std::string>();
    EXPECT_TRUE(detail.starts_with("保存未完成：.env 无法恢复为保存之前的内容（")) << detail;
    EXPECT_TRUE(detail.ends_with("，原内容已保留，下次启动时恢复")) << detail;
    EXPECT_EQ(detail.find(folder), std::string::npos) << detail;  // no path of this machine
  }
}

// The later step fails and so does putting the file back: the save says it is half done, the
// earlier content waits beside the file under its second name, and the next start puts it back
// (the file removed where there was none). Meanwhile the lookups read the earlier content, and a
// later save starts from it: what the refused save wrote never stays, and a later save that
// cannot take the kept content back in place is refused, so no start undoes an answered save.
TEST(EnvFileSave, APutBackThatFailsTooKeepsTheEarlierFileForTheNextStart) {
  enum class After { Start, Save, SaveThatCannotTakeTheKeptBack };
  for (const PutBackFails& c : kPutBackFails) {
    for (const After after : {After::Start, After::Save, After::SaveThatCannotTakeTheKeptBack}) {
      SCOPED_TRACE(std::string(c.name) + ", then " +
                   (after == After::Start  ? "a start"
                    : after == After::Save ? "a save and a start"
                                           : "a save that cannot take the kept content back, and a start"));
      EnvSave rig(c.before);
      auto& [dir, path, file, env] = rig;
      const auto names = [&] { return rig.names(); };
      const std::set<std::string> before_names = names();
      {
        test::FailingFileCalls failing(c.faults(1));
        refused_save(file, env);
      }
      EXPECT_NE(dir.read("API/.env").find("B=3"), std::string::npos);  // half done
      EXPECT_FALSE(env.contains("B"));
      // What is shown is what was last answered.
      EXPECT_EQ(file.read_api_env_value("A"), c.before ? "1" : "");
      EXPECT_EQ(file.read_api_env_value("B"), "");
      Environment loaded;
      file.load_env_file(loaded);
      EXPECT_FALSE(loaded.contains("B"));

      std::optional<std::string> answered = c.before;
      if (after == After::Save) {
        file.update_env_values({{"C", "4"}}, env);
        answered = envfile::rewrite(c.before.value_or(""), {{"C", "4"}});
        EXPECT_EQ(files::read(path), answered);  // from the earlier content, not the refused one
        EXPECT_EQ(names(), std::set<std::string>{".env"});
      } else if (after == After::SaveThatCannotTakeTheKeptBack) {
        {
          test::FailingFileCalls failing(c.fault(-1, false));
          EXPECT_THROW(file.update_env_values({{"C", "4"}}, env), std::system_error);
          EXPECT_GE(failing.failed(), 1);
        }
        EXPECT_FALSE(env.contains("C"));
        EXPECT_EQ(file.read_api_env_value("B"), "");
      }
      // The next start.
      EXPECT_EQ(start_again(path, dir / "data"), after != After::Save);
      EXPECT_FALSE(start_again(path, dir / "data"));
      EXPECT_EQ(files::read(path), answered);
      if (answered) {
        EXPECT_EQ(mode_of(path), fs::perms::owner_read | fs::perms::owner_write);
      }
      if (after != After::Save) {
        EXPECT_EQ(names(), before_names);
      }
    }
  }
}

// Putting the file back fails at every try of the run: until it is back, the lookups read the
// earlier content, the next change puts it back first, the end of the run does when no change
// came, and the next start when the end of the run could not either. Nothing of it is a leftover
// for the start sweep of temporaries.
TEST(EnvFileSave, AnEarlierFileTheRunCannotPutBackGoesBackAtTheNextStart) {
  enum class After { Change, EndOfRun, EndOfRunThatFailsToo };
  for (const PutBackFails& c : kPutBackFails) {
    for (const After after : {After::Change, After::EndOfRun, After::EndOfRunThatFailsToo}) {
      SCOPED_TRACE(std::string(c.name) + (after == After::Change     ? ", then a change"
                                          : after == After::EndOfRun ? ", then the end of the run"
                                                                     : ", then an end of the run that fails too"));
      test::TempDir dir;
      const fs::path path = dir / "API" / ".env";
      fs::create_directories(path.parent_path());
      if (c.before) dir.write("API/.env", *c.before);
      std::optional<EnvFile> file(std::in_place, path, dir / "data");
      Environment env;
      std::optional<test::FailingFileCalls> failing(std::in_place, c.faults(-1));
      refused_save(*file, env);
      EXPECT_EQ(file->read_api_env_value("A"), c.before ? "1" : "");
      EXPECT_EQ(file->read_api_env_value("B"), "");
      EXPECT_EQ(files::remove_stale_temporaries(path.parent_path()), 0u);

      std::optional<std::string> answered = c.before;
      if (after == After::Change) {
        failing.reset();
        file->update_env_values({{"C", "4"}}, env);
        answered = envfile::rewrite(c.before.value_or(""), {{"C", "4"}});
        EXPECT_EQ(files::read(path), answered);
      }
      if (after != After::EndOfRunThatFailsToo) failing.reset();
      file->finish();
      file.reset();
      failing.reset();
      EXPECT_EQ(files::remove_stale_temporaries(path.parent_path()), 0u);
      EXPECT_EQ(start_again(path, dir / "data"), after == After::EndOfRunThatFailsToo);
      EXPECT_EQ(files::read(path), answered);
      EXPECT_EQ(test::entries_below(path.parent_path()), answered ? std::set<std::string>{".env"} : std::set<std::string>{});
    }
  }
}

}  // namespace
}  // namespace morvat
