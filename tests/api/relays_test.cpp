// Every route that relays an outside answer's body to its client (the ComfyUI picture view, the
// remote download, the cloud proxy's pass-through and the session restore), against one fake
// upstream: the body arrives whole and exact, a client that reads nothing holds the upstream back,
// and no relay passes on an encoding it did not ask for.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"

namespace morvat {
namespace {

// Bytes that differ from their neighbours, so a lost, doubled or moved piece shows.
std::string pattern(std::size_t from, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = from + i;
    out[i] = static_cast<char>((at * 131 + at / 65536) & 0xff);
  }
  return out;
}

// "abc" as gzip, sent by a server that compresses unasked.
const std::string kGzippedAbc("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x4c\x4a\x06\x00\xc2\x41\x24\x35\x03\x00\x00\x00", 23);

struct RelayRoute {
  const char* name;
  const char* upstream_path;  // what the route asks of the fake
  std::string (*target)(const test::FakeUpstream&);
  bool signed_in;             // sent with the cloud session cookie
  int refusal;                // the route's answer to a body it cannot decode
};

const RelayRoute kRelays[] = {
    {"picture view", "/view", [](const test::FakeUpstream&) { return std::string("/api/view?filename=big.png&type=temp"); },
     false, 404},
    {"remote download", "/files/big.bin",
     [](const test::FakeUpstream& up) { return "/api/download-output?url=" + up.url("/files/big.bin"); }, false, 502},
    {"cloud proxy", "/api/v1/assets/big", [](const test::FakeUpstream&) { return std::string("/api/commercial/assets/big"); },
     false, 503},
    {"session restore", "/api/v1/me/account",
     [](const test::FakeUpstream&) { return std::string("/api/commercial/session/restore"); }, true, 503},
};

// What the fake sends for every relayed path.
struct Body {
  enum class Kind { Whole, Gzip, UnknownCoding, Endless } kind = Kind::Whole;
  std::size_t size = 0;
  // Endless: bytes handed to the socket so far, whether a write is under way, and the end.
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> writing{false};
  std::atomic<bool> finished{false};
};

class Relays : public ::testing::Test {
 protected:
  test::FakeUpstream up_;
  Body body_;
  test::AppFixture f_{{.env = {{"COMFYUI_INSTANCES", "127.0.0.1:" + std::to_string(up_.port())},
                               {"VRTN_BASE_URL", up_.url("/api/v1")}}}};
  std::string cookie_;

  Relays() {
    up_.post("/api/v1/auth/login", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"access_token":"T0KEN-abcdef-0123456789"})", "application/json");
    });
    for (const RelayRoute& r : kRelays) {
      up_.get(r.upstream_path, [this](const httplib::Request&, httplib::Response& res) { answer(res); });
    }
  }

  void answer(httplib::Response& res) {
    switch (body_.kind) {
      case Body::Kind::Whole:
        res.set_content(pattern(0, body_.size), "application/octet-stream");
        return;
      case Body::Kind::Gzip:
      case Body::Kind::UnknownCoding:
        res.set_header("Content-Encoding", body_.kind == Body::Kind::Gzip ? "gzip" : "x-unknown");
        res.set_content(kGzippedAbc, "text/plain");
        return;
      case Body::Kind::Endless:
        res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
          constexpr std::size_t kPiece = 64 * 1024;
          for (std::uint64_t at = 0; at < body_.size; at += kPiece) {
            const std::string piece = pattern(at, kPiece);
            body_.writing = true;
            const bool ok = sink.write(piece.data(), piece.size());
            body_.writing = false;
            if (!ok) return false;
            body_.sent += piece.size();
          }
          body_.finished = true;
          sink.done();
          return true;
        });
        return;
    }
  }

  test::HeaderPairs headers(const RelayRoute& r) {
    test::HeaderPairs out = {{"Origin", f_.origin()}};
    if (r.signed_in) {
      if (cookie_.empty()) {
        const auto login = f_.request("POST", "/api/commercial/auth/login",
                                      {{"Origin", f_.origin()}, {"Content-Type", "application/json"}}, R"({"email":"a@b"})");
        EXPECT_EQ(login.status, 200) << login.body;
        const std::string set = login.headers.get("set-cookie");
        cookie_ = set.substr(0, set.find(';'));
      }
      out.emplace_back("Cookie", cookie_);
    }
    return out;
  }
  test::HttpReply get(const RelayRoute& r) { return f_.get(r.target(up_), headers(r)); }
};

TEST_F(Relays, ALargeBodyArrivesWholeAndExactWithItsLength) {
  body_.size = 6 * 1024 * 1024 + 7;
  const std::string expected = pattern(0, body_.size);
  for (const RelayRoute& r : kRelays) {
    SCOPED_TRACE(r.name);
    const test::HttpReply reply = get(r);
    ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
    EXPECT_TRUE(reply.complete);
    EXPECT_TRUE(reply.body == expected) << reply.body.size() << " bytes";
    EXPECT_EQ(reply.headers.get("content-length"), std::to_string(body_.size));
    EXPECT_EQ(reply.headers.get("x-content-type-options"), "nosniff");
    EXPECT_EQ(up_.last().header("accept-encoding"), "identity");
  }
}

// A body the upstream compressed unasked is decoded (then its length is unknown); one in a coding
// the client cannot decode is the upstream's failure. Neither reaches the client encoded.
TEST_F(Relays, NoEncodingIsPassedOn) {
  for (const RelayRoute& r : kRelays) {
    SCOPED_TRACE(r.name);
    body_.kind = Body::Kind::Gzip;
    test::HttpReply reply = get(r);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "abc");
    EXPECT_FALSE(reply.headers.has("content-encoding"));
    EXPECT_FALSE(reply.headers.has("content-length"));

    body_.kind = Body::Kind::UnknownCoding;
    reply = get(r);
    EXPECT_EQ(reply.status, r.refusal) << reply.body;
    EXPECT_FALSE(reply.headers.has("content-encoding"));
  }
}

// The client sends its request and reads nothing: the upstream's writes come to a stop with most
// of the body unsent (a relay that held the body would take it all), and the body then arrives
// whole once the client reads.
TEST_F(Relays, AClientThatReadsNothingHoldsTheUpstreamBack) {
  body_.kind = Body::Kind::Endless;
  body_.size = 64ull << 20;
  // Far more than the socket buffers on the way (a few MiB each) and the relay's one chunk.
  constexpr std::uint64_t kInFlightBound = 32ull << 20;
  for (const RelayRoute& r : kRelays) {
    SCOPED_TRACE(r.name);
    body_.sent = 0;
    body_.finished = false;
    const test::HeaderPairs sent_headers = headers(r);
    test::HttpConnection c(f_.port());
    ASSERT_TRUE(c.send_raw(test::build_request(f_.port(), "GET", r.target(up_), sent_headers)));
    // Held back: a write of the upstream has stayed under way, nothing sent, for many looks.
    std::uint64_t last = 0;
    int still = 0;
    ASSERT_TRUE(test::eventually([&] {
      if (body_.finished) return true;
      const std::uint64_t now = body_.sent;
      still = now == last && body_.writing ? still + 1 : 0;
      last = now;
      return still >= 40;
    }));
    EXPECT_FALSE(body_.finished);
    EXPECT_LT(body_.sent.load(), kInFlightBound);
    const test::HttpReply reply = c.read_reply();
    ASSERT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.complete);
    EXPECT_EQ(reply.body.size(), body_.size);
    EXPECT_TRUE(reply.body == pattern(0, body_.size));
  }
}

}  // namespace
}  // namespace morvat
