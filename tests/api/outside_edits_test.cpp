// Files that other programs change while the program runs (a sync tool, a restore, an editor),
// and files copied from Windows with a byte-order mark: what every kept document serves is what
// the file holds, and a change through the program starts from the file as it is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/file_stamp.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/http_test_client.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// The user's text in the file, before and after another program's edit.
constexpr std::string_view kBefore = "MarkAAAA";

struct Call {
  std::string method, target;  // "{id}" in the target: the id the seed got
  Json body = nullptr;
};

// One kept document: made through the program (or written as the user has it), read by a route
// whose answer shows what the file holds, and changed through the program.
struct Kept {
  const char* document;
  std::function<fs::path()> seed;  // makes the document holding kBefore; its file
  Call read;
  std::optional<Call> change;  // a change that leaves kBefore's place in the file as it is
  // What the read answers for the file's content (the marker in it, by default).
  std::function<std::string(const std::string& content, std::string_view marker)> shows = {};
};

class OutsideEdits : public ::testing::Test {
 protected:
  test::AppFixture f;
  std::string id;  // the id a seed's reply gave

  const Locations& loc() { return f.app().locations(); }

  test::HttpReply send(const Call& call) {
    std::string target = call.target;
    if (const auto at = target.find("{id}"); at != std::string::npos) target.replace(at, 4, id);
    test::HeaderPairs headers{{"Origin", f.origin()}, {"x-user-id", "tester"}};
    if (!call.body.is_null()) headers.emplace_back("Content-Type", "application/json");
    return f.request(call.method, target, headers, call.body.is_null() ? "" : call.body.dump());
  }

  // Seeds through the program; the file of that name under the test's folders (the seed's id
  // in place of "{id}").
  fs::path seeded(const Call& call, std::string name, const std::string& id_at = "") {
    const auto reply = send(call);
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (!id_at.empty()) id = json::parse(reply.body).at(Json::json_pointer(id_at)).get<std::string>();
    if (const auto at = name.find("{id}"); at != std::string::npos) name.replace(at, 4, id);
    for (const auto& e : fs::recursive_directory_iterator(f.dir().path())) {
      if (e.is_regular_file() && e.path().filename() == name) return e.path();
    }
    ADD_FAILURE() << "no file " << name;
    return {};
  }

  fs::path written(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    files::write_atomic(file, content);
    return file;
  }

  std::vector<Kept> documents() {
    fs::create_directories(f.program_dir() / "media");
    fs::create_directories(f.program_dir() / "media2");
    const Json canvas_node = Json::array({{{"id", "n"}, {"type", "image"}, {"url", "/assets/output/s.png"}}});
    auto canvas = [this, canvas_node] {
      const fs::path file = seeded({"POST", "/api/canvases", {{"title", kBefore}}}, "{id}.json", "/canvas/id");
      Json doc = json::parse(*files::read(file));
      doc["nodes"] = canvas_node;
      return written(file, json::dump_pretty(doc, 2));
    };
    const Call pin{"POST", "/api/canvases/{id}/meta", {{"pinned", true}}};
    return {
        {"asset library", [this] { return seeded({"POST", "/api/asset-library/categories", {{"name", kBefore}}}, "asset_library.json"); },
         {"GET", "/api/asset-library"}, Call{"POST", "/api/asset-library/categories", {{"name", "Other"}}}},
        {"history",
         [this] {
           return written(loc().history_file,
                          R"([{"timestamp": 2.5, "type": "zimage", "images": ["/output/b.png"], "prompt": "other"},)"
                          R"( {"timestamp": 1.5, "type": "zimage", "images": ["/output/a.png"], "prompt": "MarkAAAA"}])");
         },
         {"GET", "/api/history"}, Call{"POST", "/api/history/delete", {{"timestamp", 2.5}}}},
        {"canvas list", canvas, {"GET", "/api/canvases"}, pin},
        {"canvas media index", canvas, {"GET", "/api/canvas-assets"}, pin},
        {"conversation list",
         [this] { return seeded({"POST", "/api/conversations", {{"title", kBefore}}}, "{id}.json", "/conversation/id"); },
         {"GET", "/api/conversations"}, std::nullopt},
        {"image-to-image listing",
         [this] { return written(loc().output_input_dir / "pic.png", std::string("picture ") + std::string(kBefore)); },
         {"GET", "/api/img2img-assets"}, std::nullopt,
         [](const std::string& content, std::string_view) { return "input:sha256:" + crypto::sha256_hex(content); }},
        {"favourites",
         [this] {
           return seeded({"POST", "/api/img2img-assets/favorite", {{"url", "/assets/input/MarkAAAA.png"}, {"name", kBefore}}},
                         "img2img_assets_favorites.json");
         },
         {"GET", "/api/img2img-assets"},
         Call{"POST", "/api/img2img-assets/favorite", {{"url", "/assets/input/other.png"}, {"name", "other.png"}}}},
        {"provider list",
         [this] {
           return seeded({"PUT", "/api/providers",
                          Json::array({{{"id", "comfly"}, {"name", kBefore}, {"base_url", "http://127.0.0.1:9/v1"}}})},
                         "api_providers.json");
         },
         {"GET", "/api/providers"}, Call{"PUT", "/api/runninghub/workflows/wf-other", {{"title", "Other"}}}},
        {"prompt libraries", [this] { return seeded({"POST", "/api/prompt-libraries", {{"name", kBefore}}}, "prompt_libraries.json"); },
         {"GET", "/api/prompt-libraries"}, Call{"POST", "/api/prompt-libraries", {{"name", "Other"}}}},
        {"shared folders",
         [this] { return seeded({"POST", "/api/shared-folders", {{"path", "media"}, {"name", kBefore}}}, "shared_folders.json"); },
         {"GET", "/api/shared-folders"}, Call{"POST", "/api/shared-folders", {{"path", "media2"}, {"name", "Other"}}}},
        {"RunningHub workflows",
         [this] { return seeded({"PUT", "/api/runninghub/workflows/wf-marker", {{"title", kBefore}}}, "runninghub_workflows.json"); },
         {"GET", "/api/runninghub/workflows"}, Call{"PUT", "/api/runninghub/workflows/wf-other", {{"title", "Other"}}}},
    };
  }
};

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Another program's rewrite in place (the same inode): at the same size without truncating, and
// with the modification time put back to what it was when asked (rsync --inplace -t, touch -r).
void edit_in_place(const fs::path& file, const std::string& content, bool put_time_back) {
  struct ::stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const int fd = ::open(file.c_str(), O_WRONLY | (static_cast<off_t>(content.size()) == before.st_size ? 0 : O_TRUNC));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
  ASSERT_EQ(::close(fd), 0);
  if (put_time_back) {
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct ::stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    ASSERT_EQ(after.st_size, before.st_size);
  }
}

