/*
 * Runs the ComfyUI helpers against a fake HTTP server, and checks the parsing of node outputs on
 * literal JSON. The server tests use a fixture whose routes each stand for one kind of answer:
 * good, missing, failed, malformed, too large or too slow. Requests are recorded by the fake, so a
 * test can check both what a helper returned and what it asked for. The parsing tests need no
 * server.
 */
#include "helpers/comfy_outputs.hpp"

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "free_port.hpp"
#include "support/fake_upstream.hpp"

namespace morvat::helpers {
namespace {

using namespace std::chrono_literals;

Json J(const char* text) { return json::parse(text); }

std::string address_of(const test::FakeUpstream& fake) { return "127.0.0.1:" + std::to_string(fake.port()); }

// The product's 0.5 s probe time-out, widened so that a loaded test machine cannot turn a present
// image into a miss.
constexpr auto kProbe = 5s;

// Gives each test its own fake server and client, since GoogleTest builds a new fixture object per
// test. Request counts therefore start at zero. Members are destroyed in reverse order, so the
// client goes before the server it talks to.
class ComfyServer : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.get("/view", [](const httplib::Request& req, httplib::Response& res) {
      // Only this name is missing. Any other name gets a 100000-byte body, so a present image is
      // never mistaken for an empty answer.
      if (req.get_param_value("filename") == "missing.png") {
        res.status = 404;
        return;
      }
      res.set_content(std::string(100000, 'p'), "image/png");
    });
    fake.get("/history/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ok": {"outputs": {"9": {"images": []}}}})", "application/json");
    });
    fake.get("/history/boom", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      // The body is valid JSON on purpose: the empty result in the test must come from status 500,
      // not from a failed parse.
      res.set_content(R"({"error": 1})", "application/json");
    });
    fake.get("/history/html", [](const httplib::Request&, httplib::Response& res) {
      // The opposite case to the failed status: the request succeeds but the body cannot be
      // parsed.
      res.set_content("<html></html>", "text/html");
    });
    fake.get("/history/huge", [](const httplib::Request&, httplib::Response& res) {
      // Declared past the bound; what is sent of it never matters.
      res.set_content_provider(http::kResultDocumentBytes + 1, "application/json",
                               [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 const std::string piece(64 << 10, ' ');
                                 return sink.write(piece.data(), piece.size());
                               });
    });
    // Within its bytes, past its values: an entry beside a million zeros.
    fake.get("/history/many", [](const httplib::Request&, httplib::Response& res) {
      std::string entry = R"({"many": {"outputs": {}, "pad": [0)";
      // The array opens with one zero and gains kResultDocumentValues more, so its elements alone
      // exceed the bound by one. At two bytes each, a million of them take about 2 MB, far below
      // the 64 MiB byte bound, so only the value count can refuse it.
      for (std::size_t i = 0; i < http::kResultDocumentValues; ++i) entry += ",0";
      res.set_content(entry + "]}}", "application/json");
    });
    fake.get("/history/slow", [this](const httplib::Request&, httplib::Response& res) {
      // Holds the answer back well beyond the 300 ms that the history test allows, so the client's
      // time-out is what ends the call.
      fake.wait_for_stop(10s);
      res.set_content("{}", "application/json");
    });
  }

  test::FakeUpstream fake;
  http::Client client;
};

TEST_F(ComfyServer, ImageProbeStopsAtTheFirstMiss) {
  // An empty list counts as present, and the zero request count shows that it is decided without
  // asking the server.
  EXPECT_TRUE(check_images_exist(client, address_of(fake), {}, kProbe));
  EXPECT_EQ(fake.request_count(), 0u);

  EXPECT_TRUE(check_images_exist(client, address_of(fake), {"a.png", "b.png"}, kProbe));
  // The call above has already recorded its own requests, so they are cleared before the next
  // count.
  fake.clear_requests();
  EXPECT_FALSE(check_images_exist(client, address_of(fake), {"a.png", "missing.png", "c.png"}, kProbe));
  // One request for "a.png" and one for "missing.png". "c.png" is not asked for, because the first
  // miss settles the result.
  EXPECT_EQ(fake.request_count(), 2u);
}

TEST_F(ComfyServer, ImageProbeEncodesNames) {
  check_images_exist(client, address_of(fake), {"my img 1.png"}, kProbe);
  // A blank must become %20, while the slash of a subfolder name stays as it is.
  EXPECT_EQ(fake.last().target, "/view?filename=my%20img%201.png&type=input");
  check_images_exist(client, address_of(fake), {"sub/a.png"}, kProbe);
  EXPECT_EQ(fake.last().target, "/view?filename=sub/a.png&type=input");
}

