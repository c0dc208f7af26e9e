/*
 * Runs the file helpers on real temporary folders: reading, atomic writing, sweeping up leftovers,
 * backups, listings and keeping paths inside a root. Many tests end by listing the whole folder,
 * so a forgotten temporary or an unwanted copy shows up as well as wrong content. Storage errors
 * are injected by a FailingFileCalls object that works only while it is in scope; the results are
 * inspected after that scope closes. The rule behind most expectations is that absence is a return
 * value, while a failure to reach something that is there is a std::system_error.
 */
#include "core/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <system_error>

#include "support/file_faults.hpp"
#include "support/temp_dir.hpp"

namespace morvat::files {
namespace {

// Sorted because a directory iterator promises no order. Names that begin with a dot are included,
// which is what makes leftover temporaries visible. Folders are named but not entered.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Follows links, and the mask leaves only the permission bits, so the result can be compared with
// an octal mode.
fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

TEST(Files, ReadWholeFiles) {
  test::TempDir dir;
  // The explicit length keeps the NUL inside the content, and the last byte is not valid UTF-8, so
  // the reads must return bytes exactly as stored.
  std::string binary("a\0b\xff", 4);
  dir.write("bin", binary);
  EXPECT_EQ(read(dir / "bin"), binary);
  EXPECT_EQ(read_or_throw(dir / "bin"), binary);
  EXPECT_EQ(read(dir / "missing"), std::nullopt);
  EXPECT_EQ(read(dir / "bin" / "below"), std::nullopt);  // a file on the way: nothing there
  EXPECT_THROW(read(dir.path()), std::system_error);     // a folder is there, and no file
  // The same folder that makes read throw is only nullopt here: try_read gives up the difference
  // between absent and unreadable.
  EXPECT_EQ(try_read(dir.path()), std::nullopt);
  EXPECT_THROW(read_or_throw(dir / "missing"), std::system_error);
  EXPECT_THROW(read_or_throw(dir.path()), std::system_error);

  // This reader tells the cases apart in its result, so a folder in the file's place is a reported
  // state and not an exception.
  EXPECT_EQ(read_store_file(dir / "missing").found, StoreFile::Found::Nothing);
  EXPECT_EQ(read_store_file(dir.path()).found, StoreFile::Found::NotAFile);
  const StoreFile found = read_store_file(dir / "bin");
  EXPECT_EQ(found.found, StoreFile::Found::Bytes);
  EXPECT_EQ(found.bytes, binary);
}

// A file the storage fails to give is never taken for a missing one, and never moved or copied
// away: only the lenient read passes over it.
TEST(Files, ReadsThatTheStorageFailsAreErrors) {
  // Two faults strike when the file is opened and one when it is read, after the open has
  // succeeded.
  const test::FileFault faults[] = {
      {.call = test::FileCall::Open, .path_part = "doc.json", .error = EMFILE},
      {.call = test::FileCall::Open, .path_part = "doc.json", .error = EACCES},
      {.call = test::FileCall::Read, .path_part = "doc.json", .error = EIO},
  };
  for (const test::FileFault& fault : faults) {
    SCOPED_TRACE(fault.error);
    test::TempDir dir;
    dir.write("doc.json", "{broken");
    {
      test::FailingFileCalls failing(fault);
      // The unary plus turns each lambda into a plain function pointer. Without it the four would
      // have four different types and could not stand in one list.
      for (const auto& reader : {+[](const fs::path& p) { (void)read(p); },
                                 +[](const fs::path& p) { (void)read_store_file(p); },
                                 +[](const fs::path& p) { (void)keep_backup(p); },
                                 +[](const fs::path& p) { (void)keep_backup_if_present(p); }}) {
        try {
          reader(dir / "doc.json");
          // Reached only if the reader returned normally, which would mean that the error was
          // swallowed.
          ADD_FAILURE() << "no error";
        } catch (const std::system_error& e) {
          // The original errno must survive in the exception, so that a caller can tell, say,
          // EACCES from EIO.
          EXPECT_EQ(e.code().value(), fault.error);
        }
      }
      EXPECT_EQ(try_read(dir / "doc.json"), std::nullopt);
      // Four readers and the lenient read each ran into the fault at least once, which makes five.
      // A lower count would mean that some call never touched the failing step.
      EXPECT_GE(failing.failed(), 5);
    }
    EXPECT_EQ(dir.read("doc.json"), "{broken");
    // Both backup calls failed as well, so no copy may lie beside the document and it may not have
    // been moved.
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"doc.json"});
  }
}

