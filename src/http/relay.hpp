#pragma once
// The one way an outside answer's body reaches a client of this server: relayed as it arrives,
// with back-pressure, never held whole.
//
//   http::Relay relay = http::start_relay(client, streams, http::RequestOptions::get(url), cap);
//   if (relay.head.status != 200) ...;                 // dropping the relay ends the transfer
//   return http::relay_reply(std::move(relay), relay.head.headers.value_or("content-type", ""));
//
// The transfer runs on `executor` (the App's stream executor); the calling thread waits only for
// the answer's head, so a route still chooses its reply (another server, a fallback, an error of
// its own) after the status is known and before anything is committed. The transfer and the
// reply's producer pass at most one chunk (256 KiB) between them: the transfer waits while it is
// not taken, and the producer takes the next only when the client's socket has taken the last
// (StreamSink::write), so a client that reads slowly slows the upstream instead of filling memory.
//
// Encodings: the request asks for the body as it is ("Accept-Encoding: identity"). A server that
// gzips or deflates it anyway has it decoded here (counted decoded against the cap); any other
// content or transfer coding is refused at the head, before the route commits to a reply. No
// reply passes an encoding on, and its Content-Length is the upstream's only for a body that came
// as it is.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "http/client.hpp"
#include "http/outside_calls.hpp"
#include "http/response.hpp"

namespace morvat::http {

// The cap of a relay whose body may be of any size (memory does not grow with it).
inline constexpr std::uint64_t kRelayAnySize = std::numeric_limits<std::uint64_t>::max();

// An outside answer whose head has arrived.
struct Relay {
  // Status, headers, reason. An answer that is not streamed (a status outside 2xx, whose body
  // Client::download keeps, at most 64 KiB) is here whole, body included.
  ClientResponse head;
  // The 2xx body, still to come; empty when the answer is not streamed. Dropping it (or the
  // reply made of it) ends the transfer.
  StreamProducer body;
  // The body's length when the upstream declared it and sent the body as it is.
  std::optional<std::uint64_t> length;
  OutsideCallExecutor* executor = nullptr;

  bool streamed() const { return static_cast<bool>(body); }
};

// Starts `request` on `executor` and waits for the head (or the program's stop, which cuts the
// transfer). More than `max_bytes` of body ends the transfer (the reply is cut). The request's
// header values are wiped once the transfer ends (they may carry credentials). Throws
// ClientError for a transfer that failed before its head, the executor's refusal when it has no
// thread, and http::Error 503 when the client has none for a name lookup.
Relay start_relay(Client& client, OutsideCallExecutor& executor, RequestOptions request, std::uint64_t max_bytes);

// The streamed answer as this server's reply: its status, `content_type` (none when empty), its
// length where known; the producer runs on the relay's executor. A status without a body (204,
// 205) is answered without one.
Response relay_reply(Relay relay, std::string content_type);

}  // namespace morvat::http
