#pragma once
// What a handler answers. One of: bytes (JSON, page, plain text, redirect, empty), a file (sent
// a piece at a time, ranges and conditional GET, never read whole into memory), or a stream.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "http/headers.hpp"

namespace morvat::http {

class OutsideCallExecutor;  // http/outside_calls.hpp

// The producer's side of a streamed reply. Used from one thread at a time (the producer's).
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Sends one chunk as soon as possible and waits until it has been handed to the socket, so a
  // slow client slows the producer instead of filling memory. False once the client has gone:
  // the producer should stop then (further writes are ignored).
  virtual bool write(std::string_view chunk) = 0;
  // True once the client has gone (a write failed or the connection closed).
  virtual bool client_gone() const = 0;
  // A flag that turns true the moment the client goes or the server's stop cuts the stream,
  // also while the producer waits for something else: pass it as an outgoing request's cancel
  // flag.
  virtual const std::atomic<bool>* gone_flag() const = 0;
  // True once the server's stop has begun. The client is still there then (client_gone() is
  // false), so a producer whose wait the stop cut says so in its last event and ends: the
  // server waits a moment for it before it closes the connection.
  virtual bool stopping() const { return false; }
};

// Runs on a thread of its own (see Response::producer_executor) once the status line and headers
// are on their way. An exception it throws closes the connection (the client sees the reply cut
// short).
using StreamProducer = std::function<void(StreamSink&)>;

struct FileSpec {
  std::filesystem::path path;
  std::string content_type;    // "" = guessed from the download name, else from the path
  std::string download_name;   // "" = no content-disposition
  std::string disposition = "attachment";  // or "inline"
};

class Response {
 public:
  enum class Kind { Bytes, File, Stream };

  Response() = default;

  // JSON in compact form with UTF-8 kept. A NaN or infinity inside cannot be written: the
  // server answers the generic 500 instead (json::NotFiniteError is thrown here).
  static Response json(const Json& value, int status = 200);
  // Bytes with a media type ("text/*" without charset gets "; charset=utf-8").
  static Response bytes(std::string body, std::string content_type, int status = 200);
  static Response text(std::string body, int status = 200);                 // text/plain
  static Response page(std::string html, int status = 200);                 // text/html
  static Response redirect(std::string location, int status = 307);         // no body
  static Response empty(int status);                                        // no body
  static Response file(FileSpec wanted);
  static Response file(std::filesystem::path path, std::string content_type = {},
                       std::string download_name = {}, std::string disposition = "attachment");
  // Chunked reply; `producer` runs on a worker thread (see producer_executor).
  static Response stream(std::string content_type, StreamProducer producer, int status = 200);
  // Server-sent events: text/event-stream, no caching. The producer writes framed events.
  static Response event_stream(StreamProducer producer);

  // Header helpers (return *this for chaining).
  Response& set_header(std::string_view name, std::string value) {
    headers.set(name, std::move(value));
    return *this;
  }
  Response& add_header(std::string name, std::string value) {
    headers.add(std::move(name), std::move(value));
    return *this;
  }

  int status = 200;
  Headers headers;   // content-type lives here; content-length is computed when sent
  Kind kind = Kind::Bytes;
  std::string body;  // Kind::Bytes
  FileSpec file_spec;       // Kind::File
  StreamProducer producer;  // Kind::Stream
  // Kind::Stream: where the producer runs. Null: the server's worker pool, for a producer that
  // only reads local files. A producer that waits on an outside service names an executor of its
  // own, so a silent upstream holds none of the pool's threads. Either way the status line and
  // headers go out as soon as the executor has taken the producer, before it runs; a stream the
  // executor refuses is answered with the refusal (503), as a handler without a thread is.
  OutsideCallExecutor* producer_executor = nullptr;
  // Kind::Stream: runs once the executor has taken the producer and before the status line goes
  // out, on the thread that hands the reply over (a pool route's worker; for a deferred reply
  // the I/O thread, so keep it quick there). What a stream makes only once its reply can go (the
  // streaming chat stores the user's message) goes here: a refused stream never runs it, and a
  // failure it throws is answered as the handler's would be (the producer then never runs).
  std::function<void()> stream_opening;
  // Kind::Stream: the body's length when it is known ahead (a relayed file). It is sent as
  // Content-Length instead of chunked framing; a producer that writes more is cut there, and one
  // that writes less leaves the connection closed, so the client never takes a short body whole.
  std::optional<std::uint64_t> stream_length;
};

// True for statuses that never carry a body (1xx, 204, 205, 304).
bool status_has_no_body(int status) noexcept;

}  // namespace morvat::http