// A save that fails at any step leaves the old document and nothing else.
TEST(Files, WriteAtomicThatFailsKeepsTheOldFile) {
  // One fault for each step of the save, in order: creating the temporary, filling it, syncing it
  // and renaming it over the target.
  const test::FileFault faults[] = {
      {.call = test::FileCall::Open, .path_part = ".tmp", .error = EMFILE},
      {.call = test::FileCall::Write, .path_part = ".tmp", .error = ENOSPC, .bytes_first = 3},
      {.call = test::FileCall::Sync, .path_part = ".tmp", .error = EIO},
      {.call = test::FileCall::Rename, .path_part = "doc.json", .error = EIO},
  };
  for (const test::FileFault& fault : faults) {
    test::TempDir dir;
    dir.write("doc.json", "old");
    {
      test::FailingFileCalls failing(fault);
      EXPECT_THROW(write_atomic(dir / "doc.json", std::string(100000, 'n')), std::system_error);
      // Shows that the injected fault was really hit, so the exception above did not come from
      // somewhere else.
      EXPECT_GE(failing.failed(), 1);
    }
    EXPECT_EQ(dir.read("doc.json"), "old");
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"doc.json"});
  }
}

TEST(Files, WriteAtomicSetsModeAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  fs::path target = dir / "doc.json";
  write_atomic(target, "one");
  EXPECT_EQ(dir.read("doc.json"), "one");
  EXPECT_EQ(mode_of(target), static_cast<fs::perms>(0644));

  // The save puts a new file in the old one's place, so the mode has to be carried over on
  // purpose; otherwise a private 0600 document would come back as 0644.
  fs::permissions(target, static_cast<fs::perms>(0600));
  write_atomic(target, "two");  // keeps the old file's mode
  EXPECT_EQ(dir.read("doc.json"), "two");
  EXPECT_EQ(mode_of(target), static_cast<fs::perms>(0600));

  // Empty content is a valid document and must replace the old text.
  write_atomic(target, "", static_cast<fs::perms>(0640));  // a given mode wins
  EXPECT_EQ(dir.read("doc.json"), "");
  EXPECT_EQ(mode_of(target), static_cast<fs::perms>(0640));
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"doc.json"});
}

TEST(Files, AnAtomicWriteReplacesNothingUntilItsCommit) {
  test::TempDir dir;
  const fs::path target = dir / "doc.json";
  write_atomic(target, "old");
  {
    // The constructor already writes the new content to a temporary in the same folder, which is
    // why two entries are seen before the commit.
    AtomicWrite written(target, "new");
    EXPECT_EQ(dir.read("doc.json"), "old");  // written aside, not in place
    EXPECT_EQ(listing(dir.path()).size(), 2u);
  }  // never committed: the temporary goes
  EXPECT_EQ(dir.read("doc.json"), "old");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"doc.json"});
  AtomicWrite written(target, "new");
  written.commit();
  // Checked while the object still lives, so it is commit itself, not the destructor, that has to
  // leave the folder tidy.
  EXPECT_EQ(dir.read("doc.json"), "new");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"doc.json"});
}

