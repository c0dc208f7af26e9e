// The program killed while clients add to the asset library, or during its first start's tidy-up:
// the next start leaves no copy that no item lists, and every item is there with its file. And
// stopped while a fold waits for its save: the stop writes it.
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

// Sixteen clients add until the program is killed once `answers` adds were answered; false when
// the clients cannot join its network.
bool adds_killed_after(std::size_t answers) {
  ProgramFolder folder;
  const fs::path input = folder.program() / "assets" / "input";
  fs::create_directories(input);
  files::write_atomic(input / "clip.mp4", std::string(1 << 18, 'v'));
  files::write_atomic(input / "p.png", std::string(1 << 18, 'p'));

  Launch run = start_program(folder);
  EXPECT_TRUE(serving(run, folder)) << describe(run) << "\n" << folder.output_text();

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
  const bool burst = eventually([&] { return failed_joins > 0 || count() >= answers; });
  ::kill(run.pid, SIGKILL);  // amid the burst: other adds are copying and waiting for their save
  EXPECT_TRUE(eventually([&] { return run.ended(); }, kStop));
  gone = true;
  for (std::thread& client : clients) client.join();
  if (failed_joins > 0) return false;
  EXPECT_TRUE(burst);

  Launch again = start_program(folder);
  EXPECT_TRUE(serving(again, folder)) << describe(again) << "\n" << folder.output_text();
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
  return true;
}

// Killed at several moments of writers at once (their saves shared): every answered add is
// there.
TEST(AssetLibraryKilled, TheNextStartLeavesNoCopyThatNoItemLists) {
  if (!private_network_available()) GTEST_SKIP() << "needs a private network namespace (unshare -rn, ip)";
  for (const std::size_t answers : {1u, 7u, 24u}) {
    SCOPED_TRACE(answers);
    if (!adds_killed_after(answers)) GTEST_SKIP() << "cannot join the program's network here";
  }
}

// The library as a reader in the program's network gets it; nullopt when it cannot join.
std::optional<std::string> library_reply(int pid) {
  std::optional<std::string> out;
  std::thread reader([&] {
    if (!join_network_of(pid)) return;
    eventually([&] {
      try {
        const HttpReply reply = http_request(kPort, "GET", "/api/asset-library", {}, "",
                                             {.bind_address = "", .timeout_ms = 30000});
        if (reply.status == 200 && reply.complete) out = reply.body;
      } catch (const std::exception&) {
      }
      return out.has_value();
    }, kDecide);
  });
  reader.join();
  return out;
}

// A serving run, and a new result it folds into what readers get while the file waits for the
// next change or a quiet moment.
void fold_a_new_result(Launch& run, const ProgramFolder& folder, const fs::path& file) {
  ASSERT_TRUE(serving(run, folder)) << describe(run) << "\n" << folder.output_text();
  ASSERT_TRUE(library_reply(run.pid).has_value()) << "cannot join the program's network here";
  const fs::path output = folder.program() / "assets" / "output";
  fs::create_directories(output);
  files::write_atomic(output / "fresh.png", std::string(64, 'p'));
  const auto read = library_reply(run.pid);
  ASSERT_TRUE(read.has_value());
  ASSERT_NE(read->find("/assets/output/fresh.png"), std::string::npos);
  ASSERT_EQ(files::read_or_throw(file).find("/assets/output/fresh.png"), std::string::npos);  // not yet saved
}

// A kill while a fold waits for its save loses nothing: the next start folds the folder again,
// and its orderly end writes the file.
TEST(AssetLibraryKilled, AFoldWhoseSaveWaitsLosesNothing) {
  if (!private_network_available()) GTEST_SKIP() << "needs a private network namespace (unshare -rn, ip)";
  ProgramFolder folder;
  const fs::path file = folder.program() / "data" / "asset_library.json";
  Launch run = start_program(folder);
  fold_a_new_result(run, folder, file);
  if (HasFatalFailure()) return kill_run(run);
  ::kill(run.pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return run.ended(); }, kStop));

  Launch again = start_program(folder);
  ASSERT_TRUE(serving(again, folder)) << describe(again) << "\n" << folder.output_text();
  const auto second = library_reply(again.pid);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->find("/assets/output/fresh.png"), std::string::npos);
  EXPECT_TRUE(stop_run(again)) << folder.output_text();
  EXPECT_NE(files::read_or_throw(file).find("/assets/output/fresh.png"), std::string::npos);
}

