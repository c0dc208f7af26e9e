// The conversation store over real sockets: user folders, create, fetch, delete, the listing's
// choice and order of files, the file layout, and saves that overlap.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "documents/conversations.hpp"
#include "support/app_fixture.hpp"
#include "support/file_faults.hpp"
#include "support/http_test_client.hpp"
#include "support/temp_dir.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;
using test::AppFixture;

// Checks conversation storage at two levels. The fixture tests go through the HTTP routes and
// compare the replies with the files in the user's folder, some of them written by hand to reach
// odd cases. The store tests call the document functions directly on a temporary root, where they
// can overlap saves, inject storage errors and compare a store that remembers summaries with one
// that does not. In both, a conversation is a JSON record in a file named after its id, and a save
// merges with what that file already holds.
struct Reply {
  int status;
  Json body;
};

class Conversations : public ::testing::Test {
 protected:
  // A reply with an empty body becomes null JSON. Other bodies are parsed, so a test that expects
  // plain text, such as the 500 for a broken file, has to use f.request directly.
  Reply call(std::string_view method, std::string_view target, const test::HeaderPairs& headers = {},
             std::string_view body = {}) {
    test::HeaderPairs h = headers;
    if (!body.empty()) h.emplace_back("Content-Type", "application/json");
    const auto r = f.request(method, target, h, body);
    return {r.status, r.body.empty() ? Json() : json::parse(r.body)};
  }
  // Takes the name as it is after cleaning: the header "  ../a b  " is looked up here as "a-b".
  fs::path folder(std::string_view user) const { return f.user_data_dir() / "data" / "conversations" / std::string(user); }

  AppFixture f;
};

TEST_F(Conversations, UserFoldersComeFromTheHeaderOrThePeer) {
  // Listing alone creates the folder of an unknown user, so a first visit gives an empty list and
  // not an error.
  const Reply fresh = call("GET", "/api/conversations", {{"x-user-id", "newcomer"}});
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body, Json::parse(R"({"user_id":"newcomer","conversations":[]})"));
  EXPECT_TRUE(fs::is_directory(folder("newcomer")));

  // Without the header the user is named after the peer address, which is the loopback address in
  // these tests.
  EXPECT_EQ(call("GET", "/api/conversations").body["user_id"], "ip-127.0.0.1");
  EXPECT_TRUE(fs::is_directory(folder("ip-127.0.0.1")));

  // The outer spaces, the dots and the slash are gone and the inner space is a dash, so the header
  // cannot name a folder outside the conversations root.
  EXPECT_EQ(call("GET", "/api/conversations", {{"x-user-id", "  ../a b  "}}).body["user_id"], "a-b");
  EXPECT_TRUE(fs::is_directory(folder("a-b")));
}

