#pragma once
// Where the program's files are: the program folder (what ships: static/, workflows/) and the user
// data folder (everything written for the user), with the named files and folders below them.
// Both roots are decided once at start-up and never change while the process runs.
#include <filesystem>
#include <string>
#include <vector>

#include "core/env.hpp"

namespace morvat {

namespace fs = std::filesystem;

// The packaging of this executable. The shipped desktop build sets one of the two flags; a
// development build sets neither. Fixed for the life of the process.
struct PackagingFlags {
  bool frozen = false;
  bool compiled = false;
  bool packaged() const { return frozen || compiled; }

  // The flags this executable was built with: a build configured with MORVAT_PACKAGED=1 (the
  // shipped desktop build) is a compiled build; any other build is a development build.
  static PackagingFlags of_this_build();
};

// The running executable file (absolute), read from /proc/self/exe; empty, with `ec` set, when it
// cannot be read.
fs::path running_executable(std::error_code& ec);

// What the program-folder search looks at, gathered once from the running process.
struct ProcessFacts {
  fs::path executable;                  // the running executable file (absolute)
  std::vector<std::string> argv;        // the command-line arguments, program path first
  fs::path code_dir;                    // the folder the program's code was loaded from
  fs::path cwd;                         // the current working folder
  fs::path temp_dir;                    // the system temporary folder

  // Reads /proc/self/exe, the working folder and the temporary folder of this process.
  static ProcessFacts of_this_process(int argc, const char* const* argv);
};

namespace locations {

// The program folder: the first candidate that holds a folder named "static" (a file of that name
// does not count). Candidates, in order: the executable's folder (frozen build only), the folder
// of argv[0] made absolute (compiled build only), the code folder, the working folder, the folder
// of argv[0] made absolute. Then the "onefile_*" folders of the temporary folder, considered only
// when owned by this user and not writable by group or others. Otherwise the first candidate.
// Creates nothing.
fs::path get_base_dir(const PackagingFlags& flags, const ProcessFacts& facts);

// The per-user folder for application data: LOCALAPPDATA when set and not empty, else
// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
fs::path local_app_data_root(const Environment& env);
// The application data folder: the per-user folder, then "MorvatAI" (logs, state, auth, ...).
fs::path app_data_dir(const Environment& env);

// The user data folder: for a packaged build the application data folder, then "user-data";
// otherwise the program folder itself. Creates nothing.
fs::path get_user_data_dir(const PackagingFlags& flags, const Environment& env,
                           const fs::path& base_dir);

// Where each attempt of an update stages its release, a folder of its own inside this one below
// the data folder (`data_dir`/update_staging). An attempt's folder lives only while it runs.
fs::path update_staging_dir(const fs::path& data_dir);

}  // namespace locations

// The named files and folders below the two roots; every feature builds its paths from these.
struct Locations {
  fs::path base_dir;
  fs::path user_data_dir;

  fs::path workflow_dir;                           // base_dir/workflows
  fs::path workflow_path;                          // workflow_dir/Z-Image.json
  fs::path static_dir;                             // base_dir/static
  fs::path static_runninghub_dir;                  // static_dir/runninghub
  fs::path static_runninghub_thumbnail_dir;        // static_runninghub_dir/thumbnails
  fs::path static_runninghub_api_providers_file;   // static_runninghub_dir/api_providers.json
  fs::path static_runninghub_model_registry_file;  // static_runninghub_dir/models_registry.json
  fs::path output_dir;                             // user_data_dir/output
  fs::path assets_dir;                             // user_data_dir/assets
  fs::path output_input_dir;                       // assets_dir/input
  fs::path output_output_dir;                      // assets_dir/output
  fs::path asset_library_dir;                      // assets_dir/library
  fs::path local_upload_dir;                       // assets_dir/uploads
  fs::path history_file;                           // user_data_dir/history.json
  fs::path api_env_file;                           // user_data_dir/API/.env
  fs::path data_dir;                               // user_data_dir/data
  fs::path conversation_dir;                       // data_dir/conversations
  fs::path canvas_dir;                             // data_dir/canvases
  fs::path media_preview_dir;                      // data_dir/media_previews
  fs::path asset_library_path;                     // data_dir/asset_library.json
  fs::path prompt_library_path;                    // data_dir/prompt_libraries.json
  fs::path api_providers_file;                     // data_dir/api_providers.json
  fs::path runninghub_workflow_store_file;         // data_dir/runninghub_workflows.json
  fs::path shared_folders_file;                    // data_dir/shared_folders.json
  fs::path img2img_assets_favorites_file;          // data_dir/img2img_assets_favorites.json
  fs::path global_config_file;                     // user_data_dir/global_config.json

  // Binds every name below the two roots.
  static Locations under(fs::path base_dir, fs::path user_data_dir);

  // Creates the media and document folders the server needs (output, assets and its four
  // sub-folders, static, conversations, canvases) and, when the user data folder is the program
  // folder, workflows. Existing folders are no error; a failure throws std::filesystem_error.
  void create_startup_folders() const;
};

}  // namespace morvat
