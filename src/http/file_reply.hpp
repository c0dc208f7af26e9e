#pragma once
// Planning a file reply: status, headers and which bytes to send, for byte ranges and
// conditional GET. Pure over plain records so the server only has to stat, read and write.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/error.hpp"

namespace morvat::http {

struct FileInfo {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point mtime{};
};

// Stats a regular file (links followed). nullopt when it is missing, not a regular file, or
// cannot be stat'ed.
std::optional<FileInfo> stat_file(const std::filesystem::path& path);

// The request headers that shape a file reply; nullopt means the header was not sent.
struct RequestHeaders {
  std::string method = "GET";
  std::optional<std::string> range;
  std::optional<std::string> if_range;
  std::optional<std::string> if_none_match;
  std::optional<std::string> if_modified_since;
};

struct FileReplyOptions {
  std::string content_type;                  // empty: guessed from download name or path
  std::optional<std::string> download_name;  // adds content-disposition when set
  std::string disposition = "attachment";    // or "inline"
  // A status other than 200 (the 404 page of a mount) sends the whole file with that status and
  // ignores ranges and conditions.
  int status = 200;
};

// A stretch of the file to send.
struct FileSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const FileSpan&) const = default;
};

// Literal bytes (multipart framing, error text) or a stretch of the file.
using BodyPiece = std::variant<std::string, FileSpan>;

struct FilePlan {
  int status = 200;
  // In send order, names in lower case. Holds content-length whenever a body may follow (also
  // for HEAD); a 304 carries none and must be sent without one.
  HeaderList headers;
  // What to write, in order. Empty for HEAD, 304 and empty files.
  std::vector<BodyPiece> body;
  // Length of the body a GET gets (equals the sum of `body` unless the method is HEAD).
  std::uint64_t content_length = 0;
};

// Decides the reply for a file that exists and is readable:
//  - 200 with content-type (options, else guessed, else "text/plain"; text/* gets a charset),
//    accept-ranges, content-disposition (with a download name), content-length, last-modified,
//    etag;
//  - GET/HEAD only: 304 when If-None-Match matches the entity tag ("*", lists, weak compare), or
//    when there is no If-None-Match and If-Modified-Since is not older than the file;
//  - GET/HEAD only: Range "bytes=..." gives 206 (one range: content-range; several: a
//    multipart/byteranges body with merged, ordered parts), 416 with content-range "bytes */N"
//    when a range starts at or beyond the end, 400 with a plain-text reason when malformed;
//    an If-Range that matches neither the entity tag nor last-modified gives the whole file.
FilePlan plan_file_reply(const FileInfo& info, const RequestHeaders& request,
                         const FileReplyOptions& options = {});

// The quoted strong entity tag of a file version (from modification time and size).
std::string file_etag(const FileInfo& info);

// The content-disposition value for a download name: `<disposition>; filename="<name>"`, or
// `<disposition>; filename*=utf-8''<percent-encoded>` when percent-encoding changes the name.
std::string content_disposition(std::string_view disposition, std::string_view name);

}  // namespace morvat::http
