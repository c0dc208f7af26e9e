/*
 * Builds and sends the updater's HTTP requests, gives their failures a common form, and remembers
 * the GitHub file listing between calls. updater_request sets the limits and ties a request to the
 * stop flag; github_get and github_stream send it, turning transport failures into URLError and
 * bad statuses into HTTPError. Listings add a layer that words size errors for the user, and
 * github_json puts the ETag cache on top. RequestStop forms a tree in which stopping a parent
 * stops its living children.
 */
#include "update/sources.hpp"

#include <cmath>
#include <utility>

#include "core/text.hpp"
#include "core/value.hpp"
#include "http/answer_document.hpp"
#include "http/upstream_failure.hpp"
#include "http/url.hpp"

namespace morvat::update {

namespace {

constexpr double kTreeCacheSeconds = 600;
constexpr std::string_view kGithubListing = "GitHub 更新列表";

std::chrono::milliseconds to_ms(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000)));
}

void raise_for_update_status(const http::ClientResponse& r, const std::string& url) {
  // 304 is raised like an error so that github_json can catch it and answer from its cache; other
  // 3xx codes pass.
  if (r.status >= 400 || r.status == 304) throw HTTPError(url, r.status, r.reason, r.headers);
}

}  // namespace

void RequestStop::stop() {
  // The flag is set before the lock is taken, and child() tests it under that lock. A child made
  // at the same moment is therefore either in the list copied below or sees the flag itself; in
  // the other order one could slip through.
  stopped = true;
  std::vector<std::shared_ptr<RequestStop>> live;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : children_) {
      if (auto child = weak.lock()) live.push_back(std::move(child));
    }
    children_.clear();
  }
  // Runs after the lock is released, so no parent's mutex is held while the children take theirs.
  // The shared pointers in live keep them alive meanwhile.
  for (const auto& child : live) child->stop();
}

std::shared_ptr<RequestStop> RequestStop::child() {
  auto made = std::make_shared<RequestStop>();
  std::lock_guard lock(mutex_);
  if (stopped) {
    made->stopped = true;
    return made;
  }
  // Children are held weakly and belong to their callers. Dropping the expired ones here keeps the
  // list from growing with finished work.
  std::erase_if(children_, [](const std::weak_ptr<RequestStop>& weak) { return weak.expired(); });
  children_.push_back(made);
  return made;
}

std::string normalize_update_source(std::string_view value) {
  const std::string name = text::lower(text::trim(value));
  if (name == "ms" || name == "modelscope") return "modelscope";
  return "github";
}

std::string source_label(std::string_view source) {
  if (source == "github") return "GitHub";
  if (source == "modelscope") return "ModelScope";
  return std::string(source);
}

std::string other_source(std::string_view source) {
  return source == "modelscope" ? "github" : "modelscope";
}

// The base class is initialised before the members, so the message reads reason before it is moved
// into reason_.
HTTPError::HTTPError(std::string url, int code, std::string reason, http::ResponseHeaders headers)
    : std::runtime_error("HTTP Error " + std::to_string(code) + ": " + http::quote_outside(reason, keys::Scrubber())),
      url_(std::move(url)),
      code_(code),
      reason_(std::move(reason)),
      headers_(std::move(headers)) {}

http::RequestOptions updater_request(const SourceAccess& access, std::string url, double timeout,
                                     std::uint64_t max_bytes) {
  http::RequestOptions o = http::RequestOptions::get(std::move(url));
  o.max_response_bytes = max_bytes;
  o.header("User-Agent", std::string(kUpdaterAgent));
  // The timeout applies to connecting and to reading separately, so a request may take longer than
  // the one value suggests.
  o.timeouts.connect = to_ms(timeout);
  o.timeouts.read = to_ms(timeout);
  o.max_redirects = 10;
  o.https_only = access.https_only;
  // A pointer into the shared stop object, which therefore has to outlive the request.
  o.cancel = &access.stop->stopped;
  return o;
}

