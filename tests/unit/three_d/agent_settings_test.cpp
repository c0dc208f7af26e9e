// The 3D agent's settings, route lookup, chat call with its JSON-mode fallback, and chat logs.
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "support/fake_upstream.hpp"
#include "support/raw_listeners.hpp"
#include "three_d/agent_chat.hpp"
#include "three_d/agent_settings.hpp"
#include "unit/three_d/agent_support.hpp"

namespace morvat::three_d {
namespace {

using test::AgentHarness;
using test::chat_reply;
using morvat::test::ScriptedServer;

// Runs the agent's settings rules, cloud route lookup, chat call and chat logs against local fake
// servers and a temporary provider store. The tables give each row its own AgentHarness, so
// environment, files, log lines and remembered models do not leak from one row to the next.
// Settings come from the environment, the provider file, API/.env and an optional route, while
// chat tests pass the server address straight to the call. Results are checked together with what
// was sent and what was logged, since masking and the JSON-mode retry show up there.
constexpr const char* kGrsaiEntry =
    R"([{"id": "grsai", "name": "GRS", "base_url": "https://new.grsai.example/", "chat_models": ["gpt-entry"],
        "enabled": true, "protocol": "openai"},
       {"id": "vtx", "name": "Vertex", "base_url": "https://vertex.example", "enabled": true, "protocol": "gemini-vertex"}])";

