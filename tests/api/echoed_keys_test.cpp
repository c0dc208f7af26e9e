// Services that echo the key they were sent, as it is or in any spelling JSON allows: every route
// that quotes such an answer shows the key masked (eight bullets and its last four characters)
// and answers as it would otherwise, and nothing the program writes holds the key.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/upstreams.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

const std::string kSaved = "sk-saved-echo-key-1111";      // the provider's saved key
const std::string kTyped = "sk-typed-form-key-2222";      // typed into the provider form
const std::string kModelScope = "ms-echo-key-0000-3333";  // MODELSCOPE_API_KEY
const std::string kComfy = "comfy-org-key-0000-4444";     // COMFYUI_API_KEY, sent in the body
const std::string kCloud = "cloud-browser-token-5555";    // a browser's own cloud token
const std::string kBullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

const std::string kKeys[] = {kSaved, kTyped, kModelScope, kComfy, kCloud};

// How a service's JSON encoder writes the keys it echoes: as they are, or with escapes JSON
// allows (a dash, the first character in upper-case hex digits, every character).
enum class Spelling { AsIs, EscapedDash, FirstInUpperHex, EveryCharacter };
constexpr Spelling kSpellings[] = {Spelling::AsIs, Spelling::EscapedDash, Spelling::FirstInUpperHex,
                                   Spelling::EveryCharacter};

std::string spelled(const std::string& key, Spelling how) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const bool escaped = how == Spelling::EveryCharacter || (how == Spelling::EscapedDash && key[i] == '-') ||
                         (how == Spelling::FirstInUpperHex && i == 0);
    if (!escaped) {
      out += key[i];
      continue;
    }
    char unit[8];
    std::snprintf(unit, sizeof unit, how == Spelling::FirstInUpperHex ? "\\u%04X" : "\\u%04x",
                  static_cast<unsigned char>(key[i]));
    out += unit;
  }
  return out;
}

// The JSON text with every key written as `how` spells it (inside strings: still the same JSON).
std::string with_keys_spelled(std::string body, Spelling how) {
  for (const std::string& key : kKeys) body = text::replace_all(body, key, spelled(key, how));
  return body;
}

// True when the text shows the key in any of those spellings, also as our own replies write a
// quoted escape (its backslash escaped).
bool shows_key(const std::string& text, const std::string& key) {
  for (const Spelling how : kSpellings) {
    const std::string form = spelled(key, how);
    if (text.find(form) != std::string::npos || text.find(text::replace_all(form, "\\", "\\\\")) != std::string::npos) {
      return true;
    }
  }
  return false;
}

class EchoedKeys : public ::testing::Test {
 protected:
  EchoedKeys() {
    // Every request is refused with the Authorization header it got and the body it was sent.
    const auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      res.status = 401;
      const Json body = {{"error", {{"message", "Incorrect API key provided: " + req.get_header_value("Authorization")},
                                    {"type", "invalid_request_error"}}},
                         {"sent", req.body}};
      res.set_content(with_keys_spelled(body.dump(), spelling.load()), "application/json");
    };
    upstream.post("/*", echo);
    upstream.get("/*", echo);
    // A gateway that accepts, then quotes the key in its 2xx answer.
    upstream.post("/ok/*", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_content(with_keys_spelled(Json{{"note", "accepted for " + req.get_header_value("Authorization")}}.dump(),
                                        spelling.load()),
                      "application/json");
    });
    // ComfyUI is up and knows the workflow's nodes; only the queue refuses.
    upstream.get("/queue", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    upstream.get("/object_info", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"SaveImage": {}})", "application/json");
    });
    files::write_atomic(f.user_data_dir() / "data" / "api_providers.json",
                        Json::array({{{"id", "echo"}, {"name", "Echo"}, {"base_url", upstream.url("/v1")},
                                      {"protocol", "openai"}, {"enabled", true},
                                      {"image_models", Json::array({"flux-test"})}},
                                     {{"id", "accepting"}, {"name", "Accepting"}, {"base_url", upstream.url("/ok/v1")},
                                      {"protocol", "openai"}, {"enabled", true}}})
                            .dump());
  }

  test::HttpReply post(std::string_view route, const Json& body, const test::HeaderPairs& extra = {}) const {
    test::HeaderPairs headers{{"Content-Type", "application/json"}, {"x-user-id", "u"}};
    for (const auto& h : extra) headers.push_back(h);
    return f.request("POST", route, headers, body.dump());
  }

  // Every file the program wrote (the saved keys' own file aside) that holds one of the keys.
  std::vector<std::string> files_holding_a_key() const {
    std::vector<std::string> out;
    for (const fs::path& root : {f.program_dir(), f.user_data_dir()}) {
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file() || e.path().filename() == ".env") continue;
        const std::string text = files::read(e.path()).value_or("");
        for (const std::string& key : kKeys) {
          if (shows_key(text, key)) out.push_back(e.path().string() + " holds " + key);
        }
      }
    }
    return out;
  }

  std::atomic<Spelling> spelling{Spelling::AsIs};
  test::FakeUpstream upstream;
  test::AppFixture f{{.env = {{"VRTN_BASE_URL", upstream.url("/api/v1/")}},
                      .env_file = "API_PROVIDER_ECHO_KEY=" + kSaved + "\nAPI_PROVIDER_ACCEPTING_KEY=" + kSaved +
                                  "\nMODELSCOPE_API_KEY=" + kModelScope +
                                  "\nCOMFYUI_API_KEY=" + kComfy + "\nCOMFYUI_INSTANCES=127.0.0.1:" +
                                  std::to_string(upstream.port()) + "\n",
                      .configure = [this](app::AppConfig& c) { c.upstreams = Upstreams::pointed_at(upstream.url("")); }}};
};