// A fold whose save waits is written by every orderly stop, whatever signal asks for it: once the
// program has ended the file holds it, and no temporary of a save stays in data/.
TEST(AssetLibraryStopped, AFoldWhoseSaveWaitsIsWrittenByEveryStop) {
  if (!private_network_available()) GTEST_SKIP() << "needs a private network namespace (unshare -rn, ip)";
  for (const int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    ProgramFolder folder;
    const fs::path file = folder.program() / "data" / "asset_library.json";
    Launch run = start_program(folder);
    fold_a_new_result(run, folder, file);
    if (HasFatalFailure()) return kill_run(run);

    ::kill(run.pid, sig);
    ASSERT_TRUE(eventually([&] { return run.ended(); }, kStop)) << folder.output_text();
    EXPECT_EQ(describe(run), "exit 0") << folder.output_text();
    EXPECT_NE(files::read_or_throw(file).find("/assets/output/fresh.png"), std::string::npos);
    for (const std::string& name : test::entries_below(folder.program() / "data")) {
      EXPECT_FALSE(files::is_program_temporary(fs::path(name).filename().string())) << name;
    }
  }
}

// Killed at several moments of the first start's tidy-up of 4,000 older-layout items (their files
// directly in the library folder): after the next start every item's file is where its URL says,
// and each category has one folder.
TEST(AssetLibraryKilled, ATidyUpCutAtAnyMomentIsFinishedByTheNextStart) {
  if (!private_network_available()) GTEST_SKIP() << "needs a private network namespace (unshare -rn, ip)";
  for (const std::size_t moved_before_kill : {std::size_t{0}, std::size_t{300}, std::size_t{1500}}) {
    SCOPED_TRACE(moved_before_kill);
    ProgramFolder folder;
    const fs::path library = folder.program() / "assets" / "library";
    fs::create_directories(library);
    Json categories = Json::array({Json{{"id", "characters"}, {"name", "角色"}, {"type", "image"}, {"items", Json::array()}},
                                   Json{{"id", "scenes"}, {"name", "场景"}, {"type", "image"}, {"items", Json::array()}}});
    for (int i = 0; i < 4000; ++i) {
      const std::string name = "lib_" + std::to_string(100000000000 + i) + "_p.png";
      files::write_atomic(library / name, "p");
      categories[i % 2]["items"].push_back(
          {{"id", "asset_" + std::to_string(i)}, {"name", "p"}, {"url", "/assets/library/" + name}, {"kind", "image"}});
    }
    const Json doc = {{"active_library_id", "default"},
                      {"libraries", Json::array({{{"id", "default"}, {"name", "默认资产库"}, {"categories", categories}}})}};
    fs::create_directories(folder.program() / "data");
    files::write_atomic(folder.program() / "data" / "asset_library.json", json::dump_compact(doc));
    auto moved = [&] {
      std::size_t n = 0;
      std::error_code ec;
      for (fs::directory_iterator it(library / "角色", ec), end; !ec && it != end; it.increment(ec)) ++n;
      return n;
    };

    Launch run = start_program(folder);
    eventually([&] { return run.ended() || moved() >= moved_before_kill; });
    ::kill(run.pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return run.ended(); }, kStop));

    Launch again = start_program(folder);
    ASSERT_TRUE(serving(again, folder)) << describe(again) << "\n" << folder.output_text();
    std::vector<fs::path> missing;
    EXPECT_TRUE(eventually([&] {
      missing.clear();
      for (const fs::path& file : listed_files(folder)) {
        if (!fs::is_regular_file(file) || file.parent_path() == library) missing.push_back(file);
      }
      return missing.empty();
    })) << missing.size() << " items unserved or not moved, e.g. " << (missing.empty() ? fs::path() : missing.front());
    std::set<std::string> folders;
    for (const auto& entry : fs::directory_iterator(library)) {
      if (entry.is_directory()) folders.insert(entry.path().filename().string());
    }
    EXPECT_FALSE(folders.contains("角色_2") || folders.contains("场景_2"));
    EXPECT_TRUE(stop_run(again)) << folder.output_text();
  }
}

}  // namespace
}  // namespace morvat
