// Reply kinds: JSON, bytes, pages, redirects, files with ranges and conditions, streams,
// deferred replies, and how failures become replies.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "core/json.hpp"
#include "http/deferred_work.hpp"
#include "http/outside_calls.hpp"
#include "http/server.hpp"
#include "support/eventually.hpp"
#include "support/http_test_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace morvat {
namespace {

using http::Request;
using http::Response;

struct Teapot : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(HttpReplies, InMemoryKinds) {
  http::Router r;
  r.get("/json", [](Request&) { return Response::json({{"text", "你好，世界"}, {"n", 1.0}}); });
  r.get("/nan", [](Request&) { return Response::json({{"v", std::nan("")}}); });
  r.get("/page", [](Request&) { return Response::page("<p>hi</p>"); });
  r.get("/csv", [](Request&) { return Response::bytes("a,b", "text/csv"); });
  r.get("/bin", [](Request&) { return Response::bytes(std::string("\0\1", 2), "image/png", 201); });
  std::string large(3 << 20, '\0');  // sent apart from its head
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
  r.get("/large", [large](Request&) { return Response::bytes(large, "application/octet-stream"); });
  r.get("/go", [](Request&) { return Response::redirect("/json"); });
  r.get("/gone", [](Request&) -> Response {
    throw http::Error(409, "画布已被修改", {{"x-reason", "stale"}});
  });
  r.get("/nobody", [](Request&) -> Response { throw http::Error(204, "ignored"); });
  r.get("/teapot", [](Request&) -> Response { throw Teapot("brewing"); });
  r.get("/boom", [](Request&) -> Response { throw std::runtime_error("secret stack detail"); });
  test::TestServer server(std::move(r), test::test_server_config(), [](http::Server& s) {
    s.on_exception<Teapot>([](const Request&, const Teapot& e) {
      return Response::json({{"detail", e.what()}}, 418);
    });
  });
  const test::HeaderPairs same_origin = {{"Origin", server.origin()}};
  struct Case {
    std::string target;
    int status;
    std::string content_type, body;
  } cases[] = {
      // Non-ASCII stays UTF-8, compact separators, floats keep their point.
      {"/json", 200, "application/json", R"({"text":"你好，世界","n":1.0})"},
      {"/nan", 500, "text/plain; charset=utf-8", "Internal Server Error"},
      {"/page", 200, "text/html; charset=utf-8", "<p>hi</p>"},
      {"/csv", 200, "text/csv; charset=utf-8", "a,b"},
      {"/bin", 201, "image/png", std::string("\0\1", 2)},
      {"/large", 200, "application/octet-stream", large},
      {"/go", 307, "", ""},
      {"/gone", 409, "application/json", R"({"detail":"画布已被修改"})"},
      {"/nobody", 204, "", ""},
      {"/teapot", 418, "application/json", R"({"detail":"brewing"})"},
      {"/boom", 500, "text/plain; charset=utf-8", "Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = test::http_get(server.port(), c.target, same_origin);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers.get("content-type"), c.content_type);
    EXPECT_EQ(reply.body, c.body);
    // The last-resort 500 carries no cross-origin header; every other reply does.
    EXPECT_EQ(reply.headers.has("access-control-allow-origin"), c.status != 500);
  }
  auto gone = test::http_get(server.port(), "/gone");
  EXPECT_EQ(gone.headers.get("x-reason"), "stale");
  auto nobody = test::http_get(server.port(), "/nobody");
  EXPECT_FALSE(nobody.headers.has("content-length"));
  EXPECT_EQ(test::http_get(server.port(), "/go").headers.get("location"), "/json");
}

TEST(HttpReplies, ThrowingHandlerLeavesTheServerServing) {
  std::atomic<int> calls{0};
  http::Router r;
  r.get("/boom", [&](Request&) -> Response {
    ++calls;
    throw std::logic_error("bug");
  });
  r.get("/quick-boom", [&](Request&) -> Response { throw 42; }, {http::RunOn::Quick});
  r.get("/ok", [](Request&) { return Response::json("ok"); }, {http::RunOn::Quick});
  test::TestServer server(std::move(r));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(test::http_get(server.port(), "/boom").status, 500);
    EXPECT_EQ(test::http_get(server.port(), "/quick-boom").status, 500);
    EXPECT_EQ(test::http_get(server.port(), "/ok").status, 200);
  }
  EXPECT_EQ(calls.load(), 3);
}

struct FileFixture : ::testing::Test {
  test::TempDir dir;
  std::string content = "0123456789abcdefghij";  // 20 bytes
  std::unique_ptr<test::TestServer> server;
  void SetUp() override {
    dir.write("files/data.txt", content);
    dir.write("files/clip.mp4", content);
    http::Router r;
    r.get("/file", [this](Request&) { return Response::file(dir / "files/data.txt"); });
    r.get("/download", [this](Request&) {
      return Response::file(dir / "files/data.txt", "", "报告 1.txt");
    });
    r.get("/missing", [this](Request&) { return Response::file(dir / "files/none.txt"); });
    server = std::make_unique<test::TestServer>(std::move(r));
  }
  test::HttpReply get(const std::string& target, const test::HeaderPairs& h = {}) {
    return test::http_get(server->port(), target, h);
  }
};

using HttpFileReplies = FileFixture;

TEST_F(HttpFileReplies, WholeFileRangesAndConditions) {
  auto whole = get("/file");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(whole.headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(whole.headers.get("accept-ranges"), "bytes");
  const std::string etag = whole.headers.get("etag");
  ASSERT_FALSE(etag.empty());
  EXPECT_FALSE(whole.headers.get("last-modified").empty());

  struct Case {
    test::HeaderPairs headers;
    int status;
    std::string body;  // exact body, or "" to skip
    std::string content_range;
  } cases[] = {
      {{{"Range", "bytes=2-5"}}, 206, "2345", "bytes 2-5/20"},
      {{{"Range", "bytes=-3"}}, 206, "hij", "bytes 17-19/20"},
      {{{"Range", "bytes=18-"}}, 206, "ij", "bytes 18-19/20"},
      {{{"Range", "bytes=20-"}}, 416, "", "bytes */20"},
      {{{"Range", "items=0-1"}}, 400, "", ""},
      {{{"Range", "bytes=5-2"}}, 400, "", ""},
      {{{"If-None-Match", etag}}, 304, "", ""},
      {{{"Range", "bytes=0-1"}, {"If-Range", "\"other\""}}, 200, content, ""},
      {{{"Range", "bytes=0-1"}, {"If-Range", etag}}, 206, "01", "bytes 0-1/20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.front().first + ": " + c.headers.front().second);
    auto reply = get("/file", c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(reply.complete);
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_EQ(reply.headers.get("content-range"), c.content_range);
  }
  EXPECT_EQ(get("/file", {{"Range", "bytes=0-1"}}).headers.get("content-length"), "2");
}

TEST_F(HttpFileReplies, MultipleRangesComeAsByteranges) {
  auto reply = get("/file", {{"Range", "bytes=0-1,10-12"}});
  ASSERT_EQ(reply.status, 206);
  const std::string type = reply.headers.get("content-type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_NE(reply.body.find("--" + boundary), std::string::npos);
  EXPECT_NE(reply.body.find("Content-Range: bytes 0-1/20\r\n\r\n01\r\n"), std::string::npos)
      << reply.body;
  EXPECT_NE(reply.body.find("Content-Range: bytes 10-12/20\r\n\r\nabc\r\n"), std::string::npos);
  EXPECT_EQ(std::to_string(reply.body.size()), reply.headers.get("content-length"));
}

TEST(HttpFileRanges, ManySmallRangesDoNotExhaustTheFileDescriptors) {
  test::TempDir dir;
  const std::string content(4000, 'a');
  dir.write("f.bin", content);
  http::Router r;
  r.get("/file", [&](Request&) { return Response::file(dir / "f.bin"); });
  test::TestServer server(std::move(r));
  std::string many = "bytes=0-0";
  for (int i = 1; i < 1500; ++i) many += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);

  // The usual desktop limit of open files, lowered for this request only.
  struct FileLimit {
    rlimit saved{};
    explicit FileLimit(rlim_t soft) {
      getrlimit(RLIMIT_NOFILE, &saved);
      rlimit low = saved;
      low.rlim_cur = std::min<rlim_t>(soft, saved.rlim_cur);
      setrlimit(RLIMIT_NOFILE, &low);
    }
    ~FileLimit() { setrlimit(RLIMIT_NOFILE, &saved); }
  };
  test::HttpReply reply;
  {
    FileLimit limit(512);
    reply = test::http_get(server.port(), "/file", {{"Range", many}});
  }
  // One open file serves every part.
  EXPECT_EQ(reply.status, 206);
  EXPECT_TRUE(reply.complete);
  EXPECT_NE(reply.body.find("Content-Range: bytes 2998-2998/4000\r\n\r\na\r\n"), std::string::npos);
}

TEST(HttpFileConnections, BytesThatAreNoRequestAfterAFileRequestLeaveTheServerServing) {
  test::TempDir dir;
  dir.write("static/a.txt", "A");
  http::Router r;
  r.mount("/static", http::MountOptions{dir / "static", false, false, "static"});
  r.get("/file", [&](Request&) { return Response::file(dir / "static/a.txt"); });
  test::TestServer server(std::move(r));
  // The garbage arrives with the request, so it is parsed while the file is still being sent.
  for (const char* target : {"/static/a.txt", "/file"}) {
    SCOPED_TRACE(target);
    test::HttpConnection c(server.port());
    c.send_raw(test::build_request(server.port(), "GET", target) + "NOT HTTP\r\n\r\n");
    const auto reply = c.read_reply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "A");
  }
  EXPECT_EQ(test::http_get(server.port(), "/static/a.txt").body, "A");
}

TEST(HttpFileConnections, LargeFilesAndRangesComeWholeOverOneConnection) {
  test::TempDir dir;
  std::string big(700 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  dir.write("big.bin", big);
  http::Router r;
  r.get("/big", [&](Request&) { return Response::file(dir / "big.bin"); });
  test::TestServer server(std::move(r));
  test::HttpConnection c(server.port());
  c.send_raw(test::build_request(server.port(), "GET", "/big"));
  EXPECT_EQ(c.read_reply().body, big);
  c.send_raw(test::build_request(server.port(), "GET", "/big", {{"Range", "bytes=100-600000"}}));
  const auto part = c.read_reply();
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, big.substr(100, 599901));
  c.send_raw(test::build_request(server.port(), "GET", "/big", {{"Range", "bytes=0-1,300000-"}}));
  const auto parts = c.read_reply();
  EXPECT_EQ(parts.status, 206);
  EXPECT_EQ(std::to_string(parts.body.size()), parts.headers.get("content-length"));
  EXPECT_NE(parts.body.find(big.substr(300000)), std::string::npos);
}

// A raw client that reads a file reply slowly: the server is then mid-sendfile, blocked on a
// full socket.
struct SlowReader {
  int fd = -1;
  std::uint64_t received = 0;
  SlowReader(std::uint16_t port, const std::string& request) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  }
  ~SlowReader() {
    if (fd >= 0) ::close(fd);
  }
  // Reads until `at_least` bytes have come (or the end): false when the connection ended first.
  bool read(std::uint64_t at_least) {
    char buf[65536];
    while (received < at_least) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 15000) <= 0) return false;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      received += static_cast<std::uint64_t>(n);
    }
    return true;
  }
  // Ends the connection with a reset instead of a close.
  void reset() {
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
    fd = -1;
  }
};

