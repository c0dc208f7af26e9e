#pragma once
// POST /api/chat/stream: a text turn relayed as server-sent events while the model writes. The
// preparation (user message stored, endpoint resolved) runs on the pool and can still fail with
// an HTTP status; then the reply is an event stream of "meta", "delta"s and one "error" or "done",
// whose head goes out at once and whose producer waits on the model on `producers`, so a silent
// model holds no pool worker. A client that goes away (or a server that stops) ends the upstream
// read at once and nothing more is stored. Once `producers` stops (the program's stop) a turn is
// refused, 503 "服务正在关闭", before anything is stored.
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
  // Calls `line` for each complete line of `chunk` (line breaks removed); false from `line`
  // stops the feeding and is returned.
  bool feed(std::string_view chunk, const std::function<bool(std::string_view)>& line);
  // The last line when the stream ended without a line break.
  bool finish(const std::function<bool(std::string_view)>& line);

 private:
  std::string pending_;
  bool after_cr_ = false;  // the previous chunk ended in "\r": a "\n" first is part of it
};

http::Response chat_stream_route(http::Request& request, const ChatServices& services,
                                 http::OutsideCallExecutor& producers);

}  // namespace morvat::documents
