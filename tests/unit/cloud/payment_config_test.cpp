/*
 * Checks how a payment payload is reduced to the few fields a client may see. The result has the
 * same three channels whatever comes in, each starting from the disabled form and filled from a
 * member of that name or, failing that, from a list entry. Values that are refused turn into empty
 * text instead of raising an error. The last test calls the link and text cleaners on their own.
 */
#include "cloud/payment_config.hpp"

#include <gtest/gtest.h>

namespace morvat::cloud {
namespace {

// The complete set of fields of a channel. Comparing whole objects against it also catches members
// that should have been dropped.
Json disabled() {
  return Json{{"enabled", false}, {"qr_url", ""},        {"payee_display_name", ""},
              {"channel_mode", ""}, {"bank_name", ""},   {"account_number", ""},
              {"transfer_hint", ""}};
}

Json reduce(const std::string& payload) {
  const Json p = json::parse(payload);
  return client_safe_payment_config(&p);
}

TEST(PaymentConfig, NothingUsableGivesThreeDisabledChannels) {
  const Json expected = {{"wechat", disabled()}, {"alipay", disabled()}, {"bank_transfer", disabled()}};
  EXPECT_EQ(client_safe_payment_config(nullptr), expected);
  EXPECT_EQ(reduce("[1, 2]"), expected);
  // The top-level name must be wechat itself; weixin is an alias only inside a list. The filled
  // channels member, though no list, keeps payment_channels from being consulted, so its enabled
  // entry has no effect.
  EXPECT_EQ(reduce(R"({"weixin": {"enabled": true}, "channels": {"a": 1},
                      "payment_channels": [{"code": "wechat", "enabled": true}]})"),
            expected);
  EXPECT_EQ(reduce(R"({"wechat": {"enabled": true}})")["wechat"]["enabled"], true);
}

TEST(PaymentConfig, ChannelsAreFoundDirectlyOrInTheList) {
  // extra and secret_key have no place in the result, which the comparison of the whole object
  // proves.
  Json r = reduce(R"({"wechat": {"enabled": true, "qr_url": "https://pay.example/q.png", "extra": 1},
                      "secret_key": "never passed on"})");
  Json wechat = disabled();
  wechat["enabled"] = true;
  wechat["qr_url"] = "https://pay.example/q.png";
  EXPECT_EQ(r, (Json{{"wechat", wechat}, {"alipay", disabled()}, {"bank_transfer", disabled()}}));

  // An empty channels list gives way to payment_channels. "  WeiXin " is trimmed and case-folded
  // to wechat, and the first match wins, so the later wx entry changes nothing. An empty channel
  // member lets code name the entry, and "bank" stands for bank_transfer.
  r = reduce(R"({"channels": [], "payment_channels": [
                   "not an object",
                   {"code": "  WeiXin ", "status": "Enabled", "payee_name": "店"},
                   {"id": "wx", "enabled": false, "payee_name": "second"},
                   {"channel": "", "code": "bank", "enabled": "false", "account": 42, "bank": "B"}]})");
  EXPECT_EQ(r["wechat"]["enabled"], true);
  EXPECT_EQ(r["wechat"]["payee_display_name"], "店");
  EXPECT_EQ(r["bank_transfer"]["enabled"], true);  // the text "false" is true
  EXPECT_EQ(r["bank_transfer"]["account_number"], "42");
  EXPECT_EQ(r["bank_transfer"]["bank_name"], "B");

  // A direct member wins even when empty, so the enabled list entry for wechat is not used. A
  // present enabled value decides alone, as 0 does for alipay; only null leaves the decision to
  // status.
  r = reduce(R"({"wechat": {}, "channels": [{"code": "wechat", "enabled": true}],
                 "alipay": {"enabled": 0, "status": "enabled"},
                 "bank_transfer": {"enabled": null, "status": " ENABLED ", "account_number": 0}})");
  EXPECT_EQ(r["wechat"]["enabled"], false);
  EXPECT_EQ(r["alipay"]["enabled"], false);
  EXPECT_EQ(r["bank_transfer"]["enabled"], true);
  // The number 0 counts as no value, although 42 above became text.
  EXPECT_EQ(r["bank_transfer"]["account_number"], "");
}

TEST(PaymentConfig, TextsAndLinksAreCleaned) {
  const auto qr = [](const Json& v) { return client_safe_payment_qr_url(&v); };
  EXPECT_EQ(qr(" https://h.example/a.png "), "https://h.example/a.png");
  // The scheme is compared without regard to case, and the link keeps its spelling.
  EXPECT_EQ(qr("HTTP://h.example/a.png"), "HTTP://h.example/a.png");
  // Refused are other schemes, a missing host, a path without a leading slash, a parent segment, a
  // backslash and a blank inside the host.
  for (const char* refused : {"javascript:alert(1)", "data:image/png;base64,AAAA", "ftp://h/x",
                              "http:/nohost", "h.example/a.png", "/a/../b", "/a\\b", "",
                              "https://exa mple.com/"}) {
    EXPECT_EQ(qr(refused), "") << refused;
  }
  // Only a whole ".." segment of the path counts, so "..a" passes and so do dots in the query. A
  // link starting with two slashes is accepted as well.
  for (const char* site : {"/qr/a.png?x=1", "/..a/b", "/a?x=../..", "//cdn.example/q.png"})
    EXPECT_EQ(qr(site), site);
  // 18 characters of address plus 2031 make 2049, which is refused for its length.
  EXPECT_EQ(qr("https://h.example/" + std::string(2031, 'a')), "");

  // The empty url is passed over and asset_url is used.
  const Json nested = json::parse(R"({"alipay": {"qr_asset": {"url": "", "asset_url": "https://h.example/q"}}})");
  EXPECT_EQ(client_safe_payment_config(&nested)["alipay"]["qr_url"], "https://h.example/q");

  const auto text = [](const Json& v, std::size_t limit) { return client_safe_payment_text(&v, limit); };
  EXPECT_EQ(text(std::string(160, 'a'), 160), std::string(160, 'a'));
  // Text over the limit is dropped, not cut; 160 characters still fit.
  EXPECT_EQ(text(std::string(161, 'a'), 160), "");
  // 80 letters and one Chinese character make 81.
  EXPECT_EQ(text(std::string(80, 'x') + "中", 80), "");
  EXPECT_EQ(text("line\nbreak", 240), "");
  // Trimming comes before the check for control characters, so a break at the end is harmless
  // while one inside refuses the text.
  EXPECT_EQ(text("ends in a break\n", 240), "ends in a break");
  // The ideographic space and the no-break space are trimmed too.
  EXPECT_EQ(text("\u3000全角\u00a0", 240), "全角");
  EXPECT_EQ(text(42, 80), "42");
  EXPECT_EQ(text(0, 80), "");
}

}  // namespace
}  // namespace morvat::cloud