TEST(HttpFileConnections, AResetPeerOrAShrinkingFileEndsOnlyThatReply) {
  test::TempDir dir;
  constexpr std::uint64_t kSize = 48u << 20;  // more than the socket buffers hold
  dir.write("big.bin", "");
  std::filesystem::resize_file(dir / "big.bin", kSize);
  dir.write("small.txt", "small");
  http::Router r;
  r.get("/big", [&](Request&) { return Response::file(dir / "big.bin"); }, {http::RunOn::Quick});
  r.get("/small", [&](Request&) { return Response::file(dir / "small.txt"); });
  test::TestServer server(std::move(r));
  const auto port = server.port();

  // Peers that reset mid-reply, whole and in multipart ranges; the server goes on serving.
  for (const char* range : {"", "bytes=0-1,1000-,5-9"}) {
    SCOPED_TRACE(range);
    test::HeaderPairs h;
    if (*range) h.push_back({"Range", range});
    SlowReader reader(port, test::build_request(port, "GET", "/big", h));
    ASSERT_TRUE(reader.read(1u << 20));
    reader.reset();
    EXPECT_EQ(test::http_get(port, "/small").body, "small");
  }

  // The file shrinks under a reply: the connection ends before the promised length, and only it.
  SlowReader reader(port, test::build_request(port, "GET", "/big"));
  ASSERT_TRUE(reader.read(1u << 20));
  std::filesystem::resize_file(dir / "big.bin", 2u << 20);
  EXPECT_FALSE(reader.read(kSize + 1000));  // ended, not hung
  EXPECT_LT(reader.received, kSize);
  EXPECT_EQ(test::http_get(port, "/small").body, "small");
}

