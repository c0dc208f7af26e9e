#pragma once
// A Jimeng call against a scripted tool: every run's arguments and time-out are recorded and the
// test decides the answer (it gets the --download_dir folder of a query_result run). Web media
// come from a fake host on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "http/client.hpp"
#include "jimeng/tool_call.hpp"
#include "support/fake_upstream.hpp"
#include "support/temp_dir.hpp"

namespace morvat::jimeng::test_support {

namespace fs = std::filesystem;

inline const std::string kPng = *base64::decode_strict(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==");
inline const std::string kMp4("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24);

struct CallFixture : ::testing::Test {
  test::TempDir dir;
  std::unique_ptr<Config> config;
  http::Client client;
  test::FakeUpstream fake;
  std::vector<std::vector<std::string>> runs;
  std::vector<std::chrono::seconds> timeouts;
  std::function<Json(const fs::path& download_dir)> answer = [](const fs::path&) { return Json::object(); };
  fs::path seen_download_dir;

  void SetUp() override { configure({}); }
  void configure(Environment::Variables vars) {
    config = std::make_unique<Config>(Locations::under(dir / "program", dir / "user"), Environment(std::move(vars)));
    fs::create_directories(results());
    fs::create_directories(dir / "tmp");
    fake.get("/img.png", [](const httplib::Request&, httplib::Response& res) { res.set_content(kPng, "image/png"); });
    fake.get("/clip.mp4", [](const httplib::Request&, httplib::Response& res) { res.set_content(kMp4, "video/mp4"); });
  }
  fs::path results() const { return config->locations().output_output_dir; }
  // Writes a file into the results folder and answers its local URL.
  std::string stored(const std::string& name, std::string_view data = kPng) {
    dir.write(fs::relative(results() / name, dir.path()), data);
    return "/assets/output/" + name;
  }
  JimengCall call(bool loopback = true) {
    return JimengCall{.config = *config,
                      .client = client,
                      .run = [this](const std::vector<std::string>& args, std::chrono::seconds timeout) {
                        runs.push_back(args);
                        timeouts.push_back(timeout);
                        fs::path folder;
                        for (const std::string& arg : args) {
                          if (arg.starts_with("--download_dir=")) folder = arg.substr(15);
                        }
                        seen_download_dir = folder;
                        return answer(folder);
                      },
                      .console = [](std::string_view) {},
                      .peer_is_loopback = loopback,
                      .temp_dir = dir / "tmp"};
  }
  std::size_t count_in(const fs::path& folder) const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }
  std::size_t stored_count() const { return count_in(results()); }
  // "<status> <detail>" of the Error the call throws, or "no error".
  static std::string detail(const std::function<void()>& f) {
    try {
      f();
    } catch (const Error& e) {
      return std::to_string(e.status()) + " " + e.detail().get<std::string>();
    }
    return "no error";
  }
};

}  // namespace morvat::jimeng::test_support
