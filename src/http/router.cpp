/*
 * Keeps the registration list and decides which entry answers a path. Registration splits each
 * pattern into literal and parameter parts, stored at the same index as its route, and appends an
 * entry that fixes its place in the order. Matching an HTTP request walks those entries, then
 * retries with the trailing slash toggled to find a redirect. WebSocket handshakes walk only the
 * socket list. Matching changes no member, so registration has to come first.
 */
#include "http/router.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/text.hpp"

namespace morvat::http {

namespace {

using Part = Router::PatternPart;

// Splits a pattern from left to right: "/files/{name:path}" gives the literal "/files/" and a rest
// parameter "name". A "}" outside braces stays literal text. Throws invalid_argument on a bad
// pattern.
std::vector<Part> parse_pattern(std::string_view pattern) {
  std::vector<Part> parts;
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '{') {
      auto close = pattern.find('}', i);
      if (close == std::string_view::npos)
        throw std::invalid_argument("unclosed parameter in route pattern: " + std::string(pattern));
      std::string_view inner = pattern.substr(i + 1, close - i - 1);
      Part p;
      p.param = true;
      auto colon = inner.find(':');
      // Without a colon, find gives npos and substr takes the whole inner text as the name.
      // "{id:str}" means the same as "{id}".
      p.text = std::string(inner.substr(0, colon));
      if (colon != std::string_view::npos) {
        std::string_view conv = inner.substr(colon + 1);
        if (conv == "path")
          p.rest = true;
        else if (conv != "str")
          throw std::invalid_argument("unknown parameter kind in route pattern: " +
                                      std::string(pattern));
      }
      if (p.text.empty())
        throw std::invalid_argument("unnamed parameter in route pattern: " + std::string(pattern));
      parts.push_back(std::move(p));
      i = close + 1;
    } else {
      auto next = pattern.find('{', i);
      std::size_t end = next == std::string_view::npos ? pattern.size() : next;
      parts.push_back(Part{false, false, std::string(pattern.substr(i, end - i))});
      i = end;
    }
  }
  return parts;
}

using Params = std::vector<std::pair<std::string, std::string>>;

// Backtracking match; parameters are greedy like the usual regular-expression translation.
bool match_from(const std::vector<Part>& parts, std::size_t k, std::string_view path,
                std::size_t pos, Params& params) {
  // The whole path must be used up; leftover text makes this attempt fail, and the caller tries a
  // shorter capture.
  if (k == parts.size()) return pos == path.size();
  const Part& p = parts[k];
  if (!p.param) {
    if (!path.substr(pos).starts_with(p.text)) return false;
    return match_from(parts, k + 1, path, pos + p.text.size(), params);
  }
  std::size_t max_end = path.size();
  std::size_t min_end = pos;
  // An ordinary parameter stops before the next "/" and needs at least one character. For
  // "/users/{id}" and "/users/", max_end is 7 and min_end 8, so it fails below. A rest parameter
  // may be empty and may span slashes.
  if (!p.rest) {
    auto slash = path.find('/', pos);
    if (slash != std::string_view::npos) max_end = slash;
    min_end = pos + 1;  // one or more characters
  }
  if (max_end < min_end) return false;
  // Tries the longest capture first. With "/{a}-{b}" and "/x-y-z", "a" tries "x-y-z" and "x-y-"
  // before settling on "x-y", which leaves "z" for "b".
  for (std::size_t end = max_end;; --end) {
    params.emplace_back(p.text, std::string(path.substr(pos, end - pos)));
    if (match_from(parts, k + 1, path, end, params)) return true;
    // Undoing the capture leaves params as it was on entry whenever this returns false.
    params.pop_back();
    // Tested before the decrement because end is unsigned and min_end can be 0; a loop condition
    // of end >= min_end would wrap around and never finish.
    if (end == min_end) break;
  }
  return false;
}

std::string join_methods(const std::vector<std::string>& methods) {
  return text::join(methods, ", ");
}

// Changes ASCII letters only. Route matching compares methods exactly, so the request's method
// must arrive in upper case.
std::vector<std::string> upper_methods(std::vector<std::string> methods) {
  for (auto& m : methods)
    for (auto& c : m)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return methods;
}

}  // namespace

std::optional<Params> Router::match_pattern(std::string_view pattern, std::string_view path) {
  auto parts = parse_pattern(pattern);
  Params params;
  if (match_from(parts, 0, path, 0, params)) return params;
  return std::nullopt;
}

