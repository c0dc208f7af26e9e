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
#include <cstdint>

namespace morvat::http {

// A control answer (the default): a task's submit or status, an upload's receipt, a token, a
// probe, an error page, a small file such as a release's notes. Real ones are a few KiB (a poll
// naming a handful of result URLs, a gateway's HTML error page); 4 MiB is a thousand times that.
inline constexpr std::uint64_t kControlAnswerBytes = std::uint64_t{4} << 20;

// A release's VERSION file: one line (a version of at most 64 characters) and perhaps a note.
inline constexpr std::uint64_t kVersionFileBytes = std::uint64_t{4} << 10;

// A catalogue: a model list, a registry of models, a release's file list. The largest public
// model lists are 1-2 MB (OpenRouter's with descriptions and prices), GitHub's tree listing stops
// at about 7 MB; 16 MiB leaves room over both.
inline constexpr std::uint64_t kCatalogueAnswerBytes = std::uint64_t{16} << 20;

// A whole chat or agent answer, read at once: text (a long reply is some hundred KiB).
inline constexpr std::uint64_t kChatAnswerBytes = std::uint64_t{16} << 20;

// A result document: a ComfyUI server's history, queue or node catalogue, a RunningHub workflow
// or task outputs. A node catalogue of a server with many node packs reaches tens of MB.
inline constexpr std::uint64_t kResultDocumentBytes = std::uint64_t{64} << 20;

// An image answer that may carry its pictures (base64 or data URLs): a picture of the media
// bound below grows by a third as base64.
inline constexpr std::uint64_t kImageAnswerBytes = std::uint64_t{256} << 20;

// One media file downloaded (a result picture or video, a reference, an import).
inline constexpr std::uint64_t kMediaFileBytes = std::uint64_t{200} << 20;

// A reply streamed piece by piece and never held whole (a chat stream, read event by event):
// the bound only ends a runaway stream.
inline constexpr std::uint64_t kStreamedAnswerBytes = std::uint64_t{256} << 20;

}  // namespace morvat::http