TEST(Files, FailedWriteKeepsOldStateAndCleansUp) {
  test::TempDir dir;
  // The target name is taken by a folder: the final rename fails after the data was written.
  dir.write("doc.json/inner.txt", "keep");
  // A file cannot be renamed over a folder, so the error comes at the last step and the finished
  // temporary has to be removed.
  EXPECT_THROW(write_atomic(dir / "doc.json", "new"), std::system_error);
  EXPECT_EQ(dir.read("doc.json/inner.txt"), "keep");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"doc.json"});

  // The folder of the target was replaced by a file.
  dir.write("store", "old whole content");
  // Here the first step fails, since nothing can be created below a plain file. That file must not
  // be touched on the way.
  EXPECT_THROW(write_atomic(dir / "store" / "doc.json", "new"), std::system_error);
  EXPECT_EQ(dir.read("store"), "old whole content");
  // The extra parentheses keep the macro from taking the comma inside the braces as the end of an
  // argument.
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"doc.json", "store"}));
}

TEST(Files, StaleTemporariesOfAtomicWritesAreRecognisedAndRemoved) {
  test::TempDir dir;
  for (const char* name : {".runtime-state.json.0123456789ab.tmp", ".x.abcdef012345.tmp",
                           // not ours: the wrong length, upper case, no name, another end
                           ".runtime-state.json.0123456789a.tmp", ".doc.0123456789AB.tmp",
                           "..0123456789ab.tmp", ".doc.0123456789ab.bak", "doc.0123456789ab.tmp",
                           "runtime-state.json"})
    dir.write(name, "x");
  dir.write(".folder.0123456789ab.tmp/inner", "x");  // a folder of that name stays
  // Only the first two names have the full form: a dot, a name, a dot, twelve lower-case hex
  // digits and .tmp.
  EXPECT_EQ(remove_stale_temporaries(dir.path()), 2u);
  EXPECT_EQ(listing(dir.path()),
            (std::vector<std::string>{"..0123456789ab.tmp", ".doc.0123456789AB.tmp",
                                      ".doc.0123456789ab.bak", ".folder.0123456789ab.tmp",
                                      ".runtime-state.json.0123456789a.tmp",
                                      "doc.0123456789ab.tmp", "runtime-state.json"}));
  // A folder that does not exist has nothing to sweep, so the count is 0 and nothing is thrown.
  EXPECT_EQ(remove_stale_temporaries(dir / "missing"), 0u);
}

