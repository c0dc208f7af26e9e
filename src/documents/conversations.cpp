/*
 * Keeps each conversation as one JSON file in a folder per user, and serves the routes that list,
 * create, read and delete them. A file's path is built from the user id and a cleaned conversation
 * id. Saving merges with the stored file under the store's lock, so turns that overlap keep each
 * other's messages; loading and listing take no such lock. Listing builds short summaries and,
 * when the store has a summary cache, reads again only files whose cached entry is missing,
 * outdated or not settled.
 */
#include "documents/conversations.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/value.hpp"
#include "helpers/canvas_values.hpp"
#include "http/binding.hpp"
#include "models/chat_canvas.hpp"

namespace morvat::documents {

namespace {

// Counted in code points, so a cut does not split a multi-byte character.
constexpr std::size_t kTitleMaxChars = 80;

// Drops other characters instead of refusing the id: "../a.b" becomes "ab". Dots and separators
// cannot remain, so the name stays a single path component. An id that is no string, or has
// nothing left, gives "", which conversation_path turns into a 400.
std::string cleaned_id(const Json& conversation_id) {
  std::string out;
  if (!conversation_id.is_string()) return out;
  for (char c : conversation_id.get_ref<const std::string&>()) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
      out.push_back(c);
  }
  return out;
}

json::DumpOptions file_layout() {
  json::DumpOptions options;
  options.indent = 2;
  return options;
}

// The stored document; nullopt when there is none or its text is no JSON. A read the storage
// fails throws std::system_error: a save must not take such a file for an empty one, nor a
// listing remember it as no conversation.
std::optional<Json> read_document(const fs::path& path) {
  auto bytes = files::read(path);
  if (!bytes) return std::nullopt;
  try {
    return files::parse_store_text(*bytes);
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
}

// Expects a summary from summary_of, which sets updated_at in every case. A time that is no number
// counts as 0 and so sorts behind real timestamps.
double sort_time(const Json& summary) {
  const Json& t = summary["updated_at"];
  return t.is_number() ? t.get<double>() : 0.0;
}

// The summary of a file's document, read through a view: only the values it shows are built.
Json summary_of(const json::View& doc) {
  // A missing, null or empty value gives the fallback, so a stored title of "" is listed under the
  // default title.
  const auto value_or = [&](std::string_view key, Json fallback) {
    const std::optional<json::View> v = doc.member(key);
    if (!v) return fallback;
    Json value = v->build();
    return value::truthy(value) ? value : fallback;
  };
  Json out = Json::object();
  const std::optional<json::View> id = doc.member("id");
  out["id"] = id ? id->build() : Json();
  out["title"] = value_or("title", Json(kNewConversationTitle));
  out["created_at"] = value_or("created_at", Json(0));
  out["updated_at"] = value_or("updated_at", Json(0));
  // The last message whose role is not "system" (a message that is no object counts).
  std::optional<json::View> last;
  if (const std::optional<json::View> messages = doc.member("messages")) {
    messages->each_element([&](const json::View& m) {
      const std::optional<json::View> role = m.member("role");
      if (!(role && role->is_string() && role->text() == "system")) last = m;
    });
  }
  // Stays "" when the chosen message has no content; an earlier message is not tried instead. With
  // "hi" from the user, "yes" from the assistant and a closing system message, the result is
  // "yes".
  out["last_message"] = "";
  if (last) {
    if (const std::optional<json::View> content = last->member("content")) {
      Json text = content->build();
      if (value::truthy(text)) out["last_message"] = std::move(text);
    }
  }
  return out;
}

// The views read from `bytes` and are used only inside the callback; `out` holds built values and
// can outlive both. A missing file and one that is no JSON both give nullopt, so one damaged file
// does not fail the listing.
std::optional<Json> summary_of_file(const fs::path& path) {
  const std::optional<std::string> bytes = files::read(path);
  if (!bytes) return std::nullopt;
  std::optional<Json> out;
  try {
    json::read_view(*bytes, files::store_parse_options(), [&](const json::View& doc) { out = summary_of(doc); });
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::int64_t ConversationStore::now() const { return now_ms ? now_ms() : timeutil::now_ms(); }
std::string ConversationStore::id() const { return new_id ? new_id() : ids::uuid4_hex(); }

// Without a peer address the host is passed as nullopt, not as an empty string, so safe_user_id
// can tell the two apart.
std::string request_user_id(const http::Request& request) {
  const std::string header = request.header("x-user-id");
  std::optional<std::string_view> host;
  if (!request.peer_address.empty()) host = request.peer_address;
  return helpers::safe_user_id(std::string_view(header), host);
}

// Creates the folder on reads too, so listing works for a user who has stored nothing yet.
// `user_id` becomes a path component unchecked here; the routes pass the result of
// request_user_id.
fs::path user_dir(const ConversationStore& store, std::string_view user_id) {
  fs::path dir = store.root / std::string(user_id);
  fs::create_directories(dir);
  return dir;
}

fs::path conversation_path(const ConversationStore& store, std::string_view user_id, const Json& conversation_id) {
  const std::string clean = cleaned_id(conversation_id);
  if (clean.empty()) throw Error(400, "无效的对话 ID");
  return user_dir(store, user_id) / (clean + ".json");
}

// The stored messages come first, then those of `conversation` with ids the file lacks: a file
// with a, b and a copy with a, c give a, b, c. A stored message wins over one with the same id, so
// neither editing nor removing it in the copy changes the file. Fields other than messages come
// from the copy. Matching needs string ids, so each message should carry one.
void save_conversation(const ConversationStore& store, std::string_view user_id, Json& conversation) {
  const Json id = conversation.is_object() && conversation.contains("id") ? conversation["id"] : Json("");
  // Held over the read, the merge and the write. If it were released in between, two saves could
  // start from the same file and the later would drop the other's message.
  std::lock_guard guard(store.lock);
  const fs::path path = conversation_path(store, user_id, id);
  Json merged = conversation;
  // With no stored document, or one without a message array, the caller's version is written as it
  // is.
  if (auto stored = read_document(path);
      stored && stored->is_object() && (*stored)["messages"].is_array() && conversation["messages"].is_array()) {
    Json messages = (*stored)["messages"];
    std::set<std::string> known;
    for (const Json& m : messages) {
      if (const Json* mid = value::get(m, "id"); mid && mid->is_string()) known.insert(mid->get<std::string>());
    }
    for (const Json& m : conversation["messages"]) {
      const Json* mid = value::get(m, "id");
      if (mid && mid->is_string() && known.count(mid->get<std::string>())) continue;
      messages.push_back(m);
    }
    merged["messages"] = std::move(messages);
  }
  files::write_json_atomic(path, merged, file_layout());
  // Done after the write, so a failed write does not hand the caller merged messages that were not
  // stored. Afterwards the caller also sees messages saved by others meanwhile.
  conversation = std::move(merged);
}

// Builds the document without saving it, which lets a caller store it together with its first
// message. The clock is read once, so both times are equal at the start.
Json conversation_record(const ConversationStore& store, std::string_view title) {
  const std::int64_t now = store.now();
  Json doc = Json::object();
  doc["id"] = store.id();
  doc["title"] = text::cp_cut(title.empty() ? kNewConversationTitle : title, kTitleMaxChars);
  doc["created_at"] = now;
  doc["updated_at"] = now;
  doc["messages"] = Json::array();
  return doc;
}

Json new_conversation(const ConversationStore& store, std::string_view user_id, std::string_view title) {
  Json doc = conversation_record(store, title);
  save_conversation(store, user_id, doc);
  return doc;
}

// A missing file is a 404, but text that is no JSON throws the parse error on to the caller,
// unlike in the listing, which skips such a file.
Json load_conversation(const ConversationStore& store, std::string_view user_id, const Json& conversation_id) {
  const fs::path path = conversation_path(store, user_id, conversation_id);
  const std::optional<std::string> bytes = files::read(path);
  if (!bytes) throw Error(404, "对话不存在");
  return files::parse_store_text(*bytes);
}

// Returns a copy, so the caller can use the entry after the mutex is released.
std::optional<ConversationSummaries::Entry> ConversationSummaries::find(const fs::path& file) {
  std::lock_guard guard(mutex_);
  const auto folder = folders_.find(file.parent_path().string());
  if (folder == folders_.end()) return std::nullopt;
  const auto it = folder->second.find(file.filename().string());
  if (it == folder->second.end()) return std::nullopt;
  return it->second;
}

// Swaps the whole folder instead of adding to it, so entries of deleted files disappear with the
// next listing.
void ConversationSummaries::replace_folder(const fs::path& folder,
                                           std::unordered_map<std::string, Entry> entries) {
  std::lock_guard guard(mutex_);
  folders_[folder.string()] = std::move(entries);
}

Json list_conversations(const ConversationStore& store, std::string_view user_id) {
  const fs::path dir = user_dir(store, user_id);
  std::vector<Json> items;
  std::unordered_map<std::string, ConversationSummaries::Entry> met;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(".json")) continue;
    std::optional<Json> summary;
    if (!store.summaries) {
      summary = summary_of_file(entry.path());
    } else if (const std::int64_t began = files::now_ns();
               const std::optional<files::Stamp> stamp = files::stamp(entry.path())) {
      // Taken before the file is read: a save made meanwhile leaves another stamp.
      std::optional<ConversationSummaries::Entry> known = store.summaries->find(entry.path());
      // An equal stamp alone is not enough: an entry that was not settled is read again. An empty
      // summary is kept as well, so a settled file that is no JSON is not parsed at each listing.
      if (!known || known->stamp != *stamp || !known->settled) {
        known = ConversationSummaries::Entry{*stamp, files::settled(*stamp, began), summary_of_file(entry.path())};
      }
      summary = known->summary;
      met.emplace(std::move(name), std::move(*known));
    }
    if (summary) items.push_back(std::move(*summary));
  }
  // `met` holds only files seen in this pass, which is what drops the deleted ones from the cache.
  if (store.summaries) store.summaries->replace_folder(dir, std::move(met));
  // Newest first: times 100, 300 and 0 come out as 300, 100, 0. Equal times keep the order in
  // which the directory listed them.
  std::stable_sort(items.begin(), items.end(),
                   [](const Json& a, const Json& b) { return sort_time(a) > sort_time(b); });
  Json out = Json::array();
  for (auto& item : items) out.push_back(std::move(item));
  return out;
}

http::Response conversations_route(http::Request& request, const ConversationStore& store) {
  const std::string user = request_user_id(request);
  Json reply = Json::object();
  reply["user_id"] = user;
  reply["conversations"] = list_conversations(store, user);
  return http::Response::json(reply);
}

http::Response create_conversation_route(http::Request& request, const ConversationStore& store) {
  http::Binder b(request);
  auto body = b.body<models::ConversationCreateRequest>(
      models::validator<models::ConversationCreateRequest>(models::Limits{}));
  b.finish();
  const std::string user = request_user_id(request);
  Json reply = Json::object();
  reply["conversation"] = new_conversation(store, user, body->title);
  return http::Response::json(reply);
}

http::Response get_conversation_route(http::Request& request, const ConversationStore& store) {
  const std::string user = request_user_id(request);
  Json reply = Json::object();
  reply["conversation"] = load_conversation(store, user, Json(request.path_param("conversation_id")));
  return http::Response::json(reply);
}

// Removing a file that is already gone is no error, so a repeated delete gets the same reply. An
// id without usable characters still fails with 400 in conversation_path.
http::Response delete_conversation_route(http::Request& request, const ConversationStore& store) {
  const std::string user = request_user_id(request);
  const fs::path path = conversation_path(store, user, Json(request.path_param("conversation_id")));
  std::error_code ec;
  fs::remove(path, ec);
  return http::Response::json(Json{{"ok", true}});
}

}  // namespace morvat::documents
