/*
 * Relays a text turn as server-sent events, passing the model's text to the client piece by piece
 * as it arrives. The route first prepares the turn: it appends the user message in memory,
 * resolves the endpoint and builds the upstream body. Two callbacks then share the conversation:
 * stream_opening saves it with the user message, and the producer appends the reply and saves
 * again. LineSplitter sits between download and relay, turning chunks into lines and ending the
 * read at a line past its bound.
 */
#include "documents/chat_streaming.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/memory_return.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "documents/chat_messages.hpp"
#include "helpers/chat_stream.hpp"
#include "helpers/provider_answers.hpp"
#include "http/answer_document.hpp"
#include "http/binding.hpp"
#include "http/client.hpp"
#include "http/outside_calls.hpp"
#include "models/settings.hpp"

namespace morvat::documents {

namespace {

// Thrown from the download's sink to end the read: "[DONE]" or a client that went away.
struct StopReading {};

// The body of an error answer as text, undecodable bytes dropped.
std::string error_body_text(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t pos = 0;
  while (pos < body.size()) {
    const auto d = text::decode_one(body, pos);
    if (d.valid) out.append(body.substr(pos, d.length));
    pos += d.length;
  }
  return out;
}

Json event(std::string_view type) { return Json{{"type", type}}; }

}  // namespace

// Called with the length a line would reach before its bytes are stored, so pending_ never grows
// past max_line_. A refusal is final: the partial line is given up and later feeds return false.
// longest_ is raised before the check, so it covers the refused length too.
bool LineSplitter::fits(std::size_t length) {
  longest_ = std::max(longest_, length);
  if (length <= max_line_) return true;
  too_long_ = true;
  pending_ = std::string();
  return false;
}

// `line` gets a view into the chunk, pending_ or a temporary, so it must copy what it keeps after
// returning.
bool LineSplitter::emit(std::string_view raw, const std::function<bool(std::string_view)>& line) {
  if (text::is_valid_utf8(raw)) return line(raw);
  return line(text::sanitize_utf8(raw));
}

bool LineSplitter::feed(std::string_view chunk, const std::function<bool(std::string_view)>& line) {
  if (too_long_) return false;
  std::size_t start = 0;
  // For "a\r" followed by "\nb\n", the first chunk yields "a" and sets after_cr_; the second
  // starts at index 1 and yields "b". Without the skip an empty line would come between them.
  if (after_cr_ && !chunk.empty() && chunk[0] == '\n') start = 1;
  after_cr_ = false;
  for (std::size_t i = start; i < chunk.size(); ++i) {
    const char c = chunk[i];
    if (c != '\n' && c != '\r') continue;
    const std::string_view piece = chunk.substr(start, i - start);
    if (!fits(pending_.size() + piece.size())) return false;
    if (c == '\r') {
      if (i + 1 < chunk.size()) {
        if (chunk[i + 1] == '\n') ++i;
      } else {
        after_cr_ = true;
      }
    }
    start = i + 1;
    bool more;
    if (pending_.empty()) {
      more = emit(piece, line);  // the whole line lies in this chunk: read where it is
    } else {
      pending_.append(piece);
      more = emit(pending_, line);
      pending_.clear();
    }
    if (!more) return false;
  }
  // The unfinished tail is checked too, so a line without a break yet cannot pile up: with 8 MiB
  // allowed, 5 MiB pending and a 4 MiB tail are refused before the copy.
  if (!fits(pending_.size() + (chunk.size() - start))) return false;
  pending_.append(chunk.substr(start));
  return true;
}

bool LineSplitter::finish(const std::function<bool(std::string_view)>& line) {
  if (too_long_ || pending_.empty()) return true;
  const bool more = emit(pending_, line);
  pending_.clear();
  return more;
}

http::Response chat_stream_route(http::Request& request, const ChatServices& services,
                                 http::OutsideCallExecutor& producers) {
  http::Binder b(request);
  auto body = b.body<models::ChatRequest>(
      models::validator<models::ChatRequest>(models::limits_from(*services.config.settings())));
  b.finish();
  const models::ChatRequest& req = *body;
  if (req.mode == "image") throw Error(400, "图片模式请使用 /api/chat");
  // The turn is stored only once the reply can go (stream_opening below): a stream refused for
  // want of a thread leaves the conversation, or the lack of one, as it was.
  const std::string user = request_user_id(request);
  auto conversation =
      std::make_shared<Json>(open_turn_conversation(services.conversations, user, req, /*save_new=*/false));
  // Must come before the upstream body is built: the history is read from this conversation, so
  // the new question is the last message in it.
  append_message(services.conversations, *conversation, user_message(services.conversations, req, req.mode));

  const auto settings = services.config.settings();
  auto endpoint = std::make_shared<ChatEndpoint>(
      resolve_chat_endpoint(services.providers, req.provider, req.model, req.ms_model));
  auto upstream_body = std::make_shared<Json>(chat_request_body(
      *endpoint, upstream_history_messages(services.config.locations(), *conversation,
                                           settings->max_history_messages, settings->system_prompt)));

  // The copy of `services` still holds references to the config, providers and client, which must
  // outlive the stream. The conversation, endpoint and body are shared pointers because the route
  // has returned by the time this runs.
  http::Response reply = http::Response::event_stream([s = services, user, conversation, endpoint,
                                       upstream_body](http::StreamSink& sink) {
    // What long lines left in the heap goes back to the system when the turn ends.
    memory::ReturnAfterLarge return_pages;
    auto send = [&sink](const Json& e) { return sink.write(helpers::sse_event(e)); };
    {
      Json meta = event("meta");
      meta["conversation"] = *conversation;
      if (!send(meta)) return;
    }
    std::vector<std::string> fragments;
    Json usage;
    bool stop_requested = false;
    LineSplitter splitter(kChatStreamMaxLineBytes);
    // Returns true to read on and false to end the upstream read. The "data:" prefix is optional:
    // a line of bare JSON is taken as an event too.
    auto on_line = [&](std::string_view raw) -> bool {
      if (raw.empty()) return true;
      std::string_view data = raw;
      if (data.starts_with("data:")) data = text::trim(data.substr(5));
      if (data == "[DONE]") {
        stop_requested = true;
        return false;
      }
      Json chunk;
      try {
        chunk = http::parse_answer(data, "", http::kChatAnswerValues);  // one event
      } catch (const std::exception&) {
        return true;  // comments, event names and other lines that are no JSON
      }
      // A later usage replaces an earlier one, but a null or empty one does not erase what an
      // earlier chunk reported.
      if (const Json* u = value::get(chunk, "usage"); u && value::truthy(*u)) usage = *u;
      std::string delta;
      try {
        delta = helpers::text_delta_from_chat_chunk(chunk);
      } catch (const std::exception&) {
        return true;  // not in the chunk form: nothing to relay
      }
      if (delta.empty()) return true;
      Json e = event("delta");
      // The text is moved into the event and, once sent, out again into `fragments`, so it is not
      // copied for the stored reply.
      Json& sent = e["delta"] = std::move(delta);
      if (!send(e)) return false;
      fragments.push_back(std::move(sent.get_ref<std::string&>()));
      return true;
    };

    http::ClientResponse answer;
    try {
      answer = stream_chat_completion(s.chat_call(), *endpoint, *upstream_body, [&](std::string_view piece) {
        const bool more = splitter.feed(piece, on_line);
        return_pages.saw(splitter.longest());
        if (!more) throw StopReading{};
      }, sink.gone_flag());
      if (answer.status >= 200 && answer.status < 300) splitter.finish(on_line);
    } catch (const StopReading&) {
      // "[DONE]", a line past its bound, or the client went away
    } catch (const http::ClientError& e) {
      // The upstream call also watches gone_flag, so this error may only mean that the client
      // left; no event is tried then.
      if (sink.client_gone()) return;
      Json err = event("error");
      if (sink.stopping()) {
        // The stop cut the upstream call: the last event says so, not a network failure.
        err["detail"] = http::kStopping;
        send(err);
        return;
      }
      s.console(helpers::net_error_line("对话(流式) 网络/TLS错误", std::current_exception(), "",
                                        helpers::proxies_from_environment(s.config.env())));
      err["detail"] = std::string(kUpstreamRequestFailedPrefix) + e.message();
      send(err);
      return;
    }
    if (sink.client_gone()) return;  // abandoned: nothing more is stored or sent
    // Tested before the status: after StopReading `answer` was never assigned, so its status says
    // nothing about the upstream. For the same reason stop_requested bypasses the status test
    // after "[DONE]".
    if (splitter.too_long()) {
      Json err = event("error");
      err["detail"] = "上游接口返回的单个事件过大：超过 " + std::to_string(kChatStreamMaxLineBytes >> 20) +
                      " MiB，已停止读取，回复未保存";
      send(err);
      return;
    }
    if (!stop_requested && (answer.status < 200 || answer.status >= 300)) {
      Json err = event("error");
      err["detail"] = chat_error_detail(*endpoint, error_body_text(answer.body));
      send(err);
      return;
    }
    std::string joined;
    std::size_t length = 0;
    for (const auto& f : fragments) length += f.size();
    joined.reserve(length);
    for (const auto& f : fragments) joined += f;
    fragments = {};
    Json message = assistant_text_message(s.conversations, joined, endpoint->target.model, usage);
    joined = std::string();
    try {
      // The message goes in as a copy because the "done" event needs it again. The deltas are
      // already out, so a failed save can only be reported as an "error" event.
      append_and_save(s.conversations, user, *conversation, message);
    } catch (const std::exception& e) {
      Json err = event("error");
      err["detail"] = std::string("保存对话失败：") + e.what();
      send(err);
      return;
    }
    Json done = event("done");
    done["conversation"] = std::move(*conversation);  // stored: nothing reads it after this event
    done["message"] = std::move(message);
    send(done);
  });
  reply.producer_executor = &producers;
  // save_conversation puts the merged document back into the shared conversation, which the
  // producer reads without a lock, so this has to finish before the producer starts.
  reply.stream_opening = [store = services.conversations, user, conversation] {
    save_conversation(store, user, *conversation);
  };
  return reply;
}

}  // namespace morvat::documents
