/*
 * Works out where the program and its user data live. Facts about the process and the build flags
 * are gathered first; the search functions turn them into a program folder and a user data folder,
 * and Locations::under derives the named paths from those two roots. Only create_startup_folders
 * changes the disk; the rest reads or computes.
 */
#include "core/locations.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace morvat {

PackagingFlags PackagingFlags::of_this_build() {
  PackagingFlags flags;
#if defined(MORVAT_PACKAGED) && MORVAT_PACKAGED
  flags.compiled = true;
#endif
  return flags;
}

fs::path running_executable(std::error_code& ec) {
  fs::path file = fs::read_symlink("/proc/self/exe", ec);
  if (ec) file.clear();
  return file;
}

// Failures leave a usable record instead of throwing a filesystem error: an unreadable executable
// link gives an empty executable and code folder, an unknown working folder is empty, and the
// temporary folder falls back to /tmp.
ProcessFacts ProcessFacts::of_this_process(int argc, const char* const* argv) {
  ProcessFacts facts;
  std::error_code ec;
  facts.executable = running_executable(ec);
  // Stops at argc or at the first null entry, whichever comes first, and accepts a null argv.
  for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) facts.argv.emplace_back(argv[i]);
  // A native executable's code is the executable itself.
  facts.code_dir = facts.executable.parent_path();
  facts.cwd = fs::current_path(ec);
  if (ec) facts.cwd.clear();
  facts.temp_dir = fs::temp_directory_path(ec);
  if (ec) facts.temp_dir = "/tmp";
  return facts;
}