// Each row sets up the sources a setting can come from and names the provider, model and endpoint
// that must win. The settings and the runtime config are computed separately from the same harness
// and route, so the row covers both.
TEST(AgentSettings, LocalAndRouteRules) {
  struct Case {
    const char* name;
    Environment::Variables env;
    const char* providers;  // the provider file, or nullptr
    const char* env_file;   // API/.env, or nullptr
    // Empty means no route at all, which is passed on as a null pointer; a route with an empty
    // model is a different case and has its own row.
    std::optional<ThreeDAgentRoute> route;
    const char* provider;
    const char* model;
    bool configured;
    // An empty string means the endpoint is not checked for this row, not that it must be empty.
    const char* endpoint;
  };
  const Case cases[] = {
      {"nothing set", {}, nullptr, nullptr, std::nullopt, "comfly", "gpt-6-corvel", false, ""},
      {"comfly key", {{"COMFLY_API_KEY", "k"}}, nullptr, nullptr, std::nullopt, "comfly", "gpt-6-corvel", true, ""},
      {"only the grsai key", {{"GRSAI_API_KEY", "k"}}, nullptr, nullptr, std::nullopt, "grsai", "gpt-6-corvel", false,
       "/v1/chat/completions"},
      {"only the grsai model", {{"GRSAI_MODEL", " m1 "}}, nullptr, nullptr, std::nullopt, "grsai", "m1", false,
       "/v1/chat/completions"},
      {"entry and key in API/.env win over the agent provider", {{"THREE_D_MODEL_AGENT_PROVIDER", "other"}}, kGrsaiEntry,
       "API_PROVIDER_GRSAI_KEY=k2\n", std::nullopt, "grsai", "gpt-entry", true,
       "https://new.grsai.example/v1/chat/completions"},
      {"retired host follows the entry", {{"GRSAI_BASE_URL", "https://api.grsai.com/"}, {"GRSAI_API_KEY", "k"}}, kGrsaiEntry,
       nullptr, std::nullopt, "grsai", "gpt-entry", true, "https://new.grsai.example/v1/chat/completions"},
      {"retired host stays without an entry", {{"GRSAI_BASE_URL", "https://api.grsai.com"}, {"GRSAI_API_KEY", "k"}}, nullptr,
       nullptr, std::nullopt, "grsai", "gpt-6-corvel", true, "https://api.grsai.com/v1/chat/completions"},
      {"a /v1/ base gets no second /v1", {{"GRSAI_BASE_URL", "https://g.example/v1/"}, {"GRSAI_API_KEY", "k"}}, nullptr,
       nullptr, std::nullopt, "grsai", "gpt-6-corvel", true, "https://g.example/v1/chat/completions"},
      {"an upper-case /V1 gets /v1", {{"GRSAI_BASE_URL", "https://g.example/V1"}, {"GRSAI_API_KEY", "k"}}, nullptr, nullptr,
       std::nullopt, "grsai", "gpt-6-corvel", true, "https://g.example/V1/v1/chat/completions"},
      {"route provider in capitals takes the grsai rules",
       {{"GRSAI_BASE_URL", "https://g.example"}, {"GRSAI_API_KEY", "k"}}, nullptr, nullptr,
       ThreeDAgentRoute{"3D_AGENT_PRIMARY", " GRSAI ", "cloud-m", "VRTN", ""}, "grsai", "cloud-m", true,
       "https://g.example/v1/chat/completions"},
      {"agent provider in capitals goes through the registry", {{"THREE_D_MODEL_AGENT_PROVIDER", "GRSAI"}}, nullptr,
       nullptr, std::nullopt, "GRSAI", "gpt-6-corvel", false, ""},
      {"route provider outside the registry", {{"COMFLY_API_KEY", "k"}}, kGrsaiEntry, nullptr,
       ThreeDAgentRoute{"3D_AGENT_PRIMARY", "nosuch", "m", "LOCAL_FALLBACK", "x"}, "nosuch", "m", false, ""},
      {"gemini-vertex follows VERTEX_AI_ACCESS_TOKEN", {{"VERTEX_AI_ACCESS_TOKEN", "t"}}, kGrsaiEntry, nullptr,
       ThreeDAgentRoute{"3D_AGENT_PRIMARY", "vtx", "gemini-x", "VRTN", ""}, "vtx", "gemini-x", true, ""},
      {"a route without a model takes the local rules", {}, nullptr, nullptr,
       ThreeDAgentRoute{"3D_AGENT_PRIMARY", "grsai", "", "VRTN", ""}, "comfly", "gpt-6-corvel", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHarness h(c.env);
    // The files have to be in place before the settings are read below; a null leaves the
    // harness's store as it was built.
    if (c.providers != nullptr) h.store.write_providers(c.providers);
    if (c.env_file != nullptr) h.store.write_env_file(c.env_file);
    // Points into the row itself, which outlives the calls below, so no copy is needed.
    const ThreeDAgentRoute* route = c.route ? &*c.route : nullptr;
    const ThreeDAgentSettings s = three_d_agent_settings(h.services, route);
    EXPECT_EQ(s.provider, c.provider);
    EXPECT_EQ(s.model, c.model);
    EXPECT_EQ(s.configured, c.configured);
    const ThreeDRuntimeConfig config = three_d_runtime_config(h.services, nullptr, route);
    // The string_view makes this a comparison of characters; comparing the const char* directly
    // would compare addresses.
    if (std::string_view(c.endpoint) != "") {
      EXPECT_EQ(config.endpoint, c.endpoint);
    }
    // Without a route the source is still named, so the summary has a value to report in that case
    // too.
    EXPECT_EQ(config.route_source, route != nullptr ? route->source : "LOCAL_DEFAULT");
    // The summary never carries the key.
    EXPECT_EQ(json::dump(config.to_json()).find("\"k\""), std::string::npos);
  }
  // A fresh harness with no variables: the metadata must fall back to the local provider and leave
  // the route key empty.
  AgentHarness h;
  const Json metadata = three_d_job_route_metadata(h.services, nullptr);
  EXPECT_EQ(metadata["provider"], "comfly");
  EXPECT_EQ(metadata["route_key"], "");
  // Pins the number of fields, so one added to the job metadata has to be added here on purpose.
  EXPECT_EQ(metadata.size(), 4u);
}

// One fake cloud serves the table, and its handler is set per row to answer with that row's status
// and body. Whatever goes wrong must end in the local provider and model with a reason, not in an
// exception.
TEST(AgentRoute, CloudAnswers) {
  morvat::test::FakeUpstream cloud;
  // The blanks and capitals around the provider are deliberate: the accepted rows expect it back
  // as grsai, while the model must come back exactly as sent. The refused rows with a changed
  // field are made from this text by replacing one value.
  const std::string good =
      R"({"route_key": "3D_AGENT_PRIMARY", "enabled": true, "route_status": "ACTIVE", "provider": " GRSAI ", "model": "gpt-cloud:1"})";
  struct Case {
    const char* name;
    std::string base;  // VRTN_BASE_URL
    int status;
    std::string body;
    const char* source;
    const char* reason;
  };
  const std::string base = cloud.url("/x");
  // The first two rows must reach the same path: /x gets /api/v1 appended, and /x/api/v1/ must not
  // get it twice. The rows without a usable base keep the good body to show that it is not asked
  // for.
  const Case cases[] = {
      {"accepted, suffix appended", base, 200, good, "VRTN", ""},
      {"accepted, /api/v1/ kept", base + "/api/v1/", 200, good, "VRTN", ""},
      {"unset", "", 200, good, "LOCAL_FALLBACK", "missing_vrtn_base_url"},
      {"slashes only", " // ", 200, good, "LOCAL_FALLBACK", "missing_vrtn_base_url"},
      {"404", base, 404, good, "LOCAL_FALLBACK", "http_404"},
      {"302 not followed", base, 302, good, "LOCAL_FALLBACK", "http_302"},
      {"enabled as text", base, 200, text::replace_all(good, "true", "\"true\""), "LOCAL_FALLBACK", "invalid_or_inactive_route"},
      {"status in lower case", base, 200, text::replace_all(good, "ACTIVE", "active"), "LOCAL_FALLBACK",
       "invalid_or_inactive_route"},
      {"model with a slash", base, 200, text::replace_all(good, "gpt-cloud:1", "a/b"), "LOCAL_FALLBACK",
       "invalid_or_inactive_route"},
      {"a list", base, 200, "[" + good + "]", "LOCAL_FALLBACK", "invalid_or_inactive_route"},
      {"not JSON", base, 200, "<html>", "LOCAL_FALLBACK", "JSONDecodeError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The local key is set so that there is something to leak: the checks on the recorded requests
    // below fail if it is sent along as an Authorization header.
    AgentHarness h({{"VRTN_BASE_URL", c.base}, {"COMFLY_API_KEY", "secret-key-1"}});
    // Drops the previous row's requests, so the count at the end of the loop covers this row
    // alone.
    cloud.clear_requests();
    cloud.get("/x/api/v1/client/model-routes/3D_AGENT_PRIMARY", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      // A client that followed this would make a second request and would not report http_302.
      if (c.status == 302) res.set_header("Location", "/elsewhere");
      res.set_content(c.body, "application/json");
    });
    const ThreeDAgentRoute route = resolve_three_d_agent_route(h.services);
    EXPECT_EQ(route.source, c.source);
    EXPECT_EQ(route.reason, c.reason);
    EXPECT_EQ(route.route_key, "3D_AGENT_PRIMARY");
    if (std::string_view(c.source) == "VRTN") {
      EXPECT_EQ(route.provider, "grsai");
      EXPECT_EQ(route.model, "gpt-cloud:1");
      // The provider is logged in its normalised form, so the line shows what will be used and not
      // what the cloud wrote.
      EXPECT_EQ(h.lines.back(), "[3D MODEL ROUTE] route=3D_AGENT_PRIMARY provider=grsai model=gpt-cloud:1 source=VRTN");
    } else {
      // These are the local defaults for a harness with a comfly key, not values taken from the
      // cloud's answer, which may well have held usable ones.
      EXPECT_EQ(route.provider, "comfly");
      EXPECT_EQ(route.model, "gpt-6-corvel");
      EXPECT_EQ(h.lines.back(), "[3D MODEL ROUTE] route=3D_AGENT_PRIMARY source=LOCAL_FALLBACK reason=" + std::string(c.reason));
    }
    for (const auto& r : cloud.requests()) {
      EXPECT_FALSE(r.has_header("Authorization"));
      EXPECT_EQ(r.body, "");
    }
    // At most one, not exactly one: the rows with an unset or slashes-only base must give up
    // before sending anything. A second request would mean a retry or a followed redirect.
    EXPECT_LE(cloud.request_count(), 1u);
  }
  // A cloud that does not answer within 2.5 s, and a closed port.
  cloud.get("/slow/api/v1/client/model-routes/3D_AGENT_PRIMARY",
            [&cloud, good](const httplib::Request&, httplib::Response& res) {
              // Four seconds is longer than the client's limit, so the good answer below comes too
              // late to be accepted.
              cloud.wait_for_stop(std::chrono::seconds(4));
              res.set_content(good, "application/json");
            });
  AgentHarness slow({{"VRTN_BASE_URL", cloud.url("/slow")}});
  EXPECT_EQ(resolve_three_d_agent_route(slow.services).reason, "ReadTimeout");
  // Nothing listens on this port, so the connection itself fails; that must be reported
  // differently from a server that accepts and then stays silent.
  morvat::test::ClosedPort closed;
  AgentHarness refused({{"VRTN_BASE_URL", closed.url("")}});
  EXPECT_EQ(resolve_three_d_agent_route(refused.services).reason, "ConnectError");
}

// Builds the request body that the chat tests share. The response_format member is the one the
// fallback removes, and the order of the others matters, because one test compares the sent body
// as exact text.
Json json_mode_body(const std::string& model) {
  return Json{{"model", model},
              {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})},
              {"response_format", Json{{"type", "json_object"}}},
              {"stream", false}};
}