TEST(Files, TheProgramsTemporaryNamesAreKnownExactly) {
  // 200 characters is the longest name part that is still recognised; one more is refused further
  // down.
  const std::string long_name(200, 'n');
  const char* const ours[] = {
      ".runtime-state.json.0123456789ab.tmp", ".x.abcdef012345.tmp", ".a.b.0123456789ab.tmp",
      ".commercial-session.key.0123456789ab.tmp", ".0123456789abcdef.part", ".canvas-0123456789abcdef.zip",
      ".canvas-0123456789abcdef.part",
      // the zip library's while it closes an archive of ours
      ".canvas-0123456789abcdef.part.irnkxb", ".canvas-0123456789abcdef.zip.0a9z3k"};
  for (const char* name : ours) EXPECT_TRUE(is_program_temporary(name)) << name;
  EXPECT_TRUE(is_program_temporary("." + long_name + ".0123456789ab.tmp"));

  // The sweep removes files by their names alone, so a near miss taken for a match would cost a
  // person their file. Each name here breaks the form in one small way.
  const char* const theirs[] = {
      // a person's files
      "notes.part", ".my-notes.txt", "sofa.tmp", "a.zip", ".canvas.zip", "",
      // write_atomic's form, nearly: hex of 11 or 13, upper case, no dot, no name, "." or ".." as
      // the name, another end, more after it
      ".x.0123456789a.tmp", ".x.0123456789abc.tmp", ".x.0123456789AB.tmp", ".x.0123456789ag.tmp",
      "x.0123456789ab.tmp", ".0123456789ab.tmp", "..0123456789ab.tmp", "...0123456789ab.tmp",
      ".x.0123456789ab.TMP", ".x.0123456789ab.tmp.bak", ".x-0123456789ab.tmp",
      // NewFile's: 15 or 17 digits, upper case, no dot, another end, more after it
      ".0123456789abcde.part", ".0123456789abcdef0.part", ".0123456789ABCDEF.part", "0123456789abcdef.part",
      ".0123456789abcdef.prt", ".0123456789abcdef.part.txt", "..0123456789abcdef.part",
      // the archives': 15 or 17 digits, upper case, no dot, another suffix
      ".canvas-0123456789abcde.zip", ".canvas-0123456789abcdef0.zip", ".canvas-0123456789ABCDEF.zip",
      "canvas-0123456789abcdef.zip", ".canvas-0123456789abcdef.tmp", ".canvas-0123456789abcdef.zip.part",
      ".Canvas-0123456789abcdef.zip",
      // the zip library's: 5 or 7 characters, upper case or another character, no dot, twice, beside
      // an archive not of ours
      ".canvas-0123456789abcdef.zip.irnkx", ".canvas-0123456789abcdef.part.irnkxb7",
      ".canvas-0123456789abcdef.zip.IRNKXB", ".canvas-0123456789abcdef.zip.irn-xb", ".canvas-0123456789abcdef.zipirnkxb",
      ".canvas-0123456789abcdef.zip.irnkxb.0a9z3k", "report.zip.irnkxb", ".canvas-0123456789abcde.zip.irnkxb",
      ".canvas-0123456789abcdef.tmp.irnkxb", ".0123456789abcdef.part.irnkxb"};
  for (const char* name : theirs) EXPECT_FALSE(is_program_temporary(name)) << name;
  EXPECT_FALSE(is_program_temporary("." + long_name + "n.0123456789ab.tmp"));  // longer than write_atomic keeps

  // The namers make what the matchers know.
  EXPECT_TRUE(is_atomic_write_temporary(atomic_write_temporary_name("doc.json")));
  // The name handed in has 204 characters, over the limit of 200, so the namer has to shorten it
  // for the result to be recognised.
  EXPECT_TRUE(is_atomic_write_temporary(atomic_write_temporary_name(long_name + "more")));
  EXPECT_TRUE(is_archive_temporary(archive_temporary_name(".zip")));
  EXPECT_TRUE(is_archive_temporary(archive_temporary_name(".part")));
  test::TempDir dir;
  // The temporary exists from construction on, and the object must stay alive while the folder is
  // listed.
  NewFile file(dir.path());
  // Exactly one entry is required before the first one is looked at by index.
  ASSERT_EQ(listing(dir.path()).size(), 1u);
  EXPECT_TRUE(is_new_file_temporary(listing(dir.path())[0])) << listing(dir.path())[0];
}

TEST(Files, TheSweepGoesAsDeepAsAskedAndNeverThroughALink) {
  test::TempDir dir;
  test::TempDir outside;
  const fs::path root = dir / "root";
  // The four temporaries lie at depths 0, 1, 2 and 3 below the root; the last two files only
  // resemble them.
  for (const char* rel : {".0123456789abcdef.part", "a/.0123456789abcdef.part", "a/b/.canvas-0123456789abcdef.zip",
                          "a/b/c/.x.0123456789ab.tmp", "a/notes.part", "a/b/sofa.tmp"})
    dir.write(fs::path("root") / rel, "x");
  outside.write(".0123456789abcdef.part", "x");
  outside.write("target.txt", "x");
  // Outside holds a file with a matching name, so a sweep that followed this link would delete it.
  fs::create_directory_symlink(outside.path(), root / "a" / "out");
  fs::create_symlink(outside / "target.txt", root / "a" / ".fedcba9876543210.part");  // a link of our form

  // Depth 1 covers the root and the folder a, which takes the temporaries at depths 0 and 1 and
  // leaves the two deeper ones.
  EXPECT_EQ(remove_stale_temporaries(root, 1), 2u);  // the folder and one level below it
  EXPECT_TRUE(fs::exists(root / "a/b/.canvas-0123456789abcdef.zip"));
  // The two temporaries left at depths 2 and 3 go now. The link with a matching name is not
  // counted in either pass.
  EXPECT_EQ(remove_stale_temporaries(root, 64), 2u);
  EXPECT_FALSE(fs::exists(root / "a/b/.canvas-0123456789abcdef.zip"));
  EXPECT_FALSE(fs::exists(root / "a/b/c/.x.0123456789ab.tmp"));
  EXPECT_TRUE(fs::exists(root / "a/notes.part"));
  EXPECT_TRUE(fs::exists(root / "a/b/sofa.tmp"));
  // A link is left alone even if its own name has the right form, whatever it points to.
  EXPECT_TRUE(fs::is_symlink(root / "a" / ".fedcba9876543210.part"));
  EXPECT_EQ(listing(outside.path()), (std::vector<std::string>{".0123456789abcdef.part", "target.txt"}));
}

