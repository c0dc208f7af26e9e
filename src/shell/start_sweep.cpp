#include "shell/start_sweep.hpp"

#include <algorithm>
#include <system_error>

#include "core/files.hpp"
#include "shell/start_pages.hpp"
#include "shell/window_state.hpp"

namespace morvat::shell {

namespace {

// Deep enough for any media tree a person builds; a bound all the same.
constexpr int kWholeTree = 64;

// Whether the walk of `outer` lists `folder` already, as deep: it lies inside `outer`'s reach (a
// whole tree reaches all of it) and every step down to it is a real folder (the walk enters no
// link, so a folder that is a link, or lies behind one, is walked from its own entry).
bool walked_from(const SweptFolder& outer, const SweptFolder& folder) {
  const std::string& top = outer.path.native();
  const std::string& own = folder.path.native();
  const bool below = own.size() > top.size() && own.starts_with(top) && (top.ends_with('/') || own[top.size()] == '/');
  if (outer.depth == 0 || !below) return false;
  fs::path step = outer.path;
  int levels = 0;
  for (const fs::path& part : folder.path.lexically_relative(outer.path)) {
    step /= part;
    ++levels;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(step, ec))) return false;
  }
  return outer.depth == kWholeTree || outer.depth >= levels + folder.depth;
}

// Every entry of the staging folder, whatever it holds (a whole release, at most); a link there
// goes as a link, and a staging folder that is itself a link is left alone.
std::size_t remove_update_staging_leftovers(const Locations& loc) {
  return files::remove_own_folder_entries(locations::update_staging_dir(loc.data_dir));
}

}  // namespace

std::vector<SweptFolder> start_sweep_folders(const Locations& loc, const Environment& env,
                                             const PackagingFlags& packaging) {
  const fs::path app_data = locations::app_data_dir(env);
  std::vector<SweptFolder> wanted = {
      // The user data folder: history.json; API/.env.
      {loc.user_data_dir, 0},
      {loc.api_env_file.parent_path(), 0},
      // The document stores, the runtime marker and the session key, then the stores' own folders.
      {loc.data_dir, 0},
      {loc.canvas_dir, 0},
      {loc.conversation_dir, 1},  // a folder per user
      {loc.media_preview_dir, 0},
      {loc.data_dir / "tmp", 0},  // canvas archives being built (documents::ArchiveTempFile)
      // 3D jobs: data/3d_jobs/<job>/{input,plan,scripts,output,logs,v2_candidate/{plan,...}}.
      {loc.data_dir / "3d_jobs", 3},
      // Media, whole: the named folders (walked on their own only where one is a link to
      // elsewhere), and the two media roots, since a picture named by its URL is edited or
      // converted in its own folder, however deep below "/assets/" or "/output/" it lies.
      {loc.output_input_dir, kWholeTree},
      {loc.output_output_dir, kWholeTree},
      {loc.asset_library_dir, kWholeTree},
      {loc.local_upload_dir, kWholeTree},
      {loc.assets_dir, kWholeTree},
      {loc.output_dir, kWholeTree},
      // The program folder: workflows with their custom folders, its data folder (the cloud
      // files without an application data folder).
      {loc.workflow_dir, 1},
      {loc.base_dir / "data", 0},
      // The application data folder: the device file, the cloud sessions ("auth"), the cached
      // front-end configuration ("config"), the user's preferences.
      {app_data, 0},
      {app_data / "auth", 0},
      {app_data / "config", 0},
      {app_data / "preferences", 0},
  };
  // The tagged start pages: a packaged install writes its own static folder, a development
  // build copies in the data folder and leaves the checkout alone.
  const fs::path copies = static_page_copies_dir(loc, packaging);
  wanted.push_back({copies.empty() ? loc.static_dir : copies, 0});
  for (const fs::path& dir : WindowStateStore::state_dirs(app_data, loc.base_dir)) wanted.push_back({dir, 0});

  // Each folder once (the program folder is the user data folder in a development build), at the
  // greatest depth asked for it.
  std::vector<SweptFolder> out;
  for (SweptFolder& folder : wanted) {
    folder.path = folder.path.lexically_normal();
    auto same = std::find_if(out.begin(), out.end(), [&](const SweptFolder& f) { return f.path == folder.path; });
    if (same == out.end()) {
      out.push_back(std::move(folder));
    } else {
      same->depth = std::max(same->depth, folder.depth);
    }
  }
  return out;
}

std::size_t sweep_start_leftovers(const Locations& loc, const Environment& env, const PackagingFlags& packaging) {
  const std::vector<SweptFolder> folders = start_sweep_folders(loc, env, packaging);
  std::size_t removed = remove_update_staging_leftovers(loc);
  for (const SweptFolder& folder : folders) {
    if (std::any_of(folders.begin(), folders.end(), [&](const SweptFolder& outer) { return walked_from(outer, folder); }))
      continue;
    removed += files::remove_stale_temporaries(folder.path, folder.depth);
  }
  return removed;
}

}  // namespace morvat::shell
