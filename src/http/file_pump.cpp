// File replies: the planned reply (status, headers, literal pieces and file spans) is sent from
// one open file, a piece at a time, each piece only after the previous one has gone out.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "http/server_impl.hpp"

namespace morvat::http {

namespace detail {

// Bytes of a file read and written at a time. File replies are written from a buffer, not
// with RESTinio's sendfile: when its first send fails at once (a peer that has just reset, a
// socket closed because the next request could not be parsed) it completes inline and frees
// itself in mid-call.
constexpr std::uint64_t kFileChunk = 256 * 1024;

// A file reply in progress: the open file and what is left to send.
struct FilePump {
  ExchangePtr ex;
  std::string path;  // the request path, for log lines
  int fd = -1;
  std::vector<BodyPiece> pieces;
  std::size_t index = 0;             // the piece being sent
  std::uint64_t done_in_span = 0;    // bytes of that piece (a file stretch) already sent
  FilePump() = default;
  FilePump(const FilePump&) = delete;
  FilePump& operator=(const FilePump&) = delete;
  ~FilePump() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace detail

using namespace detail;

void Server::Impl::send_file(const ExchangePtr& ex, const FileSpec& wanted, int status_override,
                             Headers extra) {
  auto info = stat_file(wanted.path);
  if (!info) {
    send_detail(ex, 404, "Not Found");
    return;
  }
  const Request& req = *ex->request;
  RequestHeaders rh;
  rh.method = req.method;
  auto opt = [&](const char* name) -> std::optional<std::string> {
    if (const auto* v = req.headers.find(name)) return *v;
    return std::nullopt;
  };
  rh.range = opt("range");
  rh.if_range = opt("if-range");
  rh.if_none_match = opt("if-none-match");
  rh.if_modified_since = opt("if-modified-since");
  FileReplyOptions options;
  options.content_type = wanted.content_type;
  if (!wanted.download_name.empty()) options.download_name = wanted.download_name;
  options.disposition = wanted.disposition.empty() ? "attachment" : wanted.disposition;
  if (status_override) options.status = status_override;
  FilePlan plan = plan_file_reply(*info, rh, options);

  if (ex->started.exchange(true)) return;
  Headers headers(plan.headers);
  for (const auto& [k, v] : extra) headers.set(k, v);
  add_cors(ex, headers);
  std::optional<std::uint64_t> length;
  if (const auto* cl = headers.find("content-length")) length = std::stoull(*cl);
  rs::writable_items_container_t items;
  items.emplace_back(status_line_and_headers(plan.status, headers, ex->keep_alive, length, false));
  if (ex->head || plan.body.empty()) {
    write(ex, std::move(items), true, !ex->keep_alive);
    return;
  }
  auto pump = std::make_shared<FilePump>();
  pump->ex = ex;
  pump->path = req.path;
  pump->pieces = std::move(plan.body);
  pump->fd = ::open(info->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (pump->fd < 0) {
    // The file went away between the plan and the open: nothing can be sent.
    std::fprintf(stderr, "[http] file reply failed for %s: %s\n", req.path.c_str(),
                 std::strerror(errno));
    abort_connection(ex);
    return;
  }
  pump_file(pump, std::move(items));
}

void Server::Impl::pump_file(const std::shared_ptr<FilePump>& pump,
                             rs::writable_items_container_t items) {
  std::uint64_t budget = kFileChunk;
  while (pump->index < pump->pieces.size() && budget > 0) {
    auto& piece = pump->pieces[pump->index];
    if (auto* bytes = std::get_if<std::string>(&piece)) {
      if (!bytes->empty()) items.emplace_back(std::move(*bytes));
      ++pump->index;
      continue;
    }
    const FileSpan& span = std::get<FileSpan>(piece);
    const std::uint64_t want = std::min(span.length - pump->done_in_span, budget);
    std::string chunk(static_cast<std::size_t>(want), '\0');
    std::size_t got = 0;
    while (got < chunk.size()) {
      const auto at = static_cast<off_t>(span.offset + pump->done_in_span + got);
      const ssize_t n = ::pread(pump->fd, chunk.data() + got, chunk.size() - got, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The file shrank or cannot be read: the promised length cannot come.
        std::fprintf(stderr, "[http] file reply failed for %s: the file changed\n",
                     pump->path.c_str());
        abort_connection(pump->ex);
        return;
      }
      got += static_cast<std::size_t>(n);
    }
    if (!chunk.empty()) items.emplace_back(std::move(chunk));
    budget -= want;
    pump->done_in_span += want;
    if (pump->done_in_span == span.length) {
      ++pump->index;
      pump->done_in_span = 0;
    }
  }
  if (pump->index == pump->pieces.size()) {
    write(pump->ex, std::move(items), true, !pump->ex->keep_alive);
    return;
  }
  std::weak_ptr<Impl> weak = weak_from_this();
  write(pump->ex, std::move(items), false, false, [weak, pump](const asio::error_code& ec) {
    if (ec) return;  // the connection is gone
    if (auto self = weak.lock())
      self->post([weak, pump] {
        if (auto s = weak.lock()) s->pump_file(pump, {});
      });
  });
}

}  // namespace morvat::http