TEST_F(HttpFileReplies, DownloadNameAndMissingFile) {
  auto reply = get("/download");
  EXPECT_EQ(reply.headers.get("content-disposition"),
            "attachment; filename*=utf-8''%E6%8A%A5%E5%91%8A%201.txt");
  EXPECT_EQ(get("/missing").status, 404);
}

TEST(HttpStreams, ChunksArriveAsProducedAndTheProducerLearnsTheClientLeft) {
  std::promise<bool> producer_saw_gone;
  std::atomic<bool> release{false};
  http::Router r;
  r.get("/events", [](Request&) {
    return Response::event_stream([](http::StreamSink& sink) {
      sink.write("data: {\"n\":1}\n\n");
      sink.write("data: {\"n\":2}\n\n");
    });
  });
  r.get("/forever", [&](Request&) {
    return Response::stream("text/plain", [&](http::StreamSink& sink) {
      sink.write("first");
      while (!release.load()) std::this_thread::yield();
      bool ok = true;
      for (int i = 0; i < 1000 && ok; ++i) ok = sink.write(std::string(65536, 'x'));
      producer_saw_gone.set_value(!ok && sink.client_gone());
    });
  });
  r.get("/fails", [](Request&) {
    return Response::stream("text/plain", [](http::StreamSink& sink) {
      sink.write("partial");
      throw std::runtime_error("upstream died");
    });
  });
  test::TestServer server(std::move(r));

  auto events = test::http_get(server.port(), "/events");
  EXPECT_EQ(events.status, 200);
  EXPECT_EQ(events.headers.get("content-type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(events.headers.get("cache-control"), "no-cache");
  EXPECT_EQ(events.body, "data: {\"n\":1}\n\ndata: {\"n\":2}\n\n");
  EXPECT_TRUE(events.complete);

  // A failure after the stream began cuts the reply short instead of sending a 500.
  auto cut = test::http_get(server.port(), "/fails");
  EXPECT_EQ(cut.status, 200);
  EXPECT_FALSE(cut.complete);

  {
    test::HttpConnection conn(server.port());
    conn.send_raw(test::build_request(server.port(), "GET", "/forever"));
    EXPECT_NE(conn.read_until("first").find("first"), std::string::npos);
  }  // the client leaves here
  release.store(true);
  auto saw = producer_saw_gone.get_future();
  EXPECT_TRUE(saw.get());
}

TEST(HttpStreams, EveryHeadGoesOutAtOnceWhileProducersWaitOnTheExecutorTheyName) {
  using namespace std::chrono_literals;
  http::OutsideCallExecutor producers(1);  // one thread: a second producer waits in its queue
  std::atomic<bool> release{false};
  std::atomic<int> started{0}, ended{0};
  http::Router r;
  r.get("/wait", [&](Request& q) {
    const bool until_gone = q.query_string == "silent";
    Response reply = Response::event_stream([&, until_gone](http::StreamSink& sink) {
      ++started;
      // As a producer on a silent upstream: until released, or until the client has gone.
      while ((until_gone || !release.load()) && !sink.gone_flag()->load()) std::this_thread::sleep_for(1ms);
      if (!sink.client_gone()) sink.write("data: {}\n\n");
      ++ended;
    });
    reply.producer_executor = &producers;
    return reply;
  });
  r.get("/ok", [](Request&) { return Response::json(1); });
  http::ServerConfig config = test::test_server_config();
  config.pool_threads = 1;
  test::TestServer server(std::move(r), config);

  test::HttpConnection first(server.port()), second(server.port());
  first.send_raw(test::build_request(server.port(), "GET", "/wait"));
  second.send_raw(test::build_request(server.port(), "GET", "/wait"));
  EXPECT_NE(first.read_until("\r\n\r\n").find("text/event-stream"), std::string::npos);
  EXPECT_NE(second.read_until("\r\n\r\n").find("text/event-stream"), std::string::npos);
  ASSERT_TRUE(test::eventually([&] { return started.load() == 1; }));
  EXPECT_EQ(started.load(), 1);  // the second producer waits for the executor's one thread
  EXPECT_EQ(test::http_get(server.port(), "/ok").status, 200);  // the pool's one thread is free
  release.store(true);
  EXPECT_NE(first.read_until("0\r\n\r\n").find("data: {}"), std::string::npos);
  EXPECT_NE(second.read_until("0\r\n\r\n").find("data: {}"), std::string::npos);
  ASSERT_TRUE(test::eventually([&] { return ended.load() == 2; }));

  // A producer still waiting when the server stops learns that its client has gone.
  test::HttpConnection silent(server.port());
  silent.send_raw(test::build_request(server.port(), "GET", "/wait?silent"));
  silent.read_until("\r\n\r\n");
  ASSERT_TRUE(test::eventually([&] { return started.load() == 3; }));
  server.server().stop();
  EXPECT_TRUE(test::eventually([&] { return ended.load() == 3; }));
}

// A stream is refused or fails before its head as a handler does: nothing of it goes out, its
// opening runs only once the producer is taken, and the producer only once the head is out.
TEST(HttpStreams, AStreamWithoutAThreadOrWhoseOpeningFailsIsAnsweredAsAHandler) {
  std::atomic<bool> fail_starts{false};
  http::OutsideCallExecutor producers(4, {}, [&](std::function<void()> body) {
    if (fail_starts) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  });
  std::atomic<int> opened{0}, produced{0};
  http::Router r;
  r.get("/stream", [&](Request& q) {
    Response reply = Response::event_stream([&](http::StreamSink& sink) {
      ++produced;
      sink.write("data: {}\n\n");
    });
    reply.producer_executor = &producers;
    reply.stream_opening = [&, refuse = q.query_string == "refuse"] {
      ++opened;
      if (refuse) throw http::Error(409, "opening refused");
    };
    return reply;
  }, {http::RunOn::Pool});
  test::TestServer server(std::move(r));
  struct Case {
    const char* target;
    bool no_thread;
    int status;
    const char* detail;  // of the refusal; "" for the stream
    int opened, produced;  // counts after the request
  } cases[] = {
      {"/stream", true, 503, http::kNoThreadForWork, 0, 0},
      {"/stream?refuse", false, 409, "opening refused", 1, 0},
      {"/stream", false, 200, "", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    fail_starts = c.no_thread;
    const auto reply = test::http_get(server.port(), c.target);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, "data: {}\n\n");
    } else {
      EXPECT_EQ(test::detail_of(reply), c.detail);
    }
    ASSERT_TRUE(test::eventually([&] { return produced.load() == c.produced; }));
    EXPECT_EQ(opened.load(), c.opened);
  }
  EXPECT_EQ(produced.load(), 1);
}

TEST(HttpDeferred, ReplyCompletedFromAnotherThread) {
  std::promise<http::Responder> parked;
  http::Router r;
  r.add_deferred({"POST"}, "/slow", [&](http::Responder responder) {
    parked.set_value(responder);
  }, {http::RunOn::Quick});
  r.add_deferred({"GET"}, "/dropped", [](http::Responder) {}, {http::RunOn::Quick});
  r.add_deferred({"GET"}, "/fails", [](http::Responder responder) {
    std::thread([responder] {
      responder.fail(std::make_exception_ptr(http::Error(502, "上游失败")));
    }).detach();
  });
  r.get("/ok", [](Request&) { return Response::json(1); }, {http::RunOn::Quick});
  test::TestServer server(std::move(r));

  test::HttpConnection conn(server.port());
  conn.send_raw(test::build_request(server.port(), "POST", "/slow", {}, "{}"));
  auto responder = parked.get_future().get();
  // The I/O thread is free while the reply is pending.
  EXPECT_EQ(test::http_get(server.port(), "/ok").status, 200);
  std::thread([responder] {
    responder.request().context->trace_id = "GEN-1";
    responder.send(Response::json({{"trace", responder.request().context->trace_id}}));
    responder.send(Response::json("ignored: only the first reply counts"));
  }).join();
  auto reply = conn.read_reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"trace":"GEN-1"})");

  // A responder dropped without a reply still answers, with the generic 500.
  EXPECT_EQ(test::http_get(server.port(), "/dropped").status, 500);
  auto failed = test::http_get(server.port(), "/fails");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, R"({"detail":"上游失败"})");
}

