// Start-up values the application makes itself.
#include <gtest/gtest.h>

#include <optional>

#include "app/startup.hpp"

namespace morvat {
namespace {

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
    if (c.raw) env.set("SOME_TIMEOUT", *c.raw);
    if (c.seconds) {
      EXPECT_EQ(app::startup_seconds(env, "SOME_TIMEOUT", 7.0), *c.seconds);
    } else {
      try {
        app::startup_seconds(env, "SOME_TIMEOUT", 7.0);
        ADD_FAILURE() << "accepted";
      } catch (const app::StartupError& e) {
        // Names the setting, never repeats the value.
        EXPECT_NE(std::string(e.what()).find("SOME_TIMEOUT"), std::string::npos);
        if (!c.raw->empty()) {
          EXPECT_EQ(std::string(e.what()).find(*c.raw), std::string::npos);
        }
      }
    }
  }
}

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

}  // namespace
}  // namespace morvat
