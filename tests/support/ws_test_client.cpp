/*
 * Speaks the client side of the WebSocket protocol over an HttpConnection. The constructor sends
 * the upgrade request and keeps the reply; after that send_frame builds frames and read_frame cuts
 * them out of buf_. That buffer holds bytes received but not yet used, so a frame split over
 * several reads, or several frames in one, come out whole and in order.
 */
#include "ws_test_client.hpp"

#include "core/text.hpp"

namespace morvat::test {

WsClient::WsClient(std::uint16_t port, const std::string& target, const HeaderPairs& headers,
                   const ClientOptions& options)
    : conn_(port, options) {
  // The caller's headers replace the defaults of the same name.
  HeaderPairs all = headers;
  const HeaderPairs defaults = {{"Upgrade", "websocket"},
                                {"Connection", "Upgrade"},
                                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                {"Sec-WebSocket-Version", "13"}};
  for (const auto& d : defaults) {
    bool given = false;
    for (const auto& h : headers) given = given || text::iequals_ascii(h.first, d.first);
    if (!given) all.push_back(d);
  }
  if (!conn_.connected()) return;
  conn_.send_raw(build_request(port, "GET", target, all));
  handshake_ = conn_.read_reply(true);
}

bool WsClient::send_frame(int opcode, const std::string& payload, bool fin) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  // The protocol requires client frames to be masked; the mask travels in the frame, so a fixed
  // one decodes as well as a random one.
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  // The length takes the shortest of three forms, high byte first: 5 is sent as 0x85, 300 as 0xFE
  // 0x01 0x2C.
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i)
      f.push_back(static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xFF));
  }
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return conn_.send_raw(f);
}

bool WsClient::send_text(const std::string& text) { return send_frame(0x1, text); }

bool WsClient::need(std::size_t n) {
  while (buf_.size() < n) {
    std::string more = conn_.read_some();
    if (more.empty()) return false;
    buf_ += more;
  }
  return true;
}

WsFrame WsClient::read_frame() {
  WsFrame frame;
  // Nothing leaves buf_ until the whole frame is there, so after a time-out a later call starts
  // again at the same header.
  if (!need(2)) return frame;
  auto b0 = static_cast<unsigned char>(buf_[0]);
  auto b1 = static_cast<unsigned char>(buf_[1]);
  std::uint64_t len = b1 & 0x7F;
  std::size_t pos = 2;
  if (len == 126) {
    if (!need(4)) return frame;
    len = (static_cast<unsigned char>(buf_[2]) << 8) | static_cast<unsigned char>(buf_[3]);
    pos = 4;
  } else if (len == 127) {
    if (!need(10)) return frame;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[2 + i]);
    pos = 10;
  }
  if (!need(pos + len)) return frame;
  frame.opcode = b0 & 0x0F;
  frame.payload = buf_.substr(pos, len);
  buf_.erase(0, pos + len);
  return frame;
}

std::optional<std::string> WsClient::read_text() {
  for (;;) {
    WsFrame f = read_frame();
    if (f.opcode == 1) return f.payload;
    // Other frames, such as pings, are dropped without an answer.
    if (f.opcode == -1 || f.opcode == 8) return std::nullopt;
  }
}

}  // namespace morvat::test
