#pragma once
// Small network pieces of the desktop shell: a listening socket, is a local port taken, which
// local address leads to the outside, and does a local server answer a path (status only).
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvat::platform {

// The IPv4 address (its four bytes, in order) that an IPv6 address stands for: IPv4-mapped
// ::ffff:a.b.c.d and IPv4-translated ::ffff:0:a.b.c.d; nullopt for any other.
std::optional<std::array<unsigned char, 4>> ipv4_carried_by(const std::array<unsigned char, 16>& v6);
// The IPv4 address an address literal is or stands for: an IPv4 literal, or an IPv6 literal
// (brackets allowed) of one of those forms; nullopt for anything else. Every check that classifies
// an address (the URL guard, the proxy bypass, the loopback checks) reads it so, so no spelling of
// an IPv4 address passes for another address.
std::optional<std::array<unsigned char, 4>> ipv4_of_literal(std::string_view literal);

// A TCP socket listening on ipv4_host:port ("0.0.0.0": every interface), as the server listens:
// SO_REUSEADDR, close-on-exec, the system's longest queue. Throws std::system_error with the
// failing call's error (EADDRINUSE: something listens on the port, on that address or on every
// one; on "0.0.0.0" also a listener on any single address).
int listen_tcp(std::string_view ipv4_host, std::uint16_t port);

// True when something accepts a TCP connection at host:port within `timeout` (the connection is
// closed at once); false when the attempt is refused, unreachable or times out.
bool tcp_accepts(std::string_view ipv4_host, std::uint16_t port,
                 std::chrono::milliseconds timeout);

// The IPv4 address of the local interface through which `probe_ipv4` would be reached (a UDP
// socket is connected, which sends nothing); "127.0.0.1" when none can be found.
std::string outbound_ipv4(std::string_view probe_ipv4 = "8.8.8.8");

// The connection failed, timed out or the answer was no HTTP status line.
struct ProbeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Sends "GET path" over HTTP/1.1 to ipv4_host:port (Host is host:port, the connection closes
// after the reply) and returns the status of the answer; the body is not read. The whole
// exchange is limited to `timeout`. Throws ProbeError. No proxy is ever involved.
int http_status(std::string_view ipv4_host, std::uint16_t port, std::string_view path,
                std::chrono::milliseconds timeout);

}  // namespace morvat::platform