TEST_F(OutsideEdits, EveryKeptDocumentServesAndKeepsWhatTheFileHolds) {
  const struct {
    const char* edit;
    std::string_view marker;  // in place of kBefore
    bool settled_first;       // the first read comes once the file's stamp is settled
    bool put_time_back;
  } edits[] = {
      {"size-changing edit", "MarkBBBBBB", true, false},
      {"same-size edit, modification time put back", "MarkCCCC", true, true},
      {"same-size edit right after the first read", "MarkDDDD", false, false},
  };
  for (const Kept& kept : documents()) {
    SCOPED_TRACE(kept.document);
    const fs::path file = kept.seed();
    ASSERT_FALSE(file.empty());
    const std::string base = *files::read(file);
    ASSERT_NE(base.find(kBefore), std::string::npos) << base;
    auto shows = [&](const std::string& content, std::string_view marker) {
      return kept.shows ? kept.shows(content, marker) : std::string(marker);
    };
    for (const auto& e : edits) {
      SCOPED_TRACE(e.edit);
      files::write_atomic(file, base);  // a new version: whatever was kept is read again
      if (e.settled_first) {
        ASSERT_TRUE(test::eventually([&] { return files::settled(*files::stamp(file), files::now_ns()); }));
      }
      for (int twice = 0; twice < 2; ++twice) {  // read, then served as kept
        const auto first = send(kept.read);
        ASSERT_EQ(first.status, 200) << first.body;
        ASSERT_NE(first.body.find(shows(base, kBefore)), std::string::npos) << first.body;
      }
      const std::string edited = replaced(base, kBefore, e.marker);
      edit_in_place(file, edited, e.put_time_back);

      const auto next = send(kept.read);
      ASSERT_EQ(next.status, 200) << next.body;
      EXPECT_NE(next.body.find(shows(edited, e.marker)), std::string::npos) << next.body;
      EXPECT_EQ(next.body.find(shows(base, kBefore)), std::string::npos) << next.body;
      if (kept.change) {
        const auto changed = send(*kept.change);
        EXPECT_EQ(changed.status, 200) << changed.body;
        EXPECT_EQ(changed.body.find("\"success\":false"), std::string::npos) << changed.body;
        const std::string now = *files::read(file);
        EXPECT_NE(now.find(e.marker), std::string::npos) << now;
        EXPECT_EQ(now.find(kBefore), std::string::npos) << now;
      }
    }
  }
}

// A store file with a leading byte-order mark (copied from Windows, saved by an editor that
// writes one) is read on every path: listed, changed, saved without the mark, and after a
// restart every record is there, with no copy kept aside.
TEST_F(OutsideEdits, AStoreWithAByteOrderMarkIsReadOnEveryPath) {
  for (const Kept& kept : documents()) {
    if (!kept.change || kept.shows) continue;
    SCOPED_TRACE(kept.document);
    const fs::path file = kept.seed();
    ASSERT_FALSE(file.empty());
    files::write_atomic(file, std::string(kBom) + *files::read(file));
    const auto listed = send(kept.read);
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_NE(listed.body.find(kBefore), std::string::npos) << listed.body;

    const auto changed = send(*kept.change);
    EXPECT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(changed.body.find("\"success\":false"), std::string::npos) << changed.body;
    const std::string saved = *files::read(file);
    EXPECT_FALSE(saved.starts_with(kBom));
    EXPECT_NE(saved.find(kBefore), std::string::npos) << saved;
  }
  // A conversation is fetched whole as it is listed.
  const fs::path talk = seeded({"POST", "/api/conversations", {{"title", kBefore}}}, "{id}.json", "/conversation/id");
  files::write_atomic(talk, std::string(kBom) + *files::read(talk));
  const auto fetched = send({"GET", "/api/conversations/{id}"});
  EXPECT_EQ(fetched.status, 200) << fetched.body;
  EXPECT_NE(fetched.body.find(kBefore), std::string::npos) << fetched.body;

  f.restart();
  for (const Kept& kept : documents()) {
    if (!kept.change || kept.shows) continue;
    SCOPED_TRACE(std::string(kept.document) + " after a restart");
    const auto listed = send(kept.read);
    EXPECT_EQ(listed.status, 200) << listed.body;
    EXPECT_NE(listed.body.find(kBefore), std::string::npos) << listed.body;
  }
  for (const auto& e : fs::recursive_directory_iterator(f.dir().path())) {
    EXPECT_EQ(e.path().filename().string().find(".bak-"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace morvat