// Checks when a refusal leads to a second request without response_format, and what is remembered
// for later. The rule has three parts: the error body must name the feature, in lower case and
// near its start, and the model must not be empty.
TEST(AgentChat, JsonModeFallback) {
  const std::string refusal = R"({"error": {"message": "response_format is not supported"}})";
  struct Case {
    const char* name;
    // The server's answers in order, one for each request expected; the number of requests is
    // checked separately below.
    std::vector<ScriptedServer::Step> steps;
    std::string model;
    std::size_t requests;
    std::size_t failure_logs;
    // Whether the model ends up in the shared json_mode set, which decides if later requests leave
    // out JSON mode from the start.
    bool remembered;
    const char* result;  // nullptr: a status error
  };
  // The status does not have to be 400, as the 500 row shows. When the retry fails as well, both
  // failures are logged and the model stays remembered, although the caller gets an error. The 302
  // row is a status error without a failure log, and an empty choices list gives empty text
  // instead of an error.
  const Case cases[] = {
      {"400 naming response_format", {ScriptedServer::reply(400, refusal), ScriptedServer::reply(200, chat_reply("ok"))},
       "m1", 2, 1, true, "ok"},
      {"500 naming json_schema", {ScriptedServer::reply(500, "json_schema unsupported"), ScriptedServer::reply(200, chat_reply("ok"))},
       "m1", 2, 1, true, "ok"},
      {"named after 600 characters", {ScriptedServer::reply(400, std::string(600, 'x') + "response_format")}, "m1", 1, 1,
       false, nullptr},
      {"named in another case", {ScriptedServer::reply(400, "RESPONSE_FORMAT")}, "m1", 1, 1, false, nullptr},
      {"empty model", {ScriptedServer::reply(400, refusal)}, "", 1, 1, false, nullptr},
      {"retry refused too", {ScriptedServer::reply(400, refusal), ScriptedServer::reply(401, "no")}, "m1", 2, 2, true, nullptr},
      {"302 not followed, no failure log", {ScriptedServer::reply(302, "")}, "m1", 1, 0, false, nullptr},
      {"no choices", {ScriptedServer::reply(200, R"({"choices": []})")}, "m1", 1, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHarness h;
    ScriptedServer server(c.steps);
    const Json payload = json_mode_body(c.model);
    try {
      const std::string text = three_d_post_chat(h.services, payload, {}, server.url(""), 5.0, h.context);
      // Reaching this point in a row that expects a status error is itself the failure; ASSERT
      // also keeps the null out of the comparison below.
      ASSERT_NE(c.result, nullptr) << "no failure";
      EXPECT_EQ(text, c.result);
    } catch (const http::ClientError& e) {
      // The reverse check: a row that expects text must not land here, and the exception's message
      // is printed if it does.
      EXPECT_EQ(c.result, nullptr) << e.what();
      EXPECT_EQ(e.kind(), http::ClientError::Kind::Status);
    }
    EXPECT_EQ(server.requests().size(), c.requests);
    EXPECT_EQ(h.diagnostics_of("THREE_D_CHAT_RESPONSE_ERROR").size(), c.failure_logs);
    EXPECT_EQ(h.json_mode.contains(c.model), c.remembered);
    // The retry has to work on a copy, since a caller may reuse its payload for another call.
    EXPECT_EQ(payload, json_mode_body(c.model));  // the caller's body is untouched
    if (c.requests == 2) {
      // Index 1, because the failure log of the first refusal comes before the retry notice. The
      // rows with two requests all use m1, so the model can be written out.
      EXPECT_EQ(h.lines[1], "[3D JSON MODE] model=m1 rejected response_format -> retrying without it");
      // The second body must be the first one without response_format and otherwise equal;
      // comparing parsed values ignores spacing.
      EXPECT_EQ(json::parse(server.body(1)), Json({{"model", "m1"},
                                                   {"messages", payload["messages"]},
                                                   {"stream", false}}));
    }
  }
  // A remembered model is sent without JSON mode from its first request.
  AgentHarness h;
  // Puts the model in the set by hand, standing in for an earlier refusal.
  h.json_mode.add("m1");
  ScriptedServer server({ScriptedServer::reply(200, chat_reply("ok"))});
  EXPECT_EQ(three_d_post_chat(h.services, json_mode_body("m1"), {}, server.url(""), 5.0, h.context), "ok");
  EXPECT_EQ(server.body(0), R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"stream":false})");
  // With the model already known nothing was rejected, so neither a failure nor a retry notice may
  // appear.
  EXPECT_TRUE(h.lines.empty());
}

