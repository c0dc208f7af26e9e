// The program killed while clients add to the asset library: the next start leaves no copy that
// no item lists, and every item an add answered is there with its file.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "program_runs.hpp"
#include "support/eventually.hpp"
#include "support/http_test_client.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;
using namespace test;

constexpr std::uint16_t kPort = 3000;  // the program's fixed port, in its own network

// The files the library's items name, as the store resolves "/assets/library/..." URLs.
std::set<fs::path> listed_files(const ProgramFolder& folder) {
  std::set<fs::path> out;
  const Json doc = json::parse(files::read_or_throw(folder.program() / "data" / "asset_library.json"));
  for (const Json& library : doc["libraries"]) {
    for (const Json& category : library["categories"]) {
      for (const Json& item : category.value("items", Json::array())) {
        const std::string url = item.value("url", "");
        if (url.starts_with("/assets/library/")) {
          out.insert((folder.program() / text::percent_decode(url.substr(1))).lexically_normal());
        }
      }
    }
  }
  return out;
}

std::set<fs::path> library_files(const ProgramFolder& folder) {
  std::set<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder.program() / "assets" / "library", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file()) out.insert(it->path().lexically_normal());
  }
  return out;
}

TEST(AssetLibraryKilled, TheNextStartLeavesNoCopyThatNoItemLists) {
  if (!private_network_available()) GTEST_SKIP() << "needs a private network namespace (unshare -rn, ip)";
  ProgramFolder folder;
  const fs::path input = folder.program() / "assets" / "input";
  fs::create_directories(input);
  files::write_atomic(input / "clip.mp4", std::string(1 << 18, 'v'));
  files::write_atomic(input / "p.png", std::string(1 << 18, 'p'));

  Launch run = start_program(folder);
  ASSERT_TRUE(serving(run, folder)) << describe(run) << "\n" << folder.output_text();

  // Sixteen clients add media until the program is gone; the answered items are noted.
  std::mutex mutex;
  std::vector<std::string> answered;
  std::atomic<int> clients_in{0}, failed_joins{0};
  std::atomic<bool> gone{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&, i] {
      if (!join_network_of(run.pid)) {
        ++failed_joins;
        return;
      }
      ++clients_in;
      const std::string body = i % 2 == 0 ? R"({"url":"/assets/input/clip.mp4","category_id":"videos"})"
                                          : R"({"url":"/assets/input/p.png","category_id":"characters"})";
      while (!gone) {
        try {
          const HttpReply reply = http_request(kPort, "POST", "/api/asset-library/items",
                                               {{"Content-Type", "application/json"}}, body,
                                               {.bind_address = "", .timeout_ms = 30000});
          if (reply.status != 200 || !reply.complete) continue;
          const std::string url = json::parse(reply.body)["item"]["url"];
          std::lock_guard<std::mutex> lock(mutex);
          answered.push_back(url);
        } catch (const std::exception&) {
          // no connection (the program is gone, or not yet listening): tried again
        }
      }
    });
  }
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return answered.size();
  };
  const bool burst = eventually([&] { return failed_joins > 0 || count() >= 24; });
  ::kill(run.pid, SIGKILL);  // amid the burst: other adds are copying and waiting for their save
  EXPECT_TRUE(eventually([&] { return run.ended(); }, kStop));
  gone = true;
  for (std::thread& client : clients) client.join();
  if (failed_joins > 0) GTEST_SKIP() << "cannot join the program's network here";
  ASSERT_TRUE(burst);

  Launch again = start_program(folder);
  ASSERT_TRUE(serving(again, folder)) << describe(again) << "\n" << folder.output_text();
  // The start settles what the killed run left while it already serves.
  std::set<fs::path> unlisted;
  EXPECT_TRUE(eventually([&] {
    const std::set<fs::path> listed = listed_files(folder);
    unlisted.clear();
    for (const fs::path& file : library_files(folder)) {
      if (!listed.contains(file)) unlisted.insert(file);
    }
    return unlisted.empty();
  })) << unlisted.size() << " unlisted, e.g. " << (unlisted.empty() ? fs::path() : *unlisted.begin());
  const std::set<fs::path> listed = listed_files(folder);
  for (const std::string& url : answered) {
    const fs::path file = (folder.program() / text::percent_decode(url.substr(1))).lexically_normal();
    EXPECT_TRUE(listed.contains(file)) << url;
    EXPECT_TRUE(fs::is_regular_file(file)) << url;
  }
  EXPECT_TRUE(stop_run(again)) << folder.output_text();
}

}  // namespace
}  // namespace morvat
