// The connection bound the process's descriptors allow, and the pauses and log lines of accepts
// that fail at the limit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "http/accept_backoff.hpp"
#include "http/server.hpp"

namespace morvat::http {
namespace {

using namespace std::chrono_literals;

TEST(DescriptorBudget, TheBoundLeavesRoomForEverythingElse) {
  struct Case {
    std::uint64_t descriptors;
    std::size_t connections, loopback_reserve, per_peer;
  };
  const Case cases[] = {
      {kFewestDescriptors, kFewestConnections, kFewestConnections / 2, kFewestConnections / 2},
      {512, 64, 32, 32},
      {1024, 192, 64, 64},  // the usual soft limit, where the hard one is no higher
      {4352, 1024, 64, 64},
      {std::uint64_t{1} << 20, 1024, 64, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descriptors);
    const ServerLimits fitted = fit_to_descriptors(ServerLimits{}, c.descriptors);
    EXPECT_EQ(fitted.max_connections, c.connections);
    EXPECT_EQ(fitted.loopback_reserve, c.loopback_reserve);
    EXPECT_EQ(fitted.max_per_peer, c.per_peer);
    EXPECT_LE(fitted.max_connections * kDescriptorsPerConnection + kDescriptorReserve, c.descriptors);
  }
  // A bound set lower stays as it is.
  ServerLimits few;
  few.max_connections = 4;
  few.loopback_reserve = 3;
  EXPECT_EQ(fit_to_descriptors(few, 1024).loopback_reserve, 3u);
  EXPECT_EQ(fit_to_descriptors(few, 1024).max_connections, 4u);

  for (std::uint64_t too_few : {std::uint64_t{0}, std::uint64_t{10}, kFewestDescriptors - 1}) {
    EXPECT_THROW(fit_to_descriptors(ServerLimits{}, too_few), DescriptorShortage) << too_few;
  }
}

TEST(DescriptorBudget, AServerWithTooFewDescriptorsDoesNotStart) {
  ServerConfig config;
  config.address = "127.0.0.1";
  config.descriptor_limit = 64;
  Server server(Router{}, config);
  try {
    server.start();
    ADD_FAILURE() << "started";
  } catch (const DescriptorShortage& e) {
    EXPECT_NE(std::string(e.what()).find("64"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(server.running());
  EXPECT_EQ(server.port(), 0);
}

// An hour at the limit, every accept failing: the pauses grow to their cap, the log holds about
// a line a minute, and the lines account for every failure.
TEST(AcceptBackoff, AnHourOfFailuresWritesALineAMinuteAndCountsThemAll) {
  AcceptBackoff backoff;
  auto now = AcceptBackoff::Clock::time_point{} + 1000h;
  const auto end = now + 1h;
  std::uint64_t failures = 0, counted = 0, lines = 0;
  std::chrono::milliseconds pause{0};
  while (now < end) {
    const AcceptBackoff::Step step = backoff.failed("Too many open files", now);
    ++failures;
    EXPECT_GE(step.pause, pause);
    EXPECT_LE(step.pause, AcceptBackoff::kLongestPause);
    pause = step.pause;
    if (!step.line.empty()) {
      ++lines;
      EXPECT_NE(step.line.find("Too many open files"), std::string::npos) << step.line;
      const auto more = step.line.find(" more times");
      // "accept failed N more times ...": N failures since the line before; the first line is one.
      counted += more == std::string::npos ? 1 : std::stoull(step.line.substr(step.line.find("failed ") + 7));
    }
    now += step.pause;
  }
  EXPECT_EQ(pause, AcceptBackoff::kLongestPause);
  EXPECT_GE(failures, 1700u);  // a try every two seconds
  EXPECT_LE(lines, 61u);
  EXPECT_GE(lines, 59u);
  const std::string again = backoff.accepted();
  EXPECT_EQ(again, "[http] accepting again after " + std::to_string(failures) + " failed accepts");
  // Only the last minute's failures wait for a line of their own.
  EXPECT_LE(counted, failures);
  EXPECT_LE(failures - counted, 31u);
  EXPECT_TRUE(backoff.accepted().empty());
  // A new run starts from the shortest pause and is logged at once.
  const AcceptBackoff::Step first = backoff.failed("Too many open files", now);
  EXPECT_EQ(first.pause, AcceptBackoff::kFirstPause);
  EXPECT_FALSE(first.line.empty());
}

}  // namespace
}  // namespace morvat::http
