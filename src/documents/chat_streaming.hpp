#pragma once
// POST /api/chat/stream: a text turn relayed as server-sent events while the model writes. The
// preparation (user message stored, endpoint resolved) runs on the pool and can still fail with
// an HTTP status; then the reply is an event stream of "meta", "delta"s and one "error" or "done",
// whose head goes out at once and whose producer waits on the model on `producers`, so a silent
// model holds no pool worker. A client that goes away (or a server that stops) ends the upstream
// read at once and nothing more is stored. Once `producers` stops (the program's stop) a turn is
// refused, 503 "服务正在关闭", before anything is stored.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "documents/chat_services.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace morvat::http {
class OutsideCallExecutor;
}

namespace morvat::documents {

// Cuts a byte stream into lines at "\n", "\r\n" or a lone "\r"; a line split across chunks is
// kept whole, and invalid UTF-8 in a line is replaced.
class LineSplitter {
 public:
  // A line longer than `max_line` bytes is never assembled: feeding stops there (false) and
  // too_long() tells why.
  explicit LineSplitter(std::size_t max_line = std::string::npos) : max_line_(max_line) {}
  // Calls `line` for each complete line of `chunk` (line breaks removed); false from `line`
  // stops the feeding and is returned.
  bool feed(std::string_view chunk, const std::function<bool(std::string_view)>& line);
  // The last line when the stream ended without a line break.
  bool finish(const std::function<bool(std::string_view)>& line);
  bool too_long() const { return too_long_; }
  // The longest line seen so far, in bytes (a refused one counted as far as it came).
  std::size_t longest() const { return longest_; }

 private:
  bool fits(std::size_t length);
  static bool emit(std::string_view raw, const std::function<bool(std::string_view)>& line);

  std::string pending_;
  bool after_cr_ = false;  // the previous chunk ended in "\r": a "\n" first is part of it
  std::size_t max_line_;
  bool too_long_ = false;
  std::size_t longest_ = 0;
};

// The longest line of an upstream chat stream: one event, which carries one delta (a few tokens;
// a gateway that sends its whole reply at once, a long answer of some hundred kilobytes). Past it
// the turn ends with an "error" event and stores no reply.
inline constexpr std::size_t kChatStreamMaxLineBytes = std::size_t{8} << 20;

http::Response chat_stream_route(http::Request& request, const ChatServices& services,
                                 http::OutsideCallExecutor& producers);

}  // namespace morvat::documents
