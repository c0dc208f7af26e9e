// A second start of the program beside a running one (a double click, an autostart beside a
// manual start), two starts at the same moment, and a start facing another program on the port:
// the start that cannot have its folders and its port ends with status 1 and says which, having
// changed nothing, and the running one loses nothing (its downloads, saves and records).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "program_runs.hpp"
#include "support/eventually.hpp"
#include "support/fake_dreamina.hpp"
#include "support/http_test_client.hpp"
#include "support/temp_dir.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;
using namespace test;

constexpr std::string_view kAlreadyRunning = "程序已在运行";
constexpr std::string_view kPortTaken = "端口 3000 已被其他程序占用";

// Everything of a run's folders: the program folder (its user data folder too) and the home
// folder (the per-user application folder).
std::map<std::string, std::string> files_of(const ProgramFolder& folder) {
  std::map<std::string, std::string> out;
  for (const auto& [where, root] : {std::pair{"program/", folder.program()}, std::pair{"home/", folder.home()}}) {
    for (auto& [rel, held] : contents_below(root)) out[where + rel] = std::move(held);
  }
  return out;
}

// Files the running program is in the middle of, or a start would otherwise take for leftovers:
// a save's temporary of a store and of the per-user folder, a new upload's, an update being
// staged, and an update record whose change is not put back (with the files it names).
void plant_work_in_progress(const ProgramFolder& folder) {
  const fs::path p = folder.program();
  const auto write = [](const fs::path& file, std::string_view bytes) {
    fs::create_directories(file.parent_path());
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  };
  write(p / "data" / ".api_providers.json.0123456789ab.tmp", "{\"providers\": [");
  write(p / "assets" / "uploads" / ".0123456789abcdef.part", "half a picture");
  write(folder.home() / ".local" / "share" / "MorvatAI" / ".device.json.0123456789ab.tmp", "{");
  write(p / "data" / "update_staging" / "attempt-1" / "VERSION", "2.0.0");
  write(p / "data" / "jimeng-downloads" / "run-1" / "result.mp4", "video");
  write(p / "VERSION", "1.0.0");
  write(p / "VERSION.update_new", "2.0.0");
  const Json record{{"kind", "update"},
                    {"state", "changing"},
                    {"program", fs::absolute(p).lexically_normal().string()},
                    {"items", Json::array({Json{{"name", "VERSION"},
                                                {"folder", false},
                                                {"old", nullptr},
                                                {"fresh", "VERSION.update_new"},
                                                {"backup", ""}}})}};
  write(p / "data" / "update_in_progress.json", record.dump());
}

bool can_share_a_network(const SharedNetwork& net) { return private_network_available() && net.ready(); }

// A run that serves; ended (SIGTERM, then SIGKILL) when the test leaves.
struct Serving {
  Launch run;
  ~Serving() {
    if (!run.ended()) stop_run(run);
  }
};

// Waits until the running one's start has settled: its tidy-ups (the asset library's first load
// and save among them) run while it already answers, and the library's routes wait for them.
bool start_settled(SharedNetwork& net) {
  return eventually([&] {
    HttpConnection inside(MadeSocket{net.socket()}, 3000);
    if (!inside.connected()) return false;
    inside.send_raw(build_request(3000, "GET", "/api/asset-library", {}, ""));
    return inside.read_reply().status == 200;
  }, kDecide);
}

// A second start that ends by itself: status 1, saying why.
void expect_refused(Launch& second, const fs::path& output, std::string_view says) {
  ASSERT_TRUE(eventually([&] { return second.ended(); }, kDecide)) << text_of(output);
  EXPECT_EQ(describe(second), "exit 1") << text_of(output);
  EXPECT_NE(text_of(output).find(says), std::string::npos) << text_of(output);
}

TEST(SecondStart, DuringAJimengDownloadEndsAndTheDownloadGoesOn) {
  SharedNetwork net;
  if (!can_share_a_network(net)) GTEST_SKIP() << "needs a private network namespace (unshare -rn, nsenter, ip)";
  ProgramFolder folder;
  TempDir outputs;
  FakeDreamina tool;
  const std::string mp4 = std::string("\0\0\0\x18" "ftypisom", 12) + std::string(64, '\x01');
  tool.on("query_result")
      .download("result.mp4", mp4)
      .shell(R"(: > "$fake_dir/downloading"; while [ ! -e "$fake_dir/go" ]; do sleep 0.05; done)")
      .out_line(R"({\"submit_id\": \"s1\", \"gen_status\": \"success\", \"videos\": [{\"path\": \"$download_dir/result.mp4\"}]})");
  const std::vector<std::string> env = {"JIMENG_BIN=" + tool.path().string()};
  Serving first{start_program(folder, {env, std::nullopt}, {&net, outputs / "first.txt"})};
  ASSERT_TRUE(decided(first.run, folder) && !first.run.ended()) << text_of(outputs / "first.txt");
  ASSERT_TRUE(start_settled(net));

  std::optional<HttpReply> reply;
  std::thread asking([&] {
    HttpConnection inside(MadeSocket{net.socket()}, 3000);
    if (!inside.connected()) return;
    inside.send_raw(build_request(3000, "POST", "/api/jimeng/query-media", {{"Content-Type", "application/json"}},
                                  R"({"submit_id": "s1", "kind": "video"})"));
    reply = inside.read_reply();
  });
  // The tool's run ends once "go" exists, whatever the test's expectations did.
  struct Release {
    const FakeDreamina& tool;
    std::thread& asking;
    void now() {
      std::FILE* go = std::fopen((tool.dir() / "go").c_str(), "w");
      if (go) std::fclose(go);
      if (asking.joinable()) asking.join();
    }
    ~Release() { now(); }
  } release{tool, asking};
  ASSERT_TRUE(eventually([&] { return fs::exists(tool.dir() / "downloading"); }));
  ASSERT_EQ(entries_below(folder.program() / "data" / "jimeng-downloads").size(), 2u);  // its folder and the file
  const auto before = files_of(folder);

  Launch second = start_program(folder, {env, std::nullopt}, {&net, outputs / "second.txt"});
  expect_refused(second, outputs / "second.txt", kAlreadyRunning);
  EXPECT_EQ(changes_between(before, files_of(folder)), "");

  release.now();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  const Json answer = json::parse(reply->body);
  EXPECT_EQ(answer.value("status", ""), "succeeded") << reply->body;
  EXPECT_EQ(answer.value("urls", Json::array()).size(), 1u) << reply->body;
}

