// Every download of a URL that a client or an outside answer names, with and without a forward
// proxy of the common policy (plain requests forwarded, CONNECT only to port 443) given through
// the program's environment: the same stored result, and behind the proxy each download went
// through it as a plain proxied GET, never as a tunnel to the address the guard checked. Results
// are named by host name: libcurl tunnels to a pinned address only when it differs from the host.
// Behind the proxy, a name a resolver reads as this server or a link-local address is refused by
// each of them before the proxy is asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/upstreams.hpp"
#include "media/image.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_forward_proxy.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_test_client.hpp"

namespace morvat {
namespace {

namespace fs = std::filesystem;

const std::string& picture() {
  static const std::string png = media::encode_png(media::make_image("RGB", 64, 64, 120));
  return png;
}

Json answer(const test::HttpReply& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  return r.status == 200 ? json::parse(r.body) : Json::object();
}


void providers(const test::AppFixture& f, const Json& list) {
  files::write_atomic(f.user_data_dir() / "data" / "api_providers.json", list.dump());
}

// The first item of a list in an answer, or null.
Json first(const Json& answer, std::string_view key) {
  const Json* list = answer.is_object() && answer.contains(key) ? &answer.at(std::string(key)) : nullptr;
  return list != nullptr && list->is_array() && !list->empty() ? list->front() : Json();
}

// The bytes behind a stored result's address ("/assets/output/...").
std::string stored(const test::AppFixture& f, const Json& url) {
  const std::string u = url.is_string() ? url.get<std::string>() : std::string();
  EXPECT_TRUE(u.starts_with("/assets/")) << u;
  return u.starts_with("/assets/") ? f.get(u).body : std::string();
}

// The URL of a path on the host as the outside answer (or the client) names it.
using UrlOf = std::function<std::string(const std::string& path)>;

// One download kind: its host's answers, naming the file by `at`, the App it runs in, and the
// request that makes it store the file at `file` on the host (`send`) and the stored bytes its
// answer names (`stored`).
struct Row {
  const char* name;
  test::EnvPairs env;
  std::function<void(app::AppConfig&, const test::FakeUpstream& host)> configure;
  std::function<void(const test::AppFixture&, test::FakeUpstream& host, const UrlOf& at)> setup;
  std::function<test::HttpReply(test::AppFixture&, const UrlOf& at)> send;
  std::function<std::string(test::AppFixture&, const test::HttpReply&)> stored;
  std::string file;
};

test::HttpReply post_reply(const test::AppFixture& f, std::string_view route, const Json& body) {
  return f.request("POST", route, {{"Content-Type", "application/json"}, {"Origin", f.origin()}}, body.dump());
}

std::vector<Row> rows() {
  const auto serve_picture = [](test::FakeUpstream& host) {
    host.get("/files/*", [](const httplib::Request&, httplib::Response& res) { res.set_content(picture(), "image/png"); });
  };
  return {
      {"result picture", {{"API_PROVIDER_GW_KEY", "gw-key"}}, {},
       [=](const test::AppFixture& f, test::FakeUpstream& host, const UrlOf& at) {
         serve_picture(host);
         providers(f, Json::array({{{"id", "gw"}, {"name", "Gateway"}, {"base_url", host.url("/v1")}, {"protocol", "openai"},
                                    {"enabled", true}, {"image_models", {"flux"}}}}));
         host.post("/v1/*", [at](const httplib::Request&, httplib::Response& res) {
           res.set_content(Json{{"data", {{{"url", at("/files/picture.png")}}}}}.dump(), "application/json");
         });
       },
       [](test::AppFixture& f, const UrlOf&) {
         return post_reply(f, "/api/online-image", {{"prompt", "a chair"}, {"provider_id", "gw"}, {"size", "1024x1024"}});
       },
       [](test::AppFixture& f, const test::HttpReply& r) { return stored(f, first(answer(r), "images")); },
       "/files/picture.png"},
      {"result video", {{"API_PROVIDER_YL_KEY", "yl-key"}, {"COMFLY_BASE_URL", ""}}, {},
       [](const test::AppFixture& f, test::FakeUpstream& host, const UrlOf& at) {
         host.get("/files/*", [](const httplib::Request&, httplib::Response& res) { res.set_content("MP4 bytes", "video/mp4"); });
         providers(f, Json::array({{{"id", "yl"}, {"name", "玉玉API"}, {"base_url", host.url("/yuli-ai.com/v1")},
                                    {"protocol", "openai"}, {"enabled", true}}}));
         host.post("/yuli-ai.com/v1/video/create", [at](const httplib::Request&, httplib::Response& res) {
           res.set_content(Json{{"task_id", "y-1"}, {"video_url", at("/files/video.mp4")}}.dump(), "application/json");
         });
       },
       [](test::AppFixture& f, const UrlOf&) {
         return post_reply(f, "/api/canvas-video", {{"prompt", "a chair"}, {"provider_id", "yl"}});
       },
       [](test::AppFixture& f, const test::HttpReply& r) { return stored(f, first(answer(r), "videos")); },
       "/files/video.mp4"},
      {"RunningHub output", {{"RUNNINGHUB_API_KEY", "rh-key-0001"}}, {},
       [=](const test::AppFixture& f, test::FakeUpstream& host, const UrlOf& at) {
         serve_picture(host);
         providers(f, Json::array({{{"id", "runninghub"}, {"name", "RunningHub"}, {"base_url", host.url("")}}}));
         host.post("/task/openapi/outputs", [at](const httplib::Request&, httplib::Response& res) {
           res.set_content(Json{{"code", 0}, {"data", Json::array({{{"fileUrl", at("/files/output.png")}}})}}.dump(),
                           "application/json");
         });
       },
       [](test::AppFixture& f, const UrlOf&) { return f.get("/api/runninghub/query?taskId=t-1"); },
       [](test::AppFixture& f, const test::HttpReply& r) {
         return stored(f, first(answer(r).value("data", Json::object()), "urls"));
       },
       "/files/output.png"},
      {"ModelScope picture", {},
       [](app::AppConfig& c, const test::FakeUpstream& host) {
         c.upstreams = Upstreams::pointed_at(host.url(""));
         c.wait_clock = {[] { return 0.0; }, [](double) {}};
       },
       [=](const test::AppFixture&, test::FakeUpstream& host, const UrlOf& at) {
         serve_picture(host);
         host.post("/v1/images/generations", [](const httplib::Request&, httplib::Response& res) {
           res.set_content(R"({"task_id": "t1"})", "application/json");
         });
         host.get("/v1/tasks/*", [at](const httplib::Request&, httplib::Response& res) {
           res.set_content(Json{{"task_status", "SUCCEED"}, {"output_images", {at("/files/ms.png")}}}.dump(),
                           "application/json");
         });
       },
       [](test::AppFixture& f, const UrlOf&) {
         return post_reply(f, "/api/angle/generate", {{"prompt", "a cat"}, {"api_key", "ms-key"}});
       },
       [](test::AppFixture& f, const test::HttpReply& r) { return stored(f, answer(r).value("url", Json())); },
       "/files/ms.png"},
      {"image-task query", {{"API_PROVIDER_GW_KEY", "gw-key"}}, {},
       [=](const test::AppFixture& f, test::FakeUpstream& host, const UrlOf& at) {
         serve_picture(host);
         providers(f, Json::array({{{"id", "gw"}, {"name", "Gateway"}, {"base_url", host.url("/v1")}, {"protocol", "openai"},
                                    {"enabled", true}}}));
         host.get("/v1/images/tasks/*", [at](const httplib::Request&, httplib::Response& res) {
           res.set_content(
               Json{{"data", {{"status", "SUCCESS"}, {"result", {{"images", {{{"url", {at("/files/task.png")}}}}}}}}}}.dump(),
               "application/json");
         });
       },
       [](test::AppFixture& f, const UrlOf&) {
         return post_reply(f, "/api/image-task-query", {{"provider_id", "gw"}, {"task_id", "t-9"}});
       },
       [](test::AppFixture& f, const test::HttpReply& r) { return stored(f, first(answer(r), "images")); },
       "/files/task.png"},
      {"download relay", {}, {},
       [=](const test::AppFixture&, test::FakeUpstream& host, const UrlOf&) { serve_picture(host); },
       [](test::AppFixture& f, const UrlOf& at) {
         return f.get("/api/download-output?url=" + text::percent_encode(at("/files/relay.png"), ""));
       },
       [](test::AppFixture&, const test::HttpReply& r) { return r.status == 200 ? r.body : std::string(); },
       "/files/relay.png"},
      {"client-named import", {}, {},
       [=](const test::AppFixture&, test::FakeUpstream& host, const UrlOf&) { serve_picture(host); },
       [](test::AppFixture& f, const UrlOf& at) {
         return post_reply(f, "/api/local-assets/import-urls", {{"items", {{{"url", at("/files/import.png")}}}}, {"folder", "web"}});
       },
       [](test::AppFixture& f, const test::HttpReply& r) {
         const Json item = first(answer(r), "items");
         if (!item.is_object() || !item.value("ok", false)) {
           ADD_FAILURE() << r.body;
           return std::string();
         }
         const auto bytes = files::read(f.app().locations().local_upload_dir / item.value("file", ""));
         return bytes.value_or("");
       },
       "/files/import.png"},
  };
}

TEST(ProxiedDownloads, EveryNamedDownloadStoresTheSameThroughAProxyThatTunnelsOnlyTo443) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    std::string results[2];
    for (const bool proxied : {false, true}) {
      test::FakeUpstream host;
      test::FakeForwardProxy proxy;
      test::EnvPairs env = row.env;
      if (proxied) env.emplace_back("http_proxy", proxy.url());
      test::AppFixture f({.env = env, .configure = [&](app::AppConfig& c) {
                            if (row.configure) row.configure(c, host);
                          }});
      const UrlOf at = [&host](const std::string& path) { return host.url(path, "localhost"); };
      row.setup(f, host, at);
      results[proxied] = row.stored(f, row.send(f, at));
      EXPECT_FALSE(results[proxied].empty()) << (proxied ? "proxied" : "direct");
      std::size_t asked = 0;
      for (const auto& r : host.requests()) asked += r.path == row.file;
      EXPECT_EQ(asked, 1u) << (proxied ? "proxied" : "direct");
      const std::vector<std::string> lines = proxy.request_lines();
      if (proxied) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), "GET " + host.url(row.file, "localhost") + " HTTP/1.1"), lines.end());
        EXPECT_TRUE(proxy.connects().empty()) << proxy.connects().front();
      } else {
        EXPECT_TRUE(lines.empty());
      }
    }
    EXPECT_EQ(results[0], results[1]);
  }
}

