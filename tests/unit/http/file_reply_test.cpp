/*
 * Checks the planning of HTTP file replies without opening a file: tests hand a FileInfo, request
 * headers and sometimes options to plan_file_reply, then examine the status, headers and body
 * pieces of the FilePlan it returns. A body is a list of strings and FileSpans, and materialize()
 * joins them over ten known bytes, so a test can compare what a client would receive. The cases
 * cover content types, download names, ranges, conditional requests, HEAD and replies with another
 * status. Only the last test touches the disk, to check stat_file.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "http/file_reply.hpp"
#include "support/temp_dir.hpp"

namespace morvat::http {
namespace {

using namespace std::chrono_literals;

// Each byte equals its own offset, so an expected body such as "789" shows directly which range
// was sent.
constexpr std::string_view kContent = "0123456789";
constexpr const char* kLastModified = "Sun, 06 Nov 1994 08:49:37 GMT";

// The time is kLastModified plus half a second. HTTP dates hold whole seconds, so the extra 500 ms
// shows whether the code drops the fraction before it prints or compares the time.
FileInfo ten_bytes(const char* path = "/data/notes.txt") {
  return {path, kContent.size(), std::chrono::system_clock::time_point{784111777s + 500ms}};
}

// The method is left at its default, which the range tests rely on being one that honours Range.
RequestHeaders get_with_range(std::optional<std::string> range) {
  RequestHeaders h;
  h.range = std::move(range);
  return h;
}

// Names are compared exactly, so they must be given in lower case as the plan stores them. An
// absent header gives nullopt, which keeps it apart from one that is present but empty.
std::optional<std::string> header(const FilePlan& plan, std::string_view name) {
  for (const auto& [k, v] : plan.headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// The bytes the server would send for this plan over `content`.
std::string materialize(const FilePlan& plan, std::string_view content = kContent) {
  // substr throws for an offset past the end but silently shortens a length that runs over it, so
  // tests also check content_length, which would expose an overlong span.
  std::string out;
  for (const auto& piece : plan.body) {
    if (const auto* s = std::get_if<std::string>(&piece)) {
      out += *s;
    } else {
      const auto& span = std::get<FileSpan>(piece);
      out += content.substr(span.offset, span.length);
    }
  }
  return out;
}

// The whole header list is compared, so a header added to plain replies fails here until it is
// listed too.
TEST(FileReply, WholeFileCarriesTypeLengthAndValidators) {
  const FilePlan plan = plan_file_reply(ten_bytes(), {});
  EXPECT_EQ(plan.status, 200);
  const HeaderList expected = {{"content-type", "text/plain; charset=utf-8"},
                               {"accept-ranges", "bytes"},
                               {"content-length", "10"},
                               {"last-modified", kLastModified},
                               {"etag", file_etag(ten_bytes())}};
  EXPECT_EQ(plan.headers, expected);
  EXPECT_EQ(materialize(plan), kContent);
  EXPECT_EQ(plan.content_length, 10u);

  // The quotes belong to the tag itself: clients send it back with them, and the conditional tests
  // below match it in that form.
  const std::string etag = file_etag(ten_bytes());
  EXPECT_EQ(etag.front(), '"');
  EXPECT_EQ(etag.back(), '"');
  // One nanosecond or one byte of difference must give a new tag, although the Last-Modified text
  // would stay the same in both cases.
  FileInfo newer = ten_bytes();
  newer.mtime += 1ns;
  FileInfo longer = ten_bytes();
  longer.size += 1;
  EXPECT_NE(file_etag(newer), etag);
  EXPECT_NE(file_etag(longer), etag);
}

// An empty content type counts as not set. A download name without a known extension, such as
// "model", does not end the search: the path /b.glb then decides. If the path gives nothing
// either, the result is plain text.
TEST(FileReply, ContentTypeComesFromOptionsThenDownloadNameThenPath) {
  const struct {
    const char* type;
    std::optional<std::string> download;
    const char* path;
    const char* expected;
  } cases[] = {
      {"image/png", "a.txt", "/b.json", "image/png"},
      {"", "a.txt", "/b.json", "text/plain; charset=utf-8"},
      {"", "", "/b.json", "application/json"},
      {"", "model", "/b.glb", "model/gltf-binary"},   // nothing to guess from the name
      {"", std::nullopt, "/b.mp4", "video/mp4"},
      {"", std::nullopt, "/b.unknownext", "text/plain; charset=utf-8"},
      {"text/csv", std::nullopt, "/b.bin", "text/csv; charset=utf-8"},
  };
  for (const auto& c : cases) {
    FileReplyOptions o;
    o.content_type = c.type;
    o.download_name = c.download;
    const FilePlan plan = plan_file_reply(ten_bytes(c.path), {}, o);
    EXPECT_EQ(header(plan, "content-type"), c.expected) << c.path;
  }
}

// A simple ASCII name goes in quotes. A name with a space, a quote, a control character or
// non-ASCII text is written as UTF-8 bytes in percent form, so a CR LF in it becomes %0D%0A and
// cannot begin another header line.
TEST(FileReply, ContentDispositionQuotesOrPercentEncodesTheName) {
  const struct {
    const char* disposition;
    const char* name;
    const char* expected;
  } cases[] = {
      {"attachment", "chair-v2.png", "attachment; filename=\"chair-v2.png\""},
      {"inline", "设计 1.png", "inline; filename*=utf-8''%E8%AE%BE%E8%AE%A1%201.png"},
      {"attachment", "a\"b.txt", "attachment; filename*=utf-8''a%22b.txt"},
      {"attachment", "x\r\nSet-Cookie: a", "attachment; filename*=utf-8''x%0D%0ASet-Cookie%3A%20a"},
      {"attachment", "", "attachment; filename=\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(content_disposition(c.disposition, c.name), c.expected);

  // Setting a download name is enough to get the header, with "attachment" as the default
  // disposition; without a name the header is left out.
  FileReplyOptions o;
  o.download_name = "chair.png";
  EXPECT_EQ(header(plan_file_reply(ten_bytes(), {}, o), "content-disposition"),
            "attachment; filename=\"chair.png\"");
  EXPECT_FALSE(header(plan_file_reply(ten_bytes(), {}), "content-disposition"));
}

// Both ends of a range are inclusive: 0-3 is four bytes, and the suffix -3 starts at 10 - 3 = 7.
// An end past the file is cut to 9, but a start past it gives 416, even when another range in the
// list fits. Numbers too large for 64 bits follow the same two rules instead of wrapping. Bad
// syntax gives 400 with the reason as the body.
TEST(FileReply, SingleRanges) {
  const struct {
    const char* range;
    int status;
    const char* content_range;   // "" when absent
    const char* body;
  } cases[] = {
      {"bytes=0-3", 206, "bytes 0-3/10", "0123"},
      {"bytes=7-", 206, "bytes 7-9/10", "789"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=-50", 206, "bytes 0-9/10", "0123456789"},   // suffix longer than the file
      {"bytes=5-100", 206, "bytes 5-9/10", "56789"},
      {"bytes=4-4", 206, "bytes 4-4/10", "4"},
      {"Bytes = 2-2 ,", 206, "bytes 2-2/10", "2"},
      {"bytes=0-2,1-4", 206, "bytes 0-4/10", "01234"},    // overlapping ranges merge
      {"bytes=3-4,0-1,2-2", 206, "bytes 0-4/10", "01234"}, // touching ranges merge
      {"bytes=10-", 416, "bytes */10", ""},
      {"bytes=-0", 416, "bytes */10", ""},
      {"bytes=0-1,12-13", 416, "bytes */10", ""},
      {"bytes=99999999999999999999999-", 416, "bytes */10", ""},
      {"bytes=0-99999999999999999999999", 206, "bytes 0-9/10", "0123456789"},
      {"items=0-1", 400, "", "Only support bytes range"},
      {"bytes=", 400, "", "Range header: range must be requested"},
      {"bytes=-", 400, "", "Range header: range must be requested"},
      {"bytes=5-3", 400, "", "Range header: start must be less than end"},
      {"bytes=5-4", 400, "", "Range header: start must be less than end"},
      {"bytes0-1", 400, "", "Malformed range header."},
      {"bytes=a-b", 400, "", "Malformed range header."},
      {"bytes=+1-2", 400, "", "Malformed range header."},
      {"bytes=0-1,x", 400, "", "Malformed range header."},
  };
  for (const auto& c : cases) {
    const FilePlan plan = plan_file_reply(ten_bytes(), get_with_range(c.range));
    EXPECT_EQ(plan.status, c.status) << c.range;
    EXPECT_EQ(header(plan, "content-range").value_or(""), c.content_range) << c.range;
    EXPECT_EQ(materialize(plan), c.body) << c.range;
    // The header and the plan's own count must agree, also for error replies; a 416 has an empty
    // body and so a length of 0.
    EXPECT_EQ(header(plan, "content-length"), std::to_string(plan.content_length)) << c.range;
    EXPECT_EQ(plan.content_length, std::string_view(c.body).size()) << c.range;
    if (c.status != 206) {
      EXPECT_EQ(header(plan, "content-type"), "text/plain; charset=utf-8") << c.range;
    }
  }
}

