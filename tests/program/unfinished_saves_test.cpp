// The program itself and its saves of two files (API/.env with the provider list, the RunningHub
// workflow store with its provider mirror): ended at every step of a save, as a kill there would
// end it, or stopped while it holds a save whose first file it could not put back. After the next
// start it serves the last answered save, both files of it, and no second name of either file
// stays. Each run has a network namespace of its own; the test reaches it through sockets made
// inside it.
#include <signal.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "program_runs.hpp"
#include "support/eventually.hpp"
#include "support/file_faults.hpp"
#include "support/http_test_client.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;
using namespace test;

HttpReply ask(const Launch& run, std::string_view method, std::string_view target, const Json& body = nullptr) {
  HttpConnection connection(MadeSocket{socket_in_namespace(run.pid)}, 3000);
  if (!connection.connected()) return {};
  connection.send_raw(build_request(3000, method, target, {{"Content-Type", "application/json"}},
                                    body.is_null() ? std::string() : body.dump()));
  return connection.read_reply();
}

// The provider the saves change: its address and key together.
Json provider_list(std::string_view base_url, std::string_view key) {
  return Json::array({{{"id", "gw9"}, {"name", "G"}, {"base_url", base_url}, {"api_key", key}}});
}

// The provider as the program serves it: its address and the end of its key.
std::string served_provider(const Launch& run) {
  const HttpReply reply = ask(run, "GET", "/api/providers");
  if (reply.status != 200) return "status " + std::to_string(reply.status);
  const Json providers = json::parse(reply.body)["providers"];
  for (const Json& provider : providers) {
    if (provider.value("id", "") == "gw9") return provider.value("base_url", "") + " " + provider.value("key_preview", "");
  }
  return "none";
}

bool is_second_name(const std::string& name) {
  return name.ends_with(".earlier") || name.ends_with(".earlier-copy") || name.ends_with(".none-earlier");
}

// Second names left in the two folders of the saves.
std::vector<std::string> second_names(const ProgramFolder& folder) {
  std::vector<std::string> out;
  for (const char* where : {"API", "data"}) {
    for (const std::string& name : entries_below(folder.program() / where)) {
      if (is_second_name(name)) out.push_back(std::string(where) + "/" + name);
    }
  }
  return out;
}

// A program whose file-fault rules (`rules`) apply while the test's arming file exists.
struct FaultyRun {
  ProgramFolder folder;
  TempDir flags;
  fs::path armed = flags / "armed";
  Launch run;

  explicit FaultyRun(const std::string& rules)
      : run(start_program(folder, {.env = {"MORVAT_FILE_FAULTS=" + rules, "MORVAT_FILE_FAULTS_WHILE=" + armed.string()},
                                   .open_files = std::nullopt,
                                   .allocation_failures = false,
                                   .file_faults = true})) {}
  void arm() const { flags.write("armed", ""); }
  void disarm() const { fs::remove(armed); }
};

// The provider save ends at each of its steps: up to its list's second name going, the next
// start serves the address and key last answered, both; from then on the new ones.
TEST(UnfinishedSaves, AProviderSaveEndedAtAnyStepServesTheLastAnsweredPairAfterTheNextStart) {
  if (!private_network_available()) GTEST_SKIP() << "needs a private network namespace (unshare -rn, ip)";
  const struct Step {
    const char* name;
    std::string rule;
    bool stands;
  } steps[] = {
      {"keeping API/.env", "link,/API/.env,end", false},
      {"replacing API/.env", "rename,/API/..env.,end", false},
      {"keeping the list", "link,/data/api_providers.json,end", false},
      {"replacing the list", "rename,/data/.api_providers.json.,end", false},
      {"API/.env's second name going", "unlink,/API/..env.,end", false},
      {"the list's second name going", "unlink,/data/.api_providers.json.,end", true},
  };
  const std::string before = "http://old.example/v1 ••••••••1111";
  const std::string after = "http://new.example/v1 ••••••••2222";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    FaultyRun faulty(step.rule);
    ASSERT_TRUE(serving(faulty.run, faulty.folder)) << describe(faulty.run) << "\n" << faulty.folder.output_text();
    ASSERT_EQ(ask(faulty.run, "PUT", "/api/providers", provider_list("http://old.example/v1", "sk-old-1111")).status, 200);
    ASSERT_EQ(served_provider(faulty.run), before);
    faulty.arm();
    ask(faulty.run, "PUT", "/api/providers", provider_list("http://new.example/v1", "sk-new-2222"));
    ASSERT_TRUE(eventually([&] { return faulty.run.ended(); }, kStop)) << "the step was never reached";
    EXPECT_EQ(describe(faulty.run), "exit " + std::to_string(kEndedAtFileCall)) << faulty.folder.output_text();
    faulty.disarm();

    Launch again = start_program(faulty.folder);
    ASSERT_TRUE(serving(again, faulty.folder)) << describe(again) << "\n" << faulty.folder.output_text();
    EXPECT_EQ(served_provider(again), step.stands ? after : before);
    EXPECT_EQ(second_names(faulty.folder), std::vector<std::string>{});
    EXPECT_TRUE(stop_run(again)) << faulty.folder.output_text();
  }
}

