// Which request values name media, the least-loaded server choice with this process's counts,
// and the node check, against fake ComfyUI servers on 127.0.0.1.
#include "comfy/backends.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/client.hpp"
#include "support/eventually.hpp"
#include "support/fake_upstream.hpp"
#include "support/raw_listeners.hpp"

namespace morvat::comfy {
namespace {

// A value counts through its key or its ending. Under image, Image_2 or filename_prefix a
// non-blank string is enough, while under text or an empty key it must end in a media extension,
// in either case of letters. A query after the extension is allowed, a fragment is not, and the
// number 3 is no media even under image.
TEST(ComfyMedia, InputValuesThatNameMediaFiles) {
  const struct {
    const char* name;
    Json value;
    bool media;
  } cases[] = {
      {"image", 3, false},
      {"image", "   ", false},
      {"image", "anything at all", true},
      {"Image_2", "x", true},
      {"filename_prefix", "ComfyUI", true},
      {"text", "photo.PNG", true},
      {"text", "clip.mp4?t=3", true},
      {"text", "photo.pngx", false},
      {"text", "photo.png.exe", false},
      {"text", "photo.png#frag", false},
      {"seed", "12", false},
      {"", "a.wav", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_comfy_input_media_value(c.name, c.value), c.media) << c.name << " " << c.value;

  EXPECT_TRUE(collect_required_comfy_media(Json()).empty());
  EXPECT_TRUE(collect_required_comfy_media(Json::object()).empty());
  // Nodes 2 and 3 are not objects and are passed over, so b.png and c.png are missing from the
  // result. a.png is named three times and listed once.
  const Json params = Json::parse(R"({"1": {"image": "a.png", "seed": 5}, "2": ["b.png"], "3": "c.png",
                                     "4": {"mask": "m.png", "other": "a.png"}, "5": {"video": "a.png"}})");
  EXPECT_EQ(collect_required_comfy_media(params), (std::vector<std::string>{"a.png", "m.png"}));
}

TEST(ComfyBackendLoad, ChoiceByEffectiveLoadThenFiles) {
  using P = BackendLoad::Probe;
  const struct {
    // These counts are built up by real choose calls below, not set directly.
    std::vector<std::int64_t> counts;  // this process's count of A and B before the choice
    std::vector<P> probes;
    const char* chosen;
  } cases[] = {
      {{0, 0}, {{"A", 0, false}, {"B", 0, true}}, "B"},   // equal load: the one holding the files
      {{0, 0}, {{"A", 0, true}, {"B", 0, true}}, "A"},    // both hold them: list order
      {{0, 0}, {{"A", 0, false}, {"B", 1, true}}, "A"},   // load goes before files
      {{2, 0}, {{"A", 0, true}, {"B", 1, true}}, "B"},    // the larger of count and queue: 2 > 1
      {{1, 0}, {{"A", 3, true}, {"B", 3, true}}, "A"},    // 3, not 4
      {{0, 0}, {}, "A"},                                  // nobody answered: the first configured
      {{0, 0}, {{"B", 5, false}}, "B"},
  };
  for (const auto& c : cases) {
    // A mutex cannot be copied, so the load works with the caller's one, which has to be declared
    // first to outlive it.
    std::mutex lock;
    BackendLoad load(lock, {"A", "B"});
    // With no probes choose falls back to the server named, and true makes it count, so each turn
    // adds one to A.
    for (std::int64_t i = 0; i < c.counts[0]; ++i) load.choose({}, "A", true);
    for (std::int64_t i = 0; i < c.counts[1]; ++i) load.choose({}, "B", true);
    const auto before = load.snapshot();
    EXPECT_EQ(load.choose(c.probes, "A", false), c.chosen);
    EXPECT_EQ(load.snapshot(), before);  // the read-only choice counts nothing
    // The same probes must give the same server again, because the read-only choice before it left
    // the counts alone.
    EXPECT_EQ(load.choose(c.probes, "A", true), c.chosen);
    EXPECT_EQ(load.count(c.chosen), before.at(c.chosen) + 1);
  }
}

TEST(ComfyBackendLoad, ReleaseNeverGoesBelowZeroAndSavesKeepCounts) {
  std::mutex lock;
  BackendLoad load(lock, {"A", "B"});
  {
    // choose has already counted the run; the Reservation only gives it back at the end of the
    // scope.
    Reservation r(load, load.choose({}, "A", true));
    EXPECT_EQ(load.count("A"), 1);
  }
  EXPECT_EQ(load.count("A"), 0);
  // One release too many: the count stays at 0 and does not become -1, which would make A look
  // less loaded than an idle server.
  load.release("A");
  EXPECT_EQ(load.count("A"), 0);
  load.choose({}, "B", true);
  load.choose({}, "A", true);
  // B stays in the list and keeps its 1, C is new and starts at 0, and A goes together with its
  // count.
  load.replace_servers({"B", "C"});
  EXPECT_EQ(load.snapshot(), (std::map<std::string, std::int64_t>{{"B", 1}, {"C", 0}}));
  load.release("A");  // a run on a server that left the list gives back nothing
  EXPECT_EQ(load.snapshot(), (std::map<std::string, std::int64_t>{{"B", 1}, {"C", 0}}));
}

struct FakeComfy {
  test::FakeUpstream fake;
  std::string addr() const { return "127.0.0.1:" + std::to_string(fake.port()); }
  // The body is captured by value because the handler outlives this call. A later call has to
  // replace the earlier answer; the test of oversized documents relies on that.
  void queue(std::string body) {
    fake.get("/queue", [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
  }
  // Only the status tells whether a file is there; no bytes are sent.
  void has(std::vector<std::string> files) {
    fake.get("/view", [files](const httplib::Request& req, httplib::Response& res) {
      const auto name = req.get_param_value("filename");
      res.status = std::find(files.begin(), files.end(), name) != files.end() ? 200 : 404;
    });
  }
};

TEST(ComfyBackends, ProbesReserveAndLeaveOutBadServers) {
  http::Client client;
  FakeComfy a, b, c;
  a.queue(R"({"queue_running": [[1]], "queue_pending": []})");
  b.queue(R"({"queue_running": [], "queue_pending": [[2]]})");
  c.queue(R"([1, 2])");  // a queue that is not an object is no answer
  a.has({});
  b.has({"in.png"});
  test::ClosedPort port;
  const std::string closed = "127.0.0.1:" + std::to_string(port.port());
  std::vector<std::string> lines;
  auto console = [&lines](std::string_view l) { lines.emplace_back(l); };

  const std::vector<std::string> servers{closed, c.addr(), a.addr(), b.addr()};
  std::mutex lock;
  BackendLoad load(lock, servers);
  // A has one entry running and B one pending, so both have load 1. B wins because it holds
  // in.png, although A is earlier in the list.
  EXPECT_EQ(reserve_best_backend(client, load, servers, {"in.png"}, console), b.addr());
  // Exactly two lines, in list order: the closed port and the bad queue each give one, the servers
  // that answered give none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("Backend " + closed + " unreachable: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("Backend " + c.addr() + " unreachable: ")) << lines[1];
  // B now counts 1 as well: A comes first in the list.
  EXPECT_EQ(reserve_best_backend(client, load, servers, {}, console), a.addr());

  // Nobody answers: the first configured server is reserved all the same.
  std::mutex lock2;
  BackendLoad none(lock2, {closed});
  EXPECT_EQ(reserve_best_backend(client, none, {closed}, {}, console), closed);
  EXPECT_EQ(none.count(closed), 1);
}

// Both threads can probe before either has reserved and then see two idle servers. They split only
// if choosing and counting happen as one step under the lock: the second then finds 1 against 0.
TEST(ComfyBackends, SimultaneousReservationsSplitOverIdleServers) {
  http::Client client;
  FakeComfy a, b;
  a.queue("{}");
  b.queue("{}");
  const std::vector<std::string> servers{a.addr(), b.addr()};
  std::mutex lock;
  BackendLoad load(lock, servers);
  std::string first, second;
  std::thread t1([&] { first = reserve_best_backend(client, load, servers, {}, [](std::string_view) {}); });
  std::thread t2([&] { second = reserve_best_backend(client, load, servers, {}, [](std::string_view) {}); });
  t1.join();
  t2.join();
  // Which thread gets which server is left open, so only the difference and the two counts are
  // checked.
  EXPECT_NE(first, second);
  EXPECT_EQ(load.count(a.addr()), 1);
  EXPECT_EQ(load.count(b.addr()), 1);
}

TEST(ComfyBackends, MissingNodeClasses) {
  http::Client client;
  FakeComfy a;
  a.fake.get("/object_info", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"KSampler": {}, "SaveImage": {}})", "application/json");
  });
  EXPECT_TRUE(comfy_missing_node_classes(client, a.addr(), Json::object()).empty());
  EXPECT_TRUE(comfy_missing_node_classes(client, a.addr(), Json::parse(R"({"1": {"inputs": {}}, "2": {"class_type": " "}})")).empty());
  // Neither workflow names a class, the second having only a blank one, so the server must not be
  // asked at all.
  EXPECT_EQ(a.fake.request_count(), 0u);
  const Json wf = Json::parse(R"({"1": {"class_type": "Zeta"}, "2": {"class_type": " KSampler "},
                                 "3": {"class_type": "Alpha"}, "4": {"class_type": "Zeta"}, "5": {"class_type": "ksampler"}})");
  // Names are trimmed, so " KSampler " is found, but case counts, so ksampler is missing. Zeta is
  // used twice and reported once, and the list is sorted by bytes, capitals first.
  EXPECT_EQ(comfy_missing_node_classes(client, a.addr(), wf), (std::vector<std::string>{"Alpha", "Zeta", "ksampler"}));
  EXPECT_TRUE(comfy_missing_node_classes(client, a.addr(), Json::parse(R"({"1": {"class_type": "SaveImage"}})")).empty());
  test::ClosedPort port;
  const std::string closed = "127.0.0.1:" + std::to_string(port.port());
  // An unreachable server must throw: an empty list would read as if no class were missing.
  try {
    comfy_missing_node_classes(client, closed, wf);
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("ComfyUI 节点列表读取失败：")) << e.what();
  }
}

