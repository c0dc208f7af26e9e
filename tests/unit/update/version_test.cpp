// Version order, the sources' VERSION files and the fetches every update request goes through.
#include "update/version.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "update/notes.hpp"
#include "update/sources.hpp"

namespace morvat::update {
namespace {

using test::FakeUpstream;

TEST(Version, KeysAndOrder) {
  EXPECT_EQ(version_tuple("1.0.0 RC2"), (std::vector<std::string>{"1", "0", "0", "2"}));
  EXPECT_EQ(version_tuple("2026.06.03"), (std::vector<std::string>{"2026", "6", "3"}));
  EXPECT_EQ(version_tuple("v２.１"), (std::vector<std::string>{"2", "1"}));  // full-width digits
  EXPECT_TRUE(version_tuple("beta").empty());
  struct Case {
    const char* a;
    const char* b;
    bool a_newer;
    bool b_newer;
  } cases[] = {
      {"1.0.0 RC2", "1.0.0", true, false},
      {"1.0", "1.0.0", false, false},
      {"1.2.3", "1.2.3", false, false},
      {"1.10", "1.9", true, false},
      {"01.2", "1.2", false, false},
      {"2026.06.03", "1.0.0 RC2", true, false},
      {"beta", "", false, false},
      {"0.0.1", "beta", true, false},
      {"２.0", "1.9", true, false},
      // 25 digits compare by value, far past 64 bits.
      {"1.1234567890123456789012346", "1.1234567890123456789012345", true, false},
      {"1.0000000000000000000000009", "1.9", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(version_gt(c.a, c.b), c.a_newer);
    EXPECT_EQ(version_gt(c.b, c.a), c.b_newer);
  }
}

TEST(Version, SourceNames) {
  for (const char* name : {"ModelScope", "MODELSCOPE", "  MS ", "ms", "modelscope"})
    EXPECT_EQ(normalize_update_source(name), "modelscope") << name;
  for (const char* name : {"", "github", "GitHub", "gitee", "m s"})
    EXPECT_EQ(normalize_update_source(name), "github") << name;
  EXPECT_EQ(source_label("modelscope"), "ModelScope");
  EXPECT_EQ(source_label("x"), "x");
}

struct Fetches : ::testing::Test {
  FakeUpstream fake;
  double clock = 1'700'000'000.25;
  SourceAccess access{std::make_shared<http::Client>(), false, [this] { return clock; },
                      std::make_shared<RequestStop>()};
};

TEST_F(Fetches, RemoteVersionBodies) {
  struct Case {
    std::string body;
    int status;
    std::string version;
    std::string error;
  } cases[] = {
      {"\n2.0.1\nnotes\n", 200, "2.0.1", ""},
      {"  1.2.3  ", 200, "1.2.3", ""},
      {"<html>\n", 200, "", "版本文件格式异常"},
      {"{\"v\": 1}", 200, "", "版本文件格式异常"},
      {"latest", 200, "", "版本文件格式异常"},
      {" \n\t ", 200, "", "空版本文件"},
      {"", 200, "", "空版本文件"},
      {"nope", 404, "", "HTTP 404"},
      // A version is at most 64 characters; the file is a line of a few KiB at most.
      {std::string(62, '1') + ".2\n", 200, std::string(62, '1') + ".2", ""},
      {std::string(63, '1') + ".2", 200, "", "版本文件格式异常"},
      {"1.0\n" + std::string(http::kVersionFileBytes, '#'), 200, "",
       "reply larger than " + std::to_string(http::kVersionFileBytes) + " bytes (" + fake.url("/VERSION") + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake.get("/VERSION", [&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "text/plain");
    });
    const Json r = fetch_remote_version(access, fake.url("/VERSION"));
    EXPECT_EQ(r["version"], c.version);
    EXPECT_EQ(r["ok"], c.error.empty());
    EXPECT_EQ(r["error"], c.error);
    EXPECT_EQ(r["url"], fake.url("/VERSION"));
  }
  // A time stamp goes along: "?t=" or "&t=", whole seconds.
  fetch_remote_version(access, fake.url("/VERSION?ref=main"));
  EXPECT_EQ(fake.last().target, "/VERSION?ref=main&t=1700000000");
  fetch_remote_version(access, fake.url("/VERSION"));
  EXPECT_EQ(fake.last().target, "/VERSION?t=1700000000");
  EXPECT_EQ(fake.last().header("user-agent"), "Quillmere-Updater");
  EXPECT_FALSE(fake.last().has_header("accept-encoding"));  // a line is asked for as it is
  // An empty address sends nothing.
  const auto sent = fake.request_count();
  EXPECT_EQ(fetch_remote_version(access, "")["error"], "missing url");
  EXPECT_EQ(fake.request_count(), sent);
}

TEST_F(Fetches, StatusesAndTransportFailuresRaise) {
  fake.get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  fake.get("/same", [](const httplib::Request&, httplib::Response& res) { res.status = 304; });
  fake.get("/odd", [](const httplib::Request&, httplib::Response& res) {
    res.status = 399;
    res.set_content("odd", "text/plain");
  });
  fake.get("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(fake.url("/gone"));
  });
  const auto raised = [&](const std::string& path) -> std::string {
    try {
      github_get(access, fake.url(path));
    } catch (const HTTPError& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(raised("/gone"), "HTTP Error 404: Not Found");
  EXPECT_EQ(raised("/moved"), "HTTP Error 404: Not Found");
  EXPECT_EQ(raised("/same"), "HTTP Error 304: Not Modified");
  EXPECT_EQ(github_get(access, fake.url("/odd")).body, "odd");

  // https required: a plain address is refused before anything is sent.
  SourceAccess strict = access;
  strict.https_only = true;
  const auto before = fake.request_count();
  EXPECT_THROW(github_get(strict, fake.url("/odd")), URLError);
  EXPECT_EQ(fake.request_count(), before);
}

// Every other file of a source is read up to what it is: a file list as a catalogue, the release
// notes as a small file; past it the fetch fails as the client's TooLarge.
TEST_F(Fetches, ListsAndNotesAreBoundedByWhatTheyAre) {
  fake.get("/list", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(http::kCatalogueAnswerBytes + 1, ' '), "application/json");
  });
  fake.get("/notes", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(http::kControlAnswerBytes + 1, ' '), "application/json");
  });
  try {
    github_get(access, fake.url("/list"));
    ADD_FAILURE() << "no failure";
  } catch (const URLError& e) {
    EXPECT_EQ(e.kind(), http::ClientError::Kind::TooLarge);
  }
  const Json notes = fetch_remote_update_notes(access, fake.url("/notes"), "1.0", 5);
  EXPECT_EQ(notes["ok"], false);
  EXPECT_TRUE(notes["error"].get<std::string>().starts_with("reply larger than")) << notes["error"];
}