TEST_F(ComfyServer, HistoryIsTheAnswerOrEmpty) {
  EXPECT_EQ(get_comfy_history(client, address_of(fake), "ok"), J(R"({"ok": {"outputs": {"9": {"images": []}}}})"));
  EXPECT_EQ(get_comfy_history(client, address_of(fake), "boom"), Json::object());
  EXPECT_EQ(get_comfy_history(client, address_of(fake), "html"), Json::object());
  // A time-out gives the same empty object as a failed or malformed answer, so the caller cannot
  // tell these cases apart by the result.
  EXPECT_EQ(get_comfy_history(client, address_of(fake), "slow", 300ms), Json::object());
  // An answer past its bound would be the same at every poll: the run ends on it.
  const struct {
    const char* id;
    const char* said;
  } refused[] = {{"huge", "ComfyUI 的历史记录过大：超过 64 MiB"}, {"many", "ComfyUI 的历史记录过大：超过 1000000 个值"}};
  for (const auto& row : refused) {
    try {
      get_comfy_history(client, address_of(fake), row.id);
      // Reached only if no exception was thrown. Without it a helper that accepted the oversized
      // answer would pass unnoticed.
      ADD_FAILURE() << row.id << " read";
    } catch (const ComfyHistoryTooLarge& e) {
      EXPECT_STREQ(e.what(), row.said);
    }
  }
}

// Connection failures must be reported through the return value, false or an empty object, because
// a throw would fail the test.
TEST(ComfyUnreachable, ProbeAndHistoryFailQuietly) {
  std::string address = "127.0.0.1:" + std::to_string(testing_support::unused_port());
  http::Client client;
  EXPECT_FALSE(check_images_exist(client, address, {"a.png"}));
  EXPECT_EQ(get_comfy_history(client, address, "x"), Json::object());
}

TEST(ComfyFileItems, SkipsTextKeysAndNamelessItems) {
  Json node = J(R"({
    "images": [{"filename": "a.png", "type": "output"}, {"filename": ""}, "text"],
    "audio": {"filename": "s.flac"},
    "text": [{"filename": "t.txt"}],
    "gifs": [{"name": "x"}, 5]
  })");
  auto entries = collect_comfy_file_items(node);
  // ASSERT stops the test here on a wrong size, since the lines below index both entries.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].key, "images");
  EXPECT_EQ(entries[0].item, J(R"({"filename": "a.png", "type": "output"})"));
  // "audio" holds a single object rather than a list and still yields one entry. The "text" item
  // is left out although it has a filename.
  EXPECT_EQ(entries[1].key, "audio");
  EXPECT_EQ(entries[1].item, J(R"({"filename": "s.flac"})"));
  EXPECT_TRUE(collect_comfy_file_items(Json(nullptr)).empty());
}

TEST(ComfyTextValues, FixedKeyOrderAndNames) {
  auto pairs = [](const Json& node) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& v : comfy_text_values_from_output(node)) out.emplace_back(v.text, v.filename);
    return out;
  };
  using P = std::vector<std::pair<std::string, std::string>>;
  // "text" comes first although "caption" is written first, so the order does not follow the
  // document. The default file name is the key plus ".txt".
  EXPECT_EQ(pairs(J(R"({"caption": "c", "text": "t"})")), (P{{"t", "text.txt"}, {"c", "caption.txt"}}));
  // Blank strings and null are dropped, the number 5 becomes text, and " hi " keeps its blanks.
  EXPECT_EQ(pairs(J(R"({"text": ["hello", "  ", null, 5, " hi "]})")),
            (P{{"hello", "text.txt"}, {"5", "text.txt"}, {" hi ", "text.txt"}}));
  EXPECT_EQ(pairs(J(R"({"string": {"value": "abc", "filename": "notes.md"}})")), (P{{"abc", "notes.md"}}));
  // In the first item the empty "prompt" falls through to "caption". The number 0 is a real value
  // here and gives "0", while the item without fields gives nothing.
  EXPECT_EQ(pairs(J(R"({"prompts": [{"prompt": "", "caption": "cap", "name": "n.txt"}, {"value": 0}, {}]})")),
            (P{{"cap", "n.txt"}, {"0", "prompts.txt"}}));
}

TEST(ComfyOutputExtension, KnownThenFormatThenOwn) {
  struct Case {
    const char* item;
    const char* ext;
  };
  // A known extension wins over the format: "a.mp4" stays .mp4 beside audio/wav. An unknown one
  // such as .exr yields to a recognised format and is used only without one. A name like ".hidden"
  // has no extension, so the result is .bin.
  const Case cases[] = {
      {R"({"filename": "ComfyUI_00001_.PNG"})", ".png"},
      {R"({"filename": "clip.exr"})", ".exr"},
      {R"({"filename": "clip.exr", "format": "video/webm"})", ".webm"},
      {R"({"filename": "a.mp4", "format": "audio/wav"})", ".mp4"},
      {R"({"filename": "noext", "format": "audio/mpeg"})", ".mp3"},
      {R"({"filename": "noext", "format": "video/mpeg"})", ".mp3"},
      {R"({"format": "video/h264-mp4"})", ".mp4"},
      {R"({"format": "image/png"})", ".bin"},
      {R"({"filename": "dir.d\\.hidden"})", ".bin"},
      {"null", ".bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(comfy_output_extension(J(c.item)), c.ext) << c.item;
}

}  // namespace
}  // namespace morvat::helpers