namespace locations {

namespace {

bool holds_static_folder(const fs::path& candidate) {
  // An empty path joined with "static" would be a relative path and so would test the working
  // folder by accident.
  if (candidate.empty()) return false;
  std::error_code ec;
  return fs::is_directory(candidate / "static", ec);
}

// The folder of a program path made absolute against `cwd`; "" for an empty path.
fs::path folder_of(const std::string& program, const fs::path& cwd) {
  // Without a program path the working folder itself is the answer, not its parent.
  if (program.empty()) return cwd;
  fs::path p(program);
  if (p.is_relative()) p = cwd / p;
  // The path is tidied as text, without following links: "../bin/app" from /opt/work becomes
  // /opt/bin/app, so the folder is /opt/bin.
  return p.lexically_normal().parent_path();
}

// A folder in the shared temporary folder is trusted only when this user owns it and nobody
// else may write to it; otherwise another local user could plant a front end there.
bool trusted_temp_entry(const fs::path& entry) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link fails the directory test even when it points
  // to a suitable folder. A folder with mode 0755 passes; 0775 fails on the group write bit.
  if (::lstat(entry.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// HOME wins over the password database, and "/" is the last resort, so the result is never empty.
fs::path home_dir(const Environment& env) {
  if (std::string home = env.value("HOME"); !home.empty()) return home;
  if (const struct passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "/";
}

}  // namespace

fs::path get_base_dir(const PackagingFlags& flags, const ProcessFacts& facts) {
  const std::string program = facts.argv.empty() ? std::string() : facts.argv.front();
  // The order is the priority. The code and working folders are added for every build, so the list
  // is never empty and front() below is valid even when no candidate holds "static". In a
  // development build that fallback is the code folder.
  std::vector<fs::path> candidates;
  if (flags.frozen) candidates.push_back(facts.executable.parent_path());
  if (flags.compiled) candidates.push_back(folder_of(program, facts.cwd));
  candidates.push_back(facts.code_dir);
  candidates.push_back(facts.cwd);
  candidates.push_back(facts.argv.empty() ? fs::path() : folder_of(program, facts.cwd));

  for (const fs::path& candidate : candidates) {
    if (holds_static_folder(candidate)) return candidate;
  }

  // A self-extracting build unpacks itself into "onefile_*" below the temporary folder. An
  // unreadable temporary folder just ends the search.
  std::error_code ec;
  // increment(ec) reports a read error through ec, where ++ would throw. Directory order is
  // unspecified, so with several matching folders any of them may be chosen.
  for (fs::directory_iterator it(facts.temp_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    if (entry.filename().string().rfind("onefile_", 0) != 0) continue;
    if (trusted_temp_entry(entry) && holds_static_folder(entry)) return entry;
  }

  return candidates.front();
}

fs::path local_app_data_root(const Environment& env) {
  if (std::string local = env.value("LOCALAPPDATA"); !local.empty()) return local;
  // The XDG rules ignore a relative XDG_DATA_HOME.
  if (fs::path xdg = env.value("XDG_DATA_HOME"); !xdg.empty() && xdg.is_absolute()) return xdg;
  return home_dir(env) / ".local" / "share";
}

fs::path app_data_dir(const Environment& env) { return local_app_data_root(env) / "MorvatAI"; }

fs::path get_user_data_dir(const PackagingFlags& flags, const Environment& env,
                           const fs::path& base_dir) {
  // A development build keeps user data beside the program, which makes both roots equal;
  // create_startup_folders relies on that.
  if (!flags.packaged()) return base_dir;
  return app_data_dir(env) / "user-data";
}

fs::path update_staging_dir(const fs::path& data_dir) { return data_dir / "update_staging"; }

}  // namespace locations

// The assignments run from parent to child, because each path is built from a member set above it.
// A new entry must come after the folder it extends, or it would be built on an empty path.
// Nothing is checked or created here.
Locations Locations::under(fs::path base_dir, fs::path user_data_dir) {
  Locations l;
  l.base_dir = std::move(base_dir);
  l.user_data_dir = std::move(user_data_dir);
  l.workflow_dir = l.base_dir / "workflows";
  l.workflow_path = l.workflow_dir / "Z-Image.json";
  l.static_dir = l.base_dir / "static";
  l.static_runninghub_dir = l.static_dir / "runninghub";
  l.static_runninghub_thumbnail_dir = l.static_runninghub_dir / "thumbnails";
  l.static_runninghub_api_providers_file = l.static_runninghub_dir / "api_providers.json";
  l.static_runninghub_model_registry_file = l.static_runninghub_dir / "models_registry.json";
  l.output_dir = l.user_data_dir / "output";
  l.assets_dir = l.user_data_dir / "assets";
  l.output_input_dir = l.assets_dir / "input";
  l.output_output_dir = l.assets_dir / "output";
  l.asset_library_dir = l.assets_dir / "library";
  l.local_upload_dir = l.assets_dir / "uploads";
  l.history_file = l.user_data_dir / "history.json";
  l.api_env_file = l.user_data_dir / "API" / ".env";
  l.data_dir = l.user_data_dir / "data";
  l.conversation_dir = l.data_dir / "conversations";
  l.canvas_dir = l.data_dir / "canvases";
  l.media_preview_dir = l.data_dir / "media_previews";
  l.asset_library_path = l.data_dir / "asset_library.json";
  l.prompt_library_path = l.data_dir / "prompt_libraries.json";
  l.api_providers_file = l.data_dir / "api_providers.json";
  l.runninghub_workflow_store_file = l.data_dir / "runninghub_workflows.json";
  l.shared_folders_file = l.data_dir / "shared_folders.json";
  l.img2img_assets_favorites_file = l.data_dir / "img2img_assets_favorites.json";
  l.global_config_file = l.user_data_dir / "global_config.json";
  return l;
}

void Locations::create_startup_folders() const {
  // create_directories also makes missing parents, so data_dir appears along with the conversation
  // folder. A failure part way leaves the folders already made.
  for (const fs::path* folder : {&output_dir, &assets_dir, &output_input_dir, &output_output_dir,
                                 &asset_library_dir, &local_upload_dir, &static_dir,
                                 &conversation_dir, &canvas_dir}) {
    fs::create_directories(*folder);
  }
  // With separate roots the workflow folder belongs to the program folder alone and is not created
  // here.
  if (user_data_dir == base_dir) fs::create_directories(workflow_dir);
}

}  // namespace morvat