// Work handed to an executor that the program's stop drops from its queue unrun answers that
// the program stops, as work refused once the stop has begun does, not the generic 500 of a
// reply never sent; work already running answers its own reply.
TEST(HttpDeferred, WorkTheStopDropsOrRefusesAnswersTheStop) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> handed{0}, running{0};
  http::OutsideCallExecutor executor(1);  // one thread: a second job waits in the queue
  const auto let_go = [&] {
    {
      std::lock_guard lock(m);
      release = true;
    }
    cv.notify_all();
  };
  // The running job ends before the executor joins it, whatever fails first.
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } const released{let_go};
  http::Router r;
  r.add_deferred({"GET"}, "/work", [&](http::Responder responder) {
    http::answer_on(executor, responder, [&] {
      ++running;
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return release; });
      return Response::json("ran");
    });
    ++handed;
  }, {http::RunOn::Quick});
  test::TestServer server(std::move(r));

  test::HttpConnection first(server.port()), second(server.port());
  first.send_raw(test::build_request(server.port(), "GET", "/work", {}, ""));
  ASSERT_TRUE(test::eventually([&] { return running == 1; }));  // the first job has left the queue
  second.send_raw(test::build_request(server.port(), "GET", "/work", {}, ""));
  ASSERT_TRUE(test::eventually([&] { return handed == 2; }));
  executor.cancel();
  for (const test::HttpReply& reply : {second.read_reply(), test::http_get(server.port(), "/work")}) {
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, R"({"detail":"服务正在关闭"})");
  }
  let_go();
  const auto ran = first.read_reply();
  EXPECT_EQ(ran.status, 200);
  EXPECT_EQ(ran.body, R"("ran")");
  EXPECT_EQ(running, 1);
}

