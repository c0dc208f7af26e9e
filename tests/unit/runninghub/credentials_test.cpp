// Key choice and the two header sets of RunningHub requests.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "runninghub/credentials.hpp"
#include "unit/runninghub/fixture.hpp"

namespace morvat::runninghub {
namespace {

using test::Fixture;

// The two values differ, so the returned string alone tells which variable was read.
const Environment::Variables kBoth = {{"RUNNINGHUB_API_KEY", "free-key"}, {"RUNNINGHUB_WALLET_API_KEY", "wallet-key"}};

// Turns the outcome of a call into a string: the detail of the Error it threw, after checking for
// status 400, or "(no error)" when it returned. An unexpected success therefore fails the caller's
// comparison with kMissingKeyDetail. Exceptions of another type pass through and fail the test.
std::string missing_key_detail(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), 400);
    return e.detail().get<std::string>();
  }
  return "(no error)";
}

// Either flag alone is enough to pick the wallet key. The fallback works one way only: with just
// the ordinary variable set, a wallet request gets "free-key", but with just the wallet variable
// set, an ordinary request is refused, as the last row pins.
TEST(RunningHubKeys, WalletAndOrdinaryKeyChoice) {
  struct Case {
    Environment::Variables env;
    bool use_wallet, prefer_wallet;
    std::string key;  // "" = the missing-key 400
  };
  const std::vector<Case> cases = {
      {kBoth, true, false, "wallet-key"},
      {kBoth, false, true, "wallet-key"},
      {kBoth, false, false, "free-key"},
      {{{"RUNNINGHUB_API_KEY", "free-key"}}, true, false, "free-key"},  // silent fallback
      {{{"RUNNINGHUB_WALLET_API_KEY", "wallet-key"}}, true, false, "wallet-key"},
      {{}, true, false, ""},
      {{{"RUNNINGHUB_WALLET_API_KEY", "wallet-key"}}, false, false, ""},
  };
  for (const Case& c : cases) {
    Fixture f(c.env);
    // The refusal rows pass a null record and the others an empty object, so both forms of "no
    // record" are covered.
    if (c.key.empty()) {
      EXPECT_EQ(missing_key_detail([&] { runninghub_api_key(f.ctx(), Json(), c.use_wallet, c.prefer_wallet); }),
                kMissingKeyDetail);
    } else {
      EXPECT_EQ(runninghub_api_key(f.ctx(), Json::object(), c.use_wallet, c.prefer_wallet), c.key);
    }
  }
}