// The second file of a save cannot be written and the first cannot be put back either: the save
// is answered as unfinished and the run holds the earlier content. An orderly stop puts it back;
// where the stop cannot either, the next start does. The refused key, or the refused workflow, is
// never the live one after it.
TEST(UnfinishedSaves, AHeldSaveIsPutBackByTheStopOrByTheNextStart) {
  if (!private_network_available()) GTEST_SKIP() << "needs a private network namespace (unshare -rn, ip)";
  const Json field = {{"nodeId", "6"}, {"fieldName", "text"}, {"fieldValue", "沙发"}};
  const struct Save {
    const char* name;
    std::function<HttpReply(const Launch&, bool refused)> make;
    std::function<std::string(const Launch&)> served;
    std::string answered;
  } saves[] = {
      {"a provider key",
       [](const Launch& run, bool refused) {
         return ask(run, "PUT", "/api/providers",
                    refused ? provider_list("http://new.example/v1", "sk-new-2222")
                            : provider_list("http://old.example/v1", "sk-old-1111"));
       },
       served_provider, "http://old.example/v1 ••••••••1111"},
      {"a RunningHub workflow",
       [&](const Launch& run, bool refused) {
         return ask(run, "PUT", std::string("/api/runninghub/workflows/") + (refused ? "wf-new" : "wf-old"),
                    Json{{"title", "流程"}, {"fields", {field}}});
       },
       [](const Launch& run) {
         return std::to_string(ask(run, "GET", "/api/runninghub/workflows/wf-old").status) + " " +
                std::to_string(ask(run, "GET", "/api/runninghub/workflows/wf-new").status);
       },
       "200 404"},
  };
  for (const Save& save : saves) {
    for (const bool stop_puts_back : {true, false}) {
      SCOPED_TRACE(std::string(save.name) + (stop_puts_back ? ", put back by the stop" : ", put back by the next start"));
      // The list cannot be replaced; putting the first file back fails once, or at every try.
      FaultyRun faulty("rename,/data/.api_providers.json.,5;rename,.earlier,5,0," + std::string(stop_puts_back ? "1" : "-1"));
      ASSERT_TRUE(serving(faulty.run, faulty.folder)) << describe(faulty.run) << "\n" << faulty.folder.output_text();
      ASSERT_EQ(save.make(faulty.run, false).status, 200);
      ASSERT_EQ(save.served(faulty.run), save.answered);
      faulty.arm();
      const HttpReply refused = save.make(faulty.run, true);
      EXPECT_EQ(refused.status, 500) << refused.body;
      EXPECT_TRUE(detail_of(refused).starts_with("保存未完成：")) << refused.body;
      EXPECT_EQ(save.served(faulty.run), save.answered);  // what the run shows meanwhile
      EXPECT_TRUE(stop_run(faulty.run)) << faulty.folder.output_text();
      EXPECT_EQ(describe(faulty.run), "exit 0");
      faulty.disarm();

      Launch again = start_program(faulty.folder);
      ASSERT_TRUE(serving(again, faulty.folder)) << describe(again) << "\n" << faulty.folder.output_text();
      EXPECT_EQ(save.served(again), save.answered);
      EXPECT_EQ(second_names(faulty.folder), std::vector<std::string>{});
      EXPECT_TRUE(stop_run(again)) << faulty.folder.output_text();
    }
  }
}

}  // namespace
}  // namespace morvat
