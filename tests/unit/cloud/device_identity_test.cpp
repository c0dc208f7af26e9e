/*
 * Checks how a device gets one lasting id and what is left on disk. A usable device file wins over
 * an id sent with the request; without a file, an acceptable legacy id is adopted, and otherwise a
 * new one is made. The Devices fixture gives each store its own temporary folder, and tests either
 * plant a file or send a request, then look at both the answer and the folder. Calls on one
 * fixture share its file, so their order matters.
 */
#include "cloud/device_identity.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "core/regex.hpp"
#include "support/file_faults.hpp"
#include "support/temp_dir.hpp"

namespace morvat::cloud {
namespace {

namespace fs = std::filesystem;

// Members are built in this order: the path needs the folder. The store's callback holds this, so
// a Devices must stay where it was constructed.
struct Devices {
  morvat::test::TempDir dir;
  fs::path file = dir / "MorvatAI" / "device.json";
  DeviceIdentityStore store{[this] { return file; }};

  // An empty body stands for a request without a payload and becomes a null pointer. Otherwise the
  // parsed payload lives just for the duration of the call.
  Json identify(const std::string& body = "") {
    if (body.empty()) return store.identify(nullptr);
    const Json payload = json::parse(body);
    return store.identify(&payload);
  }
  // Writes the file behind the store's back, so a test can start from contents of its choice.
  void put(const std::string& text) {
    fs::create_directories(file.parent_path());
    dir.write("MorvatAI/device.json", text);
  }
};

TEST(DeviceIdentity, NewLegacyAndStableIdentities) {
  Devices d;
  const Json first = d.identify();
  EXPECT_EQ(first["source"], "new_identity");
  EXPECT_EQ(first["version"], 1);
  const std::string id = first["device_id"];
  // This is the version 4 UUID form in lower case: the third group starts with 4, and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(Regex("desktop-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
                  .fullmatch(id));
  const Json stored = json::parse(d.dir.read("MorvatAI/device.json"));
  EXPECT_EQ(stored["device_id"], id);
  EXPECT_EQ(stored["version"], 1);
  EXPECT_TRUE(stored["created_at"].get<std::string>().ends_with("+00:00"));
  // No space anywhere means the file is written as compact JSON.
  EXPECT_EQ(d.dir.read("MorvatAI/device.json").find(' '), std::string::npos);

  // The first call has stored an id by now, so the legacy id sent here is ignored and the source
  // changes to stable_file.
  const Json again = d.identify(R"({"legacy_device_id": "legacy"})");
  EXPECT_EQ(again, (Json{{"device_id", id}, {"source", "stable_file"}, {"version", 1}}));

  Devices legacy;
  EXPECT_EQ(legacy.identify(R"({"legacy_device_id": "  web-123 "})"),
            (Json{{"device_id", "web-123"}, {"source", "legacy_migration"}, {"version", 1}}));
  Devices number;
  // A numeric legacy id is accepted and turned into text.
  EXPECT_EQ(number.identify(R"({"legacy_device_id": 42})")["device_id"], "42");
}

TEST(DeviceIdentity, RefusedLegacyIdsAndUnusableFilesGiveANewIdentity) {
  // One character over the limit of 160, a control character inside, and empty text. Each body
  // needs a fresh fixture, or the file from the round before would answer.
  for (const std::string& body : {R"({"legacy_device_id": ")" + std::string(161, 'x') + "\"}",
                                 std::string(R"({"legacy_device_id": "a\tb"})"),
                                 std::string(R"({"legacy_device_id": ""})")}) {
    Devices d;
    EXPECT_EQ(d.identify(body)["source"], "new_identity") << body;
  }
  Devices ok160;
  EXPECT_EQ(ok160.identify(R"({"legacy_device_id": ")" + std::string(160, 'x') + "\"}")["source"],
            "legacy_migration");

  // These files can be read but hold no usable id: not an object, broken JSON, an empty id, an id
  // of 161 characters. Each is set aside under a device.json.corrupt- name before a new identity
  // takes its place.
  for (const std::string& stored : {std::string("[1]"), std::string("{bad"),
                                   std::string(R"({"device_id": ""})"),
                                   R"({"device_id": ")" + std::string(161, 'x') + "\"}"}) {
    Devices d;
    d.put(stored);
    EXPECT_EQ(d.identify()["source"], "new_identity") << stored;
    bool kept = false;
    for (const auto& e : fs::directory_iterator(d.file.parent_path()))
      kept = kept || e.path().filename().string().starts_with("device.json.corrupt-");
    EXPECT_TRUE(kept) << stored;
  }
}

// A device file the storage fails to give keeps its identity: no new one, nothing kept aside.
TEST(DeviceIdentity, AFileTheStorageFailsToGiveKeepsItsIdentity) {
  Devices d;
  d.put(R"({"device_id": "stable", "created_at": "t", "version": 1})");
  // EMFILE on open and EIO on read say nothing about the contents, so the call must throw.
  // Treating them like a corrupt file would replace a good id.
  for (const morvat::test::FileFault& fault :
       {morvat::test::FileFault{.call = morvat::test::FileCall::Open, .path_part = "/device.json", .error = EMFILE},
        morvat::test::FileFault{.call = morvat::test::FileCall::Read, .path_part = "/device.json", .error = EIO}}) {
    // The fault lasts for this scope only, so the checks after the loop read the real file.
    morvat::test::FailingFileCalls failing(fault);
    EXPECT_THROW(d.identify(), std::system_error);
  }
  EXPECT_EQ(d.dir.read("MorvatAI/device.json"), R"({"device_id": "stable", "created_at": "t", "version": 1})");
  // The device file must be the sole entry, which rules out corrupt copies and temporary files.
  for (const auto& e : fs::directory_iterator(d.file.parent_path())) EXPECT_EQ(e.path(), d.file);
  EXPECT_EQ(d.identify()["device_id"], "stable");
}

// Cleaning applies to the answer alone: the id is trimmed and a missing version is answered as 1,
// but the file keeps its text byte for byte. A stored version 2 is passed through.
TEST(DeviceIdentity, StoredValuesAreAnsweredAsStored) {
  Devices d;
  d.put(R"({"device_id": "  spaced  ", "created_at": "t"})");
  EXPECT_EQ(d.identify(), (Json{{"device_id", "spaced"}, {"source", "stable_file"}, {"version", 1}}));
  EXPECT_EQ(d.dir.read("MorvatAI/device.json"), R"({"device_id": "  spaced  ", "created_at": "t"})");
  d.put(R"({"device_id": "v2", "version": 2})");
  EXPECT_EQ(d.identify()["version"], 2);
}

TEST(DeviceIdentity, AFailedWriteLeavesNoTemporaryFileAndParallelFirstCallsAgree) {
  Devices blocked;
  fs::create_directories(blocked.file);  // a folder in the file's place
  EXPECT_THROW(blocked.identify(), std::system_error);
  for (const auto& e : fs::directory_iterator(blocked.file.parent_path()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();

  Devices d;
  // Sized before the threads start, so each one writes its own element and no lock is needed here.
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  // i is captured by value because the loop goes on changing it; the rest is shared by reference
  // and outlives the joins.
  for (std::size_t i = 0; i < ids.size(); ++i)
    threads.emplace_back([&, i] { ids[i] = d.identify()["device_id"]; });
  for (auto& t : threads) t.join();
  // Eight calls race on a missing file, and the set shrinks to one id only if all of them got the
  // same.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
}

}  // namespace
}  // namespace morvat::cloud
