#pragma once
// What the real Blender tests share: the installed Blender (the test is skipped without it), a
// job's folders under a temporary folder, an environment of their own (the machine's PATH to find
// Blender, a private home and user data folder), and readers for the files Blender leaves.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/env.hpp"
#include "core/files.hpp"
#include "support/app_fixture.hpp"
#include "support/temp_dir.hpp"
#include "three_d/blender.hpp"
#include "three_d/job_files.hpp"

namespace morvat::three_d::test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) { return files::read(p).value_or(""); }

// A big-endian 32-bit number (PNG headers).
inline std::uint32_t be32(const std::string& s, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

class BlenderJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env = Environment(morvat::test::private_environment(dir.path() / "scratch", morvat::test::installed_program_search()));
    info = detect_blender(env);
    if (!info.available) GTEST_SKIP() << "Blender is not installed (scripts/setup installs it)";
    paths = job_paths(dir.path() / "data", TaskId::generate());
    create_job_folders(paths);
    controls.search_path = env.value("PATH");
  }

  Environment env;
  BlenderInfo info;
  morvat::test::TempDir dir;
  ThreeDJobPaths paths;
  RunControls controls;
};

}  // namespace morvat::three_d::test
