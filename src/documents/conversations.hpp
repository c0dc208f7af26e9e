#pragma once
// The conversation store: one JSON file per conversation (indent 2, UTF-8 kept, no final
// newline) in one folder per user under data/conversations, and its four routes. The folder is
// the store: no index; only the listing's summaries are remembered, each while its file keeps its
// stamp, so a listing reads the files that changed and no other. A summary builds of its file only
// what it shows (the whole text is still checked as JSON).
//
// A save re-reads the file under the conversation lock and appends the messages of the caller's
// copy that the file does not hold yet (by message id), so two turns that overlap on one
// conversation both keep their messages; nothing holds the lock across an upstream wait.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/file_stamp.hpp"
#include "core/json.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace morvat::documents {

namespace fs = std::filesystem;

inline constexpr std::string_view kNewConversationTitle = "新对话";

// The listing's summaries by file, each with the stamp of the file it was read from. Thread-safe.
class ConversationSummaries {
 public:
  struct Entry {
    files::Stamp stamp;
    bool settled = false;         // the file's time lay before the reading's tick (files::settled)
    std::optional<Json> summary;  // nullopt: the file is no readable document
  };
  std::optional<Entry> find(const fs::path& file);
  // Keeps `entries` (by file name) as the whole of `folder`: files gone are forgotten.
  void replace_folder(const fs::path& folder, std::unordered_map<std::string, Entry> entries);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::unordered_map<std::string, Entry>> folders_;
};

struct ConversationStore {
  fs::path root;      // data/conversations
  std::mutex& lock;   // SharedState::conversation_lock: held by saves only
  std::function<std::int64_t()> now_ms;     // empty: timeutil::now_ms
  std::function<std::string()> new_id;      // empty: ids::uuid4_hex
  std::shared_ptr<ConversationSummaries> summaries;  // null: every listing reads every file

  std::int64_t now() const;
  std::string id() const;
};

// The user of a chat or conversation request: safe_user_id of the x-user-id header and the
// peer's address. A partition key only: it names a folder, it proves nothing.
std::string request_user_id(const http::Request& request);

// The user's folder, created when missing.
fs::path user_dir(const ConversationStore& store, std::string_view user_id);
// <user folder>/<id without characters outside A-Z a-z 0-9 _ ->.json; 400 "无效的对话 ID" when
// nothing is left (a non-text id counts as empty).
fs::path conversation_path(const ConversationStore& store, std::string_view user_id, const Json& conversation_id);

// Writes the conversation under the lock. The file's own messages come first; the messages of
// `conversation` whose id the file lacks follow in their order; the other fields are the
// caller's. `conversation` becomes exactly what was written. Throws std::system_error, also when
// the stored file cannot be read (it is then not written over).
void save_conversation(const ConversationStore& store, std::string_view user_id, Json& conversation);

// A new, empty conversation (title: `title`, else "新对话", first 80 characters), not saved yet.
Json conversation_record(const ConversationStore& store, std::string_view title);
// A new, empty conversation (title: `title`, else "新对话", first 80 characters), saved.
Json new_conversation(const ConversationStore& store, std::string_view user_id,
                      std::string_view title = kNewConversationTitle);

// The stored document as it is; 404 "对话不存在" when there is no file. A file that cannot be read
// or parsed is a plain failure (500).
Json load_conversation(const ConversationStore& store, std::string_view user_id, const Json& conversation_id);

// Summaries {id, title, created_at, updated_at, last_message} of the user's ".json" files whose
// text is JSON, newest updated_at first (ties keep the folder's order). A read the storage fails
// throws std::system_error (the file is not remembered as no conversation).
Json list_conversations(const ConversationStore& store, std::string_view user_id);

// The routes (pool).
http::Response conversations_route(http::Request& request, const ConversationStore& store);
http::Response create_conversation_route(http::Request& request, const ConversationStore& store);
http::Response get_conversation_route(http::Request& request, const ConversationStore& store);
http::Response delete_conversation_route(http::Request& request, const ConversationStore& store);

}  // namespace morvat::documents
