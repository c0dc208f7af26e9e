/*
 * Checks the gate a JSON request body passes on its way to the cloud, and the records kept about
 * it. commercial_proxy_json_body tests the content type, then the parsing, then that the value is
 * an object; it yields either a re-encoded body to forward or a refusal. The helper check folds
 * both into an Outcome. pre_send_fields describes an accepted body for the log and needs both the
 * parsed object and the exact text being sent.
 */
#include "cloud/request_body.hpp"

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "log_capture.hpp"

namespace morvat::cloud {
namespace {

// Status 200 is this test's own mark for a forwarded body; a refusal brings its real status and
// code and leaves forward empty.
struct Outcome {
  int status = 0;
  std::string code;
  std::string forward;
};

Outcome check(test::LogCapture& c, std::string_view path, std::string_view body,
              std::string_view type = "application/json") {
  ProxyBody r = commercial_proxy_json_body(path, body, type, c.log);
  // Exactly one of the two must be set; the return below reads forward once there is no refusal.
  EXPECT_NE(r.forward.has_value(), r.refusal.has_value());
  if (r.refusal) return {r.refusal->status, json::parse(r.refusal->body)["code"].get<std::string>(), ""};
  return {200, "", *r.forward};
}

TEST(ProxyRequestBody, RefusalsAndReEncoding) {
  // An octal escape takes at most three digits, so \0001 is a zero byte followed by the character
  // 1.
  static constexpr char kUtf16[] = "{\0\"\0a\0\"\0:\0001\0}\0";  // {"a":1} in UTF-16LE
  // The length is given because the text is full of zero bytes; the minus 1 leaves out the
  // terminator of the literal.
  const std::string utf16(kUtf16, sizeof kUtf16 - 1);
  const struct {
    const char* path;
    std::string body;
    const char* type;
    int status;
    const char* result;  // the code of a refusal, else the forwarded body
  } cases[] = {
      {"auth/login", R"({"a":1})", "Application/JSON; Charset=UTF-8", 200, R"({"a":1})"},
      {"auth/login", R"({"a":1})", "text/plain", 415, "LOCAL_JSON_CONTENT_TYPE_INVALID"},
      {"auth/login", R"({"a":1})", "", 415, "LOCAL_JSON_CONTENT_TYPE_INVALID"},
      {"me/usage", "", "application/json", 400, "LOCAL_JSON_PARSE_FAILED"},
      {"me/usage", "\xEF\xBB\xBF{}", "application/json", 400, "LOCAL_JSON_PARSE_FAILED"},
      {"me/usage", utf16, "application/json", 400, "LOCAL_JSON_PARSE_FAILED"},
      {"me/usage", "{} x", "application/json", 400, "LOCAL_JSON_PARSE_FAILED"},
      {"me/usage", "{\"a\": \"\xff\"}", "application/json", 400, "LOCAL_JSON_PARSE_FAILED"},
      {"me/usage", std::string(600, '[') + std::string(600, ']'), "application/json", 400,
       "LOCAL_JSON_PARSE_FAILED"},  // nested too deep
      {"me/usage", "[1]", "application/json", 400, "LOCAL_JSON_OBJECT_REQUIRED"},
      {"me/usage", "7", "application/json", 400, "LOCAL_JSON_OBJECT_REQUIRED"},
      {"me/usage", "null", "application/json", 400, "LOCAL_JSON_OBJECT_REQUIRED"},
      {"me/usage", "{ \"n\" : \"\\u4e2d\" ,\n \"q\": \"a\\\"b\" }", "application/json", 200,
       "{\"n\":\"中\",\"q\":\"a\\\"b\"}"},
      {"me/usage", R"({"k":1,"j":2,"k":3})", "application/json", 200, R"({"k":3,"j":2})"},
      // 2^70 and its negative are passed on digit for digit, not rounded through a double.
      {"me/usage", R"({"n":1180591620717411303424,"m":[-1180591620717411303424]})", "application/json", 200,
       R"({"n":1180591620717411303424,"m":[-1180591620717411303424]})"},
      {"/auth/login", R"({"u":"x","device":"pc"})", "application/json", 200, R"({"u":"x"})"},
      {"auth/login", R"({"device":null})", "application/json", 200, "{}"},
      {"auth/login", R"({"device":{"id":"pc"}})", "application/json", 200, R"({"device":{"id":"pc"}})"},
      {"auth/register", R"({"device":"pc"})", "application/json", 200, R"({"device":"pc"})"},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    const Outcome o = check(log, c.path, c.body, c.type);
    EXPECT_EQ(o.status, c.status) << c.body;
    EXPECT_EQ(c.status == 200 ? o.forward : o.code, c.result) << c.body;
  }
}

// Names and lengths are enough to follow a request, so the password sent in the first call must
// appear in no line.
TEST(ProxyRequestBody, RecordsCarryNamesAndSizesNeverValues) {
  test::LogCapture c;
  check(c, "/auth/login", R"({"password": "hunter2", "device": "pc", "b": 1})");
  check(c, "x", "[1]");
  check(c, "x", "{", "");
  check(c, "x", "{", "application/json");
  const auto r = c.records();
  // Four calls give five records, since the login writes one for the dropped device and one for
  // the parsed request.
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].dump(), R"({"event":"DEVICE_FIELD_OMITTED","path":"auth/login","content_type":"application/json","body_length":47,"json_parse_ok":true,"field_names":["b","device","password"],"reason":"DEVICE_FIELD_NOT_OBJECT"})");
  // The body had 47 bytes and 28 are forwarded, after the blanks and the device member are gone.
  // field_names is sorted and still lists device, because it describes what was received.
  EXPECT_EQ(r[1].dump(), R"({"event":"REQUEST_PARSED","path":"auth/login","content_type":"application/json","body_length":47,"forwarded_body_length":28,"json_parse_ok":true,"field_names":["b","device","password"]})");
  // The list parsed well, so json_parse_ok is true although the request is refused; it has no
  // member names to report.
  EXPECT_EQ(r[2].dump(), R"({"event":"REQUEST_REJECTED","path":"x","content_type":"application/json","body_length":3,"json_parse_ok":true,"field_names":[],"reason":"JSON_OBJECT_REQUIRED"})");
  // This body is broken as well, but the missing content type is found first and gives the reason.
  EXPECT_EQ(r[3]["content_type"], "(missing)");
  EXPECT_EQ(r[3]["reason"], "CONTENT_TYPE_INVALID");
  EXPECT_EQ(r[4]["reason"], "JSON_PARSE_FAILED");
  EXPECT_EQ(r[4]["json_parse_ok"], false);
  for (const std::string& line : c.lines) EXPECT_EQ(line.find("hunter2"), std::string::npos);
}

