// Start-up values the application makes itself.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/startup.hpp"

namespace morvat {
namespace {

// Only an unset variable gives the fallback of 7.0; a variable set to "" is an error like "ten".
// Text is trimmed, so " 2.5\n" reads as 2.5, and an underscore between digits is skipped, so "1_0"
// reads as 10. Negative numbers pass, but nan and infinities do not.
TEST(StartupValues, SecondsAreNumbersOrTheStartEnds) {
  struct Case {
    std::optional<std::string> raw;  // nullopt: unset
    std::optional<double> seconds;   // nullopt: the start ends
  } cases[] = {
      {std::nullopt, 7.0}, {"12", 12.0},       {" 2.5\n", 2.5},      {"1_0", 10.0},
      {"-3", -3.0},        {"", std::nullopt}, {"ten", std::nullopt}, {"nan", std::nullopt},
      {"-inf", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.value_or("(unset)"));
    Environment env;
    // nullopt leaves the variable out of the environment, which is a different case from setting
    // it to empty text.
    if (c.raw) env.set("SOME_TIMEOUT", *c.raw);
    if (c.seconds) {
      EXPECT_EQ(app::startup_seconds(env, "SOME_TIMEOUT", 7.0), *c.seconds);
    } else {
      try {
        app::startup_seconds(env, "SOME_TIMEOUT", 7.0);
        // Reached only if nothing was thrown, so a bad value that slips through fails its case.
        ADD_FAILURE() << "accepted";
      } catch (const app::StartupError& e) {
        // Names the setting, never repeats the value.
        EXPECT_NE(std::string(e.what()).find("SOME_TIMEOUT"), std::string::npos);
        // Searching for an empty string succeeds at position 0, so the check below would fail for
        // the "" case.
        if (!c.raw->empty()) {
          EXPECT_EQ(std::string(e.what()).find(*c.raw), std::string::npos);
        }
      }
    }
  }
}

// The first root has no trailing slash and gets one before the path; the second ends in
// "FilePath=", so the path follows it directly.
TEST(StartupValues, ReleaseSourceAddressesAppendTheirFixedPaths) {
  Upstreams u;
  u.github_raw_root = "https://raw.example/repo/main";
  u.modelscope_file_api_root = "https://ms.example/repo?FilePath=";
  const auto urls = app::release_source_urls(u);
  EXPECT_EQ(urls.github_update_notes_url, "https://raw.example/repo/main/static/update-notes.json");
  EXPECT_EQ(urls.modelscope_version_url, "https://ms.example/repo?FilePath=VERSION");
  EXPECT_EQ(urls.modelscope_update_notes_url,
            "https://ms.example/repo?FilePath=static/update-notes.json");
}

// An origin needs http or https, a loopback host and no path beyond "/". So "/x" is refused, and
// so is 127.0.0.1.evil.example, which only begins like a loopback address. The fourth row repeats
// the first origin with packaged set, and that alone turns it off.
TEST(StartupValues, UpdateTestSwitchTakesLoopbackOriginsInDevelopmentBuildsOnly) {
  const std::string key(64, 'a');
  struct Case {
    const char* origin;
    bool packaged;
    bool used;
  } cases[] = {
      {"http://127.0.0.1:8123", false, true},  {"https://localhost:9", false, true},
      {"http://[::1]:80/", false, true},       {"http://127.0.0.1:8123", true, false},
      {"http://10.0.0.5:80", false, false},    {"ftp://127.0.0.1", false, false},
      {"http://127.0.0.1/x", false, false},    {"http://127.0.0.1.evil.example", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    Environment env;
    env.set("MORVAT_UPSTREAMS_ORIGIN", c.origin);
    env.set("MORVAT_UPDATE_TEST_PUBLIC_KEY", key);
    std::vector<std::string> notes;
    const auto sw = app::update_test_switch(env, c.packaged,
                                            [&](std::string_view line) { notes.emplace_back(line); });
    EXPECT_EQ(sw.has_value(), c.used);
    if (sw) {
      EXPECT_EQ(sw->public_key_hex, key);
    }
    // A packaged build stays silent, while other builds leave a line for used and refused origins
    // alike.
    EXPECT_EQ(notes.empty(), c.packaged);  // a console line says what was used or ignored
  }
  // The test key counts only with the origin.
  Environment key_only;
  key_only.set("MORVAT_UPDATE_TEST_PUBLIC_KEY", key);
  EXPECT_FALSE(app::update_test_switch(key_only, false, [](std::string_view) {}));

  Upstreams u;
  // Rewrites u in place; the repository path is put behind the new origin.
  app::point_release_sources_at(u, "http://127.0.0.1:8123");
  EXPECT_EQ(u.github_raw_root, "http://127.0.0.1:8123/morvat-ai/Quillmere/main");
  EXPECT_EQ(u.connectivity_reference_url, "http://127.0.0.1:8123/generate_204");
  // A fresh Upstreams supplies the default, so this check holds whatever the default is.
  EXPECT_EQ(u.comfly_base_url, Upstreams{}.comfly_base_url);  // other upstreams stay
}

}  // namespace
}  // namespace morvat