TEST(RunningHubKeys, RecordKeysAndOtherIds) {
  Fixture f(kBoth);
  f.write_providers(R"([{"id": "rh2", "name": "RH 2", "base_url": "https://rh2.example", "protocol": "runninghub"}])");
  // Set after the Fixture was built, on the Config that f.ctx() hands out. The variable name
  // carries the id in upper case: "rh2" gives API_PROVIDER_RH2_KEY.
  f.config->env().set("API_PROVIDER_RH2_KEY", "rh2-key");
  const Json own = {{"id", "runninghub"}, {"api_key", "  typed  "}, {"wallet_api_key", "typed-wallet"}};
  // The record's own key beats the environment and is trimmed: "  typed  " comes back as "typed".
  EXPECT_EQ(runninghub_api_key(f.ctx(), own), "typed");
  EXPECT_EQ(runninghub_api_key(f.ctx(), own, true), "typed-wallet");
  // Blanks count as no key: the environment is read.
  EXPECT_EQ(runninghub_api_key(f.ctx(), Json{{"id", "runninghub"}, {"api_key", "   "}}), "free-key");
  // Another id reads its own variable; its wallet key is still RunningHub's.
  const Json rh2 = {{"id", "rh2"}, {"base_url", "https://rh2.example/"}};
  // The record's address ends in a slash and the saved entry's does not; that difference must not
  // hold the key back.
  EXPECT_EQ(runninghub_api_key(f.ctx(), rh2), "rh2-key");
  EXPECT_EQ(runninghub_api_key(f.ctx(), rh2, true), "rh2-key");  // the wallet key belongs to RunningHub's host
  // Same id as above with RunningHub's default address: now the wallet key is given, so the
  // address decides and not the id.
  const Json rh2_same_host = {{"id", "rh2"}, {"base_url", f.config->upstreams().runninghub_default_base_url}};
  EXPECT_EQ(runninghub_api_key(f.ctx(), rh2_same_host, true), "wallet-key");
}

TEST(RunningHubKeys, SavedKeysStayWithTheirHost) {
  Fixture f(kBoth);
  const std::string base = f.config->upstreams().runninghub_default_base_url;
  // The default origin, with or without a path, gets the saved key.
  EXPECT_EQ(runninghub_api_key(f.ctx(), Json{{"id", "runninghub"}, {"base_url", base + "/openapi/v2"}}), "free-key");
  // An empty base_url stands for the default address instead of counting as a foreign one.
  EXPECT_EQ(runninghub_api_key(f.ctx(), Json{{"id", "runninghub"}, {"base_url", ""}}), "free-key");
  // A foreign origin, another port, or a request from another machine gets none.
  for (const Json& record : {Json{{"id", "runninghub"}, {"base_url", "http://attacker.example"}},
                             Json{{"id", "runninghub"}, {"base_url", "http://127.0.0.1:1"}}}) {
    // The key lookup and the header builder must refuse alike; otherwise a request could be built
    // with a saved key or with no key at all.
    EXPECT_EQ(missing_key_detail([&] { runninghub_api_key(f.ctx(), record); }), kMissingKeyDetail);
    EXPECT_EQ(missing_key_detail([&] { runninghub_api_headers(f.ctx(), record); }), kMissingKeyDetail);
  }
  // ctx(false) clears stored_keys, so "free-key" is withheld although the variable is set and the
  // record names no foreign address.
  EXPECT_EQ(missing_key_detail([&] { runninghub_api_key(f.ctx(false), Json{{"id", "runninghub"}}); }),
            kMissingKeyDetail);
  // A key typed into the record is not a saved one, so it still works with stored_keys off.
  EXPECT_EQ(runninghub_api_key(f.ctx(false), Json{{"id", "runninghub"}, {"api_key", "typed"}}), "typed");
}

TEST(RunningHubHeaders, BearerSetInOrderWithTheOrdinaryKey) {
  Fixture f(kBoth);
  // HeaderList is compared as a sequence, so a changed order fails as well as a changed value.
  const http::HeaderList expected = {
      {"Authorization", "Bearer free-key"}, {"Accept", "application/json"}, {"Content-Type", "application/json"}};
  EXPECT_EQ(runninghub_api_headers(f.ctx()), expected);
  EXPECT_EQ(runninghub_json_headers(f.ctx(), Json{{"id", "runninghub"}}), expected);
  // Index 0 relies on Authorization coming first, which the comparison with the full list above
  // checks.
  EXPECT_EQ(runninghub_api_headers(f.ctx(), Json{{"id", "runninghub"}, {"api_key", "typed"}})[0].second, "Bearer typed");

  // A variable that already holds the scheme must not give "Bearer bearer ...": the prefix is
  // recognised in lower case, the extra space goes, and one "Bearer " is put in front.
  Fixture bearer(Environment::Variables{{"RUNNINGHUB_API_KEY", "bearer  k-123"}});
  EXPECT_EQ(runninghub_api_headers(bearer.ctx())[0].second, "Bearer k-123");
}

TEST(RunningHubHeaders, ClassicSetReadsTheEnvironmentOnly) {
  Fixture f(kBoth);
  const std::string host = f.config->upstreams().runninghub_app_host;
  EXPECT_EQ(runninghub_app_headers(f.ctx()),
            (http::HeaderList{{"Host", host}, {"Authorization", "Bearer free-key"}, {"Content-Type", "application/json"}}));
  // The second argument set to false drops Content-Type, and the third set to true picks the
  // wallet key.
  EXPECT_EQ(runninghub_app_headers(f.ctx(), false, true),
            (http::HeaderList{{"Host", host}, {"Authorization", "Bearer wallet-key"}}));

  // With no variable set the Authorization header is left out and nothing is thrown, unlike
  // runninghub_api_headers, which refuses with a 400.
  Fixture none;
  EXPECT_EQ(runninghub_app_headers(none.ctx(), true, true),
            (http::HeaderList{{"Host", none.config->upstreams().runninghub_app_host},
                              {"Content-Type", "application/json"}}));
  // The file is written after the store was built, so the refusal needs the entry to be read at
  // call time and not once at construction.
  none.write_providers(R"([{"id": "runninghub", "name": "RunningHub", "enabled": false}])");
  try {
    runninghub_app_headers(none.ctx());
    // Without this line a call that returned normally would skip the catch block and the test
    // would pass.
    ADD_FAILURE() << "a disabled entry must refuse";
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.detail().get<std::string>(), "API 平台已禁用：RunningHub");
  }
}

}  // namespace
}  // namespace morvat::runninghub