// The stop as the server sees it: begin_stop() closes the listener and refuses what comes later
// on an open connection; the requests taken before go on and are answered (a failure as the
// stop, a stream its work cut with its last event), and stop() hands those replies over before
// it closes the connections. A reply that never comes holds the stop only for its bound.
TEST(HttpStop, RequestsTakenBeforeTheStopAreAnsweredBeforeTheConnectionsClose) {
  std::mutex m;
  std::map<std::string, http::Responder> held;  // by query
  http::Router r;
  r.add_deferred({"GET"}, "/work", [&](http::Responder responder) {
    std::lock_guard lock(m);
    held.emplace(responder.request().query_string, responder);
  }, {http::RunOn::Quick});
  r.get("/stream", [](Request&) {
    return Response::event_stream([](http::StreamSink& sink) {
      // As a producer waiting on a silent upstream, with the stream's flag as its cancel flag.
      while (!sink.gone_flag()->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (sink.stopping() && !sink.client_gone()) sink.write("data: stopping\n\n");
    });
  });
  r.get("/ok", [](Request&) { return Response::json("ok"); });
  http::ServerConfig config = test::test_server_config();
  config.limits.stop_answer_wait = test::kPatience;  // the replies below all come: the stop ends when they have
  test::TestServer server(std::move(r), config);
  const std::uint16_t port = server.port();

  test::HttpConnection answered(port), failed(port), stream(port), kept(port);
  answered.send_raw(test::build_request(port, "GET", "/work?ok"));
  failed.send_raw(test::build_request(port, "GET", "/work?fail"));
  stream.send_raw(test::build_request(port, "GET", "/stream"));
  EXPECT_NE(stream.read_until("\r\n\r\n").find("200 OK"), std::string::npos);
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(m);
    return held.size() == 2;
  }));
  kept.send_raw(test::build_request(port, "GET", "/ok"));
  EXPECT_EQ(kept.read_reply().status, 200);

  server.server().begin_stop();
  EXPECT_FALSE(test::HttpConnection(port).connected());  // nothing new is accepted
  kept.send_raw(test::build_request(port, "GET", "/ok"));
  const auto late = kept.read_reply();
  EXPECT_EQ(late.status, 503);
  EXPECT_EQ(late.body, R"({"detail":"服务正在关闭"})");
  EXPECT_EQ(late.headers.get("connection"), "close");
  EXPECT_NE(stream.read_until("0\r\n\r\n").find("data: stopping"), std::string::npos);

  std::chrono::steady_clock::duration took{};
  std::thread stop([&] {
    const auto began = std::chrono::steady_clock::now();
    server.server().stop();
    took = std::chrono::steady_clock::now() - began;
  });
  {
    // The work the stop cut answers now, as after the program's end_work.
    std::lock_guard lock(m);
    held.at("ok").send(Response::json("late"));
    held.at("fail").fail(std::make_exception_ptr(http::Error(502, "请求上游接口失败：cancelled")));
  }
  stop.join();
  EXPECT_LT(took, test::kPatience / 3);  // it ended as the replies went out, not at its bound
  const auto ok = answered.read_reply();
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"("late")");
  EXPECT_EQ(ok.headers.get("connection"), "close");
  const auto cut = failed.read_reply();
  EXPECT_EQ(cut.status, 503);
  EXPECT_EQ(cut.body, R"({"detail":"服务正在关闭"})");

  // A request whose reply never comes: the stop closes it once its bound has passed.
  std::optional<http::Responder> never;
  http::Router r2;
  r2.add_deferred({"GET"}, "/never", [&](http::Responder responder) {
    std::lock_guard lock(m);
    never.emplace(std::move(responder));
  }, {http::RunOn::Quick});
  http::ServerConfig short_wait = test::test_server_config();
  short_wait.limits.stop_answer_wait = std::chrono::milliseconds(100);
  test::TestServer other(std::move(r2), short_wait);
  test::HttpConnection waiting(other.port());
  waiting.send_raw(test::build_request(other.port(), "GET", "/never"));
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(m);
    return never.has_value();
  }));
  other.server().stop();
  EXPECT_TRUE(waiting.wait_closed());
}

}  // namespace
}  // namespace morvat