// The ranges are asked for as 8-9 then 0-1 and come back sorted by offset. Bytes 2 to 7 lie
// between them, so they cannot merge into a single range.
TEST(FileReply, SeveralRangesMakeAnOrderedMultipartBody) {
  const FilePlan plan = plan_file_reply(ten_bytes(), get_with_range("bytes=8-,0-1"));
  ASSERT_EQ(plan.status, 206);
  const std::string type = header(plan, "content-type").value_or("");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  // The code picks the boundary itself, so the test takes it from the content type and builds the
  // expected body around it.
  const std::string b = type.substr(prefix.size());
  ASSERT_FALSE(b.empty());
  const std::string expected =
      "--" + b + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 0-1/10\r\n\r\n01"
      "\r\n--" + b + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes 8-9/10\r\n\r\n89"
      "\r\n--" + b + "--\r\n";
  EXPECT_EQ(materialize(plan), expected);
  // The length covers the delimiters and part headers as well as the four file bytes.
  EXPECT_EQ(header(plan, "content-length"), std::to_string(expected.size()));
  EXPECT_EQ(plan.content_length, expected.size());
  EXPECT_FALSE(header(plan, "content-range"));
  // The file's own bytes are sent as spans, never copied into the plan.
  EXPECT_EQ(std::get<FileSpan>(plan.body[1]), (FileSpan{0, 2}));
}

