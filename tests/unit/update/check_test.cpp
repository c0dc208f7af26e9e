// The update check and the reachability probes.
#include "update/check.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "fixture.hpp"
#include "support/eventually.hpp"
#include "support/raw_listeners.hpp"
#include "update/connectivity.hpp"

namespace morvat::update {
namespace {

using namespace std::chrono_literals;

// Drives the update check and the probes against local servers, choosing which files a source
// holds or how a route stalls, and reads the JSON they return. A check asks GitHub and ModelScope
// on threads of an OutsideCallExecutor, waits no longer than its timings allow and takes the
// higher version as the latest. The tests then take away time, threads or the connection itself,
// to separate what becomes one source's error from what refuses the whole check with 503. The
// connectivity tests use the same SourceAccess for single probes and for the report that combines
// them into a verdict.
TEST(Check, TheNewestSourceIsTheLatestRelease) {
  test_support::Rig rig;
  http::OutsideCallExecutor calls(4);
  const SourceAccess access = rig.updater->access();
  const ReleaseSources& sources = rig.updater->setup().sources;
  // On equal versions GitHub wins, as with 1.3.0 twice. In the fourth case 1.0.0 beats 0.9 and is
  // the latest, but it is not newer than the running 1.0.0, so no update is offered.
  struct Case {
    const char* github;  // VERSION content; nullptr: the source answers 404
    const char* modelscope;
    Json latest_source;  // null: no latest
    bool update_available;
  } cases[] = {
      {"1.3.0", "1.3.0", "github", true},
      {"1.2.0", "1.3.0", "modelscope", true},
      {nullptr, "1.3.0", "modelscope", true},
      {"1.0.0", "0.9", "github", false},
      {nullptr, nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.github ? c.github : "-") + " / " + (c.modelscope ? c.modelscope : "-"));
    // Both sources are emptied first, or a case with nullptr would still find the VERSION of the
    // case before it.
    rig.release.github = {};
    rig.release.modelscope = {};
    if (c.github) rig.release.github.files["VERSION"] = c.github;
    if (c.modelscope) rig.release.modelscope.files["VERSION"] = c.modelscope;
    const Json r = check_update(access, sources, "1.0.0", calls);
    EXPECT_EQ(r["current"], "1.0.0");
    EXPECT_EQ(r["update_available"], c.update_available);
    // One source that answers is enough to be reachable, as in the third case, where GitHub gives
    // 404.
    EXPECT_EQ(r["reachable"], c.latest_source != nullptr);
    EXPECT_EQ(r["github"]["source"], "github");
    if (c.latest_source == nullptr) {
      EXPECT_EQ(r["latest"], Json::object());
      EXPECT_EQ(r["update_notes"], Json::object());
      EXPECT_EQ(r["update_notes_sources"], Json::object());
      EXPECT_EQ(r["github"]["error"], "HTTP 404");
      continue;
    }
    EXPECT_EQ(r["latest"]["source"], c.latest_source);
    // No notes anywhere: the placeholder of the latest version, the same object twice.
    EXPECT_EQ(r["update_notes"], Json({{"version", r["latest"]["version"]}, {"items", Json::array()}}));
    EXPECT_EQ(r["latest"]["update_notes"], r["update_notes"]);
    // Both sources have an entry here even when one of them answered 404.
    EXPECT_EQ(r["update_notes_sources"].size(), 2u);
  }
}

TEST(Check, ASourceThatDoesNotAnswerInTimeReadsAsTimedOut) {
  // Long enough for the answering source on a busy machine; the other one answers only at the end.
  test_support::Rig rig([](UpdateOptions& o) { o.check.wait = 2s; });
  rig.release.modelscope.files["VERSION"] = "2.0.0";
  rig.release.modelscope.files["static/update-notes.json"] = R"({"items": ["快"]})";
  rig.fake.get("/morvat-ai/Quillmere/main/VERSION", [&](const httplib::Request&, httplib::Response& res) {
    // Blocks far past the 2 s the check waits. The 9.9.9 sent afterwards would be the latest if a
    // late answer were still counted.
    rig.fake.wait_for_stop(30s);
    res.set_content("9.9.9", "text/plain");
  });
  const auto& s = rig.updater->setup();
  http::OutsideCallExecutor calls(4);
  const Json r = check_update(rig.updater->access(), s.sources, "1.0.0", calls, s.options.check);
  // The message is a fixed text: it reads the same here with a wait of 2 s as in a later test with
  // 300 ms.
  EXPECT_EQ(r["github"], Json({{"version", ""}, {"ok", false}, {"error", "检测超时（超过 5s）"},
                               {"url", s.sources.github_version_url}, {"source", "github"}}));
  EXPECT_EQ(r["latest"]["source"], "modelscope");
  // The notes file gives this item as a bare string; the answer wraps it in an object with a text
  // field.
  EXPECT_EQ(r["update_notes"]["items"][0]["text"], "快");
  EXPECT_EQ(r["update_notes"]["source"], "modelscope");
}

TEST(Check, ASourceWithoutAThreadIsNotWaitedForAndWithoutBothTheCheckIsRefused) {
  // Waits long enough that a check waiting for a source that never ran would be seen hanging.
  test_support::Rig rig([](UpdateOptions& o) { o.check.wait = 20s; });
  // Both sources could answer, so a missing result can only come from the thread that did not
  // start.
  rig.release.github.files["VERSION"] = "2.0.0";
  rig.release.modelscope.files["VERSION"] = "3.0.0";
  const auto& s = rig.updater->setup();
  struct Case {
    int refused_starts;  // the first starts of a fresh executor fail; GitHub's job asks first
    bool stopped;
    int status;  // 0: answered
    const char* detail;
  } cases[] = {
      {1, false, 0, "检测未开始（服务器暂时无法开始新的处理，请稍后再试）"},
      {2, false, 503, http::kNoThreadForWork},
      {0, true, 503, http::kStopping},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused_starts);
    std::atomic<int> refusals{c.refused_starts};
    http::OutsideCallExecutor calls(4, {}, [&](std::function<void()> body) {
      // fetch_sub returns the value before the decrement: with 1, the first start sees 1 and
      // throws, the second sees 0 and runs. The exception is the one std::thread itself throws
      // when the system has no thread to give.
      if (refusals.fetch_sub(1) > 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(body));
    });
    if (c.stopped) calls.stop();
    Json r;
    const auto [status, detail] = test_support::failure([&] {
      r = check_update(rig.updater->access(), s.sources, "1.0.0", calls, s.options.check);
    });
    EXPECT_EQ(status, c.status);
    if (c.status != 0) {
      EXPECT_EQ(detail, c.detail);
      continue;
    }
    // A source that never ran has the same fields as one that timed out; only the error text tells
    // them apart.
    EXPECT_EQ(r["github"], Json({{"version", ""}, {"ok", false}, {"error", c.detail},
                                 {"url", s.sources.github_version_url}, {"source", "github"}}));
    EXPECT_EQ(r["modelscope"]["version"], "3.0.0");
    EXPECT_EQ(r["latest"]["source"], "modelscope");
    EXPECT_EQ(r["reachable"], true);
  }
}

