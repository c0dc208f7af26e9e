#pragma once
// Canvas media and workflow files: the media check and ZIP download, the workflow archive
// (export and import) and the smart-canvas group export into a local folder.
//
// Archives are built in a temporary file below the user data folder (the system temporary folder
// may live in memory), sent from it and gone when the reply ends or is abandoned. The member
// content of one archive is capped (2 GiB by default): past it the request fails with 413 and its
// temporary files are removed. Unpacking an import is capped the same way.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "core/locations.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace morvat::http {
class Client;
}

namespace morvat::documents {

inline constexpr std::uint64_t kCanvasArchiveMaxBytes = 2ull << 30;

struct CanvasArchiveContext {
  const Locations& locations;
  http::Client& client;
  int server_port = 0;  // remote items may not come back to this server
  std::uint64_t max_archive_bytes = kCanvasArchiveMaxBytes;  // download and workflow export
  std::uint64_t max_import_bytes = kCanvasArchiveMaxBytes;   // unpacked resources of one import
  std::function<std::int64_t()> clock;                      // empty: the wall clock (ms)
  std::function<std::string()> home_dir;                    // "~" of the group export folder
};

// Names unique within one archive or one folder export: a taken name becomes stem "-2" extension,
// then "-3", ... (the extension runs from the last dot that has something other than dots before
// it). `free` may refuse a candidate too (a file already in the folder).
class UniqueNames {
 public:
  static std::pair<std::string, std::string> split_extension(std::string_view name);
  std::string claim(const std::string& base, const std::function<bool(const std::string&)>& free = {});

 private:
  std::set<std::string, std::less<>> used_;
};

// "attachment; filename*=UTF-8''" and the percent-encoded name (no plain filename=).
std::string attachment_disposition(std::string_view filename);

// Every local media URL (trimmed) in the value's texts that names an existing file or folder,
// in walk order, repeats kept.
Json canvas_workflow_collect_resource_refs(const Json& value, const Locations& locations);

// {format "quillmere-workflow", version 1, exported_at, nodes, connections, resources}.
Json canvas_workflow_payload(Json nodes, Json connections, Json resources, std::int64_t exported_at);

// A workflow archive built into `archive` (a new file): resources/<unique name> of every local
// file the nodes refer to (when asked), then workflow.json. Returns the summary {resources,
// node_count, connection_count}. 400 "没有可导出的节点" without nodes.
Json build_canvas_workflow_archive(const Json& nodes, const Json& connections, bool include_resources,
                                   const std::filesystem::path& archive, const CanvasArchiveContext& ctx);

// The file name of a workflow export: safe, ".zip" appended unless it ends so (any case).
std::string workflow_export_filename(std::string_view filename);

http::Response check_canvas_assets_route(http::Request& request, const CanvasArchiveContext& ctx);
// Stops fetching, and writes no archive, once `client_gone` is set (the client left).
http::Response download_canvas_assets_route(http::Request& request, const CanvasArchiveContext& ctx,
                                            const std::atomic<bool>* client_gone = nullptr);
http::Response export_canvas_workflow_route(http::Request& request, const CanvasArchiveContext& ctx);
http::Response import_canvas_workflow_route(http::Request& request, const CanvasArchiveContext& ctx);
// A non-empty `folder` is honoured only for this machine's own peers (403 otherwise).
http::Response export_smart_canvas_group_route(http::Request& request, const CanvasArchiveContext& ctx);

// The group export's target folder, created: `folder` ("~" = home, relative = working folder),
// else output/smart-groups/<group>-<local time>.
std::filesystem::path smart_group_export_folder(std::string_view folder, std::string_view group_name,
                                                const CanvasArchiveContext& ctx);

// A temporary file below the user data folder, removed when this goes away; named by
// files::archive_temporary_name (".canvas-<16 hex><suffix>"), which the start's sweep knows.
class ArchiveTempFile {
 public:
  explicit ArchiveTempFile(const Locations& locations, std::string_view suffix = ".zip");
  // The same in `folder` (created when missing).
  ArchiveTempFile(const std::filesystem::path& folder, std::string_view suffix);
  ~ArchiveTempFile();
  ArchiveTempFile(const ArchiveTempFile&) = delete;
  ArchiveTempFile& operator=(const ArchiveTempFile&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // The file stays: the caller took it over (renamed it into place).
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// A reply of the finished archive file: sent a piece at a time, the file removed at once (its
// open descriptor keeps the bytes until the reply ends or is abandoned).
http::Response archive_reply(ArchiveTempFile& archive, std::string_view download_name);

}  // namespace morvat::documents
