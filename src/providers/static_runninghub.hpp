#pragma once
// The RunningHub definition that ships in the program folder (static/runninghub/api_providers.json)
// with pictures beside it: its apps and workflows are the system entries. On load the user's
// RunningHub lists are laid over them; on save every system entry the user removed is kept as a
// hidden, disabled tombstone so that the removal holds. Everything here only reads files.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/locations.hpp"
#include "diagnostics/console.hpp"
#include "providers/options.hpp"

namespace morvat::providers {

// Where the definition and the pictures are.
struct StaticRunningHubFiles {
  std::filesystem::path static_dir;       // served under /static
  std::filesystem::path runninghub_dir;   // static/runninghub
  std::filesystem::path thumbnail_dir;    // static/runninghub/thumbnails
  std::filesystem::path definition_file;  // static/runninghub/api_providers.json

  static StaticRunningHubFiles of(const Locations& locations);
};

// The normalised "runninghub" provider of the definition with its pictures filled in, or nullopt
// (missing file, no RunningHub provider). A file that cannot be parsed (a byte-order mark
// included), a folder in its place or a provider that cannot be normalised gives one console line
// "加载 static RunningHub 配置失败: <reason>" and nullopt. A read the storage fails throws
// std::system_error. Read afresh at every call.
std::optional<Json> load_static_runninghub_provider(const StaticRunningHubFiles& files,
                                                    const ProviderOptions& options,
                                                    const diagnostics::LineSink& console);

// "/static/runninghub/[thumbnails/]<kind>-<id>.jpg?v=<mtime>" (or the bare "<id>.jpg") of the first
// picture that exists for the id; "" when none. The id keeps only ASCII letters, digits, "_" and "-".
std::string static_runninghub_thumbnail_url(const StaticRunningHubFiles& files, const Json& entry_id,
                                            std::string_view kind);

// The entries normalised, with empty pictures filled from the program folder.
Json apply_runninghub_system_thumbnails(const StaticRunningHubFiles& files, const Json& entries,
                                        std::string_view kind);

// The system entries (less those the user hid, each with the user's enabled choice), then the
// user's own entries.
Json merge_runninghub_system_entries(const StaticRunningHubFiles& files, const Json& system_entries,
                                     const Json& user_entries, std::string_view kind);

// A copy of the system entry carrying the user's `enabled` and `hidden` choices.
Json merge_runninghub_entry_overlay(const Json& system_entry, const Json& user_entry);

// The "runninghub" record to save, with a tombstone ({enabled: false, hidden: true}) appended for
// every system entry its lists lack; any other record (and any record while the definition gives
// nothing) comes back unchanged.
Json preserve_runninghub_hidden_overrides(const StaticRunningHubFiles& files,
                                          const ProviderOptions& options,
                                          const diagnostics::LineSink& console, const Json& provider);

}  // namespace morvat::providers