TEST(Files, WriteJsonAtomicUsesTheGivenLayout) {
  test::TempDir dir;
  Json doc = Json::object();
  doc["名"] = 1;
  json::DumpOptions opts;
  opts.indent = 2;
  write_json_atomic(dir / "a.json", doc, opts);
  // Byte equality also means that the writer adds nothing of its own, such as a final line break.
  EXPECT_EQ(dir.read("a.json"), json::dump(doc, opts));
}

TEST(Files, CreateExclusiveClaimsOnce) {
  test::TempDir dir;
  EXPECT_TRUE(create_exclusive(dir / "x.png", "first"));
  // False means that the name was already taken, and the first content stays as it was.
  EXPECT_FALSE(create_exclusive(dir / "x.png", "second"));
  EXPECT_EQ(dir.read("x.png"), "first");
  // A missing parent folder is an error and must not be mistaken for a name already taken.
  EXPECT_THROW(create_exclusive(dir / "no" / "x.png"), std::system_error);
}

TEST(Files, KeepBackupCopiesUnderAFreshName) {
  test::TempDir dir;
  const auto file = dir.write("store.json", "{bad");
  const auto first = files::keep_backup(file);
  // The second backup follows at once and still needs a name of its own, or it would overwrite the
  // first.
  const auto second = files::keep_backup(file);
  EXPECT_TRUE(first.filename().string().starts_with("store.json.bak-")) << first;
  EXPECT_NE(first, second);
  EXPECT_EQ(dir.read(first.filename()), "{bad");
  EXPECT_EQ(dir.read(second.filename()), "{bad");
  // A file is copied, so the original stays in place; a folder is treated differently below.
  EXPECT_EQ(dir.read("store.json"), "{bad");
  // The two calls differ only in how they take a missing file: this one returns nullopt, the next
  // throws.
  EXPECT_EQ(keep_backup_if_present(dir / "missing.json"), std::nullopt);
  EXPECT_THROW(keep_backup(dir / "missing.json"), std::system_error);
  // A folder in a file's place is moved aside, which frees the place.
  const auto folder = dir.path() / "folder.json";
  std::filesystem::create_directory(folder);
  const auto moved = files::keep_backup(folder);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(std::filesystem::is_directory(moved));
}

// A listing gives out only names a client can name again: UTF-8 without a backslash, whatever
// the entry is (file, folder, link to either).
TEST(Files, ListedEntriesLeaveOutNamesThatCannotBeGivenOut) {
  test::TempDir dir;
  const fs::path root = dir / "tree";
  // The byte e9 alone is not valid UTF-8, while ef bf bd is the replacement character, properly
  // encoded. Both names look alike once badly decoded, yet only the second names its file exactly
  // and may be listed.
  for (const char* file : {"a.png", "x1\xe9.png", "x1\xef\xbf\xbd.png", "a\\b.png", "\xe6\xa4\x85.png"}) dir.write(fs::path("tree") / file, "x");
  fs::create_directories(root / "sub");
  fs::create_directories(root / "d\xe9");
  fs::create_directories(root / "e\\f");
  fs::create_symlink(root / "sub", root / "to_sub");
  fs::create_symlink(root / "a.png", root / "to_a");
  // The target is an ordinary folder; it is the link's own name that keeps it out of the listing.
  fs::create_symlink(root / "sub", root / "to\\sub");
  EXPECT_TRUE(files::listable_name("x1\xef\xbf\xbd.png"));
  EXPECT_FALSE(files::listable_name("x1\xe9.png"));
  EXPECT_FALSE(files::listable_name("a\\b.png"));

  const auto listed = files::listed_entries(root);
  ASSERT_TRUE(listed);
  std::map<std::string, std::pair<bool, bool>> got;  // name -> (folder, link)
  // Collected in a map so that the test does not depend on the order of the listing.
  for (const files::ListedEntry& e : *listed) got[e.name] = {e.is_dir, e.is_link};
  // The folder flag describes what a link leads to and the link flag the entry itself, so to_sub
  // has both set and to_a only the second.
  const std::map<std::string, std::pair<bool, bool>> want = {
      {"a.png", {false, false}},  {"x1\xef\xbf\xbd.png", {false, false}}, {"\xe6\xa4\x85.png", {false, false}},
      {"sub", {true, false}},     {"to_sub", {true, true}},                  {"to_a", {false, true}}};
  EXPECT_EQ(got, want);
  // A missing folder gives no value at all, which a caller can tell from an empty listing.
  EXPECT_FALSE(files::listed_entries(root / "none"));
}

