#pragma once
// The prompt libraries: data/prompt_libraries.json, one JSON document of libraries, each with its
// own categories and prompt templates ("items"), always holding the system library (id "system").
// Every read and every write passes the document through the normalisation below, so what is
// stored and what the front end receives is always the normalised document.
//
// PromptLibraryStore is the only reader and writer of the file. Each operation runs under the
// store's mutex, and `update` holds it from the load to the save, so two requests never lose each
// other's change. Writes are atomic; a file read whole that cannot be used is kept as a
// ".bak-<local time>" copy before the default document replaces it. A file the storage fails to
// give (no descriptor, an I/O error, no permission) fails the request with std::system_error and
// stays as it is: nothing is written from defaults.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "diagnostics/console.hpp"

namespace morvat::libraries {

inline constexpr std::string_view SYSTEM_PROMPT_LIBRARY_ID = "system";

// What a normalisation reads besides the document: one clock reading for every time it fills in,
// the preset templates (asked only when the system library has to be seeded) and where it reports
// a stored time it had to replace.
struct PromptNormalizeContext {
  std::int64_t now_ms = 0;
  std::function<Json()> builtin_templates;  // empty: no presets
  diagnostics::LineSink console;            // empty: repairs are not reported
};

// One template with exactly its nine keys (id, name, category, scene, positive, negative, params,
// created_at, updated_at) from any JSON value. `library_id` only names the library in a repair
// line. A stored time that is not a whole number counts as empty (the current time) and is
// reported.
Json normalize_prompt_library_item(Json raw, const PromptNormalizeContext& ctx,
                                   std::string_view library_id = {});

// The merged {id, name} categories of the given lists (values that are not lists are ignored),
// the first of each id winning; the six defaults when nothing is left and `include_defaults`.
Json normalize_prompt_template_categories(std::span<const Json> lists, bool include_defaults = true);

// The normalised document {active_library_id, libraries, updated_at} of any JSON value.
// Taken by value: a moved-in document is normalised without copying its templates.
Json normalize_prompt_libraries(Json doc, const PromptNormalizeContext& ctx);

// The raw system library (with the preset templates) and the raw default document.
Json seed_system_prompt_library(const PromptNormalizeContext& ctx);
Json default_prompt_libraries(const PromptNormalizeContext& ctx);

class PromptLibraryStore {
 public:
  struct Options {
    std::filesystem::path file;      // data/prompt_libraries.json
    std::filesystem::path data_dir;  // created again by every save
    std::function<Json()> builtin_templates;
    diagnostics::LineSink console = diagnostics::stdout_lines();
    std::function<std::int64_t()> clock;  // empty: the wall clock in milliseconds
  };

  explicit PromptLibraryStore(Options options);
  ~PromptLibraryStore();
  PromptLibraryStore(const PromptLibraryStore&) = delete;
  PromptLibraryStore& operator=(const PromptLibraryStore&) = delete;

  const std::filesystem::path& file() const { return options_.file; }
  // The store's clock (milliseconds), for the times the routes stamp on items.
  std::int64_t now_ms() const { return options_.clock(); }

  // The normalised document of the file. A missing file is created with the default document; a
  // file that needed normalising is rewritten; one that is not JSON (files::parse_store_text),
  // holds no object or is no regular file is kept as a backup and replaced by the default
  // document. A read the storage fails throws std::system_error and writes nothing.
  Json load_prompt_libraries();
  // The same, shared and read-only. The file is read every time and stays the only truth; while
  // it holds the bytes last read or written, their normalised document is not built again.
  std::shared_ptr<const Json> current();
  // Normalises the document, stamps its updated_at, writes it and returns it as written.
  Json save_prompt_libraries(Json doc);
  // What the front end receives: the normalised given document, or the loaded store when the
  // argument is empty (absent or {}).
  Json public_prompt_libraries(const Json& doc = Json());

  // One read-change-write under the lock: `change` edits a copy of the loaded document and
  // returns whether to save it (it may throw to refuse; nothing is written then). Returns the
  // document as saved, or as loaded when `change` declined.
  std::shared_ptr<const Json> update(const std::function<bool(Json& doc)>& change);

 private:
  struct Cache;

  PromptNormalizeContext context(diagnostics::LineSink console) const;
  std::shared_ptr<const Json> load_locked();
  std::shared_ptr<const Json> save_locked(Json doc, std::int64_t now);
  std::shared_ptr<const Json> replace_unusable_file(const std::string& reason);

  Options options_;
  std::mutex mutex_;
  std::unique_ptr<Cache> cache_;  // guarded by mutex_
};

}  // namespace morvat::libraries