// An empty file gives a body with no pieces at all, not a span of length zero.
TEST(FileReply, EmptyFile) {
  FileInfo empty = ten_bytes();
  empty.size = 0;
  const FilePlan whole = plan_file_reply(empty, {});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(header(whole, "content-length"), "0");
  EXPECT_TRUE(whole.body.empty());
  // No byte exists to satisfy a range, so even the suffix -5, which would be cut to fit a shorter
  // file, gets 416.
  for (const char* range : {"bytes=0-", "bytes=-5", "bytes=0-0"}) {
    const FilePlan plan = plan_file_reply(empty, get_with_range(range));
    EXPECT_EQ(plan.status, 416) << range;
    EXPECT_EQ(header(plan, "content-range"), "bytes */0") << range;
  }
}

// A match lets the range through; a mismatch sends the whole file with 200, so a client never
// joins bytes of two versions. The weak form W/ fails here although If-None-Match accepts it, and
// a date one second later fails too, because dates are tested for equality, not order.
TEST(FileReply, IfRangeMustMatchTheTagOrDateExactly) {
  const std::string etag = file_etag(ten_bytes());
  const struct {
    std::string if_range;
    int status;
  } cases[] = {
      {etag, 206},
      {kLastModified, 206},
      {"\"something-else\"", 200},
      {"W/" + etag, 200},
      {"Sun, 06 Nov 1994 08:49:38 GMT", 200},
  };
  for (const auto& c : cases) {
    RequestHeaders h = get_with_range("bytes=0-1");
    h.if_range = c.if_range;
    const FilePlan plan = plan_file_reply(ten_bytes(), h);
    EXPECT_EQ(plan.status, c.status) << c.if_range;
    EXPECT_EQ(materialize(plan), c.status == 206 ? "01" : std::string(kContent)) << c.if_range;
  }
}

