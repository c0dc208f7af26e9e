#pragma once
// The two release sources (a GitHub repository and a ModelScope studio): their ids and labels,
// their addresses, and the blocking fetches every update request goes through. Requests carry
// the updater's User-Agent, follow at most 10 redirects, verify TLS and, unless a test points
// the sources at 127.0.0.1, refuse any hop that is not https.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/shared_state.hpp"
#include "http/client.hpp"

namespace morvat::update {

inline constexpr std::string_view kUpdaterAgent = "Quillmere-Updater";

// Every address the update code reaches.
struct ReleaseSources {
  std::string github_repo_url;
  std::string github_version_url;
  std::string github_tree_url;        // also the key of the tree-listing cache
  std::string github_raw_root;        // no final "/"; "/<path>" is appended
  std::string github_update_notes_url;
  std::string modelscope_repo_url;
  std::string modelscope_file_api_root;  // ends with "FilePath="; the path is appended
  std::string modelscope_tree_url;
  std::string modelscope_version_url;
  std::string modelscope_update_notes_url;
  std::string github_home_url;
  std::string modelscope_home_url;
  std::string connectivity_reference_url;
};

// Ends the update's outside requests when the program ends (the Updater's), or one check's
// sources once the check has taken what it waits for (a child of it). A stop also stops the
// children it made, those made after it included.
class RequestStop {
 public:
  std::atomic<bool> stopped{false};  // pass &stopped as RequestOptions::cancel

  void stop();
  std::shared_ptr<RequestStop> child();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<RequestStop>> children_;
};

// How the fetches reach a source. Copies share the client and the stop, so a thread that
// outlives its request still has what it uses.
struct SourceAccess {
  std::shared_ptr<http::Client> client;
  bool https_only = true;
  std::function<double()> now;            // wall-clock seconds since the epoch
  std::shared_ptr<RequestStop> stop;      // never null
};

// "github" or "modelscope": blanks trimmed, case ignored, "ms" is ModelScope, anything else
// (the empty text too) is GitHub.
std::string normalize_update_source(std::string_view value);
// "GitHub", "ModelScope"; an unknown id stands for itself.
std::string source_label(std::string_view source);
// The other source.
std::string other_source(std::string_view source);

// A final status of 400 or more, or 304. Text: "HTTP Error 404: Not Found".
class HTTPError : public std::runtime_error {
 public:
  HTTPError(std::string url, int code, std::string reason, http::ResponseHeaders headers);
  const std::string& url() const noexcept { return url_; }
  int code() const noexcept { return code_; }
  const std::string& reason() const noexcept { return reason_; }
  const http::ResponseHeaders& headers() const noexcept { return headers_; }

 private:
  std::string url_;
  int code_;
  std::string reason_;
  http::ResponseHeaders headers_;
};

// No answer: name resolution, connection, TLS, time-out, redirects. Text: the client's own.
class URLError : public std::runtime_error {
 public:
  explicit URLError(const http::ClientError& cause)
      : std::runtime_error(cause.what()), kind_(cause.kind()) {}
  http::ClientError::Kind kind() const noexcept { return kind_; }

 private:
  http::ClientError::Kind kind_;
};

// The request every fetch sends: GET, the updater's User-Agent, `timeout` seconds for connecting
// and for each read, the https rule, the stop flag, and the bound of the answer it reads, named
// by what the file is (http/answer_bounds.hpp: a version file, a catalogue for a file list).
http::RequestOptions updater_request(const SourceAccess& access, std::string url, double timeout,
                                     std::uint64_t max_bytes);

// One GET of a file list (the catalogue bound); HTTPError for a final status of 400 or more or
// 304, URLError when no answer came (also one past its bound).
http::ClientResponse github_get(const SourceAccess& access, const std::string& url,
                                http::HeaderList headers = {}, double timeout = 30);

// A release's file list read whole, `what` naming it ("GitHub 更新列表"): made valid UTF-8 and its
// values counted before it is parsed; past them (http::kCatalogueAnswerValues) std::runtime_error
// "<what>过大：超过 1000000 个值", nothing built. A body that is no JSON throws json::ParseError.
Json listing_document(const http::ClientResponse& r, std::string_view what);
// github_get of a file list, an answer past its bytes refused as "<what>过大：超过 16 MiB"
// (std::runtime_error); the other failures as github_get's.
http::ClientResponse get_listing(const SourceAccess& access, const std::string& url, http::HeaderList headers,
                                 double timeout, std::string_view what);

// The parsed JSON body (GitHub's JSON media type) of the release's tree ("GitHub 更新列表", as
// listing_document reads it). With `use_etag_cache` and the tree URL, the
// listing is served from `cache` for 600 s after the last full or 304 answer, then revalidated
// with If-None-Match. A body that is not JSON fails (json::ParseError) and leaves the cache.
Json github_json(const SourceAccess& access, const std::string& url, bool use_etag_cache,
                 const std::string& tree_url, ReleaseListingCache& cache);

// Streams the body of one file to `sink`, at most `max_bytes` (more: http::ClientError TooLarge
// is thrown as URLError of that kind); statuses as github_get.
void github_stream(const SourceAccess& access, const std::string& url, double timeout,
                   std::uint64_t max_bytes, const http::ChunkSink& sink);

// `url` with "?t=<now>" or "&t=<now>" appended (whole seconds), so no cache answers.
std::string with_time_stamp(const SourceAccess& access, const std::string& url);

}  // namespace morvat::update
