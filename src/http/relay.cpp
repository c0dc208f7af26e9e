#include "http/relay.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "core/numbers.hpp"
#include "core/text.hpp"
#include "http/url.hpp"

namespace morvat::http {

namespace {

constexpr std::size_t kRelayChunk = 256 * 1024;
// How often a wait looks at the program's stop and the client's leaving.
constexpr std::chrono::milliseconds kLookStep{200};

// The codings a header names besides `plain` ones ("identity", and "chunked" for framing).
std::vector<std::string> codings_besides(const ResponseHeaders& headers, std::string_view name,
                                         std::initializer_list<std::string_view> plain) {
  std::vector<std::string> out;
  for (const std::string& value : headers.get_all(name)) {
    for (const std::string& token : text::split(value, ",")) {
      const std::string_view coding = text::trim(token);
      if (coding.empty()) continue;
      if (std::none_of(plain.begin(), plain.end(), [&](std::string_view p) { return text::iequals_ascii(coding, p); }))
        out.emplace_back(coding);
    }
  }
  return out;
}

// What the transfer thread and the reply's producer share.
struct Channel {
  std::mutex mutex;
  std::condition_variable changed;
  bool head = false;
  int status = 0;
  ResponseHeaders headers;
  bool finished = false;
  std::exception_ptr error;
  ClientResponse answer;  // an answer that was not streamed (status outside 2xx)
  std::string pending;    // received, not yet taken by the producer; at most about one chunk
  std::atomic<bool> cancelled{false};

  void cancel() {
    cancelled.store(true);
    std::lock_guard lock(mutex);
    changed.notify_all();
  }
  void finish(std::exception_ptr failure, ClientResponse done = {}) {
    {
      std::lock_guard lock(mutex);
      error = std::move(failure);
      answer = std::move(done);
      finished = true;
    }
    changed.notify_all();
  }
};

// Ends the transfer when the reply's producer goes away, run or not.
struct CancelOnDrop {
  std::shared_ptr<Channel> channel;
  ~CancelOnDrop() { channel->cancel(); }
};

// Moves the received bytes to the client, a chunk at a time, until the transfer ends.
void pump(Channel& channel, StreamSink& sink) {
  for (;;) {
    std::string piece;
    {
      std::unique_lock lock(channel.mutex);
      // A silent upstream is waited for only while the client stays (the server's stop counts
      // as its leaving).
      while (!channel.changed.wait_for(lock, kLookStep, [&] { return !channel.pending.empty() || channel.finished; })) {
        if (sink.client_gone()) {
          lock.unlock();
          channel.cancel();
          return;
        }
      }
      if (channel.pending.empty()) {
        // The whole body has gone out, or the transfer failed: then the reply is cut.
        if (channel.error) std::rethrow_exception(channel.error);
        return;
      }
      if (channel.pending.size() <= kRelayChunk) {
        piece.swap(channel.pending);
      } else {
        piece = channel.pending.substr(0, kRelayChunk);
        channel.pending.erase(0, kRelayChunk);
      }
      channel.changed.notify_all();
    }
    if (!sink.write(piece)) {
      channel.cancel();
      return;
    }
  }
}

}  // namespace

Relay start_relay(Client& client, OutsideCallExecutor& executor, RequestOptions request, std::uint64_t max_bytes) {
  auto channel = std::make_shared<Channel>();
  std::erase_if(request.headers, [](const auto& field) { return text::iequals_ascii(field.first, "accept-encoding"); });
  request.header("Accept-Encoding", "identity");
  // Decoding stays on (the header above replaces the client's offer), so a body gzipped or
  // deflated unasked arrives decoded; any other coding is refused at the head.
  request.accept_encoding = true;
  const std::string where = redact_url(request.url);
  request.on_head = [channel, where](int status, const ResponseHeaders& headers) {
    // Refused before the head is taken, so the route still answers a failure of its own.
    if (const auto framing = codings_besides(headers, "transfer-encoding", {"identity", "chunked"}); !framing.empty()) {
      throw ClientError(ClientError::Kind::Protocol, where, "transfer encoding not asked for: " + text::join(framing, ", "));
    }
    if (const auto coding = codings_besides(headers, "content-encoding", {"identity", "gzip", "x-gzip", "deflate"});
        !coding.empty()) {
      throw ClientError(ClientError::Kind::Protocol, where, "content encoding not asked for: " + text::join(coding, ", "));
    }
    std::lock_guard lock(channel->mutex);
    channel->head = true;
    channel->status = status;
    channel->headers = headers;
    channel->changed.notify_all();
  };
  const std::atomic<bool>* stopping = executor.cancel_flag();
  // A job the executor drops unrun (the program's stop) still ends the wait below.
  auto unrun = std::make_shared<UnlessRun>([channel, &executor] {
    channel->finish(std::make_exception_ptr(executor.refusal()));
  });
  const bool queued = executor.submit([channel, unrun = std::move(unrun), request = std::move(request), &client, stopping,
                                       max_bytes]() mutable {
    unrun->ran();
    try {
      ClientResponse answer = client.download(
          request,
          [&](std::string_view chunk) {
            std::unique_lock lock(channel->mutex);
            channel->changed.wait(lock, [&] { return channel->pending.size() < kRelayChunk || channel->cancelled.load(); });
            if (channel->cancelled.load() || stopping->load()) throw std::runtime_error("relay cancelled");
            channel->pending.append(chunk);
            channel->changed.notify_all();
          },
          max_bytes, &channel->cancelled);
      channel->finish(nullptr, std::move(answer));
    } catch (...) {
      channel->finish(std::current_exception());
    }
    for (auto& field : request.headers) crypto::cleanse(field.second);
  });
  if (!queued) throw executor.refusal();

  Relay out;
  out.executor = &executor;
  {
    std::unique_lock lock(channel->mutex);
    while (!channel->changed.wait_for(lock, kLookStep, [&] { return channel->head || channel->finished; })) {
      if (stopping->load()) channel->cancelled.store(true);
    }
    if (!channel->head) {
      if (channel->error) std::rethrow_exception(channel->error);
      out.head = std::move(channel->answer);
      return out;
    }
    out.head.status = channel->status;
    out.head.headers = channel->headers;
  }
  if (codings_besides(out.head.headers, "content-encoding", {"identity"}).empty()) {
    if (auto declared = num::parse_int(out.head.headers.value_or("content-length", "")); declared && *declared >= 0) {
      out.length = static_cast<std::uint64_t>(*declared);
    }
  }
  auto guard = std::make_shared<CancelOnDrop>(channel);
  out.body = [channel, guard](StreamSink& sink) { pump(*channel, sink); };
  return out;
}

Response relay_reply(Relay relay, std::string content_type) {
  if (status_has_no_body(relay.head.status)) return Response::empty(relay.head.status);
  Response reply = Response::stream(std::move(content_type), std::move(relay.body), relay.head.status);
  reply.producer_executor = relay.executor;
  reply.stream_length = relay.length;
  return reply;
}

}  // namespace morvat::http
