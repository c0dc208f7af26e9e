// Every download of a URL that a client or an outside answer names, with and without a forward
// proxy of the common policy (plain requests forwarded, CONNECT only to port 443) given through
// the program's environment: the same stored result, and behind the proxy each download went
// through it as a plain proxied GET, never as a tunnel to the address the guard checked. Results
// are named by host name: libcurl tunnels to a pinned address only when it differs from the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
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

Json post(const test::AppFixture& f, std::string_view route, const Json& body) {
  return answer(f.request("POST", route, {{"Content-Type", "application/json"}, {"Origin", f.origin()}}, body.dump()));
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

// One download kind: its host's answers, the App it runs in, and the request that makes it store
// the file at `file` on the host; returns the stored bytes.
struct Row {
  const char* name;
  test::EnvPairs env;
  std::function<void(app::AppConfig&, const test::FakeUpstream& host)> configure;
  std::function<void(const test::AppFixture&, test::FakeUpstream& host)> setup;
  std::function<std::string(test::AppFixture&, const test::FakeUpstream& host)> act;
  std::string file;
};

std::vector<Row> rows() {
  const auto serve_picture = [](test::FakeUpstream& host) {
    host.get("/files/*", [](const httplib::Request&, httplib::Response& res) { res.set_content(picture(), "image/png"); });
  };
  return {
      {"result picture", {{"API_PROVIDER_GW_KEY", "gw-key"}}, {},
       [=](const test::AppFixture& f, test::FakeUpstream& host) {
         serve_picture(host);
         providers(f, Json::array({{{"id", "gw"}, {"name", "Gateway"}, {"base_url", host.url("/v1")}, {"protocol", "openai"},
                                    {"enabled", true}, {"image_models", {"flux"}}}}));
         host.post("/v1/*", [&host](const httplib::Request&, httplib::Response& res) {
           res.set_content(Json{{"data", {{{"url", host.url("/files/picture.png", "localhost")}}}}}.dump(), "application/json");
         });
       },
       [](test::AppFixture& f, const test::FakeUpstream&) {
         const Json r = post(f, "/api/online-image", {{"prompt", "a chair"}, {"provider_id", "gw"}, {"size", "1024x1024"}});
         return stored(f, first(r, "images"));
       },
       "/files/picture.png"},
      {"result video", {{"API_PROVIDER_YL_KEY", "yl-key"}, {"COMFLY_BASE_URL", ""}}, {},
       [](const test::AppFixture& f, test::FakeUpstream& host) {
         host.get("/files/*", [](const httplib::Request&, httplib::Response& res) { res.set_content("MP4 bytes", "video/mp4"); });
         providers(f, Json::array({{{"id", "yl"}, {"name", "玉玉API"}, {"base_url", host.url("/yuli-ai.com/v1")},
                                    {"protocol", "openai"}, {"enabled", true}}}));
         host.post("/yuli-ai.com/v1/video/create", [&host](const httplib::Request&, httplib::Response& res) {
           res.set_content(Json{{"task_id", "y-1"}, {"video_url", host.url("/files/video.mp4", "localhost")}}.dump(), "application/json");
         });
       },
       [](test::AppFixture& f, const test::FakeUpstream&) {
         const Json r = post(f, "/api/canvas-video", {{"prompt", "a chair"}, {"provider_id", "yl"}});
         return stored(f, first(r, "videos"));
       },
       "/files/video.mp4"},
      {"RunningHub output", {{"RUNNINGHUB_API_KEY", "rh-key-0001"}}, {},
       [=](const test::AppFixture& f, test::FakeUpstream& host) {
         serve_picture(host);
         providers(f, Json::array({{{"id", "runninghub"}, {"name", "RunningHub"}, {"base_url", host.url("")}}}));
         host.post("/task/openapi/outputs", [&host](const httplib::Request&, httplib::Response& res) {
           res.set_content(Json{{"code", 0}, {"data", Json::array({{{"fileUrl", host.url("/files/output.png", "localhost")}}})}}.dump(),
                           "application/json");
         });
       },
       [](test::AppFixture& f, const test::FakeUpstream&) {
         const Json r = answer(f.get("/api/runninghub/query?taskId=t-1"));
         return stored(f, first(r.value("data", Json::object()), "urls"));
       },
       "/files/output.png"},
      {"ModelScope picture", {},
       [](app::AppConfig& c, const test::FakeUpstream& host) {
         c.upstreams = Upstreams::pointed_at(host.url(""));
         c.wait_clock = {[] { return 0.0; }, [](double) {}};
       },
       [=](const test::AppFixture&, test::FakeUpstream& host) {
         serve_picture(host);
         host.post("/v1/images/generations", [](const httplib::Request&, httplib::Response& res) {
           res.set_content(R"({"task_id": "t1"})", "application/json");
         });
         host.get("/v1/tasks/*", [&host](const httplib::Request&, httplib::Response& res) {
           res.set_content(Json{{"task_status", "SUCCEED"}, {"output_images", {host.url("/files/ms.png", "localhost")}}}.dump(),
                           "application/json");
         });
       },
       [](test::AppFixture& f, const test::FakeUpstream&) {
         return stored(f, post(f, "/api/angle/generate", {{"prompt", "a cat"}, {"api_key", "ms-key"}}).value("url", Json()));
       },
       "/files/ms.png"},
      {"client-named import", {}, {},
       [=](const test::AppFixture&, test::FakeUpstream& host) { serve_picture(host); },
       [](test::AppFixture& f, const test::FakeUpstream& host) {
         const Json r = post(f, "/api/local-assets/import-urls",
                             {{"items", {{{"url", host.url("/files/import.png", "localhost")}}}}, {"folder", "web"}});
         const Json item = first(r, "items");
         if (!item.is_object() || !item.value("ok", false)) {
           ADD_FAILURE() << r;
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
      row.setup(f, host);
      results[proxied] = row.act(f, host);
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

}  // namespace
}  // namespace morvat