Router& Router::add(std::vector<std::string> methods, std::string pattern, Handler handler,
                    RouteOptions options) {
  // The parts and the route must be pushed in step, since match uses one index for both lists.
  route_parts_.push_back(parse_pattern(pattern));  // a bad pattern is refused here
  routes_.push_back(Route{upper_methods(std::move(methods)), std::move(pattern),
                          std::move(handler), {}, std::move(options)});
  entries_.push_back({EntryKind::Route, routes_.size() - 1});
  return *this;
}

Router& Router::add_deferred(std::vector<std::string> methods, std::string pattern,
                             DeferredHandler handler, RouteOptions options) {
  route_parts_.push_back(parse_pattern(pattern));
  routes_.push_back(Route{upper_methods(std::move(methods)), std::move(pattern), {},
                          std::move(handler), std::move(options)});
  entries_.push_back({EntryKind::Route, routes_.size() - 1});
  return *this;
}

// Trailing slashes go first, so "/static/" and "/static" register the same prefix; a lone "/" is
// kept.
Router& Router::mount(std::string prefix, MountOptions options) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (prefix.empty() || prefix.front() != '/')
    throw std::invalid_argument("mount prefix must start with '/': " + prefix);
  mounts_.push_back(Mount{std::move(prefix), std::move(options)});
  entries_.push_back({EntryKind::Mount, mounts_.size() - 1});
  return *this;
}

Router& Router::websocket(std::string pattern, WebSocketHandlers handlers, RouteOptions options) {
  socket_parts_.push_back(parse_pattern(pattern));
  sockets_.push_back(SocketRoute{std::move(pattern), std::move(handlers), std::move(options)});
  entries_.push_back({EntryKind::Socket, sockets_.size() - 1});
  return *this;
}

namespace {
Router::Match make_match(Router::Match::Kind kind) {
  Router::Match m{kind, 0, {}, {}, {}, {}};
  return m;
}
}  // namespace

// For a handshake the method is ignored, the first matching pattern wins, and no slash redirect is
// tried.
Router::Match Router::match(std::string_view method, std::string_view path, bool websocket) const {
  if (websocket) {
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
      Params params;
      if (match_from(socket_parts_[i], 0, path, 0, params))
        return Match{Match::Kind::Socket, i, std::move(params), {}, {}, {}};
    }
    return make_match(Match::Kind::NotFound);
  }

  // One pass over the list: the first full match wins; else the first pattern-only match.
  auto attempt = [&](std::string_view p) -> std::optional<Match> {
    // A path that matches with the wrong method is only remembered, so a later route or mount can
    // still take the request. With GET and POST on "/a" registered separately, a POST passes the
    // first and reaches the second.
    std::optional<std::size_t> first_pattern;
    for (const auto& e : entries_) {
      if (e.kind == EntryKind::Route) {
        const Route& r = routes_[e.index];
        Params params;
        if (!match_from(route_parts_[e.index], 0, p, 0, params)) continue;
        if (std::find(r.methods.begin(), r.methods.end(), method) != r.methods.end())
          return Match{Match::Kind::Route, e.index, std::move(params), {}, {}, {}};
        if (!first_pattern) first_pattern = e.index;
      } else if (e.kind == EntryKind::Mount) {
        const Mount& m = mounts_[e.index];
        // The character after the prefix must be "/", so "/static/app.js" gives the rest "app.js"
        // while "/staticfoo" does not match. A bare "/static" fails here too, but the retry with
        // "/static/" turns it into a redirect.
        if (p.size() > m.prefix.size() && p.starts_with(m.prefix) && p[m.prefix.size()] == '/')
          return Match{Match::Kind::Mount, e.index, {},
                       std::string(p.substr(m.prefix.size() + 1)), {}, {}};
      }
    }
    if (first_pattern) {
      return Match{Match::Kind::MethodNotAllowed, *first_pattern, {}, {},
                   join_methods(routes_[*first_pattern].methods), {}};
    }
    return std::nullopt;
  };

  if (auto m = attempt(path)) return std::move(*m);
  // Reached only when the path as sent matched nothing. Any outcome for the toggled path counts,
  // even a method mismatch, and leads to a redirect.
  if (path != "/" && !path.empty()) {
    std::string alt(path);
    if (alt.back() == '/')
      alt.pop_back();
    else
      alt.push_back('/');
    if (!alt.empty() && attempt(alt)) {
      Match m = make_match(Match::Kind::Redirect);
      m.location = std::move(alt);
      return m;
    }
  }
  return make_match(Match::Kind::NotFound);
}

}  // namespace morvat::http