// Sources that answer a head and then nothing: the check stops waiting for them, and then its
// requests end too (at once, not at their time-out), so their threads are free for later checks;
// the program's stop cuts a check's sources as well, and the check then answers the stop.
TEST(Check, TheSourcesOfACheckEndWithIt) {
  test::SilentStreamServer release("9.");
  test_support::Rig rig([](UpdateOptions& o) {
    o.check.wait = 300ms;
    o.check.request_timeout = 600;  // far beyond any wait below
  });
  const ReleaseSources sources = app::release_sources(Upstreams::pointed_at(release.url("")));
  // Just enough threads for one check's two sources, so the second check below can send its
  // requests only if the first has given both threads back.
  http::OutsideCallExecutor calls(2);
  CheckTimings timings = rig.updater->setup().options.check;
  Json r = check_update(rig.updater->access(), sources, "1.0.0", calls, timings);
  EXPECT_EQ(r["github"]["error"], "检测超时（超过 5s）");
  EXPECT_EQ(r["modelscope"]["error"], "检测超时（超过 5s）");
  // Nothing has been cancelled yet and the request time-out is 600 s, so these two closes can only
  // come from the check ending.
  EXPECT_TRUE(test::eventually([&] { return release.closed() == 2; })) << release.closed();

  // With a wait this long, only the cancel below can end the second check in reasonable time.
  timings.wait = 600s;
  std::pair<int, std::string> cut;
  std::thread check([&] {
    cut = test_support::failure([&] { r = check_update(rig.updater->access(), sources, "1.0.0", calls, timings); });
  });
  // The count runs on from the first check, so 4 means that both new requests have reached the
  // server and the cancel meets them in flight.
  ASSERT_TRUE(test::eventually([&] { return release.requests() == 4; }));
  rig.updater->cancel_requests();
  check.join();
  // Not "cancelled" sources in a 200: a cut says nothing of the sources.
  EXPECT_EQ(cut, std::make_pair(503, std::string(http::kStopping)));
  EXPECT_TRUE(test::eventually([&] { return release.closed() == 4; }));
}

