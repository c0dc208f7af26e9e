// The same-origin check for handlers.
#include "media/same_origin.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace morvat::media {
namespace {

TEST(SameOrigin, OnlyThePagesOwnOriginPasses) {
  struct Case {
    HeaderList headers;
    bool passes;
  };
  const Case cases[] = {
      {{{"host", "127.0.0.1:3000"}, {"origin", "http://127.0.0.1:3000"}}, true},
      {{{"host", "127.0.0.1:3000"}, {"referer", "http://127.0.0.1:3000/a/b?x=1"}}, true},
      {{{"host", "LOCALHOST:3000"}, {"origin", "http://localhost:3000"}}, true},
      {{{"host", "127.0.0.1:3000"}}, false},
      {{{"host", "127.0.0.1:3000"}, {"origin", "http://localhost:3000"}}, false},
      {{{"host", "127.0.0.1:3000"}, {"origin", "http://127.0.0.1"}}, false},
      {{{"host", "127.0.0.1:3000"}, {"origin", "http://evil.example"}, {"referer", "http://127.0.0.1:3000/"}}, false},
      {{{"host", "127.0.0.1:3000"}, {"origin", "http://u@127.0.0.1:3000"}}, false},
      {{{"host", "127.0.0.1:3000"}, {"origin", "null"}, {"referer", "http://127.0.0.1:3000/assets/x.html"}}, false},
      // Without a Host there is no own origin, so no page is this server's.
      {{{"origin", "http://evil.example"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    http::Request request;
    for (const auto& [name, value] : c.headers) request.headers.add(name, value);
    try {
      ensure_same_origin_request(request);
      // Reached only when nothing was thrown, so a request wrongly let through fails here and one
      // wrongly refused fails in the handler below.
      EXPECT_TRUE(c.passes) << c.headers.size();
    } catch (const Error& e) {
      EXPECT_FALSE(c.passes) << c.headers.size();
      EXPECT_EQ(e.status(), 403);
      EXPECT_EQ(e.detail(), "只允许从当前页面导入本地图片");
    }
  }
}

}  // namespace
}  // namespace morvat::media
