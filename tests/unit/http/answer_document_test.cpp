// Documents of outside answers read whole: counted before they are parsed, refused past their
// value bound with a TooLarge failure that names it; what a reply echoes of one.
#include "http/answer_document.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"

namespace morvat::http {
namespace {

// A list of `n` values in all ("[0,0,...]": the list and n - 1 zeros).
std::string values(std::size_t n) {
  std::string text = "[0";
  for (std::size_t i = 2; i < n; ++i) text += ",0";
  return text + "]";
}

ClientResponse answer_of(std::string body) {
  ClientResponse r;
  r.status = 200;
  r.url = "http://h/x?key=secret";
  r.body = std::move(body);
  return r;
}

// Every way an answer's document is read, at its bound and one value past it.
TEST(AnswerDocument, EveryReaderCountsBeforeItParses) {
  using Reader = std::function<void(std::string, std::size_t)>;
  const struct {
    const char* name;
    Reader read;
  } readers[] = {
      {"parse_answer of a text", [](std::string t, std::size_t b) { parse_answer(t, "http://h/x", b); }},
      {"parse_answer of an answer", [](std::string t, std::size_t b) { parse_answer(answer_of(std::move(t)), b); }},
      {"take_answer", [](std::string t, std::size_t b) { take_answer(answer_of(std::move(t)), b); }},
      {"view_answer", [](std::string t, std::size_t b) { view_answer(answer_of(std::move(t)), b, [](const json::View&) {}); }},
      {"ClientResponse::json", [](std::string t, std::size_t) { answer_of(std::move(t)).json(); }},
  };
  for (const auto& r : readers) {
    const std::size_t bound = std::string(r.name) == "ClientResponse::json" ? kControlAnswerValues : 1000;
    EXPECT_NO_THROW(r.read(values(bound), bound)) << r.name;
    try {
      r.read(values(bound + 1), bound);
      ADD_FAILURE() << r.name << " read past its bound";
    } catch (const TooManyValues& e) {
      EXPECT_EQ(e.kind(), ClientError::Kind::TooLarge) << r.name;
      EXPECT_EQ(e.bound(), bound) << r.name;
      EXPECT_EQ(passed_bound(e, kResultDocumentBytes), std::to_string(bound) + " 个值") << r.name;
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();  // the URL redacted
    }
  }
  // A text that is no JSON fails as json::parse does; ClientResponse::json keeps its own failure.
  EXPECT_THROW(parse_answer("[1,", "", 10), json::ParseError);
  EXPECT_THROW(take_answer(answer_of("{"), 10), json::ParseError);
  EXPECT_THROW(answer_of("{").json(), ClientError);
  // A picture's text is one value, however long.
  const std::string picture(3 << 20, 'A');
  EXPECT_EQ(take_answer(answer_of(R"({"b64_json": ")" + picture + R"("})"), 2)["b64_json"], picture);
}

TEST(AnswerDocument, RefusalsNameTheBoundPassed) {
  const ClientError bytes(ClientError::Kind::TooLarge, "http://h/", "reply larger than 67108864 bytes");
  const struct {
    std::uint64_t max_bytes;
    const char* named;
  } rows[] = {{kResultDocumentBytes, "64 MiB"}, {kCatalogueAnswerBytes, "16 MiB"}, {kVersionFileBytes, "4 KiB"},
              {1000, "1000 字节"}, {(1 << 20) + 1024, "1025 KiB"}};
  for (const auto& row : rows) {
    EXPECT_EQ(passed_bound(bytes, row.max_bytes), row.named);
    EXPECT_EQ(bytes_bound(row.max_bytes), row.named);
  }
}

// The value bounds by kind, as docs/architecture.md lists them.
TEST(AnswerDocument, ValueBoundsAreWhatTheDocsSay) {
  const struct {
    const char* kind;
    std::size_t bound;
    std::size_t documented;
  } kinds[] = {
      {"control answer", kControlAnswerValues, 250'000},   {"catalogue", kCatalogueAnswerValues, 1'000'000},
      {"chat answer", kChatAnswerValues, 1'000'000},       {"result document", kResultDocumentValues, 1'000'000},
      {"node catalogue", kNodeCatalogueValues, 4'000'000}, {"image answer", kImageAnswerValues, 1'000'000},
  };
  for (const auto& k : kinds) EXPECT_EQ(k.bound, k.documented) << k.kind;
}

TEST(AnswerDocument, AnEchoKeepsAWholeDocumentOnlyWithinItsBound) {
  const Json small = {{"code", 0}, {"msg", "ok"}, {"data", Json::array({{{"fileUrl", "u"}}})}};
  EXPECT_EQ(echoed_answer(small), small);
  Json large = small;
  large["data"] = Json::array();
  for (int i = 0; i < 2000; ++i) large["data"].push_back({{"fileUrl", std::string(600, 'u')}});
  // Past the bound: the members that are neither list nor object, as far as they fit.
  EXPECT_EQ(echoed_answer(large), Json({{"code", 0}, {"msg", "ok"}}));
  EXPECT_EQ(echoed_answer(large, 1 << 21), large);
  Json long_text = {{"code", 805}, {"msg", std::string(2 << 20, 'm')}, {"data", nullptr}};
  EXPECT_EQ(echoed_answer(long_text), Json({{"code", 805}, {"data", nullptr}}));
  EXPECT_EQ(echoed_answer(Json::array({std::string(2 << 20, 'x')})), Json());
  EXPECT_EQ(echoed_answer(Json("short")), Json("short"));
}

}  // namespace
}  // namespace morvat::http
