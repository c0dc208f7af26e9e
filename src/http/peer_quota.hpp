#pragma once
// Places shared among the machines that talk to this server: `total` in all; a peer other than
// this machine's loopback address holds at most `per_peer` of them, and such peers together at
// most `total - loopback_reserve`, so that another machine of the network filling its share never
// locks the desktop out. The server's connection slots and the work that goes on after its reply
// (canvas image tasks, 3D jobs) are counted this way.
//
//   auto place = quota.take(request.peer_address);
//   if (!place) throw Error(503, "...");          // full: nothing was started
//   run_later([place = *place] { ... });          // the place is given back when the work ends
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace morvat::http {

struct QuotaLimits {
  std::size_t total = 0;
  std::size_t loopback_reserve = 0;
  std::size_t per_peer = 0;
};

class PeerQuota {
 public:
  // One place, held while this object or a copy of it lives.
  class Place {
   public:
    const std::string& peer() const;

   private:
    friend class PeerQuota;
    struct Hold;
    explicit Place(std::shared_ptr<Hold> hold) : hold_(std::move(hold)) {}
    std::shared_ptr<Hold> hold_;
  };

  explicit PeerQuota(QuotaLimits limits);

  // A place for the peer at `peer_address` (as Request::peer_address writes it; anything that is
  // not this machine's loopback address counts as a machine of the network), or nothing when its
  // share or the whole is taken.
  std::optional<Place> take(std::string_view peer_address);

  // Places held now, in all.
  std::size_t used() const;

 private:
  struct State;
  QuotaLimits limits_;
  // Shared with the places, which may outlive this object.
  std::shared_ptr<State> state_;
};

}  // namespace morvat::http
