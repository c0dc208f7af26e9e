#pragma once
// The media folders of a program and user folder under a temporary folder, created empty, with a
// console that keeps its lines.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "core/locations.hpp"
#include "diagnostics/console.hpp"
#include "support/temp_dir.hpp"

namespace morvat::test {

struct MediaFolders {
  TempDir dir;
  Locations loc = Locations::under(dir / "program", dir / "user");
  std::vector<std::string> console;
  diagnostics::LineSink sink = [this](std::string_view line) { console.emplace_back(line); };
  MediaFolders() {
    for (const std::filesystem::path* p : {&loc.output_dir, &loc.output_input_dir, &loc.output_output_dir,
                                           &loc.asset_library_dir, &loc.local_upload_dir, &loc.data_dir}) {
      std::filesystem::create_directories(*p);
    }
  }
  // Writes `data` to folder/name (creating the folder) and returns the file's path.
  std::filesystem::path put(const std::filesystem::path& folder, const std::string& name, std::string_view data) {
    std::filesystem::create_directories(folder);
    files::write_atomic(folder / name, data);
    return folder / name;
  }
};

}  // namespace morvat::test
