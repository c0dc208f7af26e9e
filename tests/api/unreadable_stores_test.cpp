// Store files that the storage fails to give for a moment (no descriptor left, an I/O error): a
// read or a save of any store answers an error, the file stays byte for byte, nothing is kept
// aside or written from defaults, and once the storage is back the user's entries are listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "support/app_fixture.hpp"
#include "support/file_faults.hpp"
#include "support/http_test_client.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

struct Call {
  std::string method, target;  // "{id}" in the target: the id the seed got
  Json body = nullptr;
};

struct Case {
  const char* store;
  std::string file_name;                    // "{id}.json": named by the seed's id
  std::optional<Call> seed;                 // makes the user's entry through the program itself
  std::optional<std::string> seed_content;  // or the file as the user has it (in the user data folder)
  std::string id_at;                        // where the seed's reply holds the id (a JSON pointer)
  Call read;
  std::optional<Call> save;
  std::string marker;                       // in the read's answer while the user's entries are there
  int status_emfile = 503, status_eio = 500;
};

class UnreadableStores : public ::testing::Test {
 protected:
  test::AppFixture f;

  test::HttpReply send(const Call& call, const std::string& id) {
    std::string target = call.target;
    if (const auto at = target.find("{id}"); at != std::string::npos) target.replace(at, 4, id);
    test::HeaderPairs headers{{"Origin", f.origin()}, {"x-user-id", "tester"}};
    if (!call.body.is_null()) headers.emplace_back("Content-Type", "application/json");
    return f.request(call.method, target, headers, call.body.is_null() ? "" : call.body.dump());
  }

