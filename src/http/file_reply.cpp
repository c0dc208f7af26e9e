/*
 * Turns a file's stat data and a few request headers into a reply plan, without opening the file.
 * A caller gets a FileInfo from stat_file and hands it to plan_file_reply, which settles the
 * conditional headers first, then the Range header, and last builds the reply headers and the
 * ordered body pieces. The entity tag and the date text both derive from that FileInfo, so what
 * one reply sends and what a later request is compared with agree while size and modification time
 * stay the same. Nothing here is remembered between calls.
 */
#include "http/file_reply.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <utility>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "http/mime.hpp"

namespace morvat::http {
namespace {

using std::chrono::system_clock;
using u64 = std::uint64_t;

// Sunday comes first because http_date indexes this with weekday::c_encoding(), where Sunday is 0.
// The entries are literals, so their data() ends in a null byte, as the %s in http_date needs.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
// Calendar order matters: http_date reads entry month - 1 and parse_http_date stores index + 1.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), built without the C locale so it never
// depends on what the process has set.
std::string http_date(system_clock::time_point t) {
  using namespace std::chrono;
  // floor, unlike a cast, also rounds times before 1970 downwards, so the time of day left after
  // taking off the whole days is never negative.
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  const weekday wd{day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kWeekdays[wd.c_encoding()].data(), static_cast<unsigned>(ymd.day()),
                kMonths[static_cast<unsigned>(ymd.month()) - 1].data(),
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// An empty string is refused, and so are signs and spaces, so callers can convert what passes
// without meeting anything but digits.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits to a number, saturating at the largest value instead of overflowing.
u64 parse_saturating(std::string_view digits) {
  u64 v = 0;
  for (char c : digits) {
    const u64 d = static_cast<u64>(c - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap. With v at 1844674407370955161 a next
    // digit 5 still fits and gives exactly the largest value, while a 6 saturates.
    if (v > (std::numeric_limits<u64>::max() - d) / 10) return std::numeric_limits<u64>::max();
    v = v * 10 + d;
  }
  return v;
}

// Reads the three HTTP date forms (IMF-fixdate, RFC 850, asctime) leniently, token by token:
// a weekday is ignored, the month is named, the time is h:m:s, a two-digit year is 19xx from
// 69 up and 20xx below. The zone is taken as GMT.
std::optional<system_clock::time_point> parse_http_date(std::string_view s) {
  // -1 marks a field not seen yet. The digit branch uses it to tell the day from the year, and the
  // final check uses it to refuse a date with a missing part.
  int day = -1, month = -1, year = -1, hour = -1, minute = -1, second = -1;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == ',' || s[i] == '-' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != ',' && s[j] != '-' && s[j] != '\t') ++j;
    const std::string_view tok = s.substr(i, j - i);
    i = j;
    // Only separators at the end of the text lead here, since the skip loop has then used up the
    // input.
    if (tok.empty()) continue;
    if (tok.find(':') != std::string_view::npos) {
      const auto parts = text::split(tok, ":");
      // The two-digit bound on each part keeps the stoi calls below within range.
      if (parts.size() != 3 || !all_digits(parts[0]) || !all_digits(parts[1]) ||
          !all_digits(parts[2]) || parts[0].size() > 2 || parts[1].size() > 2 ||
          parts[2].size() > 2) {
        return std::nullopt;
      }
      hour = std::stoi(parts[0]);
      minute = std::stoi(parts[1]);
      second = std::stoi(parts[2]);
    } else if (all_digits(tok)) {
      // Four digits at most, so stoi cannot overflow.
      if (tok.size() > 4) return std::nullopt;
      const int v = std::stoi(std::string(tok));
      // The first number of one or two digits is the day and the next number is the year, which
      // suits all three forms: "06-Nov-94" gives day 6 and year 1994, and "Nov  6 08:49:37 1994"
      // gives day 6 and year 1994. A third number is refused.
      if (day < 0 && tok.size() <= 2) {
        day = v;
      } else if (year < 0) {
        year = tok.size() <= 2 ? (v >= 69 ? 1900 + v : 2000 + v) : v;
      } else {
        return std::nullopt;
      }
    } else {
      const std::string lowered = text::ascii_lower(tok);
      bool known = false;
      for (std::size_t m = 0; m < kMonths.size(); ++m) {
        // Only the first three letters count, so "November" matches as well as "Nov". The same
        // holds for weekdays, which RFC 850 dates spell out.
        if (lowered.size() >= 3 && text::ascii_lower(kMonths[m]) == lowered.substr(0, 3)) {
          month = static_cast<int>(m) + 1;
          known = true;
        }
      }
      for (const auto wd : kWeekdays) {
        if (lowered.size() >= 3 && text::ascii_lower(wd) == lowered.substr(0, 3)) known = true;
      }
      if (lowered == "gmt" || lowered == "utc" || lowered == "ut" || lowered == "z" ||
          lowered == "+0000") {
        known = true;
      }
      if (!known) return std::nullopt;
    }
  }
  // Hour, minute and second are set together, so testing hour for -1 covers all three. Second 60
  // is let through for leap seconds and carries into the next minute in the sum below.
  if (day < 1 || month < 1 || year < 0 || hour < 0 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // Catches days that the month does not have, such as 31 Apr or 29 Feb outside a leap year.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second};
}

// A 64-bit value needs at most 16 digits, so the buffer leaves room for the terminator.
std::string hex(u64 v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// True when the If-None-Match list names this entity tag, weakly compared, or is "*".
bool none_match_hits(std::string_view header, std::string_view etag) {
  // Weak comparison ignores the W/ mark, so it is taken off both sides: W/"a-1" in the list
  // matches the tag "a-1".
  const std::string_view strong = etag.substr(text::starts_with(etag, "W/") ? 2 : 0);
  for (const auto& raw : text::split(header, ",")) {
    std::string_view tag = text::trim_chars(raw, " \t");
    if (tag == "*") return true;
    if (text::starts_with(tag, "W/")) tag.remove_prefix(2);
    if (tag == strong) return true;
  }
  return false;
}

// Both ends count, so the length is last - first + 1 and a range 0-0 is one byte.
struct ByteRange {
  u64 first = 0;   // inclusive
  u64 last = 0;    // inclusive
};

// For 416 the reason stays empty and the reply has no text; for 400 the reason becomes the reply
// body.
struct RangeError {
  int status = 400;
  std::string reason;
};

// Parses a Range header against a file of `size` bytes. Ranges come back ordered and merged
// (overlapping or touching ones joined), never empty.
std::variant<std::vector<ByteRange>, RangeError> parse_ranges(std::string_view header, u64 size) {
  const auto eq = header.find('=');
  if (eq == std::string_view::npos) return RangeError{400, "Malformed range header."};
  if (text::ascii_lower(text::trim_chars(header.substr(0, eq), " \t")) != "bytes") {
    return RangeError{400, "Only support bytes range"};
  }
  struct Requested {
    u64 first;
    std::optional<u64> last;   // as asked; nullopt for "a-" and suffix ranges
  };
  std::vector<Requested> asked;
  for (const auto& raw : text::split(header.substr(eq + 1), ",")) {
    const std::string_view item = text::trim_chars(raw, " \t");
    // Empty items and a bare "-" are passed over rather than refused; if nothing else was asked
    // for, the check after the loop answers 400.
    if (item.empty()) continue;
    const auto dash = item.find('-');
    if (dash == std::string_view::npos) return RangeError{400, "Malformed range header."};
    const std::string_view a = item.substr(0, dash);
    const std::string_view b = item.substr(dash + 1);
    if (a.empty() && b.empty()) continue;
    if ((!a.empty() && !all_digits(a)) || (!b.empty() && !all_digits(b))) {
      return RangeError{400, "Malformed range header."};
    }
    if (a.empty()) {
      // Last n bytes; a suffix longer than the file means the whole file, and "-0" asks for
      // nothing, which no file can satisfy.
      const u64 n = parse_saturating(b);
      // With a size of 1000, "-200" starts at 800 and "-5000" at 0. For "-0" the start is set to
      // the size itself, which the check below turns into 416.
      asked.push_back({n == 0 ? size : (n >= size ? 0 : size - n), std::nullopt});
    } else {
      asked.push_back({parse_saturating(a),
                       b.empty() ? std::nullopt : std::optional<u64>(parse_saturating(b))});
    }
  }
  if (asked.empty()) return RangeError{400, "Range header: range must be requested"};
  // One range starting past the end decides the whole header, and this runs before the order
  // check: "2000-1" on 1000 bytes is 416, not 400. For an empty file every start fails here, so
  // size - 1 below cannot wrap.
  for (const auto& r : asked) {
    if (r.first >= size) return RangeError{416, {}};
  }
  for (const auto& r : asked) {
    if (r.last && r.first > *r.last) {
      return RangeError{400, "Range header: start must be less than end"};
    }
  }
  std::vector<ByteRange> ranges;
  // An open or too large end is cut to the last byte: "900-5000" on 1000 bytes becomes 900-999.
  for (const auto& r : asked) ranges.push_back({r.first, std::min(r.last.value_or(size - 1), size - 1)});
  // The merge below looks only at the last range it kept, which is enough only when starts are in
  // ascending order.
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& x, const ByteRange& y) { return x.first < y.first; });
  std::vector<ByteRange> merged;
  for (const auto& r : ranges) {
    // The + 1 joins neighbours: 0-99 and 100-199 become 0-199, while 0-99 and 101-199 stay apart.
    // It cannot overflow, since each end is below the size.
    if (!merged.empty() && r.first <= merged.back().last + 1) {
      // max keeps the longer end when one range lies inside another: 0-499 followed by 100-200
      // stays 0-499.
      merged.back().last = std::max(merged.back().last, r.last);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

std::string content_range(const ByteRange& r, u64 size) {
  return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
         std::to_string(size);
}

FilePlan text_plan(int status, std::string reason, HeaderList extra) {
  FilePlan plan;
  plan.status = status;
  plan.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  for (auto& h : extra) plan.headers.push_back(std::move(h));
  // The length has to be read before the text is moved into the body.
  plan.headers.emplace_back("content-length", std::to_string(reason.size()));
  plan.content_length = reason.size();
  if (!reason.empty()) plan.body.emplace_back(std::move(reason));
  return plan;
}

}  // namespace

std::optional<FileInfo> stat_file(const std::filesystem::path& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileInfo info;
  info.path = path;
  info.size = static_cast<u64>(st.st_size);
  const auto since_epoch = std::chrono::seconds{st.st_mtim.tv_sec} +
                           std::chrono::nanoseconds{st.st_mtim.tv_nsec};
  info.mtime = system_clock::time_point{
      std::chrono::duration_cast<system_clock::duration>(since_epoch)};
  return info;
}

// Both numbers are in hex: a file of 255 bytes modified one second after the epoch gets
// "3b9aca00-ff", quotes included.
std::string file_etag(const FileInfo& info) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      info.mtime.time_since_epoch()).count();
  return "\"" + hex(static_cast<u64>(ns)) + "-" + hex(info.size) + "\"";
}

std::string content_disposition(std::string_view disposition, std::string_view name) {
  const std::string quoted = text::percent_encode(name, "/");
  // A name that encoding leaves unchanged goes between plain quotes; any other is sent in its
  // encoded form.
  if (quoted != name) return std::string(disposition) + "; filename*=utf-8''" + quoted;
  return std::string(disposition) + "; filename=\"" + std::string(name) + "\"";
}

FilePlan plan_file_reply(const FileInfo& info, const RequestHeaders& request,
                         const FileReplyOptions& options) {
  const bool head = text::iequals_ascii(request.method, "HEAD");
  // Any status but 200 switches off both the 304 and the range branch, as does any method but GET
  // and HEAD.
  const bool conditional = options.status == 200 &&
                           (head || text::iequals_ascii(request.method, "GET"));
  const std::string etag = file_etag(info);
  const std::string last_modified = http_date(info.mtime);

  std::string type = options.content_type;
  // The first source that gives a type wins: the caller's option, the download name, then the
  // path. The last falls back to text/plain, so the type is never empty from here on.
  if (type.empty() && options.download_name) type = guess_content_type(*options.download_name);
  if (type.empty()) type = content_type_for_name(info.path.string());
  type = with_text_charset(type);

  FilePlan plan;
  // HEAD goes through the same planning as GET and loses only the body at the end, so its headers
  // and content_length still tell the size a GET would have.
  auto finish = [&](FilePlan p) {
    if (head) p.body.clear();
    return p;
  };

  if (conditional) {
    bool not_modified = false;
    // A sent If-None-Match shuts out If-Modified-Since even when no tag matches.
    if (request.if_none_match) {
      not_modified = none_match_hits(*request.if_none_match, etag);
    } else if (request.if_modified_since) {
      const auto since = parse_http_date(*request.if_modified_since);
      // Last-Modified went out in whole seconds, so the file's time is floored as well. A file
      // changed at 10:00:00.7 would otherwise look newer than the 10:00:00 the client sends back.
      // A date that cannot be read counts as modified.
      not_modified = since && *since >= std::chrono::floor<std::chrono::seconds>(info.mtime);
    }
    if (not_modified) {
      plan.status = 304;
      plan.headers.emplace_back("etag", etag);
      return plan;
    }
  }

  // This has to stay the first header: the multipart branch below overwrites the front entry with
  // its own type.
  plan.headers.emplace_back("content-type", type);
  plan.headers.emplace_back("accept-ranges", "bytes");
  if (options.download_name) {
    plan.headers.emplace_back("content-disposition",
                              content_disposition(options.disposition, *options.download_name));
  }
  auto add_validators = [&](FilePlan& p) {
    p.headers.emplace_back("last-modified", last_modified);
    p.headers.emplace_back("etag", etag);
  };

  // If-Range is compared as exact text, so a date counts only in the very form http_date writes,
  // and a tag with W/ in front does not match.
  const bool use_range =
      conditional && request.range &&
      (!request.if_range || *request.if_range == etag || *request.if_range == last_modified);
  if (!use_range) {
    plan.status = options.status;
    plan.headers.emplace_back("content-length", std::to_string(info.size));
    add_validators(plan);
    plan.content_length = info.size;
    // An empty file gets no span, so the body stays empty.
    if (info.size > 0) plan.body.emplace_back(FileSpan{0, info.size});
    return finish(std::move(plan));
  }

  auto parsed = parse_ranges(*request.range, info.size);
  if (auto* err = std::get_if<RangeError>(&parsed)) {
    if (err->status == 416) {
      // Error replies start from a fresh plan, so the file's type, disposition and validators
      // gathered above do not go out with them.
      return finish(text_plan(416, {}, {{"content-range", "bytes */" + std::to_string(info.size)}}));
    }
    return finish(text_plan(err->status, std::move(err->reason), {}));
  }
  const auto& ranges = std::get<std::vector<ByteRange>>(parsed);
  plan.status = 206;
  if (ranges.size() == 1) {
    const ByteRange& r = ranges.front();
    const u64 length = r.last - r.first + 1;
    plan.headers.emplace_back("content-range", content_range(r, info.size));
    plan.headers.emplace_back("content-length", std::to_string(length));
    add_validators(plan);
    plan.content_length = length;
    plan.body.emplace_back(FileSpan{r.first, length});
    return finish(std::move(plan));
  }

  const std::string boundary = ids::random_hex(16);
  // The file's own type moves into each part's header, and the outer type names the boundary that
  // splits them.
  plan.headers.front().second = "multipart/byteranges; boundary=" + boundary;
  u64 total = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const ByteRange& r = ranges[i];
    // Each later delimiter begins with a line break that ends the file bytes before it; the first
    // part has nothing before it and so has none.
    std::string head_text = (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Type: " + type +
                            "\r\nContent-Range: " + content_range(r, info.size) + "\r\n\r\n";
    // Counts the framing as well as the file bytes, before head_text is moved away. For 0-99 and
    // 200-299 the total is 200 plus both part headers and the tail. A count that differs from the
    // bytes sent would break the reply's framing.
    total += head_text.size() + (r.last - r.first + 1);
    plan.body.emplace_back(std::move(head_text));
    plan.body.emplace_back(FileSpan{r.first, r.last - r.first + 1});
  }
  std::string tail = "\r\n--" + boundary + "--\r\n";
  total += tail.size();
  plan.body.emplace_back(std::move(tail));
  plan.headers.emplace_back("content-length", std::to_string(total));
  add_validators(plan);
  plan.content_length = total;
  return finish(std::move(plan));
}

}  // namespace morvat::http
