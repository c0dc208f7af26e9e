#include "http/url.hpp"

#include <gtest/gtest.h>

namespace morvat::http {
namespace {

TEST(Url, ParsesTheParts) {
  const auto u = parse_url("HTTPS://user:p%40ss@Api.Example.COM:8443/v1/a%2Fb?key=1&x=2#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->user_info, "user:p%40ss");
  EXPECT_EQ(u->host, "api.example.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/v1/a%2Fb");
  EXPECT_EQ(u->query, "key=1&x=2");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(effective_port(*u), 8443);

  const auto v6 = parse_url("http://[FE80::1%25eth0]/");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->ipv6_literal);
  EXPECT_EQ(v6->host, "fe80::1%25eth0");
  EXPECT_EQ(effective_port(*v6), 80);
  EXPECT_EQ(authority_of(*v6), "[fe80::1%25eth0]");

  // The last "@" ends the user-info, as libcurl reads it; "@" after the path is not user-info.
  EXPECT_EQ(parse_url("http://a@b@host.test/x")->host, "host.test");
  EXPECT_EQ(parse_url("http://host.test/x@evil.test")->host, "host.test");
  EXPECT_EQ(parse_url("http://host.test?next=http://evil.test")->host, "host.test");
  EXPECT_EQ(parse_url("http://host.test:/p")->port, 0);  // empty port: the default
}

TEST(Url, RefusesWhatPeersMightReadDifferently) {
  for (const char* bad :
       {"", "example.com/path", "http:/x", "http://", "http://:80/", "http://h:0/",
        "http://h:65536/", "http://h:8o/", "http://[::1/", "http://[zz::1]/", "http://h st/",
        "http://host\\@evil/", "http://h/\npath", "//host/p", "http://ho%73t/"}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
}

TEST(Url, SameOrigin) {
  const auto a = *parse_url("http://h.test/a");
  EXPECT_TRUE(same_origin(a, *parse_url("http://H.TEST:80/b?c")));
  EXPECT_FALSE(same_origin(a, *parse_url("https://h.test/a")));
  EXPECT_FALSE(same_origin(a, *parse_url("http://h.test:8080/a")));
  EXPECT_FALSE(same_origin(a, *parse_url("http://other.test/a")));
}

TEST(Url, RedactionKeepsSchemeHostPortAndPathOnly) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://user:pw@api.example.com:8443/v1/x?key=abc#frag",
       "https://api.example.com:8443/v1/x"},
      {"http://example.com", "http://example.com"},
      {"HTTP://Example.COM/Path?X=1", "http://example.com/Path"},
      {"http://[::1]:3000/p?q", "http://[::1]:3000/p"},
      {"http://host?token=1", "http://host"},
      {"http://host#access_token=x", "http://host"},
      {"http://a:b@c@host/p", "http://host/p"},
      // Unparsable text still loses user-info and query.
      {"http://us er:pw@host/p?q=1", "http://host/p"},
      {"ftp://u:secret@files.test:21/a b?x", "ftp://files.test:21/a b"},
      // A password with an unencoded "/" or "?" is still user-info to a reader of the log.
      {"http://user:pa/ss@host/p", "http://host/p"},
      {"https://user:se?cret@host/p", "https://host/p"},
      {"http://host:8080/p?mail=a@b.test", "http://host:8080/p"},  // a port, then a query
      {"http://[::1]:3000/p?mail=a@b.test", "http://[::1]:3000/p"},
      {"/relative/path?sig=x", "/relative/path"},
      // Opaque URLs keep their scheme only: their body may be a whole file or an address.
      {"data:image/png;base64,iVBORw0KGgo=", "data:"},
      {"mailto:someone@example.com?subject=x", "mailto:"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << c.in;
}

// An outside answer may name a URL of megabytes: its redacted text is cut, and what is cut never
// lets a secret through (user-info found past the cut, a query that is dropped anyway).
TEST(Url, RedactionOfALongUrlIsCut) {
  const std::string mega(1'000'000, 'a');
  const std::string kept(kRedactedUrlMaxBytes - 3 - std::string("http://").size(), 'a');
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"http://" + mega, "http://" + kept + "…"},
      {"http://host/" + mega, "http://host/" + kept.substr(5) + "…"},
      {"http://host/p?q=" + mega, "http://host/p"},
      {"http://host/p#" + mega, "http://host/p"},
      {"http://user:" + mega + "@host/p", "http://host/p"},
      {"http://user:pa/" + mega + "@host/p?x", "http://host/p"},
      {"data:image/png;base64," + mega, "data:"},
      // The cut falls inside "椅": the character goes whole.
      {"http://host/" + std::string(kept.size() - 6, 'x') + "椅子" + mega, "http://host/" + std::string(kept.size() - 6, 'x') + "…"},
  };
  for (const auto& c : cases) {
    const std::string out = redact_url(c.in);
    EXPECT_EQ(out, c.out) << c.in.substr(0, 40);
    EXPECT_LE(out.size(), kRedactedUrlMaxBytes);
    EXPECT_EQ(redact_url(out), out) << "redacted twice";
  }
}

}  // namespace
}  // namespace morvat::http
