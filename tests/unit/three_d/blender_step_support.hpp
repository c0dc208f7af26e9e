#pragma once
// A job folder, a scripted fake Blender and the services of the Blender steps after a build, with
// console lines and diagnostics records collected.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/files.hpp"
#include "diagnostics/runtime_log.hpp"
#include "support/temp_dir.hpp"
#include "three_d/renders.hpp"

namespace morvat::three_d::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BlenderStepTest : public ::testing::Test {
 protected:
  BlenderStepTest()
      : env(Environment::Variables{{"LOCALAPPDATA", (dir / "appdata").string()}}), log(env), services{log} {
    services.console = [this](std::string_view line) { lines.emplace_back(line); };
    services.controls.search_path = "/usr/bin:/bin";
    services.controls.min_timeout = 300ms;
  }
  void SetUp() override {
    paths = job_paths(dir / "user", *TaskId::parse(kTask));
    create_job_folders(paths);
  }

  static constexpr const char* kTask = "3d-00112233445566778899aabbccddeeff";

  // The fake Blender: a shell script run as `blender --background <blend> --python <script>`.
  void fake_blender(const std::string& body) {
    blender = dir.write("bin/blender", "#!/bin/sh\n" + body + "\n");
    ::chmod(blender.c_str(), 0755);
  }
  void model() { files::write_atomic(paths.output / "model.blend", "BLENDER-v304"); }
  std::string read(const fs::path& p) { return files::read(p).value_or("<missing>"); }
  std::vector<Json> diagnostics(std::string_view section) {
    std::vector<Json> out;
    for (const Json& r : diagnostics::runtime_diagnostic_recent(log, 1000)) {
      if (r.value("section", "") == section) out.push_back(r);
    }
    return out;
  }

  morvat::test::TempDir dir;
  Environment env;
  diagnostics::RuntimeDiagnosticsLog log;
  BlenderStepServices services;
  std::vector<std::string> lines;
  ThreeDJobPaths paths;
  fs::path blender;
};

}  // namespace morvat::three_d::test