// A listening socket whose queue is full: further connections are never accepted.
struct FullBacklog {
  int listener = -1;
  std::vector<int> queued;
  int port = 0;
  FullBacklog() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 0);
    // The port was left at 0, so the system picked a free one at bind, and it has to be read back.
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, because once the queue is full a blocking connect would hang the
      // constructor. On Linux a backlog of 0 still holds one connection, so four attempts are more
      // than enough to fill it.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      queued.push_back(fd);
    }
  }
  ~FullBacklog() {
    for (int fd : queued) ::close(fd);
    ::close(listener);
  }
};

TEST(Connectivity, ProbesReportStatusTimeOutsAndFailures) {
  test_support::Rig rig;
  const SourceAccess access = rig.updater->access();
  rig.fake.get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  rig.fake.get("/204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  rig.fake.get("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(rig.fake.url("/204"));
  });
  rig.fake.get("/stalls", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      // One byte goes out, then the body stalls. Returning true would have httplib call the
      // provider again; false ends the response once the server stops.
      sink.write("a", 1);
      return !rig.fake.wait_for_stop(30s);
    });
  });

  Json r = connectivity_probe(access, "n", rig.fake.url("/missing"));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["status"], 404);
  EXPECT_EQ(r["error"], "HTTP 404 Not Found");
  EXPECT_EQ(r["timed_out"], false);
  // The redirect is followed, and the status is that of its target.
  EXPECT_EQ(connectivity_probe(access, "n", rig.fake.url("/moved"))["status"], 204);
  // Only the headers are waited for: a body that never ends costs nothing.
  r = connectivity_probe(access, "n", rig.fake.url("/stalls"), 3.0);
  EXPECT_EQ(r["ok"], true);
  EXPECT_LT(r["elapsed_ms"].get<long long>(), 3000);

  FullBacklog full;
  r = connectivity_probe(access, "n", "http://127.0.0.1:" + std::to_string(full.port) + "/", 0.3);
  EXPECT_EQ(r["timed_out"], true);
  EXPECT_EQ(r["status"], 0);
  EXPECT_EQ(r["error"], "连接超时（超过 0.3s）");
  // Slightly under the 300 ms asked for, which leaves room for timer rounding while still showing
  // that the probe waited.
  EXPECT_GE(r["elapsed_ms"].get<long long>(), 250);

  // The .invalid domain is reserved and never resolves, so this is a failure without a time-out.
  r = connectivity_probe(access, "n", "http://no-such-host.invalid/");
  EXPECT_EQ(r["timed_out"], false);
  EXPECT_NE(r["error"], "");
}

TEST(Connectivity, VerdictsDependOnTheRequiredTargetsOnly) {
  test_support::Rig rig;
  const SourceAccess access = rig.updater->access();
  const ReleaseSources& sources = rig.updater->setup().sources;
  // ModelScope gets no VERSION, so its one required target fails, yet the report stays ok because
  // GitHub's two both answer.
  rig.release.github.files["VERSION"] = "1.0";
  rig.fake.get("/repos/morvat-ai/Quillmere/git/trees/main",
               [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  Json report = update_connectivity_report(access, sources);
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["results"].size(), 7u);
  EXPECT_EQ(report["results"][6]["source"], "reference");
  EXPECT_EQ(report["sources"]["modelscope"],
            Json({{"ok", false}, {"required", Json::array({"ModelScope 版本文件"})}}));
  EXPECT_EQ(report["required"], Json::array({"GitHub 更新列表", "GitHub 版本文件"}));
  EXPECT_EQ(report["optional"].size(), 4u);

  rig.fake.get("/repos/morvat-ai/Quillmere/git/trees/main",
               [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  // GitHub's version file still answers, but one failed required target is enough to fail the
  // source, and ModelScope cannot make up for it.
  EXPECT_EQ(update_connectivity_report(access, sources)["ok"], false);

  EXPECT_EQ((*probe_named_target(access, sources, "GitHub 版本文件"))["required"], true);
  // Target names are matched exactly, case included; an unknown name gives an empty result, not a
  // failed probe.
  EXPECT_FALSE(probe_named_target(access, sources, "github 版本文件"));
}

}  // namespace
}  // namespace morvat::update