// The running one in the middle of saves, an update's staging and an update record left
// unsettled (a put-back that failed): a second start sweeps none of it and settles nothing.
TEST(SecondStart, DuringSavesAndAnUnsettledUpdateTouchesNothing) {
  SharedNetwork net;
  if (!can_share_a_network(net)) GTEST_SKIP() << "needs a private network namespace (unshare -rn, nsenter, ip)";
  ProgramFolder folder;
  TempDir outputs;
  Serving first{start_program(folder, {}, {&net, outputs / "first.txt"})};
  ASSERT_TRUE(decided(first.run, folder) && !first.run.ended()) << text_of(outputs / "first.txt");
  ASSERT_TRUE(start_settled(net));
  plant_work_in_progress(folder);
  const auto before = files_of(folder);

  Launch second = start_program(folder, {}, {&net, outputs / "second.txt"});
  expect_refused(second, outputs / "second.txt", kAlreadyRunning);
  EXPECT_EQ(changes_between(before, files_of(folder)), "");
  EXPECT_FALSE(first.run.ended());
}

// Two starts at the same moment, round after round: one serves, the other ends at once saying
// that the program runs, before anything of it was made (no banner, no failed bind).
TEST(SecondStart, OfTwoAtTheSameMomentOneServesAndTheOtherEndsSayingSo) {
  SharedNetwork net;
  if (!can_share_a_network(net)) GTEST_SKIP() << "needs a private network namespace (unshare -rn, nsenter, ip)";
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ProgramFolder folder;
    TempDir outputs;
    const fs::path out[2] = {outputs / "a.txt", outputs / "b.txt"};
    Serving runs[2] = {{start_program(folder, {}, {&net, out[0]})},
                       {start_program(folder, {}, {&net, out[1]})}};
    ASSERT_TRUE(eventually([&] { return (runs[0].run.ended() || runs[1].run.ended()) && fs::exists(folder.marker()); }, kDecide))
        << text_of(out[0]) << "\n" << text_of(out[1]);
    const int loser = runs[0].run.ended() ? 0 : 1;
    Launch& winner = runs[1 - loser].run;
    EXPECT_EQ(describe(runs[loser].run), "exit 1");
    const std::string said = text_of(out[loser]);
    EXPECT_NE(said.find(kAlreadyRunning), std::string::npos) << said;
    EXPECT_EQ(said.find("Local:"), std::string::npos) << said;
    EXPECT_EQ(said.find("bind"), std::string::npos) << said;
    ASSERT_FALSE(winner.ended()) << text_of(out[1 - loser]);
    EXPECT_EQ(json::parse(text_of(folder.marker()))["pid"], winner.pid);
    EXPECT_TRUE(stop_run(winner)) << text_of(out[1 - loser]);
    EXPECT_EQ(describe(winner), "exit 0") << text_of(out[1 - loser]);
  }
}

// Another program listens on port 3000 at one address of this machine only (a LAN address): a
// start sees it, says so and changes nothing, neither in a fresh folder nor among leftovers.
TEST(SecondStart, FacingAListenerOnALanAddressOnlyEndsAndChangesNothing) {
  SharedNetwork net;
  if (!can_share_a_network(net)) GTEST_SKIP() << "needs a private network namespace (unshare -rn, nsenter, ip)";
  const int other = net.socket();
  ASSERT_GE(other, 0);
  sockaddr_in lan{};
  lan.sin_family = AF_INET;
  lan.sin_port = htons(3000);
  ::inet_pton(AF_INET, SharedNetwork::kLanAddress, &lan.sin_addr);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&lan), sizeof lan), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(other, 4), 0);
  for (const bool leftovers : {false, true}) {
    SCOPED_TRACE(leftovers ? "among leftovers" : "a fresh folder");
    ProgramFolder folder;
    TempDir outputs;
    if (leftovers) plant_work_in_progress(folder);
    const auto before = files_of(folder);
    Serving run{start_program(folder, {}, {&net, outputs / "run.txt"})};
    expect_refused(run.run, outputs / "run.txt", kPortTaken);
    EXPECT_EQ(changes_between(before, files_of(folder)), "");
  }
  ::close(other);
}

}  // namespace
}  // namespace morvat