  // The one regular file of that name under the test's folders.
  fs::path find(const std::string& name) const {
    std::optional<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(f.dir().path())) {
      if (e.is_regular_file() && e.path().filename() == name) {
        EXPECT_FALSE(found) << "two files named " << name;
        found = e.path();
      }
    }
    return found.value_or(fs::path());
  }

  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(UnreadableStores, AReadTheStorageFailsIsAnErrorAndTheFileStays) {
  fs::create_directories(f.program_dir() / "media");
  const Json provider_list = Json::array({{{"id", "comfly"}, {"name", "MarkerGateway"}, {"base_url", "http://127.0.0.1:9/v1"}}});
  const Case cases[] = {
      {"prompt libraries", "prompt_libraries.json", Call{"POST", "/api/prompt-libraries", {{"name", "MarkerLib"}}}, {}, "",
       {"GET", "/api/prompt-libraries"}, Call{"POST", "/api/prompt-libraries", {{"name", "Other"}}}, "MarkerLib"},
      {"providers", "api_providers.json", Call{"PUT", "/api/providers", provider_list}, {}, "", {"GET", "/api/providers"},
       Call{"PUT", "/api/providers", Json::array({{{"id", "other"}, {"name", "Other"}}})}, "MarkerGateway"},
      {"asset library", "asset_library.json", Call{"POST", "/api/asset-library/categories", {{"name", "MarkerCat"}}}, {}, "",
       {"GET", "/api/asset-library"}, Call{"POST", "/api/asset-library/categories", {{"name", "Other"}}}, "MarkerCat"},
      {"asset library (reconcile)", "asset_library.json", std::nullopt, {}, "", {"GET", "/api/asset-library"},
       Call{"POST", "/api/asset-library/reconcile"}, "MarkerCat"},
      {"shared folders", "shared_folders.json", Call{"POST", "/api/shared-folders", {{"path", "media"}, {"name", "MarkerShare"}}},
       {}, "", {"GET", "/api/shared-folders"}, Call{"POST", "/api/shared-folders", {{"path", "media"}, {"name", "Other"}}},
       "MarkerShare"},
      {"favourites", "img2img_assets_favorites.json",
       Call{"POST", "/api/img2img-assets/favorite", {{"url", "/assets/input/marker.png"}, {"name", "marker.png"}}}, {}, "",
       {"GET", "/api/img2img-assets"},
       Call{"POST", "/api/img2img-assets/favorite", {{"url", "/assets/input/other.png"}, {"name", "other.png"}}}, "marker.png"},
      {"RunningHub workflows", "runninghub_workflows.json",
       Call{"PUT", "/api/runninghub/workflows/wf-marker", {{"title", "MarkerFlow"}}}, {}, "", {"GET", "/api/runninghub/workflows"},
       Call{"PUT", "/api/runninghub/workflows/wf-other", {{"title", "Other"}}}, "MarkerFlow"},
      // The RunningHub workflow save mirrors the workflow into the provider list (the
      // workflow store, already there, takes the record first).
      {"providers (workflow mirror)", "api_providers.json", std::nullopt, {}, "", {"GET", "/api/providers"},
       Call{"PUT", "/api/runninghub/workflows/wf-other", {{"title", "Other"}}}, "MarkerGateway"},
      {"history", "history.json", std::nullopt,
       R"([{"timestamp": 1.5, "type": "zimage", "images": ["/output/marker.png"], "prompt": "MarkerPrompt"}])", "",
       {"GET", "/api/history"}, std::nullopt, "MarkerPrompt"},
      {"canvases", "{id}.json", Call{"POST", "/api/canvases", {{"title", "MarkerCanvas"}}}, {}, "/canvas/id",
       {"GET", "/api/canvases"}, Call{"POST", "/api/canvases/{id}/meta", {{"title", "Other"}}}, "MarkerCanvas"},
      {"conversations", "{id}.json", Call{"POST", "/api/conversations", {{"title", "MarkerTalk"}}}, {}, "/conversation/id",
       {"GET", "/api/conversations"}, std::nullopt, "MarkerTalk"},
      {"preferences", "user_preferences.json", Call{"PUT", "/api/user-preferences", {{"theme", "studio-gray"}}}, {}, "",
       {"GET", "/api/user-preferences"}, Call{"PUT", "/api/user-preferences", {{"theme", "aurora-light"}}}, "studio-gray",
       503, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store);
    std::string id;
    if (c.seed) {
      const auto seeded = send(*c.seed, "");
      ASSERT_EQ(seeded.status, 200) << seeded.body;
      if (!c.id_at.empty()) id = json::parse(seeded.body).at(Json::json_pointer(c.id_at)).get<std::string>();
    } else if (c.seed_content) {
      files::write_atomic(f.user_data_dir() / c.file_name, *c.seed_content);
    }
    std::string name = c.file_name;
    if (const auto at = name.find("{id}"); at != std::string::npos) name.replace(at, 4, id);
    const fs::path file = find(name);
    ASSERT_FALSE(file.empty()) << name;
    const std::string bytes = *files::read(file);
    const std::vector<std::string> folder = names_in(file.parent_path());

    const struct {
      test::FileCall call;
      int error;
      int status;
    } faults[] = {{test::FileCall::Open, EMFILE, c.status_emfile}, {test::FileCall::Read, EIO, c.status_eio}};
    for (const auto& fault : faults) {
      for (const Call* call : {&c.read, c.save ? &*c.save : nullptr}) {
        if (call == nullptr) continue;
        SCOPED_TRACE(call->method + " " + call->target + " errno " + std::to_string(fault.error));
        // A new version of the same bytes: no reading remembered by the file's stamp stands in.
        files::write_atomic(file, bytes);
        test::HttpReply reply;
        {
          // Only the live file's own path: a new file beside it could still be written.
          test::FailingFileCalls failing({.call = fault.call, .path_part = "/" + name, .error = fault.error});
          reply = send(*call, id);
          EXPECT_GE(failing.failed(), 1);
        }
        EXPECT_EQ(reply.status, fault.status) << reply.body;
        EXPECT_FALSE(test::detail_of(reply).empty()) << reply.body;
        EXPECT_EQ(reply.body.find(f.dir().path().string()), std::string::npos) << "a path of this machine: " << reply.body;
        EXPECT_EQ(files::read(file), bytes);
        EXPECT_EQ(names_in(file.parent_path()), folder);  // nothing kept aside, nothing left
      }
    }
    const auto listed = send(c.read, id);
    EXPECT_EQ(listed.status, 200) << listed.body;
    EXPECT_NE(listed.body.find(c.marker), std::string::npos) << listed.body;
  }
}

}  // namespace
}  // namespace morvat