// Behind a proxy that resolves names itself, a URL that names this server or a link-local address
// as a resolver reads it (a final dot, any case, a name below localhost, the address in another
// spelling) is refused by every download: the proxy is never asked for it.
TEST(ProxiedDownloads, ANameAResolverReadsAsRefusedNeverReachesTheProxy) {
  for (const Row& row : rows()) {
    for (const std::string spelling : {"localhost.:{own}", "LOCALHOST.:{own}", "a.localhost.:{own}", "169.254.7.7.:{host}",
                                       "169.254.169.254.:{host}", "0xa9.0xfe.0xa9.0xfe.:{host}"}) {
      SCOPED_TRACE(std::string(row.name) + " " + spelling);
      test::FakeUpstream host;
      test::FakeForwardProxy proxy;
      test::EnvPairs env = row.env;
      env.emplace_back("http_proxy", proxy.url());
      test::AppFixture f({.env = env, .configure = [&](app::AppConfig& c) {
                            if (row.configure) row.configure(c, host);
                          }});
      std::string authority = text::replace_all(spelling, "{own}", std::to_string(f.port()));
      authority = text::replace_all(authority, "{host}", std::to_string(host.port()));
      const UrlOf at = [authority](const std::string& path) { return "http://" + authority + path; };
      row.setup(f, host, at);
      const test::HttpReply r = row.send(f, at);
      EXPECT_EQ(r.body.find("/assets/"), std::string::npos) << r.status << " " << r.body;
      for (const std::string& line : proxy.request_lines()) {
        EXPECT_EQ(line.find(row.file), std::string::npos) << line;
      }
      EXPECT_TRUE(proxy.connects().empty());
    }
  }
}

}  // namespace
}  // namespace morvat