// Tags match in weak form, inside a list or through "*". Dates are compared in whole seconds, so
// kLastModified gives 304 even though the file is half a second newer. The three accepted date
// spellings name the same second; a date that cannot be read, or cannot exist like 31 February, is
// ignored. A 304 is decided before the range is looked at, and POST skips these conditions.
TEST(FileReply, ConditionalGet) {
  const std::string etag = file_etag(ten_bytes());
  const struct {
    const char* method;
    std::optional<std::string> if_none_match;
    std::optional<std::string> if_modified_since;
    std::optional<std::string> range;
    int status;
  } cases[] = {
      {"GET", etag, std::nullopt, std::nullopt, 304},
      {"GET", "W/" + etag, std::nullopt, std::nullopt, 304},
      {"GET", "\"other\", " + etag, std::nullopt, std::nullopt, 304},
      {"GET", "*", std::nullopt, std::nullopt, 304},
      {"GET", "\"other\"", std::nullopt, std::nullopt, 200},
      // If-None-Match decides alone when present.
      {"GET", "\"other\"", "Sun, 06 Nov 2050 08:49:37 GMT", std::nullopt, 200},
      {"GET", std::nullopt, kLastModified, std::nullopt, 304},
      {"GET", std::nullopt, "Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt, 304},
      {"GET", std::nullopt, "Sun Nov  6 08:49:37 1994", std::nullopt, 304},
      {"GET", std::nullopt, "Sun, 06 Nov 1994 08:49:36 GMT", std::nullopt, 200},
      {"GET", std::nullopt, "not a date", std::nullopt, 200},
      {"GET", std::nullopt, "Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt, 200},
      {"HEAD", etag, std::nullopt, std::nullopt, 304},
      {"GET", etag, std::nullopt, "bytes=0-1", 304},
      {"POST", etag, kLastModified, std::nullopt, 200},
  };
  for (const auto& c : cases) {
    RequestHeaders h;
    h.method = c.method;
    h.if_none_match = c.if_none_match;
    h.if_modified_since = c.if_modified_since;
    h.range = c.range;
    const FilePlan plan = plan_file_reply(ten_bytes(), h);
    const std::string label = std::string(c.method) + " " + c.if_none_match.value_or("-") + " " +
                              c.if_modified_since.value_or("-");
    EXPECT_EQ(plan.status, c.status) << label;
    // A 304 has no body, and a content-length of 0 could be taken for the size of the file, so the
    // header is left out. The tag stays, so the client knows which copy is still valid.
    if (plan.status == 304) {
      EXPECT_TRUE(plan.body.empty()) << label;
      EXPECT_FALSE(header(plan, "content-length")) << label;
      EXPECT_EQ(header(plan, "etag"), etag) << label;
    }
  }
}

// The headers are those a GET would get, so content-length describes the bytes that are not sent.
TEST(FileReply, HeadKeepsLengthsButSendsNoBody) {
  RequestHeaders h;
  h.method = "HEAD";
  const FilePlan whole = plan_file_reply(ten_bytes(), h);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(header(whole, "content-length"), "10");
  EXPECT_TRUE(whole.body.empty());

  // Ranges count for HEAD as well: 0-3 gives 206 and a length of 4.
  h.range = "bytes=0-3";
  const FilePlan part = plan_file_reply(ten_bytes(), h);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(header(part, "content-length"), "4");
  EXPECT_TRUE(part.body.empty());
}

// With status 200 the "*" would give 304, and without it the range would give 206. A page sent for
// an error must arrive whole under its own status, so both headers are ignored.
TEST(FileReply, AnotherStatusSendsTheWholeFileIgnoringRangesAndConditions) {
  RequestHeaders h = get_with_range("bytes=0-1");
  h.if_none_match = "*";
  FileReplyOptions o;
  o.status = 404;
  const FilePlan plan = plan_file_reply(ten_bytes("/static/404.html"), h, o);
  EXPECT_EQ(plan.status, 404);
  EXPECT_EQ(materialize(plan), kContent);
  EXPECT_EQ(header(plan, "content-type"), "text/html; charset=utf-8");
  EXPECT_FALSE(header(plan, "content-range"));
}

TEST(FileReply, StatFileReadsRegularFilesOnly) {
  test::TempDir dir;
  const auto file = dir.write("a/clip.mp4", "12345");
  const auto info = stat_file(file);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 5u);
  EXPECT_EQ(info->path, file);
  // The margin leaves room for coarse file times, while a time converted from a clock with another
  // epoch would be off by far more. Taking the absolute value catches an error in either
  // direction.
  const auto age = std::chrono::system_clock::now() - info->mtime;
  EXPECT_LT(std::chrono::abs(age), std::chrono::hours(1));
  // The folder exists, since the clip was written into it, so this shows that a directory is
  // refused just like a missing path.
  EXPECT_FALSE(stat_file(dir / "a"));
  EXPECT_FALSE(stat_file(dir / "missing.mp4"));
}

}  // namespace
}  // namespace morvat::http