// Values are trimmed and put in upper case, and a number counts as text, so 2 becomes "2". The 60
// letters of feature, "a-b" and -1 do not qualify and are left out, though field_names still shows
// all six names. The words come in an order of their own, not in that of the body.
TEST(ProxyRequestBody, PreSendRecordKeepsOnlyQualifyingCapabilityWords) {
  const std::string forward =
      R"({"skill":"true_upscale","feature":")" + std::string(60, 'A') +
      R"(","task_type":" image_edit ","event_type":"a-b","capability":2,"video_type":-1})";
  const Json object = json::parse(forward);
  const LogFields fields = pre_send_fields("client/generate", object, forward);
  Json record = Json::object();
  for (const auto& [name, value] : fields) record[name] = value;
  // content_length is text and body_byte_length a number, both from the size of the forwarded
  // text; the hash covers that same text.
  EXPECT_EQ(record.dump(),
            R"({"path":"client/generate","content_type":"application/json; charset=utf-8","content_length":")" +
                std::to_string(forward.size()) + R"(","body_byte_length":)" + std::to_string(forward.size()) +
                R"(,"utf8_decode_success":true,"json_parse_ok":true,"top_level_type":"object","field_names":["capability","event_type","feature","skill","task_type","video_type"],"capability_tokens":{"capability":"2","task_type":"IMAGE_EDIT","skill":"TRUE_UPSCALE"},"body_sha256":")" +
                crypto::sha256_hex(forward) + R"(","transfer_encoding":"not-set"})");
  // The blank inside "a b" disqualifies it, and with no word left the capability_tokens field is
  // absent, not empty.
  const Json plain = json::parse(R"({"a":1.5,"skill":"a b"})");
  for (const auto& [name, value] : pre_send_fields("x", plain, plain.dump()))
    EXPECT_NE(name, "capability_tokens");
}

}  // namespace
}  // namespace morvat::cloud
