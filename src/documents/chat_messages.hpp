#pragma once
// Stored chat messages and what a chat model sees of them: the one conversion of a stored
// message into an upstream message, the history window every conversation-based call sends, and
// the records a turn appends (user message, assistant text message).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "documents/conversations.hpp"
#include "models/chat_canvas.hpp"

namespace morvat {
struct Locations;
}

namespace morvat::documents {

inline constexpr std::string_view kEmptyReplyText = "接口返回了空回复。";
inline constexpr std::string_view kAttachmentIntro = "以下是用户上传附件的可读内容，请在回答时参考：";

// One stored message as a chat-completion message, or nullopt for messages the model must not
// see (roles other than user and assistant, image replies). A user message with attachments
// becomes one text part (its words, then the readable attachment texts) and up to four image
// parts (local pictures inlined as data URLs, byte for byte).
std::optional<Json> upstream_message_from_record(const Locations& loc, const Json& record);

// The last `max_history` stored messages (a setting below 1 counts as 1), oldest first.
Json history_window(const Json& conversation, std::int64_t max_history);

// A system message with `system_prompt`, then the conversions of the history window.
Json upstream_history_messages(const Locations& loc, const Json& conversation, std::int64_t max_history,
                               std::string_view system_prompt);

// The request's reference_images with a non-empty url, each as an object of all its fields.
Json request_attachments(const models::ChatRequest& request);

// {id, role "user", content, created_at, attachments, mode}.
Json user_message(const ConversationStore& store, const models::ChatRequest& request, std::string_view mode);

// {id, role "assistant", content (trimmed, else the empty-reply text), created_at, model, raw_usage}.
Json assistant_text_message(const ConversationStore& store, std::string_view reply_text, std::string_view model,
                            const Json& raw_usage);

// The usage of a chat answer: its "usage" after an APIMart envelope is removed; null when absent
// or when the answer is no object.
Json chat_answer_usage(const Json& answer);

// The conversation named by the request (load) or a new one titled from the message; a
// conversation without messages takes the message's title. A new one is saved at once unless
// `save_new` is false (the caller saves it with its first message).
Json open_turn_conversation(const ConversationStore& store, std::string_view user_id,
                            const models::ChatRequest& request, bool save_new = true);

// Appends a message and sets updated_at; nothing is saved.
void append_message(const ConversationStore& store, Json& conversation, Json message);
// append_message, then saves.
void append_and_save(const ConversationStore& store, std::string_view user_id, Json& conversation, Json message);

}  // namespace morvat::documents
