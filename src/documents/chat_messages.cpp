/*
 * Turns stored conversation records into messages for the chat model, and builds the records a
 * turn adds. A turn opens its conversation first, which also settles the title, then appends the
 * user's message and later the reply. For the upstream call, the newest records are cut out,
 * converted one by one and placed after the system prompt. Appending changes the conversation in
 * memory only; saving is a separate step that append_and_save joins to it.
 */
#include "documents/chat_messages.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/locations.hpp"
#include "core/text.hpp"
#include "core/value.hpp"
#include "helpers/chat_stream.hpp"
#include "helpers/provider_answers.hpp"
#include "media/attachments.hpp"
#include "media/references.hpp"

namespace morvat::documents {

namespace {

constexpr std::size_t kMaxImageParts = 4;

Json text_part(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

Json image_part(std::string url) {
  return Json{{"type", "image_url"}, {"image_url", Json{{"url", std::move(url)}}}};
}

}  // namespace

// Returns nothing for a record that must not go upstream: a role other than user or assistant, or
// a picture message.
std::optional<Json> upstream_message_from_record(const Locations& loc, const Json& record) {
  const std::string role = value::get_string(record, "role");
  if (role != "user" && role != "assistant") return std::nullopt;
  const Json* type = value::get(record, "type");
  if (type && type->is_string() && type->get_ref<const std::string&>() == "image") return std::nullopt;
  const Json* attachments = value::get(record, "attachments");
  const Json* content = value::get(record, "content");
  // Plain content is passed on in its stored form. Assistant records take this path even with
  // attachments, so only user messages carry file text and pictures.
  if (!attachments || value::is_empty(*attachments) || role == "assistant") {
    return Json{{"role", role}, {"content", content ? *content : Json("")}};
  }
  std::string text = content ? value::text_form(*content) : std::string();
  // Attachments that are not an array count as none; the message still goes out in the parts form,
  // with its text alone.
  const Json list = attachments->is_array() ? *attachments : Json::array();
  const std::vector<std::string> blocks = media::attachment_text_blocks(loc, list);
  if (!blocks.empty()) {
    text += "\n\n";
    text += kAttachmentIntro;
    text += "\n\n";
    text += text::join(blocks, "\n\n---\n\n");
  }
  Json parts = Json::array();
  parts.push_back(text_part(std::move(text)));
  const Json images = media::image_references(list);
  // The limit counts references tried, not pictures added: with five references of which the
  // second yields no data URL, three pictures are sent and the fifth is not tried.
  for (std::size_t i = 0; i < images.size() && i < kMaxImageParts; ++i) {
    std::string url = media::reference_to_data_url(loc, images[i]);
    if (!url.empty()) parts.push_back(image_part(std::move(url)));
  }
  return Json{{"role", "user"}, {"content", std::move(parts)}};
}

Json history_window(const Json& conversation, std::int64_t max_history) {
  const Json* messages = value::get(conversation, "messages");
  Json out = Json::array();
  if (!messages || !messages->is_array()) return out;
  // Raised to at least 1 before the cast, because a negative number would become a huge unsigned
  // limit and let the whole history through.
  const std::size_t limit = static_cast<std::size_t>(std::max<std::int64_t>(max_history, 1));
  // With 30 messages and a limit of 20 the window starts at index 10; with 5 messages it starts at
  // 0, and the test avoids an unsigned underflow.
  const std::size_t start = messages->size() > limit ? messages->size() - limit : 0;
  for (std::size_t i = start; i < messages->size(); ++i) out.push_back((*messages)[i]);
  return out;
}

Json upstream_history_messages(const Locations& loc, const Json& conversation, std::int64_t max_history,
                               std::string_view system_prompt) {
  Json out = Json::array();
  out.push_back(Json{{"role", "system"}, {"content", system_prompt}});
  // The window is cut before records are dropped, so skipped ones use up places: 20 records with 5
  // pictures among them give 15 messages after the system prompt.
  for (const Json& record : history_window(conversation, max_history)) {
    if (auto m = upstream_message_from_record(loc, record)) out.push_back(std::move(*m));
  }
  return out;
}

Json request_attachments(const models::ChatRequest& request) {
  Json out = Json::array();
  for (const auto& ref : request.reference_images) {
    if (ref.url.empty()) continue;
    out.push_back(models::to_json(ref));
  }
  return out;
}

Json user_message(const ConversationStore& store, const models::ChatRequest& request, std::string_view mode) {
  Json m = Json::object();
  m["id"] = store.id();
  m["role"] = "user";
  m["content"] = request.message;
  m["created_at"] = store.now();
  m["attachments"] = request_attachments(request);
  m["mode"] = mode;
  return m;
}

Json assistant_text_message(const ConversationStore& store, std::string_view reply_text, std::string_view model,
                            const Json& raw_usage) {
  // A reply of nothing but white space is stored as the fixed empty-reply text, so the message is
  // not blank.
  std::string content(text::trim(reply_text));
  if (content.empty()) content = kEmptyReplyText;
  Json m = Json::object();
  m["id"] = store.id();
  m["role"] = "assistant";
  m["content"] = std::move(content);
  m["created_at"] = store.now();
  m["model"] = model;
  m["raw_usage"] = raw_usage;
  return m;
}

Json chat_answer_usage(const Json& answer) {
  if (!answer.is_object()) return nullptr;
  const Json& source = helpers::unwrap_apimart_response(answer);
  const Json* usage = value::get(source, "usage");
  return usage ? *usage : Json();
}

Json open_turn_conversation(const ConversationStore& store, std::string_view user_id,
                            const models::ChatRequest& request, bool save_new) {
  Json conversation;
  // A given id takes precedence, and save_new then has no effect. Without an id, save_new chooses
  // between new_conversation, which gets the user id, and conversation_record, which does not.
  if (!request.conversation_id.empty()) {
    conversation = load_conversation(store, user_id, Json(request.conversation_id));
  } else if (save_new) {
    conversation = new_conversation(store, user_id, helpers::display_title(request.message));
  } else {
    conversation = conversation_record(store, helpers::display_title(request.message));
  }
  // The title follows the message only while the conversation is empty, so this has to run before
  // the turn's first append.
  const Json* messages = value::get(conversation, "messages");
  if (!messages || value::is_empty(*messages)) {
    if (conversation.is_object()) conversation["title"] = helpers::display_title(request.message);
  }
  return conversation;
}

void append_message(const ConversationStore& store, Json& conversation, Json message) {
  if (!conversation.is_object()) throw std::runtime_error("conversation is not an object");
  // Indexing creates a null member when "messages" is missing, so a missing list and one of the
  // wrong type are both replaced by an empty array.
  if (!conversation["messages"].is_array()) conversation["messages"] = Json::array();
  conversation["messages"].push_back(std::move(message));
  conversation["updated_at"] = store.now();
}

// The append comes first, so if saving throws, the caller's conversation already holds the
// message.
void append_and_save(const ConversationStore& store, std::string_view user_id, Json& conversation, Json message) {
  append_message(store, conversation, std::move(message));
  save_conversation(store, user_id, conversation);
}

}  // namespace morvat::documents