TEST_F(Fetches, TreeListingCacheUsesETagsAndExpires) {
  int full = 0;
  std::string etag = "\"v1\"";
  fake.get("/tree", [&](const httplib::Request& req, httplib::Response& res) {
    if (!etag.empty() && req.get_header_value("If-None-Match") == etag) {
      res.status = 304;
      return;
    }
    ++full;
    if (!etag.empty()) res.set_header("ETag", etag);
    res.set_content(R"({"tree":[{"path":"v)" + std::to_string(full) + R"("}]})",
                    "application/json");
  });
  const std::string url = fake.url("/tree");
  ReleaseListingCache cache;
  const auto listing = [&] { return github_json(access, url, true, url, cache); };

  EXPECT_EQ(listing()["tree"][0]["path"], "v1");
  EXPECT_EQ(fake.last().header("accept"), "application/vnd.github+json");
  EXPECT_FALSE(fake.last().has_header("if-none-match"));
  const auto asked = fake.request_count();
  clock += 599;
  EXPECT_EQ(listing()["tree"][0]["path"], "v1");
  EXPECT_EQ(fake.request_count(), asked);  // served from memory

  clock += 2;  // expired: revalidated, 304 keeps the listing for another 600 s
  EXPECT_EQ(listing()["tree"][0]["path"], "v1");
  EXPECT_EQ(fake.last().header("if-none-match"), "\"v1\"");
  EXPECT_EQ(cache.get().expires_at, clock + 600);

  clock += 601;  // changed upstream: a full answer replaces listing and tag
  etag = "";
  EXPECT_EQ(listing()["tree"][0]["path"], "v2");
  EXPECT_EQ(cache.get().etag, "");
  clock += 601;  // no tag stored: a plain request
  EXPECT_EQ(listing()["tree"][0]["path"], "v3");
  EXPECT_FALSE(fake.last().has_header("if-none-match"));

  // Another URL, or no cache asked for: never read nor written.
  const auto stored = cache.get();
  EXPECT_EQ(github_json(access, url, false, url, cache)["tree"][0]["path"], "v4");
  EXPECT_EQ(cache.get().data, stored.data);

  // A 304 with nothing cached is an error; a body that is not JSON leaves the cache alone.
  ReleaseListingCache empty;
  etag = "\"v1\"";
  ReleaseListingCache::Entry tagged{"\"v1\"", nullptr, 0.0};
  empty.put(tagged);
  EXPECT_THROW(github_json(access, url, true, url, empty), HTTPError);
  etag = "";
  clock += 601;
  fake.get("/tree", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("not json", "text/plain");
  });
  EXPECT_ANY_THROW(listing());
  EXPECT_EQ(cache.get().data, stored.data);
}

}  // namespace
}  // namespace morvat::update