// A provider may quote the key it was sent in its error text. The exception's body, the console
// and the diagnostics can all carry that text onwards, so the test looks at all three.
TEST(AgentChat, AKeyEchoedByTheProviderIsMaskedInItsErrorAndItsLogs) {
  AgentHarness h;
  const std::string key = "sk-3d-echo-key-7777";
  ScriptedServer server({ScriptedServer::reply(401, "Incorrect API key provided: Bearer " + key)});
  try {
    three_d_post_chat(h.services, json_mode_body("m1"), {{"Authorization", "Bearer " + key}}, server.url(""), 5.0,
                      h.context);
    ADD_FAILURE() << "no failure";
  } catch (const http::ClientError& e) {
    EXPECT_EQ(e.body(), "Incorrect API key provided: \u2022\u2022\u2022\u2022\u2022\u2022\u2022\u20227777");
  }
  // Joining console and diagnostics lets one search cover both places.
  const std::string written = h.console() + json::dump(h.diagnostics());
  EXPECT_EQ(written.find("sk-3d-echo"), std::string::npos) << written;
  // Shows that the masked body was really logged; without it, a log that dropped the body would
  // pass the check above.
  EXPECT_NE(written.find("7777"), std::string::npos) << written;
}

TEST(AgentChat, LogsShowShapesAndNoSecrets) {
  AgentHarness h;
  // A refused reply echoing secrets: the failure log masks them everywhere it writes.
  const std::string body = R"({"error": "bad", "access_token": "abcDEF123+/=xyz", "auth": "Bearer abc+def/ghi=jkl"})";
  ScriptedServer server({ScriptedServer::reply(401, body)});
  EXPECT_THROW(three_d_post_chat(h.services, json_mode_body("m1"), {}, server.url(""), 5.0, h.context), http::ClientError);
  const std::string written = h.console() + json::dump(h.diagnostics());
  // The fragments lie on both sides of the slash in the Bearer value, so a mask that stops at such
  // a character would leave ghi=jkl behind and be caught.
  for (const char* secret : {"abcDEF123", "abc+def", "ghi=jkl"}) EXPECT_EQ(written.find(secret), std::string::npos) << secret;
  EXPECT_TRUE(text::starts_with(h.lines[0], "[GRSAI 3D CHAT] FAILED_REASON = HTTP_401 | body = ")) << h.lines[0];

  // The request log: shapes only; a bare path is warned about; no route means LOCAL_DEFAULT.
  const Json payload = Json{{"model", "m"},
                            {"messages", Json::array({Json{{"role", "system"}, {"content", "s"}},
                                                      Json{{"role", "user"},
                                                           {"content", Json::array({Json{{"type", "text"}, {"text", "t"}},
                                                                                    Json{{"type", "image_url"}}})}}})}};
  // The refused call left lines behind, which would shift the indexes used below.
  h.lines.clear();
  three_d_log_chat_request(h.services, h.context, "https://g/v1/chat/completions", payload, "/home/u/pictures/chair-photo.png",
                           "grsai", "PHASE_1_PLANNING");
  // ASSERT, since the checks below index up to the third line.
  ASSERT_EQ(h.lines.size(), 3u);
  // Plain string content is reported as "text", and a list of parts as the list of its types. The
  // stream member is missing from this payload, so it is logged as "(absent)". The length 32 is
  // that of the path, which counts as an invalid transport because it is no URL.
  EXPECT_EQ(h.lines[0],
            "[GRSAI 3D CHAT] request {\"phase\": \"PHASE_1_PLANNING\", \"provider\": \"grsai\", \"endpoint\": "
            "\"https://g/v1/chat/completions\", \"model\": \"m\", \"route_key\": \"LOCAL_DEFAULT\", \"route_source\": "
            "\"LOCAL_DEFAULT\", \"stream\": \"(absent)\", \"message_count\": 2, \"message_roles\": [\"system\", \"user\"], "
            "\"content_part_types\": [\"text\", [\"text\", \"image_url\"]], \"has_reference_image\": true, "
            "\"image_transport\": \"invalid_transport\", \"image_url_length\": 32}");
  EXPECT_EQ(h.lines[1], "[3D MODEL ROUTE] route=LOCAL_DEFAULT provider=grsai model=m source=LOCAL_DEFAULT");
  // The warning quotes the first 24 of the path's 32 characters, so the file name is cut after
  // chair-p.
  EXPECT_TRUE(text::ends_with(h.lines[2], "prefix='/home/u/pictures/chair-p'")) << h.lines[2];
  const auto records = h.diagnostics_of("THREE_D_CHAT_REQUEST");
  ASSERT_EQ(records.size(), 1u);
  // In the diagnostics record the inner list has become a string with single quotes, unlike the
  // console line, where it stays a nested JSON list.
  EXPECT_EQ(records[0]["content_part_types"], json::parse(R"(["text", "['text', 'image_url']"])"));

  // A data URL of several megabytes is measured, not copied into the log.
  const std::string data_url = "data:image/png;base64," + std::string(6 << 20, 'A');
  // 6 << 20 is 6,291,456 characters, and the data URL prefix adds 22. The summary must report the
  // full 6,291,478 while its own text stays under 1000.
  const Json summary = three_d_chat_request_summary("e", payload, data_url, "p", "", nullptr);
  EXPECT_EQ(summary["image_transport"], "data_url");
  EXPECT_EQ(summary["image_url_length"], static_cast<std::int64_t>(data_url.size()));
  EXPECT_LT(json::dump(summary).size(), 1000u);
}

}  // namespace
}  // namespace morvat::three_d
