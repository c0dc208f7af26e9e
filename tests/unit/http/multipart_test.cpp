/*
 * Feeds hand-built request bodies to parse_form and checks the Form it returns or the Error it
 * throws. Small helpers assemble parts around one fixed boundary, so a test states only the
 * headers and data that matter. Parts with a filename become files and the others become fields,
 * each kept in body order, and find_field and files_named look them up by name. The remaining
 * tests cover count and size limits, malformed input, url-encoded forms and long boundaries.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "http/error.hpp"
#include "http/multipart.hpp"

namespace morvat::http {
namespace {

// The boundary here must stay the same as the one written out in part() and body_of(), or the
// bodies no longer parse.
constexpr const char* kType = "multipart/form-data; boundary=XyZ";

// One part: its header lines (without the blank line) and its data.
std::string part(const std::string& headers, const std::string& data) {
  // The CR LF after the data belongs to the next delimiter, not to the data, so the parser must
  // leave it out of the value.
  return "--XyZ\r\n" + headers + "\r\n\r\n" + data + "\r\n";
}
// Adds the closing delimiter; without it the parser treats the body as cut off.
std::string body_of(const std::string& parts) { return parts + "--XyZ--\r\n"; }

std::string text_part(const std::string& name, const std::string& value) {
  return part("Content-Disposition: form-data; name=\"" + name + "\"", value);
}
// An empty filename is still written out, which is what makes the parser see a file and not a text
// field.
std::string file_part(const std::string& name, const std::string& filename,
                      const std::string& data) {
  return part("Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
                  "\"\r\nContent-Type: image/png",
              data);
}

std::string repeat(int n, const std::function<std::string(int)>& make) {
  std::string out;
  for (int i = 0; i < n; ++i) out += make(i);
  return out;
}

TEST(Multipart, TextAndFileParts) {
  // The data contains a line that starts with the boundary but goes on with other text. The parser
  // must check what follows the boundary before it ends the part.
  const std::string binary("\x89PNG\r\n--XyZ-not-a-boundary\r\n\0\xff", 27);
  const std::string body =
      "preamble is ignored\r\n" +
      body_of(text_part("prompt", "一把椅子") +
              file_part("files", "a.png", binary) +
              file_part("files", "", "") +
              part("content-disposition: form-data; name=files; "
                   "filename*=UTF-8''%E6%A4%85%E5%AD%90.png",
                   "x") +
              part("Content-Disposition: form-data; name=\"empty\"", "")) +
      "epilogue is ignored";
  // The form's file contents point into body, so body has to be a named string that outlives the
  // form.
  const Form form = parse_form(kType, body);

  ASSERT_EQ(form.fields.size(), 2u);
  EXPECT_EQ(form.fields[0].name, "prompt");
  EXPECT_EQ(form.fields[0].value, "一把椅子");
  EXPECT_EQ(form.fields[1].value, "");

  ASSERT_EQ(form.files.size(), 3u);
  EXPECT_EQ(form.files[0].field_name, "files");
  EXPECT_EQ(form.files[0].filename, "a.png");
  EXPECT_EQ(form.files[0].content_type, "image/png");
  EXPECT_EQ(form.files[0].content, binary);
  EXPECT_EQ(form.files[1].filename, "");        // an empty filename still makes a file part
  EXPECT_EQ(form.files[1].content, "");
  // This part has a lower-case header name, an unquoted field name and an encoded filename, which
  // is decoded from percent form to UTF-8.
  EXPECT_EQ(form.files[2].filename, "椅子.png");
  EXPECT_EQ(form.files[2].content_type, "");
  // File content is a view into the body, not a copy.
  EXPECT_GE(form.files[0].content.data(), body.data());
  EXPECT_LE(form.files[0].content.data() + form.files[0].content.size(), body.data() + body.size());

  // The file with the empty filename is counted too, so callers have to skip it themselves if they
  // want only chosen files.
  EXPECT_EQ(files_named(form, "files").size(), 3u);
  EXPECT_TRUE(files_named(form, "prompt").empty());
  ASSERT_NE(find_field(form, "prompt"), nullptr);
  EXPECT_EQ(find_field(form, "missing"), nullptr);
}

// A semicolon inside quotes does not end the value, and a backslash escapes a quote. When both
// filename forms are present, filename* wins although it comes last. A lone byte E9 is not valid
// UTF-8, so it is read as Latin-1 and becomes é.
TEST(Multipart, HeaderParameterForms) {
  const struct {
    const char* content_type;
    std::string disposition;
    const char* name;
    const char* filename;   // nullptr: a text part
  } cases[] = {
      {"Multipart/Form-Data; boundary=\"XyZ\"", "form-data; name=\"a\"", "a", nullptr},
      {kType, "form-data; name=\"a;b\"; filename=\"x \\\"q\\\".png\"", "a;b", "x \"q\".png"},
      {kType, "form-data;name=a;filename=b.png", "a", "b.png"},
      {kType, "form-data; filename=\"old.png\"; name=\"f\"; filename*=utf-8''new%20one.png", "f",
       "new one.png"},
      {kType, "form-data; name=\"caf\xe9\"", "café", nullptr},   // Latin-1 fallback
  };
  for (const auto& c : cases) {
    const std::string body = body_of(part("Content-Disposition: " + c.disposition, "v"));
    const Form form = parse_form(c.content_type, body);
    if (c.filename) {
      ASSERT_EQ(form.files.size(), 1u) << c.disposition;
      EXPECT_EQ(form.files[0].field_name, c.name);
      EXPECT_EQ(form.files[0].filename, c.filename);
    } else {
      ASSERT_EQ(form.fields.size(), 1u) << c.disposition;
      EXPECT_EQ(form.fields[0].name, c.name);
    }
  }
}

// The limits are inclusive: 1000 fields or a text value of exactly 1 MiB pass, and one more field
// or byte fails. The size limit covers text parts and url-encoded fields, while a file part may be
// larger. A body cut off in its second part is refused as a whole, so the complete first field is
// not returned.
TEST(Multipart, LimitsAndMalformedBodies) {
  const std::string one_mib(1024 * 1024, 'a');
  const struct {
    const char* label;
    const char* content_type;
    std::string body;
    const char* detail;   // nullptr: accepted
  } cases[] = {
      {"1000 fields", kType,
       body_of(repeat(1000, [](int i) { return text_part("f" + std::to_string(i), "v"); })),
       nullptr},
      {"1001 fields", kType,
       body_of(repeat(1001, [](int i) { return text_part("f" + std::to_string(i), "v"); })),
       "Too many fields. Maximum number of fields is 1000."},
      {"1001 files", kType,
       body_of(repeat(1001, [](int) { return file_part("f", "a.png", "x"); })),
       "Too many files. Maximum number of files is 1000."},
      {"text part of 1 MiB", kType, body_of(text_part("t", one_mib)), nullptr},
      {"text part over 1 MiB", kType, body_of(text_part("t", one_mib + "b")),
       "Part exceeded maximum size of 1024KB."},
      {"file part over 1 MiB", kType, body_of(file_part("f", "a.bin", one_mib + "b")), nullptr},
      {"part without name", kType, body_of(part("Content-Disposition: form-data; filename=\"a\"", "x")),
       "The Content-Disposition header field \"name\" must be provided."},
      {"part without disposition", kType, body_of(part("Content-Type: text/plain", "x")),
       "The Content-Disposition header field \"name\" must be provided."},
      {"cut off before the closing delimiter", kType,
       text_part("a", "1") + "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; "
                              "filename=\"a.png\"\r\n\r\npartial data",
       "There was an error parsing the body"},
      {"no boundary in the body", kType, "just some text", "There was an error parsing the body"},
      {"no boundary parameter", "multipart/form-data", body_of(text_part("a", "1")),
       "There was an error parsing the body"},
      {"header line without colon", kType, body_of(part("Content-Disposition form-data", "x")),
       "There was an error parsing the body"},
      {"1001 url-encoded fields", "application/x-www-form-urlencoded",
       repeat(1001, [](int i) { return "f" + std::to_string(i) + "=v&"; }),
       "Too many fields. Maximum number of fields is 1000."},
      {"url-encoded field over 1 MiB", "application/x-www-form-urlencoded",
       "a=" + one_mib + "b", "Field exceeded maximum size of 1024KB."},
  };
  for (const auto& c : cases) {
    if (c.detail == nullptr) {
      EXPECT_NO_THROW(parse_form(c.content_type, c.body)) << c.label;
      continue;
    }
    // Each refusal must be an Error with status 400 and the exact text; an exception of another
    // type leaves this handler and fails the test.
    try {
      parse_form(c.content_type, c.body);
      ADD_FAILURE() << c.label << ": accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.status(), 400) << c.label;
      EXPECT_EQ(e.detail(), c.detail) << c.label;
    }
  }
}

// The string yields five fields: a, b, c, name[] and a again. The empty piece between the two
// ampersands is skipped, while c without an equals sign is a field with an empty value.
TEST(Multipart, UrlEncodedAndOtherContentTypes) {
  const Form form = parse_form("application/x-www-form-urlencoded; charset=utf-8",
                               "a=1&b=x+y%21&&c&name%5B%5D=%E6%A4%85&a=2");
  ASSERT_EQ(form.fields.size(), 5u);
  EXPECT_EQ(form.fields[1].value, "x y!");
  EXPECT_EQ(form.fields[2].name, "c");
  EXPECT_EQ(form.fields[2].value, "");
  EXPECT_EQ(form.fields[3].name, "name[]");
  EXPECT_EQ(form.fields[3].value, "椅");
  EXPECT_EQ(find_field(form, "a")->value, "2");   // the last one binds
  EXPECT_TRUE(form.files.empty());

  // A type that is not a form gives an empty form, not an error.
  for (const char* type : {"application/json", "", "text/plain"}) {
    const Form other = parse_form(type, "a=1");
    EXPECT_TRUE(other.fields.empty() && other.files.empty()) << type;
  }
  // An empty multipart body is accepted as a form without parts, unlike a body that has text but
  // no boundary.
  const Form empty = parse_form(kType, "");
  EXPECT_TRUE(empty.fields.empty() && empty.files.empty());
}

TEST(Multipart, BoundariesAreAtMost70CharactersLong) {
  // Over data made of its own letters, a boundary as long as a header allows made the search
  // compare the whole boundary at every byte (hours of work for one request).
  const std::string data(8u << 20, 'a');
  // 70 is the longest boundary the multipart standard allows and 71 the first one refused; 60000
  // stands for one that nearly fills a large header.
  for (const std::size_t length : {70u, 71u, 60000u}) {
    const std::string boundary(length, 'a');
    const std::string d = "--" + boundary;
    const std::string body = d + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"" +
                             "\r\n\r\n" + data + "\r\n" + d + "--\r\n";
    const std::string type = "multipart/form-data; boundary=" + boundary;
    if (length <= 70) {
      const Form form = parse_form(type, body);
      ASSERT_EQ(form.files.size(), 1u);
      // The data is made of the boundary's own letter, so an equal size shows that the part did
      // not end early.
      EXPECT_EQ(form.files[0].content.size(), data.size());
      continue;
    }
    // The body is well formed apart from its boundary's length, so that alone causes the refusal.
    try {
      parse_form(type, body);
      ADD_FAILURE() << length << ": accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(e.detail(), "There was an error parsing the body");
    }
  }
}

}  // namespace
}  // namespace morvat::http
