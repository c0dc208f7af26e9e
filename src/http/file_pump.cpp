// File replies: the planned reply (status, headers, literal pieces and file spans) is sent from
// one open file. The file is looked at and opened on the thread that answers (a worker for pool
// routes); the connection then sends it on the I/O thread as the socket takes it.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "http/server_impl.hpp"

namespace morvat::http {

using namespace detail;

void Server::Impl::send_file(const ExchangePtr& ex, const FileSpec& wanted, int status_override,
                             Headers extra) {
  auto info = stat_file(wanted.path);
  if (!info) {
    send_detail(ex, 404, "Not Found");
    return;
  }
  const Request& req = ex->request;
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
  std::string head;
  const bool keep = keeps(*ex);
  append_head(head, plan.status, headers, keep, length, false);
  const ReplyEnd end = keep ? ReplyEnd::Final : ReplyEnd::FinalClose;
  if (ex->head || plan.body.empty()) {
    write(ex, std::move(head), end);
    return;
  }
  auto pump = std::make_shared<FilePump>();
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
  const bool close = !keep;
  if (on_io_thread()) {
    ex->connection->send_file(ex->serial, std::move(head), std::move(pump), close);
    return;
  }
  post([ex, head = std::move(head), pump = std::move(pump), close]() mutable {
    ex->connection->send_file(ex->serial, std::move(head), std::move(pump), close);
  });
}

namespace detail {

FilePump::~FilePump() {
  if (fd >= 0) ::close(fd);
}

// Literal pieces (the parts' headers of a multipart reply) are sent from memory, file spans with
// sendfile(2) from the open file: no file byte passes through this process. A span that ends
// early means the file shrank after the headers promised its length: the reply cannot be
// completed and the connection is closed.
FilePump::Step FilePump::send(int socket, std::uint64_t budget) {
  while (index < pieces.size()) {
    const bool last = index + 1 == pieces.size();
    if (auto* bytes = std::get_if<std::string>(&pieces[index])) {
      while (done_in_piece < bytes->size()) {
        const ssize_t n = ::send(socket, bytes->data() + done_in_piece,
                                 bytes->size() - done_in_piece,
                                 MSG_NOSIGNAL | (last ? 0 : MSG_MORE));
        if (n >= 0) {
          done_in_piece += static_cast<std::uint64_t>(n);
          continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::Blocked;
        return Step::Failed;  // the client has gone
      }
    } else {
      const FileSpan& span = std::get<FileSpan>(pieces[index]);
      while (done_in_piece < span.length) {
        if (budget == 0) return Step::Yield;
        off_t at = static_cast<off_t>(span.offset + done_in_piece);
        const std::uint64_t want = std::min<std::uint64_t>(
            {span.length - done_in_piece, budget, std::uint64_t{1} << 30});
        const ssize_t n = ::sendfile(socket, fd, &at, static_cast<std::size_t>(want));
        if (n > 0) {
          done_in_piece += static_cast<std::uint64_t>(n);
          budget -= static_cast<std::uint64_t>(n);
          continue;
        }
        if (n == 0) {
          std::fprintf(stderr, "[http] file reply failed for %s: the file changed\n", path.c_str());
          return Step::Failed;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::Blocked;
        if (errno != EPIPE && errno != ECONNRESET)
          std::fprintf(stderr, "[http] file reply failed for %s: %s\n", path.c_str(),
                       std::strerror(errno));
        return Step::Failed;
      }
    }
    ++index;
    done_in_piece = 0;
  }
  return Step::Done;
}

}  // namespace detail

}  // namespace morvat::http
