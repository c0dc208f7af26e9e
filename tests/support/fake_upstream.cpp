/*
 * Runs an httplib server on its own thread and sends the requests it receives through dispatch(),
 * which records them and then picks a handler from a table the test can change at any time.
 * `mutex_` guards the table, the record and the stop flag, but is released before a handler runs.
 * The constructor returns once the server is accepting; the destructor first wakes handlers held
 * in wait_for_stop(), then stops the server and joins its thread.
 */
#include "fake_upstream.hpp"  // same folder: the support library has no include path of its own

#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>

namespace morvat::test {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts are needed because tolower() is undefined for negative values, which a plain char
    // can hold.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool matches(std::string_view pattern, std::string_view path) {
  if (!pattern.empty() && pattern.back() == '*') {
    pattern.remove_suffix(1);
    return path.substr(0, pattern.size()) == pattern;
  }
  return path == pattern;
}

}  // namespace

// Gives the first value when a header is repeated. A missing header and an empty one both give "",
// which has_header() tells apart.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.first, name)) return true;
  }
  return false;
}

std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) out.push_back(v);
  }
  return out;
}

// The pointer leads into this record's `parts`, so keep the record in a variable: one taken from a
// temporary, as in last().part("x"), dangles after the statement.
const RecordedPart* RecordedRequest::part(std::string_view name) const {
  for (const auto& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

FakeUpstream::FakeUpstream() {
  // One catch-all route per method hands over to our own table, which may change while the
  // server runs (httplib's own tables may not).
  auto catch_all = [this](const httplib::Request& req, httplib::Response& res) {
    dispatch(req, res);
  };
  server_.Get(".*", catch_all);
  server_.Post(".*", catch_all);
  server_.Put(".*", catch_all);
  server_.Patch(".*", catch_all);
  server_.Delete(".*", catch_all);
  server_.Options(".*", catch_all);
  // One request per connection ("Connection: close"): an idle kept-alive connection would hold
  // up the shutdown for httplib's whole keep-alive time-out.
  server_.set_keep_alive_max_count(1);
  // Binding before the thread starts makes the port known by the time url() can be called.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake upstream: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // httplib's stop() does nothing before the accept loop runs, so a fake destroyed at once would
  // never stop: wait for the loop.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeUpstream::~FakeUpstream() {
  {
    // Set under the mutex, so a handler about to wait cannot miss the notification between its
    // check and its sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Has to come before the join, or a handler in wait_for_stop() would hold up the shutdown for
  // its full duration.
  stop_cv_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

FakeUpstream& FakeUpstream::get(std::string pattern, Handler handler) {
  return add("GET", std::move(pattern), std::move(handler));
}
FakeUpstream& FakeUpstream::post(std::string pattern, Handler handler) {
  return add("POST", std::move(pattern), std::move(handler));
}
FakeUpstream& FakeUpstream::put(std::string pattern, Handler handler) {
  return add("PUT", std::move(pattern), std::move(handler));
}
FakeUpstream& FakeUpstream::patch(std::string pattern, Handler handler) {
  return add("PATCH", std::move(pattern), std::move(handler));
}
FakeUpstream& FakeUpstream::del(std::string pattern, Handler handler) {
  return add("DELETE", std::move(pattern), std::move(handler));
}

FakeUpstream& FakeUpstream::add(std::string method, std::string pattern, Handler handler) {
  std::lock_guard lock(mutex_);
  // Replaces a route with the same method and pattern; the new one goes to the end and so counts
  // as the newest.
  std::erase_if(routes_,
                [&](const Route& r) { return r.method == method && r.pattern == pattern; });
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(handler)});
  return *this;
}

std::string FakeUpstream::url(std::string_view path, std::string_view host) const {
  return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

std::vector<RecordedRequest> FakeUpstream::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

RecordedRequest FakeUpstream::last() const {
  std::lock_guard lock(mutex_);
  if (requests_.empty()) {
    ADD_FAILURE() << "fake upstream: no request was received";
    // The failure is non-fatal, so the test goes on with an empty record.
    return {};
  }
  return requests_.back();
}

std::size_t FakeUpstream::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void FakeUpstream::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

bool FakeUpstream::wait_for_stop(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // True means the server is stopping, false that the time ran out. The mutex is released during
  // the wait, so other requests still get through.
  return stop_cv_.wait_for(lock, duration, [this] { return stopping_; });
}

void FakeUpstream::dispatch(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest record;
  record.method = req.method;
  record.path = req.path;
  record.target = req.target;
  for (const auto& [k, v] : req.headers) record.headers.emplace_back(k, v);
  record.body = req.body;
  for (const auto& [name, file] : req.files) {
    record.parts.push_back(RecordedPart{file.name, file.filename, file.content_type, file.content});
  }
  // HEAD is answered by the GET handlers (httplib drops the body).
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the lookup, so requests without a handler are kept too, and a handler finds
    // its own request in requests().
    requests_.push_back(std::move(record));
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      if (it->method == method && matches(it->pattern, req.path)) {
        // A copy, so it stays valid if the route is replaced while it runs.
        handler = it->handler;
        break;
      }
    }
  }
  if (!handler) {
    res.status = 404;
    res.set_content("fake upstream: no handler for " + req.method + " " + req.path, "text/plain");
    return;
  }
  // Called without the lock, since a handler may use add(), requests() or wait_for_stop(), which
  // take the same non-recursive mutex.
  handler(req, res);
}

}  // namespace morvat::test
