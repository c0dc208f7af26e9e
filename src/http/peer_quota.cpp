/*
 * Caps the places held at once, overall and per peer address. take() counts a place under the
 * mutex, and the Hold behind it uncounts it through give_back() when destroyed.
 */
#include "http/peer_quota.hpp"

#include "http/security.hpp"

namespace morvat::http {

struct PeerQuota::State {
  std::mutex mutex;
  std::size_t used = 0;
  std::size_t network = 0;  // held by peers other than loopback
  std::unordered_map<std::string, std::size_t> by_peer;

  void give_back(const std::string& peer) {
    std::lock_guard lock(mutex);
    --used;
    if (peer.empty()) return;
    --network;
    auto it = by_peer.find(peer);
    // Erasing at zero keeps only peers that still hold a place in the map.
    if (it != by_peer.end() && --it->second == 0) by_peer.erase(it);
  }
};

struct PeerQuota::Place::Hold {
  Hold(std::shared_ptr<State> s, std::string p) : state(std::move(s)), peer(std::move(p)) {}
  ~Hold() { state->give_back(peer); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  // Shared, so the counts and mutex outlive the PeerQuota while a place is held.
  std::shared_ptr<State> state;
  std::string peer;  // "" for loopback, which counts only in the total
};

const std::string& PeerQuota::Place::peer() const { return hold_->peer; }

PeerQuota::PeerQuota(QuotaLimits limits) : limits_(limits), state_(std::make_shared<State>()) {}

std::optional<PeerQuota::Place> PeerQuota::take(std::string_view peer_address) {
  std::string peer = security::is_loopback_peer(peer_address) ? std::string() : std::string(peer_address);
  // Total 100 with reserve 20 leaves network peers 80; a reserve at or above the total gives 0,
  // not a wrapped-round huge number.
  const std::size_t shared = limits_.total > limits_.loopback_reserve ? limits_.total - limits_.loopback_reserve : 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->used >= limits_.total) return std::nullopt;
    if (!peer.empty()) {
      if (state_->network >= shared) return std::nullopt;
      std::size_t& mine = state_->by_peer[peer];
      if (mine >= limits_.per_peer) {
        // Reached only when per_peer is 0: the lookup just added this entry, and refused addresses
        // would otherwise pile up.
        if (mine == 0) state_->by_peer.erase(peer);
        return std::nullopt;
      }
      ++mine;
      ++state_->network;
    }
    ++state_->used;
  }
  return Place(std::make_shared<Place::Hold>(state_, std::move(peer)));
}

std::size_t PeerQuota::used() const {
  std::lock_guard lock(state_->mutex);
  return state_->used;
}

}  // namespace morvat::http