TEST(Files, IsWithinComparesWholeComponents) {
  test::TempDir dir;
  fs::create_directories(dir / "root" / "sub");
  fs::create_directories(dir / "root2");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", dir / "root" / "escape");
  EXPECT_TRUE(is_within(dir / "root", dir / "root"));
  // The path need not exist yet, so the check can be made before a file is created.
  EXPECT_TRUE(is_within(dir / "root", dir / "root" / "sub" / "new.txt"));
  EXPECT_TRUE(is_within(dir / "root/", dir / "root" / "sub"));
  EXPECT_FALSE(is_within(dir / "root", dir / "root2"));  // shares the text prefix only
  // The two steps up cancel sub and root and lead to outside, although the text of the path begins
  // with the root.
  EXPECT_FALSE(is_within(dir / "root", dir / "root" / "sub" / ".." / ".." / "outside"));
  // The link is resolved even though x does not exist behind it, so a new file cannot be placed
  // outside that way.
  EXPECT_FALSE(is_within(dir / "root", dir / "root" / "escape" / "x"));
}

TEST(Files, ResolveConfinedRefusesEscapes) {
  test::TempDir dir;
  fs::path root = dir / "root";
  fs::create_directories(root / "a");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", root / "link_out");
  fs::create_directory_symlink(root / "a", root / "link_in");
  // Writing through this link would create the file outside the root, so it has to be refused
  // although its target is missing.
  fs::create_symlink(dir / "outside" / "new.txt", root / "dangling");  // target not there yet

  struct Case {
    std::string rel;
    std::optional<fs::path> expected;  // relative to root
  };
  // Backslashes count as separators, so a\..\..\x is judged as a/../../x. A .. component is
  // refused even where the path would stay inside, as in a/../b, while three dots are an ordinary
  // name. Absolute paths, drive letters and an embedded NUL are refused too.
  const Case cases[] = {
      {"a/b.txt", fs::path("a/b.txt")},
      {"a\\b.txt", fs::path("a/b.txt")},
      {"a//b.txt", fs::path("a/b.txt")},
      {"./a/./b", fs::path("a/b")},
      {"...", fs::path("...")},
      {"link_in/x", fs::path("link_in/x")},
      {"a/../b", std::nullopt},
      {"..", std::nullopt},
      {"a\\..\\..\\x", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\\\server\\share", std::nullopt},
      {"\\x", std::nullopt},
      {"C:x", std::nullopt},
      {"c:\\x", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"link_out", std::nullopt},
      {"link_out/secret.txt", std::nullopt},
      {"dangling", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = resolve_confined(root, c.rel);
    // Stops the test on a mismatch, so the expected path is only read below when there is one.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.rel;
    if (got) {
      // The result keeps the path as it was asked for: link_in/x comes back under the link's name
      // and not as a/x, though the link was followed for the check.
      EXPECT_EQ(*got, root / *c.expected) << c.rel;
    }
  }
  // An empty relative path is accepted and stays within the root.
  EXPECT_TRUE(is_within(root, *resolve_confined(root, "")));
}

}  // namespace
}  // namespace morvat::files
