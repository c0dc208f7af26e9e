// The ComfyUI server list, the generation history and the queue status in the assembled
// application.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "support/app_fixture.hpp"
#include "support/file_faults.hpp"
#include "support/temp_dir.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

const test::HeaderPairs kJson = {{"Content-Type", "application/json"}};

// One application serves the whole test, so each PUT starts from the list and key the previous one
// left. The kept-key check needs the seeded secret-k still in place, and the last check needs a:1
// in use.
TEST(ComfyInstances, CleaningSavingAndKeys) {
  test::AppFixture f({.env_file = "COMFYUI_INSTANCES=127.0.0.1:8188,10.0.0.2:8188\nCOMFYUI_API_KEY=secret-k\n"});
  EXPECT_EQ(json::parse(f.get("/api/comfyui/instances").body),
            Json::parse(R"({"instances": ["127.0.0.1:8188", "10.0.0.2:8188"], "api_key_configured": true})"));
  auto put = [&f](const std::string& body) { return f.request("PUT", "/api/comfyui/instances", kJson, body); };
  const fs::path env = f.user_data_dir() / "API" / ".env";

  // A single bad entry refuses the whole list, even beside a good one, and the detail quotes that
  // entry. Blank entries are not bad in themselves, but a list of nothing else leaves no server. A
  // null detail means that only the status is compared.
  const struct {
    const char* body;
    int status;
    const char* detail;
  } refusals[] = {
      {R"({"instances": ["localhost"]})", 400, "地址缺少端口号：localhost（应为 host:port，例如 127.0.0.1:8188）"},
      {R"({"instances": ["127.0.0.1:8188", ":8188"]})", 400, "地址不合法：:8188（应为 host:port，例如 127.0.0.1:8188）"},
      {R"({"instances": ["h:80a"]})", 400, "地址不合法：h:80a（应为 host:port，例如 127.0.0.1:8188）"},
      {R"({"instances": ["", "  "]})", 400, "至少保留一个 ComfyUI 后端地址"},
      {R"({"instances": "a:1"})", 422, nullptr},
  };
  // Read once before the loop and compared once after it, so a write by any of the refused bodies
  // would show.
  const std::string before = f.dir().read(env);
  for (const auto& r : refusals) {
    const auto reply = put(r.body);
    EXPECT_EQ(reply.status, r.status) << r.body;
    if (r.detail) {
      EXPECT_EQ(json::parse(reply.body)["detail"], r.detail);
    }
  }
  EXPECT_EQ(f.dir().read(env), before);

  // The load table keeps the count of a server that stays and starts new ones at 0.
  auto& load = f.app().comfy_load();
  // This call is where the count of 1 expected after the save comes from.
  load.choose({}, "10.0.0.2:8188", true);
  // Four entries become two. The first loses its spaces, scheme and trailing slash and so equals
  // the second, which is dropped as a duplicate; the IPv6 address keeps its brackets; the empty
  // entry is skipped.
  auto r = put(R"({"instances": [" http://10.0.0.2:8188/ ", "10.0.0.2:8188", "[::1]:8188", ""]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), Json::parse(R"({"instances": ["10.0.0.2:8188", "[::1]:8188"], "api_key_configured": true})"));
  EXPECT_EQ(load.snapshot(), (std::map<std::string, std::int64_t>{{"10.0.0.2:8188", 1}, {"[::1]:8188", 0}}));
  // The single address in the settings follows the first entry of the saved list.
  EXPECT_EQ(f.app().settings()->comfyui_address, "10.0.0.2:8188");
  std::string text = f.dir().read(env);
  EXPECT_NE(text.find("COMFYUI_INSTANCES=10.0.0.2:8188,[::1]:8188"), std::string::npos) << text;
  EXPECT_NE(text.find("COMFYUI_API_KEY=secret-k"), std::string::npos);  // no api_key: kept

  // A key that is blank after trimming clears the stored one, unlike a body without api_key.
  r = put(R"({"instances": ["a:1"], "api_key": " "})");
  EXPECT_EQ(json::parse(r.body)["api_key_configured"], false);
  r = put(R"({"instances": ["a:1"], "api_key": " new-k "})");
  EXPECT_EQ(json::parse(r.body), Json::parse(R"({"instances": ["a:1"], "api_key_configured": true})"));
  EXPECT_EQ(r.body.find("new-k"), std::string::npos);
  // The newline in the searched text pins the end of the value: " new-k " must be stored without
  // its trailing space.
  EXPECT_NE(f.dir().read(env).find("COMFYUI_API_KEY=new-k\n"), std::string::npos);

  // Only this machine writes the list.
  const auto far = test::http_request(f.port(), "PUT", "/api/comfyui/instances", kJson, R"({"instances": ["b:2"]})",
                                      {.bind_address = "127.0.0.2"});
  EXPECT_EQ(far.status, 403);
  EXPECT_EQ(f.app().settings()->comfyui_instances, std::vector<std::string>{"a:1"});
}

// A list that cannot be written answers 500 and changes nothing: API/.env and its folder, the key
// in the environment, the servers in use and their load table stay as they were.
TEST(ComfyInstances, AListThatCannotBeWrittenChangesNothing) {
  test::AppFixture f({.env_file = "COMFYUI_INSTANCES=127.0.0.1:8188\nCOMFYUI_API_KEY=secret-k\n"});
  const fs::path api = f.user_data_dir() / "API";
  auto& load = f.app().comfy_load();
  // Gives the server a count of 1, so that a load table rebuilt from nothing, with 0, would differ
  // from the snapshot.
  load.choose({}, "127.0.0.1:8188", true);
  const std::string text = f.dir().read(api / ".env");
  // The names in the folder are compared too, because a temporary file left behind would not
  // change the text of .env.
  const auto names = test::entries_below(api);
  const std::string shown = f.get("/api/comfyui/instances").body;
  const auto counts = load.snapshot();
  const struct {
    const char* name;
    test::FileFault fault;
  } faults[] = {
      {"a full disk", {.call = test::FileCall::Write, .path_part = "/API/", .error = ENOSPC}},
      {"a file that cannot be begun", {.call = test::FileCall::Open, .path_part = "/API/..env.", .error = EIO}},
      {"a failing rename", {.call = test::FileCall::Rename, .path_part = "/API/", .error = EIO}},
  };
  // The expected values were taken before the first fault, so a change made in one pass would also
  // fail the later ones.
  for (const auto& c : faults) {
    test::HttpReply reply;
    {
      // The fault lasts for this block only; the checks after it read the same folder and need
      // working file calls.
      test::FailingFileCalls failing(c.fault);
      // Both the address and the key differ from what is stored, so applying either half of the
      // request would be noticed.
      reply = f.request("PUT", "/api/comfyui/instances", kJson, R"({"instances": ["10.0.0.9:8188"], "api_key": ""})");
      // Without a hit on the fault, the pass would not have tested the failure it is named for.
      EXPECT_GE(failing.failed(), 1) << c.name;
    }
    EXPECT_EQ(reply.status, 500) << c.name << ": " << reply.body;
    EXPECT_TRUE(json::parse(reply.body)["detail"].get<std::string>().starts_with("写入 env 失败：")) << reply.body;
    EXPECT_EQ(f.dir().read(api / ".env"), text) << c.name;
    EXPECT_EQ(test::entries_below(api), names) << c.name;
    EXPECT_EQ(f.app().env().value("COMFYUI_API_KEY"), "secret-k") << c.name;
    EXPECT_EQ(f.get("/api/comfyui/instances").body, shown) << c.name;
    EXPECT_EQ(load.snapshot(), counts) << c.name;
  }
}

TEST(ComfyHistoryRoutes, ListingAndQueueStatus) {
  test::AppFixture f;
  EXPECT_EQ(f.get("/api/history").body, "[]");
  f.dir().write(fs::relative(f.app().locations().history_file, f.dir().path()),
                R"([{"type": "workflow-test", "timestamp": 2, "images": ["/output/a.png"]}, {"timestamp": 3, "images": ["/output/b.png"]}])");
  EXPECT_EQ(json::parse(f.get("/api/history?type=workflow-test").body).size(), 1u);
  // An empty type still lists the record that has no type, and that record stands first although
  // the file holds it second.
  EXPECT_EQ(json::parse(f.get("/api/history?type=").body)[0]["timestamp"], 3);
  // client_id must be present, but it may be empty: then the answer is a queue of zeros.
  EXPECT_EQ(f.get("/api/queue_status").status, 422);
  EXPECT_EQ(json::parse(f.get("/api/queue_status?client_id=").body), Json::parse(R"({"total": 0, "position": 0})"));
}

}  // namespace
}  // namespace morvat
