#include "http/peer_quota.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace morvat::http {
namespace {

TEST(PeerQuota, MachinesOfTheNetworkShareACappedPartAndTheReserveStaysTheDesktops) {
  PeerQuota quota({.total = 6, .loopback_reserve = 2, .per_peer = 2});
  std::vector<PeerQuota::Place> held;
  const struct {
    const char* peer;
    bool taken;
  } steps[] = {
      {"192.168.1.5", true}, {"192.168.1.5", true},
      {"192.168.1.5", false},  // its third: past its own share
      {"::ffff:127.0.0.1", true},  // this machine counts only in the total
      {"127.0.0.2", true},     // another loopback address is another machine
      {"192.168.1.6", true},
      {"192.168.1.7", false},  // the network's part (6 - 2) is full
      {"::1", true},           // the reserve
      {"127.0.0.1", false},    // everything is taken
  };
  for (const auto& s : steps) {
    std::optional<PeerQuota::Place> place = quota.take(s.peer);
    EXPECT_EQ(place.has_value(), s.taken) << s.peer;
    if (place) held.push_back(std::move(*place));
  }
  EXPECT_EQ(quota.used(), 6u);

  // A place comes back when its last copy goes, to the peer that held it.
  PeerQuota::Place copy = held.front();
  held.erase(held.begin());
  EXPECT_EQ(copy.peer(), "192.168.1.5");
  EXPECT_FALSE(quota.take("192.168.1.5"));
  { PeerQuota::Place gone = std::move(copy); }
  EXPECT_EQ(quota.used(), 5u);
  EXPECT_TRUE(quota.take("192.168.1.5"));
  held.clear();
  EXPECT_EQ(quota.used(), 0u);
}

TEST(PeerQuota, PlacesOutliveTheirQuota) {
  std::optional<PeerQuota::Place> place;
  {
    PeerQuota quota({.total = 1, .loopback_reserve = 0, .per_peer = 1});
    place = quota.take("10.0.0.2");
    ASSERT_TRUE(place);
  }
  place.reset();  // gives back to the shared count, which the place kept alive
}

}  // namespace
}  // namespace morvat::http
