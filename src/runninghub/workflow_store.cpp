#include "runninghub/workflow_store.hpp"

#include <optional>
#include <system_error>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "runninghub/values.hpp"

namespace morvat::runninghub {

namespace fs = std::filesystem;

namespace {

// The store, or nullopt when the file is there but gives no object; {} when there is no file. A
// read the storage fails throws std::system_error: that is no verdict on the file.
std::optional<Json> read_store(const files::StoreFile& found) {
  if (found.found == files::StoreFile::Found::Nothing) return Json::object();
  if (found.found == files::StoreFile::Found::NotAFile) return std::nullopt;
  try {
    Json doc = files::parse_store_text(found.bytes);
    if (doc.is_object()) return doc;
  } catch (const json::ParseError&) {
  }
  return std::nullopt;
}

void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  files::write_atomic(file, text);
}

}  // namespace

std::string runninghub_workflow_store_key(const Json& workflow_id) {
  return std::string(text::trim(detail::text_if_set(workflow_id)));
}

bool runninghub_workflow_config_has_payload(const Json& cfg) {
  if (!cfg.is_object()) return false;
  return detail::first_set(cfg, {"fields", "workflowJson", "raw"}) != nullptr;
}

Json load_runninghub_workflow_store(const fs::path& file) {
  return read_store(files::read_store_file(file)).value_or(Json::object());
}

void save_runninghub_workflow_store(const fs::path& file, const Json& store) {
  write_text(file, json::dump_pretty(store, 2));
}

WorkflowStore::WorkflowStore(fs::path file, std::mutex& lock, diagnostics::LineSink console)
    : file_(std::move(file)), stored_(file_), lock_(lock), console_(std::move(console)) {}

Json WorkflowStore::read() const {
  std::lock_guard<std::mutex> guard(lock_);
  return read_unlocked();
}

Json WorkflowStore::read_unlocked() const { return read_store(stored_.read_store()).value_or(Json::object()); }

Json WorkflowStore::update(const std::function<bool(Json& store)>& change, const std::function<void()>& then) {
  std::lock_guard<std::mutex> guard(lock_);
  // What an unfinished save refused goes first: the change starts from what was last answered.
  stored_.settle();
  std::optional<Json> loaded = read_store(files::read_store_file(file_));
  Json store = loaded.value_or(Json::object());
  if (!change(store)) return store;
  // Written out first: a store that cannot be serialised fails before any file moves.
  const std::string text = json::dump_pretty(store, 2);
  fs::create_directories(file_.parent_path());
  std::optional<fs::path> kept;
  if (!loaded) kept = files::keep_backup(file_);
  try {
    stored_.write(text, std::nullopt, then);
  } catch (...) {
    if (kept) files::take_back_backup(file_, *kept);
    throw;
  }
  if (kept && console_) console_("RunningHub 工作流配置文件无法读取，已另存为 " + kept->filename().string());
  return store;
}

}  // namespace morvat::runninghub