// A queue and a node list within their bytes and past their values: counted, never built.
TEST(ComfyBackends, DocumentsPastTheirValuesAreRefused) {
  // One zero plus kNodeCatalogueValues more makes the array alone one value longer than the limit
  // of 4000000 named in the messages, in about 8 MB of text.
  std::string zeros = "[0";
  for (std::size_t i = 0; i < http::kNodeCatalogueValues; ++i) zeros += ",0";
  zeros += "]";
  http::Client client;
  FakeComfy a;
  a.queue(R"({"queue_running": [], "queue_pending": )" + zeros + "}");
  // The handler holds zeros by reference, which works because zeros is declared before the server
  // and so outlives it.
  a.fake.get("/object_info", [&zeros](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"KSampler": {}, "pad": )" + zeros + "}", "application/json");
  });
  // The probe gives up after a second, which sending the 8 MB queue can take on a busy machine:
  // asked again until the queue was read.
  const std::vector<std::string> refused{"Backend " + a.addr() + " unreachable: ComfyUI 的队列过大：超过 4000000 个值"};
  std::vector<std::string> lines;
  EXPECT_TRUE(test::eventually([&] {
    // Each attempt starts with no lines, so a time-out reported by an earlier one cannot spoil the
    // comparison.
    lines.clear();
    const auto probes = probe_backends(client, {a.addr()}, {}, [&lines](std::string_view l) { lines.emplace_back(l); });
    return probes.empty() && lines == refused;
  }));
  EXPECT_EQ(lines, refused);
  // KSampler stands in the document before the padding, yet the whole list is refused and no
  // partial answer is given.
  try {
    comfy_missing_node_classes(client, a.addr(), Json::parse(R"({"1": {"class_type": "KSampler"}})"));
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ComfyUI 的节点列表过大：超过 4000000 个值");
  }
  // Read through a view: the queue's length and the names offered are what they say.
  a.queue(R"({"queue_running": [[1]], "queue_pending": [[2], [3]], "queue_pending": [[4]]})");
  a.fake.get("/object_info", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"KSampler": {"input": [1, 2]}, "SaveImage": 0})", "application/json");
  });
  ASSERT_EQ(probe_backends(client, {a.addr()}, {}, [](std::string_view) {}).size(), 1u);
  // One running plus one pending, from [[4]], gives 2; the first queue_pending would have given 3.
  EXPECT_EQ(probe_backends(client, {a.addr()}, {}, [](std::string_view) {})[0].remote_load, 2);  // the later key
  // Only top-level keys are class names: input occurs inside KSampler's value and is still
  // missing, while SaveImage is offered even though its value is 0.
  EXPECT_EQ(comfy_missing_node_classes(client, a.addr(), Json::parse(R"({"1": {"class_type": "SaveImage"},
                                                                        "2": {"class_type": "input"}})")),
            std::vector<std::string>{"input"});
}

}  // namespace
}  // namespace morvat::comfy