http::ClientResponse github_get(const SourceAccess& access, const std::string& url,
                                http::HeaderList headers, double timeout) {
  http::RequestOptions o = updater_request(access, url, timeout, http::kCatalogueAnswerBytes);
  // Caller headers replace defaults of the same name, whatever the case. Removing all of them
  // before adding any lets a caller send one name twice; in a single loop the second would erase
  // the first.
  for (auto& [name, v] : headers) {
    std::erase_if(o.headers, [&](const auto& h) { return text::iequals_ascii(h.first, name); });
  }
  for (auto& h : headers) o.headers.push_back(std::move(h));
  http::ClientResponse r;
  try {
    r = access.client->request(o);
  } catch (const http::ClientError& e) {
    throw URLError(e);
  }
  raise_for_update_status(r, url);
  return r;
}

Json listing_document(const http::ClientResponse& r, std::string_view what) {
  try {
    return http::parse_answer(text::sanitize_utf8(r.body), r.url, http::kCatalogueAnswerValues);
  } catch (const http::TooManyValues& e) {
    throw std::runtime_error(std::string(what) + "过大：超过 " + http::passed_bound(e, http::kCatalogueAnswerBytes));
  }
}

http::ClientResponse get_listing(const SourceAccess& access, const std::string& url, http::HeaderList headers,
                                 double timeout, std::string_view what) {
  try {
    return github_get(access, url, std::move(headers), timeout);
  } catch (const URLError& e) {
    // Just the size failure is reworded; the rest go on unchanged, so callers can still tell them
    // apart.
    if (e.kind() != http::ClientError::Kind::TooLarge) throw;
    throw std::runtime_error(std::string(what) + "过大：超过 " + http::bytes_bound(http::kCatalogueAnswerBytes));
  }
}

Json github_json(const SourceAccess& access, const std::string& url, bool use_etag_cache,
                 const std::string& tree_url, ReleaseListingCache& cache) {
  http::HeaderList headers = {{"Accept", "application/vnd.github+json"},
                              {"User-Agent", std::string(kUpdaterAgent)}};
  // The cache holds a single entry with no address in it, so it may serve the tree listing alone.
  // For another URL the entry stays empty and the 304 branch below rethrows.
  const bool cached = use_etag_cache && url == tree_url;
  ReleaseListingCache::Entry entry;
  if (cached) {
    entry = cache.get();
    // A listing stored at second 1000 expires at 1600: at 1599 it is returned without a request,
    // at 1600 the server is asked again with the stored ETag.
    if (value::truthy(entry.data) && access.now() < entry.expires_at) return entry.data;
    if (!entry.etag.empty()) headers.emplace_back("If-None-Match", entry.etag);
  }
  http::ClientResponse r;
  try {
    r = get_listing(access, url, std::move(headers), 30, kGithubListing);
  } catch (const HTTPError& e) {
    if (e.code() == 304 && use_etag_cache && value::truthy(entry.data)) {
      // Unchanged on the server, so the same data and ETag get another 600 seconds.
      entry.expires_at = access.now() + kTreeCacheSeconds;
      cache.put(entry);
      return entry.data;
    }
    throw;
  }
  const std::string etag = r.headers.value_or("etag", "");
  Json data = listing_document(r, kGithubListing);
  if (cached) cache.put({etag, data, access.now() + kTreeCacheSeconds});
  return data;
}

void github_stream(const SourceAccess& access, const std::string& url, double timeout,
                   std::uint64_t max_bytes, const http::ChunkSink& sink) {
  const http::RequestOptions o = updater_request(access, url, timeout, max_bytes);
  http::ClientResponse r;
  try {
    r = access.client->download(o, sink, max_bytes);
  } catch (const http::ClientError& e) {
    throw URLError(e);
  }
  raise_for_update_status(r, url);
  // A 3xx that is no redirect is not streamed; its body is the file all the same.
  if (!r.body.empty()) {
    // This body reaches the sink in one piece, so its size is tested before any of it is passed
    // on.
    if (r.body.size() > max_bytes) {
      throw URLError(http::ClientError(http::ClientError::Kind::TooLarge, http::redact_url(url),
                                       "reply larger than " + std::to_string(max_bytes) + " bytes"));
    }
    sink(r.body);
  }
}

std::string with_time_stamp(const SourceAccess& access, const std::string& url) {
  // The address changes every second, so a cache keyed by URL does not answer with an older copy.
  // At 1234.9, "a?x=1" becomes "a?x=1&t=1234".
  const auto seconds = static_cast<long long>(std::floor(access.now()));
  return url + (url.find('?') != std::string::npos ? "&" : "?") + "t=" + std::to_string(seconds);
}

}  // namespace morvat::update
