#pragma once
// What an outside answer may weigh, by what it is. Every call to an outside service reads its
// answer up to RequestOptions::max_response_bytes (or download()'s max_bytes), counted after
// decoding; past it the call fails as ClientError TooLarge and the route answers its own error.
// A call that sets none gets the control bound; a call that expects more names the kind of
// answer it reads from this list, never a number of its own:
//
//   options.max_response_bytes = http::kCatalogueAnswerBytes;   // a model list
//
// The values are a wide margin over the largest real answer of each kind, and small enough that
// a hostile or broken service costs at most that much memory per call.
//
// An answer read whole as a document is bounded by its values too (every scalar, list and object,
// counted by http::parse_answer before anything is built, http/answer_document.hpp): a document
// costs some 80 bytes a value, so a text of millions of tiny values ("[],[],...") would cost its
// size 28 times over within its byte bound. The value bounds are a wide margin over real answers
// of the kind and keep one document to a small multiple of its byte bound.
#include <cstddef>
#include <cstdint>

namespace morvat::http {

// A control answer (the default): a task's submit or status, an upload's receipt, a token, a
// probe, an error page, a small file such as a release's notes. Real ones are a few KiB (a poll
// naming a handful of result URLs, a gateway's HTML error page); 4 MiB is a thousand times that.
inline constexpr std::uint64_t kControlAnswerBytes = std::uint64_t{4} << 20;

// A control answer's values: a poll names a few results in some dozen values, an account's list
// some thousand.
inline constexpr std::size_t kControlAnswerValues = 250'000;

// A release's VERSION file: one line (a version of at most 64 characters) and perhaps a note.
inline constexpr std::uint64_t kVersionFileBytes = std::uint64_t{4} << 10;

// A catalogue: a model list, a registry of models, a release's file list. The largest public
// model lists are 1-2 MB (OpenRouter's with descriptions and prices), GitHub's tree listing stops
// at about 7 MB; 16 MiB leaves room over both.
inline constexpr std::uint64_t kCatalogueAnswerBytes = std::uint64_t{16} << 20;
// GitHub's tree listing stops at 100,000 entries of 7 values; a model list's bound is the same.
inline constexpr std::size_t kCatalogueAnswerValues = 1'000'000;

// A whole chat or agent answer, read at once: text (a long reply is some hundred KiB).
inline constexpr std::uint64_t kChatAnswerBytes = std::uint64_t{16} << 20;
// A turn's answer is some dozen values (more with token log probabilities: some ten thousand).
inline constexpr std::size_t kChatAnswerValues = 1'000'000;

// A result document: a ComfyUI server's history, queue or node catalogue, a RunningHub workflow
// or task outputs. A node catalogue of a server with many node packs reaches tens of MB.
inline constexpr std::uint64_t kResultDocumentBytes = std::uint64_t{64} << 20;
// A result document read as a document: a history entry (its workflow of some hundred nodes, its
// outputs and messages), a workflow, an app's information, task outputs: some ten thousand values.
inline constexpr std::size_t kResultDocumentValues = 1'000'000;
// A catalogue of a ComfyUI server's nodes (`/object_info`) or its queue (whole prompts), of which
// only a few values are read through a view, never built: a server with many node packs
// describes some thousand nodes with their option lists in a million values or two.
inline constexpr std::size_t kNodeCatalogueValues = 4'000'000;

// An image answer that may carry its pictures (base64 or data URLs): a picture of the media
// bound below grows by a third as base64.
inline constexpr std::uint64_t kImageAnswerBytes = std::uint64_t{256} << 20;
// Its values: a few pictures as strings, their ids and usage.
inline constexpr std::size_t kImageAnswerValues = 1'000'000;

// One media file downloaded (a result picture or video, a reference, an import).
inline constexpr std::uint64_t kMediaFileBytes = std::uint64_t{200} << 20;

// A reply streamed piece by piece and never held whole (a chat stream, read event by event):
// the bound only ends a runaway stream.
inline constexpr std::uint64_t kStreamedAnswerBytes = std::uint64_t{256} << 20;

}  // namespace morvat::http
