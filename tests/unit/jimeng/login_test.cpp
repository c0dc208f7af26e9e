// The QR link among the login tool's words.
#include "jimeng/login.hpp"

#include <gtest/gtest.h>

namespace morvat::jimeng {
namespace {

TEST(JimengLogin, QrLinkChoice) {
  struct Case {
    std::string text, link;
  } cases[] = {
      {"see https://a.example/help then dreamina://auth/1", "dreamina://auth/1"},
      {"data:image/png;base64,AAA then https://a.example/QR/2", "https://a.example/QR/2"},
      {"https://a.example/one https://a.example/two", "https://a.example/one"},
      {"HTTPS://a.example/login", ""},
      {"nothing here", ""},
      {"only data:image/png;base64,QQ== here", "data:image/png;base64,QQ=="},
      {"扫码：https://a.example/login?x=1，然后 \"quoted\"", "https://a.example/login?x=1，然后"},
      {"<https://a.example/qr>", "https://a.example/qr"},
  };
  for (const auto& c : cases) EXPECT_EQ(jimeng_login_qr_from_text(c.text), c.link) << c.text;
}

}  // namespace
}  // namespace morvat::jimeng