TEST_F(Conversations, CreateFetchAndDelete) {
  const std::string long_title(100, 'x');
  // An empty title and an absent one both get the default, but three spaces count as a title and
  // are kept unchanged. The 100-character title is cut to 80.
  const struct {
    std::string body;
    std::string title;
  } cases[] = {{R"({"title":""})", "新对话"},
               {"{}", "新对话"},
               {R"({"title":"   "})", "   "},
               {R"({"title":")" + long_title + "\"}", std::string(80, 'x')}};
  for (const auto& c : cases) {
    const Reply r = call("POST", "/api/conversations", {{"x-user-id", "u"}}, c.body);
    ASSERT_EQ(r.status, 200) << c.body;
    const Json& conv = r.body["conversation"];
    EXPECT_EQ(conv["title"], c.title);
    EXPECT_EQ(conv["created_at"], conv["updated_at"]);
    EXPECT_EQ(conv["messages"], Json::array());
    const std::string id = conv["id"].get<std::string>();
    EXPECT_EQ(id.size(), 32u);
    // Indent 2, Chinese kept, no final newline, keys in their order.
    const fs::path file = folder("u") / (id + ".json");
    // The file's text is compared whole with the record from the reply, so a change of indent,
    // escaping or key order fails here.
    EXPECT_EQ(files::read_or_throw(file), json::dump_pretty(conv, 2));
    EXPECT_EQ(call("GET", "/api/conversations/" + id, {{"x-user-id", "u"}}).body["conversation"], conv);
  }
  // A title of the wrong type is refused with 422, not turned into text.
  EXPECT_EQ(call("POST", "/api/conversations", {{"x-user-id", "u"}}, R"({"title":5})").status, 422);

  // An id is cleaned (the dot goes) before it names a file.
  files::write_atomic(folder("u") / "abc-_d.json", R"({"id":"abc-_d","title":"t"})");
  EXPECT_EQ(call("GET", "/api/conversations/ab.c-_d", {{"x-user-id", "u"}}).body["conversation"]["title"], "t");

  // Nothing of "!!" is left after cleaning, so there is no file name to look for. That gives 400,
  // apart from the 404 of a well-formed id without a file.
  for (const char* method : {"GET", "DELETE"}) {
    const Reply bad = call(method, "/api/conversations/!!", {{"x-user-id", "u"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body["detail"], "无效的对话 ID");
  }
  const Reply missing = call("GET", "/api/conversations/nothere", {{"x-user-id", "u"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["detail"], "对话不存在");
  // The second round deletes a file that is already gone and still gets ok, so a client may repeat
  // a delete.
  for (int i = 0; i < 2; ++i) {
    const Reply gone = call("DELETE", "/api/conversations/abc-_d", {{"x-user-id", "u"}});
    EXPECT_EQ(gone.status, 200);
    EXPECT_EQ(gone.body, Json::parse(R"({"ok":true})"));
  }
  EXPECT_FALSE(fs::exists(folder("u") / "abc-_d.json"));
}

TEST_F(Conversations, ListingSkipsOtherAndBrokenFilesAndKeepsOrderOnTies) {
  const fs::path dir = folder("u");
  fs::create_directories(dir);
  // This file and the next carry the highest updated_at, 9, so they would head the list if the
  // extension check let them through. The check is case-sensitive: "upper.JSON" is left out as
  // well.
  files::write_atomic(dir / "note.txt", R"({"id":"txt","updated_at":9})");
  files::write_atomic(dir / "upper.JSON", R"({"id":"upper","updated_at":9})");
  files::write_atomic(dir / "broken.json", "{not json");
  files::write_atomic(dir / "bom.json", "\xEF\xBB\xBF" R"({"id":"bom","title":"B","updated_at":8})");
  // The last message is a system one, yet the summary is expected to show "猫": system messages are
  // passed over, and an image message counts like any other.
  files::write_atomic(dir / "a.json",
                      R"({"id":"a","title":"A","created_at":1,"updated_at":5,"messages":[)"
                      R"({"role":"user","content":"hi"},{"role":"assistant","type":"image","content":"猫"},{"role":"system","content":"s"}]})");
  files::write_atomic(dir / "b.json", R"({"id":"b","title":"B","created_at":1,"updated_at":5,"messages":[]})");
  // An empty object is still listed, with a null id, the default title and zero times, which puts
  // it last.
  files::write_atomic(dir / "bare.json", R"({})");
  files::write_atomic(dir / "new.json", R"({"id":"new","updated_at":7,"messages":[{"role":"user"}]})");

  // The folder's own order, for the tie between a and b.
  std::vector<std::string> tie;
  // The order of a directory iterator is unspecified, so the test reads it instead of assuming a
  // before b. The listing has to keep that order for equal times.
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name == "a.json" || name == "b.json") tie.push_back(name.substr(0, 1));
  }
  const Json list = call("GET", "/api/conversations", {{"x-user-id", "u"}}).body["conversations"];
  // Eight files were written and three drop out: the text file, the upper-case extension and the
  // broken JSON. The rest sort by updated_at, newest first: 8, 7, 5, 5, 0.
  ASSERT_EQ(list.size(), 5u);
  // A file that begins with a byte-order mark (copied from Windows) is read without it.
  EXPECT_EQ(list[0], Json::parse(R"({"id":"bom","title":"B","created_at":0,"updated_at":8,"last_message":""})"));
  EXPECT_EQ(list[1], Json::parse(R"({"id":"new","title":"新对话","created_at":0,"updated_at":7,"last_message":""})"));
  EXPECT_EQ(list[2]["id"], tie[0]);
  EXPECT_EQ(list[3]["id"], tie[1]);
  const Json& a = list[2]["id"] == "a" ? list[2] : list[3];
  EXPECT_EQ(a["last_message"], "猫");
  EXPECT_EQ(list[4], Json::parse(R"({"id":null,"title":"新对话","created_at":0,"updated_at":0,"last_message":""})"));
  const auto bom = f.request("GET", "/api/conversations/bom", {{"x-user-id", "u"}});
  EXPECT_EQ(bom.status, 200) << bom.body;
  EXPECT_EQ(Json::parse(bom.body)["conversation"]["title"], "B");
  // The listing skips a broken file, but asking for it by id gives a 500. The body is plain text,
  // so the call helper could not parse it.
  const auto fetched = f.request("GET", "/api/conversations/broken", {{"x-user-id", "u"}});
  EXPECT_EQ(fetched.status, 500);
  EXPECT_EQ(fetched.body, "Internal Server Error");
}

TEST(ConversationStore, OverlappingSavesKeepEveryMessage) {
  test::TempDir dir;
  std::mutex lock;
  // The clock and id source are left empty, and new conversations still receive ids, so the store
  // has defaults for them. The threads below share this one store and its mutex.
  const documents::ConversationStore store{.root = dir / "conversations", .lock = lock, .now_ms = {}, .new_id = {},
                                           .summaries = {}};
  const Json created = documents::new_conversation(store, "u", "t");
  constexpr int kTurns = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kTurns; ++i) {
    // The index is captured by value because the loop changes it while threads run. It also makes
    // the message ids distinct, m0 to m7.
    threads.emplace_back([&, i] {
      Json copy = created;  // each turn works on its own copy, as loaded before its upstream call
      copy["messages"].push_back(Json{{"id", "m" + std::to_string(i)}, {"role", "user"}, {"content", "x"}});
      documents::save_conversation(store, "u", copy);
    });
  }
  for (auto& t : threads) t.join();
  const Json stored = documents::load_conversation(store, "u", created["id"]);
  // Were a save to replace the file with the caller's copy, one message would remain, since each
  // copy holds just its own. Eight shows that the saves merge.
  EXPECT_EQ(stored["messages"].size(), static_cast<std::size_t>(kTurns));
}