TEST_F(EchoedKeys, ChatStreamAgentAndVideoQuoteTheRefusalWithTheKeyMasked) {
  for (const Spelling how : kSpellings) {
    SCOPED_TRACE("spelling " + std::to_string(static_cast<int>(how)));
    spelling = how;
    const std::string masked = kBullets + "1111";
    // The stream: its head is sent, then the refusal as an error event.
    const auto stream = post("/api/chat/stream", {{"message", "hi"}, {"provider", "echo"}});
    ASSERT_EQ(stream.status, 200) << stream.body;
    Json error;
    for (const auto& line : text::splitlines(stream.body)) {
      if (line.starts_with("data: ") && json::parse(line.substr(6))["type"] == "error") error = json::parse(line.substr(6));
    }
    ASSERT_TRUE(error.is_object()) << stream.body;
    const std::string detail = error["detail"];
    EXPECT_TRUE(detail.starts_with("上游接口错误：")) << detail;
    EXPECT_NE(detail.find("Incorrect API key provided: " + masked), std::string::npos) << detail;
    EXPECT_FALSE(shows_key(stream.body, kSaved)) << stream.body;

    struct Case {
      std::string route;
      Json body;
      bool quoted;  // the plain turn words its failures without the upstream text
    };
    const Case cases[] = {{"/api/chat/agent", {{"message", "hi"}, {"provider", "echo"}}, true},
                          {"/api/canvas-video", {{"prompt", "a chair"}, {"provider_id", "echo"}}, true},
                          {"/api/canvas-llm", {{"message", "hi"}, {"provider", "echo"}}, true},
                          {"/api/chat", {{"message", "hi"}, {"provider", "echo"}}, false}};
    for (const Case& c : cases) {
      const auto r = post(c.route, c.body);
      EXPECT_EQ(r.status, 401) << c.route << r.body;
      EXPECT_TRUE(json::parse(r.body)["detail"].is_string()) << c.route << r.body;
      if (c.quoted) {
        EXPECT_NE(r.body.find(masked), std::string::npos) << c.route << r.body;
      }
      EXPECT_FALSE(shows_key(r.body, kSaved)) << c.route << r.body;
    }
  }
  EXPECT_EQ(files_holding_a_key(), std::vector<std::string>());
}

TEST_F(EchoedKeys, EveryOtherFamilyMasksTheKeyItSent) {
  struct Row {
    const char* name;
    const char* method;
    std::string route;
    Json body;
    test::HeaderPairs headers;
    std::string key;
    int status;  // these routes report an upstream refusal in their own shapes
  };
  const Row rows[] = {
      {"typed key of the provider form", "POST", "/api/providers/test-connection",
       {{"base_url", upstream.url("/v1")}, {"api_key", kTyped}}, {}, kTyped, 200},
      {"models of the provider form", "POST", "/api/providers/fetch-models",
       {{"base_url", upstream.url("/v1")}, {"api_key", kTyped}, {"protocol", "openai"}}, {}, kTyped, 401},
      {"models of a saved provider", "GET", "/api/providers/echo/fetch-models", nullptr, {}, kSaved, 401},
      {"image adapter", "POST", "/api/online-image", {{"prompt", "a chair"}, {"provider_id", "echo"}}, {}, kSaved, 401},
      {"video answer of 2xx", "POST", "/api/canvas-video", {{"prompt", "a chair"}, {"provider_id", "accepting"}}, {},
       kSaved, 502},
      {"ModelScope", "POST", "/api/angle/generate", {{"prompt", "a chair"}}, {}, kModelScope, 401},
      {"ComfyUI key in the body", "POST", "/api/generate", {{"prompt", "a chair"}, {"workflow_json", "flow.json"}}, {},
       kComfy, 200},
      {"cloud bridge", "GET", "/api/commercial/me/credits/ledger", nullptr, {{"Authorization", "Bearer " + kCloud}},
       kCloud, 401},
  };
  fs::create_directories(f.app().locations().workflow_dir);
  files::write_atomic(f.app().locations().workflow_dir / "flow.json",
                      R"({"9": {"class_type": "SaveImage", "inputs": {}}})");
  for (const Spelling how : kSpellings) {
    spelling = how;
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", spelling " + std::to_string(static_cast<int>(how)));
      upstream.clear_requests();
      test::HeaderPairs headers{{"Content-Type", "application/json"}, {"Origin", f.origin()}};
      for (const auto& h : row.headers) headers.push_back(h);
      const auto r = f.request(row.method, row.route, headers, row.body.is_null() ? std::string() : row.body.dump());
      ASSERT_GT(upstream.request_count(), 0u) << r.body;
      EXPECT_EQ(r.status, row.status) << r.body;
      EXPECT_FALSE(shows_key(r.body, row.key)) << r.body;
      const std::string masked = kBullets + row.key.substr(row.key.size() - 4);
      EXPECT_NE(r.body.find(masked), std::string::npos) << "the refusal is quoted as before: " << r.body;
    }
  }
  EXPECT_EQ(files_holding_a_key(), std::vector<std::string>());
}

}  // namespace
}  // namespace morvat
