/*
 * Checks the commercial session store through its public calls and then through the JSON file they
 * leave behind, because the file's content, mode and neighbours matter as much as the returned
 * tokens. Each store test works on its own temporary folder, which holds both the key file and the
 * session file, so no session passes from one test to another. Failures are brought about by a
 * refusing protector, a folder in the file's place and injected open and read errors. The last
 * test covers the cookie of the HTTP answers and needs no store.
 */
#include "cloud/sessions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/regex.hpp"
#include "support/file_faults.hpp"
#include "support/temp_dir.hpp"

namespace morvat::cloud {
namespace {

namespace fs = std::filesystem;

// Members are built in the order written: protector and file need dir, and store needs both. The
// path callback captures this, so a Store has to stay where it was built.
struct Store {
  morvat::test::TempDir dir;
  platform::KeyFileDataProtector protector{dir / "key" / "commercial-session.key",
                                           std::string(kSessionProtectionPurpose)};
  fs::path file = dir / "MorvatAI" / "auth" / "commercial-sessions.json";
  SessionStore store{[this] { return file; }, protector};

  std::string text() const { return dir.read(fs::relative(file, dir.path())); }
};

struct FailingProtector : platform::DataProtector {
  std::string protect(std::string_view) override { throw platform::DataProtectionError("no"); }
  std::optional<std::string> unprotect(std::string_view) override { return std::nullopt; }
};

TEST(SessionStore, CreatedSessionsComeBackAndAreStoredProtectedInOneCompactLine) {
  Store s;
  EXPECT_EQ(s.store.token("a"), "");  // no store yet
  const std::string id = s.store.create("tok-123");
  // 64 lowercase hex digits are the text of 32 bytes; fullmatch allows nothing around them.
  EXPECT_TRUE(Regex("[0-9a-f]{64}").fullmatch(id));
  const std::string second = s.store.create("tok-456");
  EXPECT_EQ(s.store.token(id), "tok-123");
  EXPECT_EQ(s.store.token(second), "tok-456");

  const std::string text = s.text();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find(' '), std::string::npos);
  const Json stored = json::parse(text);
  // This holds only while Json keeps keys in file order; a key-sorted object would put the smaller
  // id first.
  EXPECT_EQ(stored.begin().key(), id);  // creation order
  const std::string protected_token = stored[id]["token_dpapi"].get<std::string>();
  const auto bytes = base64::decode_strict(protected_token);
  ASSERT_TRUE(bytes);
  // The search runs on the decoded bytes, since the base64 text of an unprotected token would not
  // show tok-123 either.
  EXPECT_EQ(bytes->find("tok-123"), std::string::npos);
  EXPECT_TRUE(text::ends_with(stored[id]["created_at"].get<std::string>(), "+00:00"));
  struct stat st {};
  ::stat(s.file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SessionStore, UnusableRecordsGiveNoTokenAndLeaveTheFileAlone) {
  Store s;
  const std::string id = s.store.create("tok");
  Json stored = json::parse(s.text());
  // Each added record fails at a different step: no token field, text that is not base64, bytes
  // the protector did not make, and a value that is no object. The good record stays beside them.
  stored["no_token"] = Json::object();
  stored["bad_base64"] = {{"token_dpapi", "%%%"}};
  stored["not_ours"] = {{"token_dpapi", base64::encode("MVDP\x01garbage-garbage-garbage-garbage")}};
  stored["not_an_object"] = 5;
  fs::create_directories(s.file.parent_path());
  s.dir.write(fs::relative(s.file, s.dir.path()), stored.dump());
  const std::string before = s.text();
  for (const char* missing : {"", "unknown", "no_token", "bad_base64", "not_ours", "not_an_object"})
    EXPECT_EQ(s.store.token(missing), "") << missing;
  s.store.remove("unknown");
  EXPECT_EQ(s.text(), before);  // neither lookups nor a drop of an unknown id write
  EXPECT_EQ(s.store.token(id), "tok");
  s.store.remove(id);
  EXPECT_EQ(s.store.token(id), "");
  EXPECT_FALSE(json::parse(s.text()).contains(id));
}

TEST(SessionStore, ADamagedStoreIsKeptAsideAndReplacedByTheNextSession) {
  // The first text is not JSON at all; the second parses but is an array, which counts as damaged
  // too.
  for (const char* damaged : {"{not json", "[1, 2]"}) {
    Store s;
    fs::create_directories(s.file.parent_path());
    s.dir.write(fs::relative(s.file, s.dir.path()), damaged);
    EXPECT_EQ(s.store.load(), Json::object());
    const std::string id = s.store.create("tok");
    EXPECT_EQ(json::parse(s.text()).size(), 1u);
    EXPECT_EQ(s.store.token(id), "tok");
    int kept = 0;
    for (const auto& entry : fs::directory_iterator(s.file.parent_path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("commercial-sessions.json.corrupt-")) {
        ++kept;
        EXPECT_EQ(s.dir.read(fs::relative(entry.path(), s.dir.path())), damaged);
      }
    }
    EXPECT_EQ(kept, 1) << damaged;
  }
}

TEST(SessionStore, FailuresStoreNothing) {
  Store s;
  EXPECT_THROW(s.store.create(""), SessionStorageError);
  FailingProtector failing;
  s.store.set_protector(failing);
  EXPECT_THROW(s.store.create("tok"), SessionStorageError);
  EXPECT_FALSE(fs::exists(s.file));
  // With the working protector back, the next failure can only come from the file.
  s.store.set_protector(s.protector);
  // A folder in the store's place: the write fails and leaves no temporary file.
  fs::create_directories(s.file);
  EXPECT_THROW(s.store.create("tok"), std::system_error);
  for (const auto& entry : fs::directory_iterator(s.file.parent_path()))
    EXPECT_EQ(entry.path(), s.file);
}

// A store the storage fails to give is neither empty nor kept aside: every call fails, the file
// and its other sessions stay.
TEST(SessionStore, AStoreTheStorageFailsToGiveStays) {
  Store s;
  const std::string id = s.store.create("tok");
  const std::string before = s.text();
  // Neither error means that the file is missing, so the store must not take them for an empty
  // store.
  for (const morvat::test::FileFault& fault :
       {morvat::test::FileFault{.call = morvat::test::FileCall::Open, .path_part = "/commercial-sessions.json", .error = EMFILE},
        morvat::test::FileFault{.call = morvat::test::FileCall::Read, .path_part = "/commercial-sessions.json", .error = EIO}}) {
    files::write_atomic(s.file, before);  // a new version: the copy in memory is not used
    // Set up after the rewrite and gone at the end of each pass, so the fault meets only the three
    // store calls.
    morvat::test::FailingFileCalls failing(fault);
    EXPECT_THROW(s.store.create("other"), std::system_error);
    EXPECT_THROW(s.store.token(id), std::system_error);
    EXPECT_THROW(s.store.remove(id), std::system_error);
  }
  EXPECT_EQ(s.text(), before);
  for (const auto& entry : fs::directory_iterator(s.file.parent_path())) EXPECT_EQ(entry.path(), s.file);
  EXPECT_EQ(s.store.token(id), "tok");
}

TEST(SessionStore, AnswersSetOrClearTheCookie) {
  const http::Response set = commercial_session_response(Json{{"ok", true}}, "abc", 201);
  EXPECT_EQ(set.status, 201);
  EXPECT_EQ(set.headers.get("set-cookie"),
            "morvat-commercial-session=abc; HttpOnly; Max-Age=2592000; Path=/api/commercial; SameSite=lax");
  // Without a token the cookie is emptied with Max-Age=0. The path must match the one it was set
  // with, or a browser keeps the old cookie.
  const http::Response cleared = commercial_session_response(Json::object());
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.headers.get("set-cookie"),
            "morvat-commercial-session=; Max-Age=0; Path=/api/commercial; SameSite=lax");
}

}  // namespace
}  // namespace morvat::cloud