// A save merges the stored messages in; when the storage fails to give them it writes nothing,
// rather than the caller's messages alone.
TEST(ConversationStore, ASaveWhoseReadTheStorageFailsWritesNothing) {
  test::TempDir dir;
  std::mutex lock;
  const documents::ConversationStore store{.root = dir / "conversations", .lock = lock, .now_ms = {}, .new_id = {},
                                           .summaries = {}};
  Json stored = documents::new_conversation(store, "u", "t");
  stored["messages"].push_back(Json{{"id", "m1"}, {"role", "user"}, {"content", "kept"}});
  documents::save_conversation(store, "u", stored);
  const std::string id = stored["id"].get<std::string>();
  const fs::path file = documents::user_dir(store, "u") / (id + ".json");
  // The exact bytes are kept, so even a rewrite with equal content but another layout would show
  // up later.
  const std::string bytes = *files::read(file);
  // Running out of descriptors on open and an I/O error on read both leave the file in place.
  // Neither may be taken for a missing conversation, which would let the save start from nothing.
  for (const test::FileFault& fault : {test::FileFault{.call = test::FileCall::Open, .path_part = "/" + id, .error = EMFILE},
                                       test::FileFault{.call = test::FileCall::Read, .path_part = "/" + id, .error = EIO}}) {
    // A fresh record under the stored id, holding just m2. Written as it stands it would erase m1.
    Json turn = documents::conversation_record(store, "t");
    turn["id"] = id;
    turn["messages"].push_back(Json{{"id", "m2"}, {"role", "user"}, {"content", "new"}});
    {
      // The faults are confined to this block, so the comparison after it reads the real file
      // again.
      test::FailingFileCalls failing(fault);
      EXPECT_THROW(documents::save_conversation(store, "u", turn), std::system_error);
      // The listing throws as well. A file that cannot be read is not treated like broken JSON,
      // which is skipped, because leaving it out would make the conversation seem deleted.
      EXPECT_THROW(documents::list_conversations(store, "u"), std::system_error);
    }
    EXPECT_EQ(files::read(file), bytes);
  }
}

TEST(ConversationStore, RememberedSummariesFollowEveryFile) {
  test::TempDir dir;
  std::mutex lock;
  const documents::ConversationStore plain{.root = dir / "conversations", .lock = lock, .now_ms = {}, .new_id = {},
                                           .summaries = {}};
  // Same root and lock as the plain store, but with a place to keep summaries. The plain store has
  // none, so its listing serves as the measure for this one.
  const documents::ConversationStore remembering{.root = plain.root, .lock = lock, .now_ms = {}, .new_id = {},
                                                 .summaries = std::make_shared<documents::ConversationSummaries>()};
  const fs::path user = documents::user_dir(plain, "u");
  Json first = documents::new_conversation(plain, "u", "一");
  const Json second = documents::new_conversation(plain, "u", "二");
  // The cases build on each other and must stay in this order. The first changes nothing, so the
  // remembered summaries are filled before the first real change.
  const struct {
    const char* change;
    std::function<void()> apply;
  } cases[] = {
      {"nothing", [] {}},
      {"a message saved", [&] {
         // The change is saved through the plain store, so the remembering one has to notice it
         // from the file.
         first["messages"].push_back(Json{{"id", "m1"}, {"role", "user"}, {"content", "你好"}});
         documents::save_conversation(plain, "u", first);
       }},
      {"a file broken in place", [&] { dir.write(fs::relative(user / "broken.json", dir.path()), "{\"id\": \"b\""); }},
      {"the broken file mended", [&] {
         // The same path goes from unreadable to valid, so having failed once must not keep the
         // file out of the list.
         dir.write(fs::relative(user / "broken.json", dir.path()), R"({"id": "b", "title": "修好", "updated_at": 5})");
       }},
      {"the mended file's time a minute ahead", [&] { test::begin_tick(user / "broken.json"); }},
      {"the file rewritten within that tick", [&] {
         // The new text is as long in bytes as the old: "好" and "妥" take three bytes each in
         // UTF-8, and 5 becomes 6. The size therefore cannot reveal the change, and the rewrite
         // falls within one tick of the file time.
         test::rewrite_in_tick(user / "broken.json", R"({"id": "b", "title": "修妥", "updated_at": 6})");
       }},
      {"a conversation deleted", [&] { fs::remove(user / (second["id"].get<std::string>() + ".json")); }},
  };
  for (const auto& c : cases) {
    c.apply();
    // Whole listings are compared, so order counts too. Listing after every step also leaves the
    // remembered state one change behind when the next step is applied.
    EXPECT_EQ(documents::list_conversations(remembering, "u"), documents::list_conversations(plain, "u")) << c.change;
  }
}

}  // namespace
}  // namespace morvat
